/*
 * dkim_demo: the library in one short program.
 *
 *   1. generate an RSA key (the signer's private key),
 *   2. sign a copy of a message file (the sample that ships with the library),
 *   3. print the signed message and the DNS TXT record that publishes the public key,
 *   4. verify the signed message with a callback that builds the key from that record text,
 *      as a verifier does with the record it fetched from DNS,
 *   5. change one byte of the body and verify again, to see a failure.
 *
 * Usage: dkim_demo [message.eml]   (default: the sample next to this file)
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
static const char kSelector[] = "demo";

/* The names of the result codes of dkimSignatureSet and dkimSignatureValidate. */
static const char *resultName(int result) {
  switch (result) {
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
    default: return "unknown result";
  }
}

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

static int writeWholeFile(const char *path, const char *text, size_t length) {
  FILE *file = fopen(path, "wb");
  int written;
  if (file == NULL) return 0;
  written = fwrite(text, 1, length, file) == length;
  return fclose(file) == 0 && written;
}

/* The key record to publish: "v=DKIM1; k=rsa; p=" and the base64 of the public key, which is the
 * PEM text of the key without its first and last line and without line breaks. */
static int makeKeyRecord(EVP_PKEY *key, char *record, size_t size) {
  char pem[1024];
  const char *line;
  size_t used;
  if (dkimQueryPEMPubKey(key, sizeof pem, pem) <= 0) return 0;
  used = (size_t)snprintf(record, size, "v=DKIM1; k=rsa; p=");
  for (line = pem; *line != '\0';) {
    const char *end = strchr(line, '\n');
    size_t lineLength = end != NULL ? (size_t)(end - line) : strlen(line);
    if (strncmp(line, "-----", 5) != 0) {
      if (used + lineLength >= size) return 0;
      memcpy(record + used, line, lineLength);
      used += lineLength;
    }
    line += lineLength + (end != NULL ? 1 : 0);
  }
  record[used] = '\0';
  return 1;
}

/* Prints the record as a zone file line. A DNS character string holds at most 255 bytes, so a
 * longer record is published as several strings, which resolvers join without a separator. */
static void printDnsRecord(const char *record) {
  size_t length = strlen(record);
  size_t at;
  printf("%s._domainkey.%s. IN TXT (", kSelector, kDomain);
  for (at = 0; at < length; at += 255) printf(" \"%.255s\"", record + at);
  printf(" )\n");
}

/* The verifier's side. A real callback fetches the TXT record of
 * <selector>._domainkey.<domain> from DNS; this one has the record text at hand. Either way it
 * turns the text into a key with dkimCreatePubKeyDNSTXT and hands the key to the library, which
 * releases it. */
static EVP_PKEY *lookupKey(const char *query, const char *domain, const char *selector, void *user) {
  const char *published = (const char *)user;
  char record[1024];
  (void)query; /* "dns/txt", the only query method there is */
  if (strcmp(domain, kDomain) != 0 || strcmp(selector, kSelector) != 0) return NULL;
  if (strlen(published) >= sizeof record) return NULL;
  strcpy(record, published); /* dkimCreatePubKeyDNSTXT splits the text in place */
  return dkimCreatePubKeyDNSTXT(record);
}

int main(int argc, char **argv) {
  const char *sample = argc > 1 ? argv[1] : DKIM_DEMO_SAMPLE;
  char dir[] = "/tmp/dkim-demo-XXXXXX";
  char path[64];
  char record[1024];
  char *message = NULL;
  size_t length = 0;
  EVP_PKEY *key = NULL;
  int result;
  int status = 1;

  /* Work on a copy in a fresh directory: the sample itself stays as it is. */
  message = readWholeFile(sample, &length);
  if (message == NULL || mkdtemp(dir) == NULL) {
    fprintf(stderr, "dkim_demo: cannot read %s or make a temporary directory\n", sample);
    free(message);
    return 1;
  }
  snprintf(path, sizeof path, "%s/message.eml", dir);
  if (!writeWholeFile(path, message, length)) goto done;

  /* 1. A 2048-bit RSA key. A signer would keep it (dkimSavePrivKey) and load it for every
   *    message (dkimLoadPrivKey). */
  key = dkimGeneratePrivKey(1);
  if (key == NULL) goto done;

  /* 2. Sign in place: relaxed canonicalization of header and body, rsa-sha256, the default
   *    header selection (NULL), the whole body (DKIM_NO_LIMIT), no i= identity. */
  result = dkimSignatureSet(path, NULL, key, DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY, NULL, DKIM_NO_LIMIT,
                            kDomain, NULL, kSelector);
  printf("== signing %s: %s\n", sample, resultName(result));
  if (result != DKIM_OK) goto done;

  /* 3. The signed message and the record that publishes the public key. */
  free(message);
  message = readWholeFile(path, &length);
  if (message == NULL || !makeKeyRecord(key, record, sizeof record)) goto done;
  printf("\n== signed message (lines end in CR LF) ==\n%s", message);
  printf("\n== DNS TXT record to publish ==\n");
  printDnsRecord(record);

  /* 4. Verify, with the key built from the record text. */
  result = dkimSignatureValidate(path, 0, lookupKey, record);
  printf("\n== verifying the signed message: %s%s\n", resultName(result),
         result == DKIM_OK ? " (the signature is valid)" : "");
  status = result == DKIM_OK ? 0 : 1;

  /* 5. One changed byte in the body: the body hash no longer matches. */
  {
    char *body = strstr(message, "\r\n\r\n");
    if (body != NULL && body[4] != '\0') {
      body[4] = body[4] == 'X' ? 'Y' : 'X';
      if (writeWholeFile(path, message, length)) {
        result = dkimSignatureValidate(path, 0, lookupKey, record);
        printf("== verifying it with one body byte changed: %s\n", resultName(result));
        if (result != DKIM_ERR_BODY_HASH) status = 1;
      }
    }
  }

done:
  if (status != 0) fprintf(stderr, "dkim_demo: failed\n");
  dkimFreeKey(key);
  free(message);
  remove(path);
  remove(dir);
  return status;
}
