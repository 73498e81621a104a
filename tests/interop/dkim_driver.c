/*
 * dkim_driver.c - interop driver for this library, with the command line of every interop driver:
 *
 *   dkim_interop_driver sign BATCH
 *   dkim_interop_driver verify KEYTABLE BATCH
 *   dkim_interop_driver verifyall KEYTABLE BATCH
 *
 * Batch files, key table and result lines: batch.h.
 *
 * sign: each case loads its private key with dkimLoadPrivKey (once per key file) and calls
 * dkimSignatureSet(message, output, key, flags, headers, DKIM_NO_LIMIT, domain, NULL, selector)
 * with DKIM_FL_RELAXED_HEADER / DKIM_FL_RELAXED_BODY from "hcanon/bcanon", DKIM_FL_SHA1 for
 * rsa-sha1, and DKIM_FL_OVERWRITE. The header list is the header-selection text as given.
 * Result: "pass", or "error" with the DKIM_ERR_ name.
 *
 * verify: each case calls dkimSignatureValidate(message, 0, lookup, &table). The lookup callback
 * answers dns/txt queries (or those without q=) from the key table: it builds each key once with
 * dkimCreatePubKeyDNSTXT from a copy of the record text and hands out an extra reference per
 * call, as dkim.h describes for cached keys. Result: "pass" for DKIM_OK, else "fail" with the
 * DKIM_ERR_ name.
 *
 * verifyall: each case calls dkimVerifyMessage(message, &options, &results) with a DkimKeyLookup
 * that adds the key table's record text to the answer. Result: one verdict per signature, top
 * first ("pass" for DKIM_OK, else "fail"), with the DKIM_ERR_ names of the failures as detail.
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

static void signCase(PrivKeyCache *keys, char **f) {
  const char *id = f[0], *msgPath = f[1], *outPath = f[2], *keyPath = f[3], *domain = f[4];
  const char *selector = f[5], *canon = f[6], *alg = f[7], *headers = f[8];

  uint32_t flags = DKIM_FL_OVERWRITE;
  const char *slash = strchr(canon, '/');
  if (slash == NULL) {
    resultPrint(id, "error", "bad canonicalization");
    return;
  }
  if (strncmp(canon, "relaxed/", 8) == 0) flags |= DKIM_FL_RELAXED_HEADER;
  if (strcmp(slash + 1, "relaxed") == 0) flags |= DKIM_FL_RELAXED_BODY;
  if (strcmp(alg, "rsa-sha1") == 0) flags |= DKIM_FL_SHA1;

  EVP_PKEY *key = privKeyGet(keys, keyPath);
  if (key == NULL) {
    resultPrint(id, "error", "dkimLoadPrivKey failed");
    return;
  }
  int rc = dkimSignatureSet(msgPath, outPath, key, flags, headers, DKIM_NO_LIMIT, domain, NULL,
                            selector);
  resultPrint(id, rc == DKIM_OK ? "pass" : "error", rc == DKIM_OK ? NULL : resultName(rc));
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

static void verifyCase(KeyTable *table, char **f) {
  int rc = dkimSignatureValidate(f[1], 0, lookupKey, table);
  resultPrint(f[0], rc == DKIM_OK ? "pass" : "fail", rc == DKIM_OK ? NULL : resultName(rc));
}

/* Key lookup of dkimVerifyMessage: the record text of (domain, selector) as the DNS would give it. */
static int lookupRecords(const char *query, const char *domain, const char *selector, DkimKeyAnswer *answer,
                         void *user) {
  if (query != NULL && query[0] != '\0' && strstr(query, "dns/txt") == NULL) return DKIM_LOOKUP_NO_KEY;
  KeyRecord *record = keyTableFind((KeyTable *)user, domain, selector);
  if (record == NULL) return DKIM_LOOKUP_NO_KEY;
  return dkimKeyAnswerAddRecord(answer, record->record, strlen(record->record)) ? DKIM_LOOKUP_FOUND
                                                                                : DKIM_LOOKUP_TRY_LATER;
}

/* verifyall: dkimVerifyMessage, every signature; the verdicts top first, the reasons of those that
 * did not pass as the detail. */
static void verifyAllCase(KeyTable *table, char **f) {
  DkimVerifyOptions options;
  dkimVerifyOptionsInit(&options);
  options.lookup = lookupRecords;
  options.user = table;
  DkimVerifyResults *results = NULL;
  int rc = dkimVerifyMessage(f[1], &options, &results);
  if (rc != DKIM_OK) {
    resultPrint(f[0], "error", resultName(rc));
    return;
  }
  char verdicts[1024] = "";
  char reasons[1024] = "";
  for (size_t i = 0; i < results->count && strlen(verdicts) + 8 < sizeof verdicts; ++i) {
    int code = results->signatures[i].result;
    strcat(verdicts, i == 0 ? "" : ",");
    strcat(verdicts, code == DKIM_OK ? "pass" : "fail");
    if (code != DKIM_OK && strlen(reasons) + strlen(resultName(code)) + 2 < sizeof reasons) {
      strcat(reasons, reasons[0] == '\0' ? "" : " ");
      strcat(reasons, resultName(code));
    }
  }
  resultPrint(f[0], verdicts, reasons[0] == '\0' ? NULL : reasons);
  dkimFree(results);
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
    } else if (verify && batch.count >= 2) {
      (verifyAll ? verifyAllCase : verifyCase)(&table, batch.fields);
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
