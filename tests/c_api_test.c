/* The public header is C: this file is compiled as C99 and calls the shared library. */
#define _POSIX_C_SOURCE 200809L /* mkdtemp, rmdir */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dkim.h"

/* Runs groups of checks in turn against the library's C interface and counts what fails, so one
   broken check does not hide the later ones. The signing groups write a small message to a
   temporary directory, sign it and inspect the output or the fields. The verifying groups use a
   fixed signed message and callbacks that answer from a built-in record, so no DNS is needed. All
   checks share the failures counter, and main turns it into the exit status. */
static int failures = 0;

/* Reports a false condition with its source text and goes on, so code after a failed check must
   still guard its own pointers. The do-while shape makes the macro one statement that takes a
   semicolon. */
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

static void checkConstants(void) {
  const uint32_t bits[] = {DKIM_FL_RELAXED_BODY, DKIM_FL_RELAXED_HEADER, DKIM_FL_KEEP_LENGTH, DKIM_FL_OVERWRITE,
                           DKIM_FL_TIMESTAMP,    DKIM_FL_DOT_STUFFED,    DKIM_FL_SHA1,        DKIM_FL_BARE_LF};
  uint32_t all = 0;
  size_t i;
  for (i = 0; i < sizeof bits / sizeof bits[0]; ++i) {
    /* A bit already in all would mean that two flags share a value. */
    CHECK((all & bits[i]) == 0);
    all |= bits[i];
  }
  CHECK(all == 0xFFu);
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
  /* The path buffers have 76 bytes more than dir, enough to add /msg or /out to the longest name
     dir can hold. */
  char dir[1024], msgPath[1100], outPath[1100], output[4096];
  size_t got = 0;
  FILE *file;
  EVP_PKEY *key;

  snprintf(dir, sizeof dir, "%s/dkim-c-api-XXXXXX", base != NULL && *base != '\0' ? base : "/tmp");
  if (mkdtemp(dir) == NULL) {
    /* A string literal is never null, so the negation is false and the check fails with this text
       as its message. */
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
  /* The refused call must not leave an output file behind: the next call has no overwrite flag and
     would then get DKIM_ERR_EXISTS. */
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
    /* One byte is held back for the NUL written below. If the file did not open, got stays 0 and
       output becomes an empty string. */
    got = fread(output, 1, sizeof output - 1, file);
    fclose(file);
  }
  output[got] = '\0';
  CHECK(strncmp(output, firstLine, sizeof firstLine - 1) == 0);
  /* The leading space ties each match to the start of a tag, so the end of a longer tag name
     cannot match. */
  CHECK(strstr(output, " d=example.com;") != NULL && strstr(output, " i=a@example.com;") != NULL);
  CHECK(strstr(output, " s=sel;\r\n b=") != NULL);
  /* The length test comes first, since the subtraction would otherwise point before the start of
     output. */
  CHECK(got > messageLength && memcmp(output + got - messageLength, message, messageLength) == 0);

  remove(outPath);
  remove(msgPath);
  /* rmdir works only on an empty directory, so this also shows that signing left no other file
     there. */
  CHECK(rmdir(dir) == 0);
}

/* ---- Verification: a published signed message (RFC 8463 A.3, its rsa-sha256 signature) ---- */

static const char kVerifyMessage[] =
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;\r\n"
    " d=football.example.com; i=@football.example.com;\r\n"
    " q=dns/txt; s=test; t=1528637909; h=from : to : subject :\r\n"
    " date : message-id : from : subject : date;\r\n"
    " bh=2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=;\r\n"
    " b=F45dVWDfMbQDGHJFlXUNB2HKfbCeLRyhDXgFpEL8GwpsRe0IeIixNTe3\r\n"
    " DhCVlUrSjV4BwcVcOF6+FF3Zo9Rpo1tFOeS9mPYQTnGdaSGsgeefOsk2Jz\r\n"
    " dA+L10TeYt9BgDfQNZtKdN1WO//KgIqXP7OdEFE4LjFYNcUxZQ4FADY+8=\r\n"
    "From: Joe SixPack <joe@football.example.com>\r\n"
    "To: Suzie Q <suzie@shopping.example.net>\r\n"
    "Subject: Is dinner ready?\r\n"
    "Date: Fri, 11 Jul 2003 21:00:37 -0700 (PDT)\r\n"
    "Message-ID: <20030712040037.46341.5F8J@football.example.com>\r\n"
    "\r\n"
    "Hi.\r\n"
    "\r\n"
    "We lost the game.  Are you hungry yet?\r\n"
    "\r\n"
    "Joe.\r\n";

/* The TXT record of test._domainkey.football.example.com. */
static const char kVerifyRecord[] =
    "v=DKIM1; k=rsa; p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDkHlOQoBTzWRiGs5V6NpP3idY6Wk08a5qhdR6wy5bdOKb2jLQiY"
    "/J16JYi0Qvx/byYzCNb3W91y3FutACDfzwQ/BC/e/8uBsCR+yz1Lxj+PL6lHvqMKrM3rG4hstT5QjvHO9PzoxZyVYLzBfO2EeC3Ip3G+2kr"
    "yOTIKT+l/K4w3QIDAQAB";

/* Passed to the callbacks as their user pointer; the count shows whether and how often the library
   asked for a key. */
struct VerifyLookup {
  int calls;
};

/* Plays the DNS: the record of the one selector it knows, turned into a key. The record text is
 * split in place, so it is copied first. */
static EVP_PKEY *verifyLookupRecord(const char *query, const char *domain, const char *selector, void *user) {
  struct VerifyLookup *lookup = (struct VerifyLookup *)user;
  char record[sizeof kVerifyRecord];
  lookup->calls += 1;
  CHECK(strcmp(query, "dns/txt") == 0);
  if (strcmp(domain, "football.example.com") != 0 || strcmp(selector, "test") != 0) return NULL;
  memcpy(record, kVerifyRecord, sizeof record);
  return dkimCreatePubKeyDNSTXT(record);
}

static int verifyWriteFile(const char *path, const char *text) {
  FILE *file = fopen(path, "wb");
  size_t length = strlen(text);
  int written;
  if (file == NULL) return 0;
  written = fwrite(text, 1, length, file) == length;
  /* fclose stands on the left so that the file is closed even after a short write. */
  return fclose(file) == 0 && written;
}

/* Checks a good message, then the same message altered, then the cases with no callback and no
   file. The call count carries on from step to step, so a new validation in between shifts the
   later numbers. */
static void checkVerification(void) {
  char dir[] = "/tmp/dkim-c-api-XXXXXX";
  char path[64];
  char tampered[sizeof kVerifyMessage];
  char *subject;
  struct VerifyLookup lookup = {0};
  if (mkdtemp(dir) == NULL) {
    CHECK(!"mkdtemp");
    return;
  }
  snprintf(path, sizeof path, "%s/message.eml", dir);

  CHECK(verifyWriteFile(path, kVerifyMessage));
  CHECK(dkimSignatureValidate(path, 0, verifyLookupRecord, &lookup) == DKIM_OK);
  CHECK(lookup.calls == 1);

  memcpy(tampered, kVerifyMessage, sizeof tampered);
  subject = strstr(tampered, "dinner ready?");
  CHECK(subject != NULL);
  /* Index 12 is the question mark of "dinner ready?". The subject is a signed header and the body
     stays as it was, so the header signature fails and not the body hash. */
  if (subject != NULL) subject[12] = '!';
  CHECK(verifyWriteFile(path, tampered));
  CHECK(dkimSignatureValidate(path, 0, verifyLookupRecord, &lookup) == DKIM_ERR_VERIFY);
  CHECK(lookup.calls == 2);

  CHECK(dkimSignatureValidate(path, 0, NULL, NULL) == DKIM_ERR_NO_KEY);
  remove(path);
  /* The file is gone, so the call must fail before it asks for a key, and the count stays at 2. */
  CHECK(dkimSignatureValidate(path, 0, verifyLookupRecord, &lookup) == DKIM_ERR_OPEN);
  CHECK(lookup.calls == 2);
  remove(dir);
}

/* Every signature, through a DkimKeyLookup written in C: plain C results, their
 * Authentication-Results value, and a temporary key failure. */
static int answerLookup(const char *query, const char *domain, const char *selector, DkimKeyAnswer *answer,
                        void *user) {
  struct VerifyLookup *lookup = (struct VerifyLookup *)user;
  lookup->calls += 1;
  (void)query;
  if (strcmp(domain, "football.example.com") != 0 || strcmp(selector, "test") != 0) return DKIM_LOOKUP_NO_KEY;
  /* The first call gets the key and later ones a temporary failure, so the order of the two
     verifications in checkVerifyingEvery matters. */
  if (lookup->calls > 1) return DKIM_LOOKUP_TRY_LATER;
  CHECK(dkimKeyAnswerAddRecord(answer, kVerifyRecord, strlen(kVerifyRecord)) == 1);
  dkimKeyAnswerSetDnssec(answer, DKIM_DNSSEC_SECURE);
  return DKIM_LOOKUP_FOUND;
}

static void checkVerifyingEvery(void) {
  static const char expected[] =
      "mx.example.net; dkim=pass header.d=football.example.com header.i=@football.example.com header.s=test "
      "header.a=rsa-sha256 header.b=F45dVWDf";
  char dir[] = "/tmp/dkim-c-api-XXXXXX";
  char path[64];
  struct VerifyLookup lookup = {0};
  DkimVerifyOptions options;
  DkimVerifyResults *results = NULL;
  char *field;
  CHECK(DKIM_ERR_TRY_LATER == 15 && DKIM_ERR_EXPIRED == 16 && DKIM_ERR_FUTURE == 17);
  if (mkdtemp(dir) == NULL) {
    CHECK(!"mkdtemp");
    return;
  }
  snprintf(path, sizeof path, "%s/message.eml", dir);
  CHECK(verifyWriteFile(path, kVerifyMessage));
  dkimVerifyOptionsInit(&options);
  CHECK(options.size == sizeof options && options.maxSignatures == 0 && options.lookup == NULL);
  options.lookup = answerLookup;
  options.user = &lookup;
  /* Equal to the t= value of the message, so the outcome does not depend on the real clock. */
  options.now = 1528637909;
  /* DKIM_OK here means only that results were produced. Each signature carries its own outcome, as
     the second call shows with DKIM_ERR_TRY_LATER. */
  CHECK(dkimVerifyMessage(path, &options, &results) == DKIM_OK);
  CHECK(results != NULL && results->count == 1 && results->found == 1);
  if (results != NULL && results->count == 1) {
    const DkimSignatureResult *r = &results->signatures[0];
    CHECK(r->result == DKIM_OK && r->dnssec == DKIM_DNSSEC_SECURE && r->testing == 0);
    CHECK(strcmp(r->domain, "football.example.com") == 0 && strcmp(r->selector, "test") == 0);
    CHECK(strcmp(r->identity, "@football.example.com") == 0 && strcmp(r->algorithm, "rsa-sha256") == 0);
    CHECK(strcmp(r->canonicalization, "relaxed/relaxed") == 0 && strcmp(r->bPrefix, "F45dVWDf") == 0);
  }
  field = dkimAuthResults(results, "mx.example.net", NULL);
  CHECK(field != NULL && strcmp(field, expected) == 0);
  dkimFree(field);
  dkimFree(results);
  results = NULL;

  /* The second lookup says "try later". */
  CHECK(dkimVerifyMessage(path, &options, &results) == DKIM_OK);
  CHECK(results != NULL && results->count == 1 && results->signatures[0].result == DKIM_ERR_TRY_LATER);
  CHECK(strcmp(dkimResultWord(DKIM_ERR_TRY_LATER), "temperror") == 0);
  CHECK(lookup.calls == 2);
  dkimFree(results);
  remove(path);
  remove(dir);
}

/* Signing with options and an Ed25519 key, and the fields of two keys without a signed copy. */
static void checkSigningWithOptions(void) {
  static const char message[] = "From: a@example.com\r\nSubject: hi\r\n\r\nHello\r\n";
  const char *base = getenv("TMPDIR");
  char dir[1024], msgPath[1100], outPath[1100];
  FILE *file;
  DkimSignOptions rsa, ed;
  const DkimSignOptions *both[2];
  DkimField *fields = NULL;
  /* Both keys are made before any set-up test, so the failure branch can free them without asking
     which one is missing. */
  EVP_PKEY *rsaKey = dkimGenerateKey(DKIM_KEY_RSA, 1024);
  EVP_PKEY *edKey = dkimGenerateKey(DKIM_KEY_ED25519, 0);

  snprintf(dir, sizeof dir, "%s/dkim-c-api-XXXXXX", base != NULL && *base != '\0' ? base : "/tmp");
  if (mkdtemp(dir) == NULL || rsaKey == NULL || edKey == NULL) {
    CHECK(!"set-up failed");
    dkimFreeKey(rsaKey);
    dkimFreeKey(edKey);
    return;
  }
  snprintf(msgPath, sizeof msgPath, "%s/msg", dir);
  snprintf(outPath, sizeof outPath, "%s/out", dir);
  file = fopen(msgPath, "wb");
  CHECK(file != NULL);
  if (file != NULL) {
    CHECK(fwrite(message, 1, sizeof message - 1, file) == sizeof message - 1);
    CHECK(fclose(file) == 0);
  }

  dkimSignOptionsInit(&ed);
  CHECK(ed.size == sizeof ed && ed.bodyLimit == DKIM_NO_LIMIT && ed.key == NULL && ed.now == 0);
  ed.key = edKey;
  ed.domain = "example.com";
  ed.selector = "ed";
  ed.now = 1700000000;
  ed.expiry = 3600;
  CHECK(dkimSignMessage(msgPath, outPath, &ed) == DKIM_OK);
  CHECK(dkimSignMessage(msgPath, outPath, &ed) == DKIM_ERR_EXISTS);
  CHECK(dkimSignMessage(msgPath, outPath, NULL) == DKIM_ERR_FAILED);
  ed.flags = DKIM_FL_SHA1;
  CHECK(dkimSignMessage(msgPath, NULL, &ed) == DKIM_ERR_FAILED);
  ed.flags = DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY;

  /* Copies the domain, times and flags, so the two signatures differ in key and selector only. */
  rsa = ed;
  rsa.key = rsaKey;
  rsa.selector = "rsa";
  both[0] = &rsa;
  both[1] = &ed;
  /* The fields come in the order of both: RSA at index 0, Ed25519 at 1. The LF ending must also
     hold for line breaks inside the value, although the message file uses CR LF. */
  CHECK(dkimSignFields(msgPath, both, 2, "\n", &fields) == DKIM_OK);
  if (fields != NULL) {
    CHECK(strcmp(fields[0].name, "DKIM-Signature") == 0 && strcmp(fields[1].name, "DKIM-Signature") == 0);
    CHECK(strstr(fields[0].value, "a=rsa-sha256") != NULL && strstr(fields[1].value, "a=ed25519-sha256") != NULL);
    /* The expiry is now plus the lifetime: 1700000000 + 3600 = 1700003600. */
    CHECK(strstr(fields[1].value, "x=1700003600") != NULL && strchr(fields[1].value, '\r') == NULL);
  }
  dkimFree(fields);
  /* Any non-null value will do, and it is not read through: it shows that a refused call sets
     fields to null and does not leave it alone. */
  fields = (DkimField *)&fields;
  CHECK(dkimSignFields(msgPath, both, 2, "\r", &fields) == DKIM_ERR_FAILED && fields == NULL);

  dkimFreeKey(rsaKey);
  dkimFreeKey(edKey);
  remove(outPath);
  remove(msgPath);
  remove(dir);
}

/* A key of each type, its record, and the key read back from the record. */
static void checkKeys(void) {
  static const int types[] = {DKIM_KEY_RSA, DKIM_KEY_ED25519};
  static const unsigned int bits[] = {1024, 0};
  char record[512];
  size_t i;
  CHECK(dkimGenerateKey(DKIM_KEY_ED25519, 1024) == NULL);
  for (i = 0; i < 2; ++i) {
    EVP_PKEY *key = dkimGenerateKey(types[i], bits[i]);
    EVP_PKEY *again;
    int length;
    CHECK(key != NULL);
    length = dkimQueryKeyRecord(key, sizeof record, record);
    CHECK(length > 0 && (size_t)length < sizeof record && strlen(record) == (size_t)length);
    /* 18 characters are the whole RSA prefix up to p=, but only "v=DKIM1; k=ed25519" of the other
       one. */
    CHECK(strncmp(record, i == 0 ? "v=DKIM1; k=rsa; p=" : "v=DKIM1; k=ed25519; p=", 18) == 0);
    /* Comes after the checks on the text, because reading the key splits record in place. */
    again = dkimCreatePubKeyDNSTXT(record);
    CHECK(again != NULL);
    dkimFreeKey(again);
    dkimFreeKey(key);
  }
}

int main(void) {
  /* Never called: it shows that the callback type can be declared in C. */
  DkimPubKeyLookup lookup = NULL;
  checkConstants();
  checkSigning();
  checkSigningWithOptions();
  checkVerification();
  checkVerifyingEvery();
  checkKeys();
  (void)lookup;
  dkimFreeKey(NULL);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("C API checks passed\n");
  return 0;
}
