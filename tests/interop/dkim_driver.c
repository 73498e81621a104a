/*
 * dkim_driver.c - interop driver for this library, with the command line of every interop driver:
 *
 *   dkim_interop_driver sign BATCH
 *   dkim_interop_driver verify KEYTABLE BATCH
 *   dkim_interop_driver verifyall KEYTABLE BATCH
 *
 * Batch files, key table and result lines: batch.h.
 *
 * sign: each case loads its private keys with dkimLoadPrivKey (once per key file). One key:
 * dkimSignMessage(message, output, options) with the key, domain, selector and header list,
 * DKIM_FL_RELAXED_HEADER / DKIM_FL_RELAXED_BODY from "hcanon/bcanon", DKIM_FL_SHA1 for rsa-sha1
 * (an Ed25519 key signs ed25519-sha256), and DKIM_FL_OVERWRITE. Several keys (comma-separated
 * key, selector and algorithm lists): dkimSignFields with one option set per key, the fields
 * written in list order above the unchanged message. Result: "pass", or "error" with the
 * DKIM_ERR_ name.
 *
 * verify: each case calls dkimSignatureValidate(message, 0, lookup, &table). The lookup callback
 * answers dns/txt queries (or those without q=) from the key table: it builds each key once with
 * dkimCreatePubKeyDNSTXT from a copy of the record text and hands out an extra reference per
 * call, as dkim.h describes for cached keys. Result: "pass" for DKIM_OK, else "fail" with the
 * DKIM_ERR_ name.
 *
 * verifyall: each case calls dkimVerifyMessage(message, options, &results) with a DkimKeyLookup
 * callback that adds the key table's record text to the answer (dkimKeyAnswerAddRecord). Result:
 * one verdict per signature, top first: "pass" for DKIM_OK, else "fail" ("unsupported" for none:
 * the library knows every algorithm of the matrix), with the reasons of those that failed.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>

#include "batch.h"
#include "dkim.h"

static const char *resultName(int code) {
  switch (code) {
    case DKIM_OK: return "DKIM_OK";
    case DKIM_ERR_FAILED: return "DKIM_ERR_FAILED";
    case DKIM_ERR_OPEN: return "DKIM_ERR_OPEN";
    case DKIM_ERR_WRITE: return "DKIM_ERR_WRITE";
    case DKIM_ERR_EXISTS: return "DKIM_ERR_EXISTS";
    case DKIM_ERR_MESSAGE: return "DKIM_ERR_MESSAGE";
    case DKIM_ERR_NO_KEY: return "DKIM_ERR_NO_KEY";
    case DKIM_ERR_SIGNATURE: return "DKIM_ERR_SIGNATURE";
    case DKIM_ERR_BODY_HASH: return "DKIM_ERR_BODY_HASH";
    case DKIM_ERR_VERIFY: return "DKIM_ERR_VERIFY";
    case DKIM_ERR_VERSION: return "DKIM_ERR_VERSION";
    case DKIM_ERR_TRY_LATER: return "DKIM_ERR_TRY_LATER";
    case DKIM_ERR_EXPIRED: return "DKIM_ERR_EXPIRED";
    case DKIM_ERR_FUTURE: return "DKIM_ERR_FUTURE";
    default: return "unknown result code";
  }
}

/* Private keys by file name, loaded once each. */
typedef struct {
  char *path;
  EVP_PKEY *key;
} PrivKeyEntry;

typedef struct {
  PrivKeyEntry *entries;
  size_t count;
} PrivKeyCache;

static EVP_PKEY *privKeyGet(PrivKeyCache *cache, const char *path) {
  for (size_t i = 0; i < cache->count; i++) {
    if (strcmp(cache->entries[i].path, path) == 0) return cache->entries[i].key;
  }
  EVP_PKEY *key = dkimLoadPrivKey(path, NULL);
  if (key == NULL) return NULL;
  char *copy = strdup(path);
  PrivKeyEntry *grown = copy == NULL ? NULL : realloc(cache->entries, (cache->count + 1) * sizeof *grown);
  if (grown == NULL) {
    free(copy);
    dkimFreeKey(key);
    return NULL;
  }
  cache->entries = grown;
  cache->entries[cache->count].path = copy;
  cache->entries[cache->count].key = key;
  cache->count++;
  return key;
}

static void privKeyCacheFree(PrivKeyCache *cache) {
  for (size_t i = 0; i < cache->count; i++) {
    free(cache->entries[i].path);
    dkimFreeKey(cache->entries[i].key);
  }
  free(cache->entries);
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

/* Writes the fields, in order, and then the whole message to `outPath`. */
static int writeSigned(const char *outPath, const char *msgPath, const DkimField *fields, size_t count) {
  FILE *in = fopen(msgPath, "rb");
  FILE *out = in == NULL ? NULL : fopen(outPath, "wb");
  int written = out != NULL;
  for (size_t i = 0; written && i < count; i++) {
    written = fprintf(out, "%s: %s\r\n", fields[i].name, fields[i].value) > 0;
  }
  written = written && fileCopyRest(in, out);
  if (out != NULL && fclose(out) != 0) written = 0;
  if (in != NULL) fclose(in);
  return written;
}

static void signCase(PrivKeyCache *keys, char **f) {
  enum { kMaxSignatures = 4 };
  const char *id = f[0], *msgPath = f[1], *outPath = f[2], *keyPaths = f[3], *domain = f[4];
  const char *selectors = f[5], *canon = f[6], *algs = f[7], *headers = f[8];

  uint32_t flags = DKIM_FL_OVERWRITE;
  const char *slash = strchr(canon, '/');
  if (slash == NULL) {
    resultPrint(id, "error", "bad canonicalization");
    return;
  }
  if (strncmp(canon, "relaxed/", 8) == 0) flags |= DKIM_FL_RELAXED_HEADER;
  if (strcmp(slash + 1, "relaxed") == 0) flags |= DKIM_FL_RELAXED_BODY;

  const int count = listCount(algs);
  if (count > kMaxSignatures || listCount(keyPaths) != count || listCount(selectors) != count) {
    resultPrint(id, "error", "the key, selector and algorithm lists differ in length");
    return;
  }
  DkimSignOptions options[kMaxSignatures];
  const DkimSignOptions *sets[kMaxSignatures];
  char selectorText[kMaxSignatures][256];
  for (int i = 0; i < count; i++) {
    char keyPath[1024], alg[64];
    if (!listItem(keyPaths, i, keyPath, sizeof keyPath) ||
        !listItem(selectors, i, selectorText[i], sizeof selectorText[i]) || !listItem(algs, i, alg, sizeof alg)) {
      resultPrint(id, "error", "malformed key, selector or algorithm list");
      return;
    }
    EVP_PKEY *key = privKeyGet(keys, keyPath);
    if (key == NULL) {
      resultPrint(id, "error", "dkimLoadPrivKey failed");
      return;
    }
    dkimSignOptionsInit(&options[i]);
    options[i].key = key;
    options[i].flags = flags | (strcmp(alg, "rsa-sha1") == 0 ? DKIM_FL_SHA1 : 0);
    options[i].headerSpec = headers;
    options[i].domain = domain;
    options[i].selector = selectorText[i];
    sets[i] = &options[i];
  }

  if (count == 1) {
    int rc = dkimSignMessage(msgPath, outPath, &options[0]);
    resultPrint(id, rc == DKIM_OK ? "pass" : "error", rc == DKIM_OK ? NULL : resultName(rc));
    return;
  }
  DkimField *fields = NULL;
  int rc = dkimSignFields(msgPath, sets, (size_t)count, "\r\n", &fields);
  if (rc != DKIM_OK) {
    resultPrint(id, "error", resultName(rc));
    return;
  }
  int written = writeSigned(outPath, msgPath, fields, (size_t)count);
  dkimFree(fields);
  resultPrint(id, written ? "pass" : "error", written ? NULL : "cannot write the signed message");
}

/* Key lookup: the key of the record for (domain, selector), built on first use and kept in the
 * table; every call hands the library its own reference. */
static EVP_PKEY *lookupKey(const char *query, const char *domain, const char *selector, void *user) {
  /* DNS TXT is the only key query method there is; the key table stands in for it. */
  if (query != NULL && query[0] != '\0' && strstr(query, "dns/txt") == NULL) return NULL;
  KeyRecord *record = keyTableFind((KeyTable *)user, domain, selector);
  if (record == NULL) return NULL;
  if (record->cached == NULL) {
    char *text = strdup(record->record); /* dkimCreatePubKeyDNSTXT changes its argument */
    if (text == NULL) return NULL;
    record->cached = dkimCreatePubKeyDNSTXT(text);
    free(text);
    if (record->cached == NULL) return NULL;
  }
  EVP_PKEY *key = record->cached;
  return EVP_PKEY_up_ref(key) == 1 ? key : NULL;
}

/* Key lookup of dkimVerifyMessage: the key table's record text, as a DNS answer would hold it. */
static int lookupRecords(const char *query, const char *domain, const char *selector, DkimKeyAnswer *answer,
                         void *user) {
  if (query != NULL && query[0] != '\0' && strstr(query, "dns/txt") == NULL) return DKIM_LOOKUP_NO_KEY;
  KeyRecord *record = keyTableFind((KeyTable *)user, domain, selector);
  if (record == NULL) return DKIM_LOOKUP_NO_KEY;
  if (!dkimKeyAnswerAddRecord(answer, record->record, strlen(record->record))) return DKIM_LOOKUP_TRY_LATER;
  return DKIM_LOOKUP_FOUND;
}

static void verifyAllCase(KeyTable *table, char **f) {
  DkimVerifyOptions options;
  dkimVerifyOptionsInit(&options);
  options.lookup = lookupRecords;
  options.user = table;
  DkimVerifyResults *results = NULL;
  int rc = dkimVerifyMessage(f[1], &options, &results);
  if (rc != DKIM_OK || results->count == 0) {
    resultPrint(f[0], "error", rc != DKIM_OK ? resultName(rc) : "no DKIM-Signature found");
    dkimFree(results);
    return;
  }
  char verdicts[256] = "";
  char reasons[2048] = "";
  for (size_t i = 0; i < results->count; i++) {
    const DkimSignatureResult *one = &results->signatures[i];
    size_t used = strlen(verdicts);
    snprintf(verdicts + used, sizeof verdicts - used, "%s%s", i ? "," : "", one->result == DKIM_OK ? "pass" : "fail");
    if (one->result != DKIM_OK) {
      used = strlen(reasons);
      snprintf(reasons + used, sizeof reasons - used, "%s%zu: %s (s=%s)", used ? "; " : "", i + 1,
               resultName(one->result), one->selector);
    }
  }
  resultPrint(f[0], verdicts, reasons);
  dkimFree(results);
}

static void verifyCase(KeyTable *table, char **f) {
  int rc = dkimSignatureValidate(f[1], 0, lookupKey, table);
  resultPrint(f[0], rc == DKIM_OK ? "pass" : "fail", rc == DKIM_OK ? NULL : resultName(rc));
}

int main(int argc, char **argv) {
  int sign = argc == 3 && strcmp(argv[1], "sign") == 0;
  int verifyAll = argc == 4 && strcmp(argv[1], "verifyall") == 0;
  int verify = verifyAll || (argc == 4 && strcmp(argv[1], "verify") == 0);
  if (!sign && !verify) {
    fputs("usage: dkim_interop_driver sign BATCH | verify KEYTABLE BATCH | verifyall KEYTABLE BATCH\n", stderr);
    return 2;
  }
  KeyTable table = {NULL, 0};
  if (verify && !keyTableRead(&table, argv[2])) return 1;
  Batch batch;
  if (!batchOpen(&batch, argv[sign ? 2 : 3])) {
    keyTableFree(&table);
    return 1;
  }
  PrivKeyCache keys = {NULL, 0};
  while (batchNext(&batch)) {
    if (sign && batch.count == 9) {
      signCase(&keys, batch.fields);
    } else if (verifyAll && batch.count >= 2) {
      verifyAllCase(&table, batch.fields);
    } else if (verify && batch.count >= 2) {
      verifyCase(&table, batch.fields);
    } else {
      resultPrint(batch.fields[0], "error", "malformed batch line");
    }
  }
  batchClose(&batch);
  privKeyCacheFree(&keys);
  for (size_t i = 0; i < table.count; i++) dkimFreeKey((EVP_PKEY *)table.records[i].cached);
  keyTableFree(&table);
  return 0;
}
