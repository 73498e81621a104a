/*
 * opendkim_driver.c - interop driver for libopendkim (OpenDKIM's library).
 *
 *   interop_opendkim sign BATCH
 *   interop_opendkim verify KEYTABLE BATCH
 *   interop_opendkim verifyall KEYTABLE BATCH
 *
 * Batch files, key table and result lines: batch.h. Signing feeds the message file to a signing
 * handle, asks for the signature field and writes it, CR LF line ends, above the unchanged message.
 * The key file, selector and algorithm (rsa-sha256, rsa-sha1, ed25519-sha256) of a sign case may
 * each be a comma-separated list: one signature per item, the fields written in list order.
 * Verification reads keys from the key table through libopendkim's file query method, never from
 * DNS, and reports the first DKIM-Signature field of the message (verify) or every one of them
 * (verifyall).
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

/* The comma-separated item `index` of `list` copied into `out` (at most `size` - 1 bytes); 0 when
 * the list has fewer items or the item does not fit. */
static int listItem(const char *list, int index, char *out, size_t size) {
  for (int i = 0; i < index; i++) {
    list = strchr(list, ',');
    if (list == NULL) return 0;
    list++;
  }
  size_t length = strcspn(list, ",");
  if (length >= size) return 0;
  memcpy(out, list, length);
  out[length] = '\0';
  return 1;
}

static int listCount(const char *list) {
  int count = 1;
  for (const char *p = list; *p != '\0'; p++) count += *p == ',';
  return count;
}

/* One signature of the message with the key file, selector and algorithm given: the folded field
 * value (released by the caller with free), or NULL with the reason in `detail`. */
static unsigned char *signOne(DKIM_LIB *lib, const char *id, FILE *message, const char *keyPath,
                              const char *domain, const char *selector, dkim_canon_t headerCanon,
                              dkim_canon_t bodyCanon, const char *alg, const char **names, size_t *length,
                              char *detail, size_t detailSize) {
  dkim_alg_t signAlg;
  if (strcmp(alg, "rsa-sha256") == 0) {
    signAlg = DKIM_SIGN_RSASHA256;
  } else if (strcmp(alg, "rsa-sha1") == 0) {
    signAlg = DKIM_SIGN_RSASHA1;
  } else if (strcmp(alg, "ed25519-sha256") == 0) {
    signAlg = DKIM_SIGN_ED25519SHA256;
  } else {
    snprintf(detail, detailSize, "unknown algorithm %s", alg);
    return NULL;
  }
  char *key = fileReadAll(keyPath, NULL);
  if (key == NULL || fseek(message, 0, SEEK_SET) != 0) {
    snprintf(detail, detailSize, "cannot read the key or the message");
    free(key);
    return NULL;
  }
  DKIM_STAT status;
  unsigned char *copy = NULL;
  DKIM *dkim = dkim_sign(lib, (const unsigned char *)id, NULL, (dkim_sigkey_t)key,
                         (const unsigned char *)selector, (const unsigned char *)domain, headerCanon,
                         bodyCanon, signAlg, -1, &status);
  if (dkim == NULL) {
    snprintf(detail, detailSize, "dkim_sign: %s", dkim_getresultstr(status));
    free(key);
    return NULL;
  }
  unsigned char *value = NULL;
  status = dkim_signhdrs(dkim, names);
  if (status == DKIM_STAT_OK) status = feedMessage(dkim, message);
  if (status == DKIM_STAT_OK) status = dkim_getsighdr_d(dkim, strlen(DKIM_SIGNHEADER) + 2, &value, length);
  if (status != DKIM_STAT_OK) {
    const char *why = dkim_geterror(dkim);
    snprintf(detail, detailSize, "%s%s%s", dkim_getresultstr(status), why ? ": " : "", why ? why : "");
  } else {
    copy = malloc(*length + 1);
    if (copy != NULL) memcpy(copy, value, *length);
    if (copy == NULL) snprintf(detail, detailSize, "out of memory");
  }
  dkim_free(dkim);
  free(key);
  return copy;
}

/* Signs with every key of the case (key file, selector and algorithm may each be a comma-separated
 * list, one item per signature) and writes the fields, first item on top, above the message. */
static void signCase(DKIM_LIB *lib, char **f) {
  const char *id = f[0], *msgPath = f[1], *outPath = f[2], *keyPaths = f[3], *domain = f[4];
  const char *selectors = f[5], *canon = f[6], *algs = f[7], *headers = f[8];
  enum { kMaxSignatures = 4 };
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
  const int count = listCount(algs);
  if (count > kMaxSignatures || listCount(keyPaths) != count || listCount(selectors) != count) {
    resultPrint(id, "error", "the key, selector and algorithm lists differ in length");
    return;
  }

  FILE *message = fopen(msgPath, "rb");
  char *namesCopy = NULL;
  const char **names = headerArray(headers, &namesCopy);
  unsigned char *values[kMaxSignatures] = {NULL};
  size_t lengths[kMaxSignatures] = {0};
  int signedCount = 0;
  if (message == NULL || names == NULL) {
    resultPrint(id, "error", "cannot read the message");
    goto done;
  }
  for (; signedCount < count; signedCount++) {
    char keyPath[1024], selector[256], alg[64];
    if (!listItem(keyPaths, signedCount, keyPath, sizeof keyPath) ||
        !listItem(selectors, signedCount, selector, sizeof selector) ||
        !listItem(algs, signedCount, alg, sizeof alg)) {
      resultPrint(id, "error", "malformed key, selector or algorithm list");
      goto done;
    }
    values[signedCount] = signOne(lib, id, message, keyPath, domain, selector, headerCanon, bodyCanon, alg,
                                  names, &lengths[signedCount], detail, sizeof detail);
    if (values[signedCount] == NULL) {
      resultPrint(id, "error", detail);
      goto done;
    }
  }

  FILE *out = fopen(outPath, "wb");
  int written = out != NULL;
  for (int i = 0; written && i < count; i++) written = writeField(out, values[i], lengths[i]);
  written = written && fseek(message, 0, SEEK_SET) == 0 && fileCopyRest(message, out);
  if (out != NULL && fclose(out) != 0) written = 0;
  resultPrint(id, written ? "pass" : "error", written ? NULL : "cannot write the signed message");

done:
  for (int i = 0; i < signedCount; i++) free(values[i]);
  if (message != NULL) fclose(message);
  free(names);
  free(namesCopy);
}

/* Verifies the message; the handle is left for the caller to read (and release), or NULL with
 * the reason already printed. */
static DKIM *verifyMessage(DKIM_LIB *lib, const char *id, const char *msgPath, DKIM_STAT *status) {
  char detail[512];
  FILE *message = fopen(msgPath, "rb");
  if (message == NULL) {
    resultPrint(id, "error", "cannot read the message");
    return NULL;
  }
  DKIM *dkim = dkim_verify(lib, (const unsigned char *)id, NULL, status);
  if (dkim == NULL) {
    snprintf(detail, sizeof detail, "dkim_verify: %s", dkim_getresultstr(*status));
    resultPrint(id, "error", detail);
    fclose(message);
    return NULL;
  }
  *status = feedMessage(dkim, message);
  fclose(message);
  return dkim;
}

/* Why one signature did not pass. */
static void failureDetail(DKIM_SIGINFO *sig, DKIM_STAT status, char *detail, size_t size) {
  int bh = dkim_sig_getbh(sig);
  snprintf(detail, size, "%s; body hash %s; %s", dkim_getresultstr(status),
           bh == DKIM_SIGBH_MATCH ? "matches" : bh == DKIM_SIGBH_MISMATCH ? "differs" : "untested",
           dkim_sig_geterrorstr(dkim_sig_geterror(sig)));
}

static void verifyCase(DKIM_LIB *lib, char **f) {
  const char *id = f[0];
  char detail[512];
  DKIM_STAT status;
  DKIM *dkim = verifyMessage(lib, id, f[1], &status);
  if (dkim == NULL) return;

  /* The list keeps the order of the fields in the message; the first one is the one judged. */
  DKIM_SIGINFO **sigs = NULL;
  int count = 0;
  if (dkim_getsiglist(dkim, &sigs, &count) != DKIM_STAT_OK || count == 0) {
    snprintf(detail, sizeof detail, "no signature (%s)", dkim_getresultstr(status));
    resultPrint(id, "fail", detail);
  } else if (DKIM_SIG_CHECK(sigs[0])) {
    resultPrint(id, "pass", NULL);
  } else {
    failureDetail(sigs[0], status, detail, sizeof detail);
    resultPrint(id, "fail", detail);
  }
  dkim_free(dkim);
}

/* Every signature of the message, top first: "pass", "fail" or "unsupported" (an algorithm the
 * library does not know) each, comma-separated, and the reasons of those that did not pass. */
static void verifyAllCase(DKIM_LIB *lib, char **f) {
  const char *id = f[0];
  char verdicts[256] = "";
  char reasons[2048] = "";
  DKIM_STAT status;
  DKIM *dkim = verifyMessage(lib, id, f[1], &status);
  if (dkim == NULL) return;
  DKIM_SIGINFO **sigs = NULL;
  int count = 0;
  if (dkim_getsiglist(dkim, &sigs, &count) != DKIM_STAT_OK || count == 0) {
    snprintf(reasons, sizeof reasons, "no signature (%s)", dkim_getresultstr(status));
    resultPrint(id, "error", reasons);
    dkim_free(dkim);
    return;
  }
  for (int i = 0; i < count; i++) {
    const char *verdict = "pass";
    if (!DKIM_SIG_CHECK(sigs[i])) {
      char detail[512];
      verdict = dkim_sig_geterror(sigs[i]) == DKIM_SIGERROR_INVALID_A ? "unsupported" : "fail";
      failureDetail(sigs[i], status, detail, sizeof detail);
      size_t used = strlen(reasons);
      snprintf(reasons + used, sizeof reasons - used, "%s%d: %s", used ? "; " : "", i + 1, detail);
    }
    size_t used = strlen(verdicts);
    snprintf(verdicts + used, sizeof verdicts - used, "%s%s", i ? "," : "", verdict);
  }
  resultPrint(id, verdicts, reasons);
  dkim_free(dkim);
}

int main(int argc, char **argv) {
  int sign = argc == 3 && strcmp(argv[1], "sign") == 0;
  int verifyAll = argc == 4 && strcmp(argv[1], "verifyall") == 0;
  int verify = verifyAll || (argc == 4 && strcmp(argv[1], "verify") == 0);
  if (!sign && !verify) {
    fputs("usage: interop_opendkim sign BATCH | verify KEYTABLE BATCH | verifyall KEYTABLE BATCH\n", stderr);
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
    } else if (verifyAll && batch.count >= 2) {
      verifyAllCase(lib, batch.fields);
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
