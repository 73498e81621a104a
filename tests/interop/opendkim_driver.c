/*
 * opendkim_driver.c - interop driver for libopendkim (OpenDKIM's library).
 *
 *   interop_opendkim sign BATCH
 *   interop_opendkim verify KEYTABLE BATCH
 *
 * Batch files, key table and result lines: batch.h. Signing feeds the message file to a signing
 * handle, asks for the signature field and writes it, CR LF line ends, above the unchanged message.
 * Verification reads keys from the key table through libopendkim's file query method, never from
 * DNS, and reports the first DKIM-Signature field of the message.
 */
#define _DEFAULT_SOURCE /* u_char and u_int, which dkim.h uses */

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/types.h>

#include <dkim.h>

#include "batch.h"

enum { kBlockSize = 65536 };

/* Feeds the message file to `dkim` block by block and ends the message; the status of the first
 * failing call, or of dkim_eom(). */
static DKIM_STAT feedMessage(DKIM *dkim, FILE *message) {
  static unsigned char block[kBlockSize];
  size_t n;
  while ((n = fread(block, 1, sizeof block, message)) > 0) {
    DKIM_STAT status = dkim_chunk(dkim, block, n);
    if (status != DKIM_STAT_OK) return status;
  }
  if (ferror(message)) return DKIM_STAT_INTERNAL;
  DKIM_STAT status = dkim_chunk(dkim, NULL, 0);
  if (status != DKIM_STAT_OK) return status;
  return dkim_eom(dkim, NULL);
}

/* Splits the colon-separated header list into a NULL-terminated array, each name once
 * (libopendkim signs every field of a name it is given). `copy` holds the names. */
static const char **headerArray(const char *list, char **copy) {
  *copy = strdup(list);
  size_t count = 1;
  for (const char *p = list; *p != '\0'; p++) count += *p == ':';
  const char **names = calloc(count + 1, sizeof *names);
  if (*copy == NULL || names == NULL) {
    free(*copy);
    free(names);
    return NULL;
  }
  size_t used = 0;
  char *save = NULL;
  for (char *name = strtok_r(*copy, ":", &save); name != NULL; name = strtok_r(NULL, ":", &save)) {
    int seen = 0;
    for (size_t i = 0; i < used && !seen; i++) seen = strcasecmp(names[i], name) == 0;
    if (!seen) names[used++] = name;
  }
  names[used] = NULL;
  return names;
}

/* Writes "DKIM-Signature: ", the field value with every line break as CR LF, and CR LF. */
static int writeField(FILE *out, const unsigned char *value, size_t length) {
  if (fputs(DKIM_SIGNHEADER ": ", out) == EOF) return 0;
  for (size_t i = 0; i < length; i++) {
    if (value[i] == '\r') continue;
    if (value[i] == '\n' && fputc('\r', out) == EOF) return 0;
    if (fputc(value[i], out) == EOF) return 0;
  }
  return fputs("\r\n", out) != EOF;
}

static void signCase(DKIM_LIB *lib, char **f) {
  const char *id = f[0], *msgPath = f[1], *outPath = f[2], *keyPath = f[3], *domain = f[4];
  const char *selector = f[5], *canon = f[6], *alg = f[7], *headers = f[8];
  char detail[256];

  dkim_canon_t headerCanon, bodyCanon;
  if (strncmp(canon, "relaxed/", 8) == 0) {
    headerCanon = DKIM_CANON_RELAXED;
  } else if (strncmp(canon, "simple/", 7) == 0) {
    headerCanon = DKIM_CANON_SIMPLE;
  } else {
    resultPrint(id, "error", "bad canonicalization");
    return;
  }
  const char *body = strchr(canon, '/') + 1;
  bodyCanon = strcmp(body, "relaxed") == 0 ? DKIM_CANON_RELAXED : DKIM_CANON_SIMPLE;
  dkim_alg_t signAlg = strcmp(alg, "rsa-sha1") == 0 ? DKIM_SIGN_RSASHA1 : DKIM_SIGN_RSASHA256;

  char *key = fileReadAll(keyPath, NULL);
  FILE *message = fopen(msgPath, "rb");
  char *namesCopy = NULL;
  const char **names = headerArray(headers, &namesCopy);
  DKIM *dkim = NULL;
  DKIM_STAT status;
  unsigned char *value = NULL;
  size_t length = 0;
  if (key == NULL || message == NULL || names == NULL) {
    resultPrint(id, "error", "cannot read the key or the message");
    goto done;
  }

  dkim = dkim_sign(lib, (const unsigned char *)id, NULL, (dkim_sigkey_t)key,
                   (const unsigned char *)selector, (const unsigned char *)domain, headerCanon,
                   bodyCanon, signAlg, -1, &status);
  if (dkim == NULL) {
    snprintf(detail, sizeof detail, "dkim_sign: %s", dkim_getresultstr(status));
    resultPrint(id, "error", detail);
    goto done;
  }
  status = dkim_signhdrs(dkim, names);
  if (status == DKIM_STAT_OK) status = feedMessage(dkim, message);
  if (status == DKIM_STAT_OK) status = dkim_getsighdr_d(dkim, strlen(DKIM_SIGNHEADER) + 2, &value, &length);
  if (status != DKIM_STAT_OK) {
    const char *why = dkim_geterror(dkim);
    snprintf(detail, sizeof detail, "%s%s%s", dkim_getresultstr(status), why ? ": " : "", why ? why : "");
    resultPrint(id, "error", detail);
    goto done;
  }

  FILE *out = fopen(outPath, "wb");
  int written = out != NULL && writeField(out, value, length) && fseek(message, 0, SEEK_SET) == 0 &&
                fileCopyRest(message, out);
  if (out != NULL && fclose(out) != 0) written = 0;
  resultPrint(id, written ? "pass" : "error", written ? NULL : "cannot write the signed message");

done:
  if (dkim != NULL) dkim_free(dkim);
  if (message != NULL) fclose(message);
  free(names);
  free(namesCopy);
  free(key);
}

static void verifyCase(DKIM_LIB *lib, char **f) {
  const char *id = f[0], *msgPath = f[1];
  char detail[512];

  FILE *message = fopen(msgPath, "rb");
  if (message == NULL) {
    resultPrint(id, "error", "cannot read the message");
    return;
  }
  DKIM_STAT status;
  DKIM *dkim = dkim_verify(lib, (const unsigned char *)id, NULL, &status);
  if (dkim == NULL) {
    snprintf(detail, sizeof detail, "dkim_verify: %s", dkim_getresultstr(status));
    resultPrint(id, "error", detail);
    fclose(message);
    return;
  }
  status = feedMessage(dkim, message);
  fclose(message);

  /* The list keeps the order of the fields in the message; the first one is the one judged. */
  DKIM_SIGINFO **sigs = NULL;
  int count = 0;
  if (dkim_getsiglist(dkim, &sigs, &count) != DKIM_STAT_OK || count == 0) {
    snprintf(detail, sizeof detail, "no signature (%s)", dkim_getresultstr(status));
    resultPrint(id, "fail", detail);
  } else if (DKIM_SIG_CHECK(sigs[0])) {
    resultPrint(id, "pass", NULL);
  } else {
    int bh = dkim_sig_getbh(sigs[0]);
    snprintf(detail, sizeof detail, "%s; body hash %s; %s", dkim_getresultstr(status),
             bh == DKIM_SIGBH_MATCH ? "matches" : bh == DKIM_SIGBH_MISMATCH ? "differs" : "untested",
             dkim_sig_geterrorstr(dkim_sig_geterror(sigs[0])));
    resultPrint(id, "fail", detail);
  }
  dkim_free(dkim);
}

int main(int argc, char **argv) {
  int sign = argc == 3 && strcmp(argv[1], "sign") == 0;
  int verify = argc == 4 && strcmp(argv[1], "verify") == 0;
  if (!sign && !verify) {
    fputs("usage: interop_opendkim sign BATCH | verify KEYTABLE BATCH\n", stderr);
    return 2;
  }
  DKIM_LIB *lib = dkim_init(NULL, NULL);
  if (lib == NULL) {
    fputs("dkim_init failed\n", stderr);
    return 1;
  }
  if (verify) {
    dkim_query_t method = DKIM_QUERY_FILE;
    if (dkim_options(lib, DKIM_OP_SETOPT, DKIM_OPTS_QUERYMETHOD, &method, sizeof method) != DKIM_STAT_OK ||
        dkim_options(lib, DKIM_OP_SETOPT, DKIM_OPTS_QUERYINFO, argv[2], strlen(argv[2])) != DKIM_STAT_OK) {
      fputs("cannot select the key file\n", stderr);
      dkim_close(lib);
      return 1;
    }
  }
  Batch batch;
  if (!batchOpen(&batch, argv[sign ? 2 : 3])) {
    dkim_close(lib);
    return 1;
  }
  while (batchNext(&batch)) {
    if (sign && batch.count == 9) {
      signCase(lib, batch.fields);
    } else if (verify && batch.count >= 2) {
      verifyCase(lib, batch.fields);
    } else {
      resultPrint(batch.fields[0], "error", "malformed batch line");
    }
  }
  batchClose(&batch);
  dkim_close(lib);
  return 0;
}
