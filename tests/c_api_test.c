/* The public header is C: this file is compiled as C99 and calls the shared library. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

int main(void) {
  DkimPubKeyLookup lookup = NULL;
  checkConstants();
  (void)lookup;
  dkimFreeKey(NULL);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("C API checks passed\n");
  return 0;
}
