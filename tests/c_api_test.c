/* The public header is C: this file is compiled as C99 and calls the shared library. */
#define _POSIX_C_SOURCE 200809L /* mkdtemp, rmdir */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dkim.h"

static int failures = 0;

#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

static void checkConstants(void) {
  const uint32_t bits[] = {DKIM_FL_RELAXED_BODY, DKIM_FL_RELAXED_HEADER, DKIM_FL_KEEP_LENGTH, DKIM_FL_OVERWRITE,
                           DKIM_FL_TIMESTAMP,    DKIM_FL_DOT_STUFFED,    DKIM_FL_SHA1};
  uint32_t all = 0;
  size_t i;
  for (i = 0; i < sizeof bits / sizeof bits[0]; ++i) {
    CHECK((all & bits[i]) == 0);
    all |= bits[i];
  }
  CHECK(all == 0x7Fu);
  CHECK(DKIM_OK == 0 && DKIM_ERR_FAILED == 1 && DKIM_ERR_OPEN == 2 && DKIM_ERR_WRITE == 4);
  CHECK(DKIM_ERR_EXISTS == 8 && DKIM_ERR_MESSAGE == 9 && DKIM_ERR_NO_KEY == 10);
  CHECK(DKIM_ERR_SIGNATURE == 11 && DKIM_ERR_BODY_HASH == 12 && DKIM_ERR_VERIFY == 13 && DKIM_ERR_VERSION == 14);
  CHECK(DKIM_NO_LIMIT == (uint64_t)INT64_MAX);
  CHECK(strlen(DKIM_DEFAULT_HEADERS) == 185);
}

/* Signs a small message with a generated key through the shared library: the output starts with
 * the DKIM-Signature field and ends with the message unchanged. */
static void checkSigning(void) {
  static const char message[] = "From: a@example.com\r\nSubject: hi\r\n\r\nHello\r\n";
  static const char firstLine[] = "DKIM-Signature: v=1; q=dns/txt; c=relaxed/relaxed; a=rsa-sha256;\r\n";
  const size_t messageLength = sizeof message - 1;
  const char *base = getenv("TMPDIR");
  char dir[1024], msgPath[1100], outPath[1100], output[4096];
  size_t got = 0;
  FILE *file;
  EVP_PKEY *key;

  snprintf(dir, sizeof dir, "%s/dkim-c-api-XXXXXX", base != NULL && *base != '\0' ? base : "/tmp");
  if (mkdtemp(dir) == NULL) {
    CHECK(!"mkdtemp failed");
    return;
  }
  snprintf(msgPath, sizeof msgPath, "%s/msg", dir);
  snprintf(outPath, sizeof outPath, "%s/out", dir);
  file = fopen(msgPath, "wb");
  CHECK(file != NULL);
  if (file != NULL) {
    CHECK(fwrite(message, 1, messageLength, file) == messageLength);
    CHECK(fclose(file) == 0);
  }

  key = dkimGeneratePrivKey(0);
  CHECK(key != NULL);
  CHECK(dkimSignatureSet(msgPath, outPath, NULL, 0, NULL, DKIM_NO_LIMIT, "example.com", NULL, "sel") ==
        DKIM_ERR_NO_KEY);
  CHECK(dkimSignatureSet(msgPath, outPath, key, DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY, NULL, DKIM_NO_LIMIT,
                         "example.com", "a@example.com", "sel") == DKIM_OK);
  CHECK(dkimSignatureSet(msgPath, outPath, key, 0, NULL, DKIM_NO_LIMIT, "example.com", NULL, "sel") ==
        DKIM_ERR_EXISTS);
  dkimFreeKey(key);

  file = fopen(outPath, "rb");
  CHECK(file != NULL);
  if (file != NULL) {
    got = fread(output, 1, sizeof output - 1, file);
    fclose(file);
  }
  output[got] = '\0';
  CHECK(strncmp(output, firstLine, sizeof firstLine - 1) == 0);
  CHECK(strstr(output, " d=example.com;") != NULL && strstr(output, " i=a@example.com;") != NULL);
  CHECK(strstr(output, " s=sel;\r\n b=") != NULL);
  CHECK(got > messageLength && memcmp(output + got - messageLength, message, messageLength) == 0);

  remove(outPath);
  remove(msgPath);
  CHECK(rmdir(dir) == 0);
}

int main(void) {
  DkimPubKeyLookup lookup = NULL;
  checkConstants();
  checkSigning();
  (void)lookup;
  dkimFreeKey(NULL);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("C API checks passed\n");
  return 0;
}
