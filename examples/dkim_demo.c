/*
 * dkim_demo: the library in one short program.
 *
 *   1. generate two keys, RSA-2048 and Ed25519 (RFC 8463 asks signers to sign with both),
 *   2. sign a copy of a message file (the sample that ships with the library) with both keys in
 *      one pass, and put both DKIM-Signature fields on top of it,
 *   3. print the signed message and the two DNS TXT records that publish the public keys,
 *   4. verify every signature of the signed message with a callback that answers with those
 *      record texts, as a verifier does with the records it fetched from DNS, and print the
 *      Authentication-Results field a receiving server would add,
 *   5. change one byte of the body and verify again, to see both signatures fail.
 *
 * Usage: dkim_demo [message.eml]   (default: the sample next to this file)
 *
 * Ownership, as everywhere in the library: keys it returns are released with dkimFreeKey(),
 * every other block it returns (fields, results, texts) with dkimFree().
 */
#ifndef _POSIX_C_SOURCE
#define _POSIX_C_SOURCE 200809L /* mkdtemp */
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dkim.h"

#ifndef DKIM_DEMO_SAMPLE
#define DKIM_DEMO_SAMPLE "sample.eml"
#endif

static const char kDomain[] = "example.com";
static const char kAuthservId[] = "mx.example.net"; /* the receiving server, in its results */

/* The two keys of the domain, each under its own selector, and their published records. */
enum { kKeys = 2 };
static const char *const kSelectors[kKeys] = {"demo-ed25519", "demo-rsa"};
static char records[kKeys][1024];

/* Reads a whole file into a new NUL-terminated block (the caller frees it), or NULL. */
static char *readWholeFile(const char *path, size_t *length) {
  FILE *file = fopen(path, "rb");
  char *text = NULL;
  long size;
  if (file == NULL) return NULL;
  if (fseek(file, 0, SEEK_END) == 0 && (size = ftell(file)) >= 0 && fseek(file, 0, SEEK_SET) == 0 &&
      (text = malloc((size_t)size + 1)) != NULL) {
    *length = fread(text, 1, (size_t)size, file);
    text[*length] = '\0';
  }
  fclose(file);
  return text;
}

/* Writes the fields (if any), each as "name: value" CR LF, and then the message. */
static int writeMessage(const char *path, const DkimField *fields, size_t count, const char *text, size_t length) {
  FILE *file = fopen(path, "wb");
  int written;
  size_t i;
  if (file == NULL) return 0;
  written = 1;
  for (i = 0; i < count && written; i++) written = fprintf(file, "%s: %s\r\n", fields[i].name, fields[i].value) > 0;
  written = written && fwrite(text, 1, length, file) == length;
  return fclose(file) == 0 && written;
}

/* Prints a record as a zone file line. A DNS character string holds at most 255 bytes, so a
 * longer record is published as several strings, which resolvers join without a separator. */
static void printDnsRecord(const char *selector, const char *record) {
  size_t length = strlen(record);
  size_t at;
  printf("%s._domainkey.%s. IN TXT (", selector, kDomain);
  for (at = 0; at < length; at += 255) printf(" \"%.255s\"", record + at);
  printf(" )\n");
}

/* The verifier's side. A real callback (the DNS companion's, dkim_dns.h) fetches the TXT records
 * of <selector>._domainkey.<domain>; this one has the record texts at hand. The library reads
 * each record added to the answer (a name may hold several during a key rotation). */
static int lookupRecords(const char *query, const char *domain, const char *selector, DkimKeyAnswer *answer,
                         void *user) {
  int i;
  (void)query; /* "dns/txt", the only query method there is */
  (void)user;
  if (strcmp(domain, kDomain) != 0) return DKIM_LOOKUP_NO_KEY;
  for (i = 0; i < kKeys; i++) {
    if (strcmp(selector, kSelectors[i]) != 0) continue;
    if (!dkimKeyAnswerAddRecord(answer, records[i], strlen(records[i]))) return DKIM_LOOKUP_TRY_LATER;
    dkimKeyAnswerSetDnssec(answer, DKIM_DNSSEC_NONE); /* not from DNS */
    return DKIM_LOOKUP_FOUND;
  }
  return DKIM_LOOKUP_NO_KEY; /* no such name */
}

/* Verifies every signature of the message, prints each result and the Authentication-Results
 * field; returns 1 when every signature's result is `expected`. */
static int verifyAndReport(const char *path, int expected) {
  DkimVerifyOptions options;
  DkimVerifyResults *results = NULL;
  char *field;
  size_t i;
  int asExpected;
  dkimVerifyOptionsInit(&options);
  options.lookup = lookupRecords;
  if (dkimVerifyMessage(path, &options, &results) != DKIM_OK) return 0;
  asExpected = results->count == kKeys;
  for (i = 0; i < results->count; i++) {
    const DkimSignatureResult *one = &results->signatures[i];
    printf("  d=%s s=%s a=%s: %s (%s)\n", one->domain, one->selector, one->algorithm, dkimResultWord(one->result),
           dkimResultReason(one->result));
    if (one->result != expected) asExpected = 0;
  }
  /* The value of the field, folded between results; a mail server adds the field on top. */
  field = dkimAuthResults(results, kAuthservId, "\n");
  if (field != NULL) printf("Authentication-Results: %s\n", field);
  dkimFree(field);
  dkimFree(results);
  return asExpected && field != NULL;
}

int main(int argc, char **argv) {
  const char *sample = argc > 1 ? argv[1] : DKIM_DEMO_SAMPLE;
  char dir[] = "/tmp/dkim-demo-XXXXXX";
  char path[64];
  char *message = NULL;
  size_t length = 0;
  EVP_PKEY *keys[kKeys] = {NULL, NULL};
  DkimSignOptions options[kKeys];
  const DkimSignOptions *sets[kKeys];
  DkimField *fields = NULL;
  int result;
  int status = 1;
  int i;

  /* Work on a copy in a fresh directory: the sample itself stays as it is. */
  message = readWholeFile(sample, &length);
  if (message == NULL || mkdtemp(dir) == NULL) {
    fprintf(stderr, "dkim_demo: cannot read %s or make a temporary directory\n", sample);
    free(message);
    return 1;
  }
  snprintf(path, sizeof path, "%s/message.eml", dir);
  if (!writeMessage(path, NULL, 0, message, length)) goto done;

  /* 1. The keys. A signer would keep them (dkimSavePrivKey) and load them for every message
   *    (dkimLoadPrivKey); the records publish their public halves. */
  keys[0] = dkimGenerateKey(DKIM_KEY_ED25519, 0);
  keys[1] = dkimGenerateKey(DKIM_KEY_RSA, 2048);
  for (i = 0; i < kKeys; i++) {
    if (keys[i] == NULL || dkimQueryKeyRecord(keys[i], sizeof records[i], records[i]) <= 0) goto done;
  }

  /* 2. Sign with both keys in one pass over the message: relaxed canonicalization of header and
   *    body, the default header selection, the whole body, no i= identity; each key gives its
   *    algorithm (ed25519-sha256, rsa-sha256). The fields go on top, Ed25519 first. */
  for (i = 0; i < kKeys; i++) {
    dkimSignOptionsInit(&options[i]);
    options[i].key = keys[i];
    options[i].flags = DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY;
    options[i].domain = kDomain;
    options[i].selector = kSelectors[i];
    sets[i] = &options[i];
  }
  result = dkimSignFields(path, sets, kKeys, "\r\n", &fields);
  printf("== signing %s with both keys: %s\n", sample, result == DKIM_OK ? "done" : dkimResultReason(result));
  if (result != DKIM_OK || !writeMessage(path, fields, kKeys, message, length)) goto done;

  /* 3. The signed message and the records that publish the public keys. */
  free(message);
  message = readWholeFile(path, &length);
  if (message == NULL) goto done;
  printf("\n== signed message (lines end in CR LF) ==\n%s", message);
  printf("\n== DNS TXT records to publish ==\n");
  for (i = 0; i < kKeys; i++) printDnsRecord(kSelectors[i], records[i]);

  /* 4. Verify every signature, with the keys of the records. */
  printf("\n== verifying the signed message ==\n");
  status = verifyAndReport(path, DKIM_OK) ? 0 : 1;

  /* 5. One changed byte in the body: neither body hash matches any more. */
  {
    char *body = strstr(message, "\r\n\r\n");
    if (body == NULL || body[4] == '\0') {
      status = 1;
    } else {
      body[4] = body[4] == 'X' ? 'Y' : 'X';
      printf("\n== verifying it with one body byte changed ==\n");
      if (!writeMessage(path, NULL, 0, message, length) || !verifyAndReport(path, DKIM_ERR_BODY_HASH)) status = 1;
    }
  }

done:
  if (status != 0) fprintf(stderr, "dkim_demo: failed\n");
  dkimFree(fields);
  for (i = 0; i < kKeys; i++) dkimFreeKey(keys[i]);
  free(message);
  remove(path);
  remove(dir);
  return status;
}
