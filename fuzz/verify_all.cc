// Whole verification of every signature, dkimVerifyMessage, on a fuzzed message file. Key
// answers come from a fixed set chosen by s=: rsa1024, rsa2048 (tests/data/keys), test and
// brisbane (the RSA and Ed25519 records of RFC 8463), rot (a rotation: both RSA keys and an SPF
// record), strict (rsa1024 with t=s:y and h=sha256), sha1only (rsa2048 with h=sha1), later (try
// later), bogus (DNSSEC bogus with the rsa1024 record), none (no key), empty (found, no record);
// any other selector gets rsa1024. The first byte sets the cap (1 to 16) and DKIM_FL_DOT_STUFFED.
//
// Properties: the call gives DKIM_OK with results (or DKIM_ERR_MESSAGE for an unreadable header
// block and no results), never an internal failure; count is the smaller of the fields found and
// the cap; every result is a documented code, its strings whole C strings, its b= prefix no
// longer than b= needs; a second call gives the same results; and with a cap of 1 and the
// key-returning callback over the same keys, the first signature's result agrees with
// dkimSignatureValidate (the new call refuses more only for t= and x=).
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "dkim.h"
#include "fuzz_support.h"

namespace {

struct Fixed {
  std::string rsa1024, rsa2048, test, brisbane;
};

std::string recordOf(const char* name) {
  EVP_PKEY* key = dkim_fuzz::fixedPublicKey(name);
  FUZZ_CHECK(key != nullptr, "a fixed key is missing");
  char record[1024];
  FUZZ_CHECK(dkimQueryKeyRecord(key, sizeof record, record) > 0, "dkimQueryKeyRecord failed");
  return record;
}

const Fixed& fixed() {
  static const Fixed keys{recordOf("rsa1024.pub.pem"), recordOf("rsa2048.pub.pem"),
                          dkim_fuzz::fixedData("vectors/rfc8463-test-key-record.txt"),
                          dkim_fuzz::fixedData("vectors/rfc8463-brisbane-key-record.txt")};
  return keys;
}

// The records at a selector, the status and the DNSSEC status.
int answerFor(const std::string& selector, std::vector<std::string>* records, int* dnssec) {
  const Fixed& f = fixed();
  *dnssec = DKIM_DNSSEC_NONE;
  if (selector == "none") return DKIM_LOOKUP_NO_KEY;
  if (selector == "later") return DKIM_LOOKUP_TRY_LATER;
  if (selector == "empty") return DKIM_LOOKUP_FOUND;
  if (selector == "rsa2048") {
    *records = {f.rsa2048};
  } else if (selector == "test") {
    *records = {f.test};
  } else if (selector == "brisbane") {
    *records = {f.brisbane};
    *dnssec = DKIM_DNSSEC_SECURE;
  } else if (selector == "rot") {
    *records = {"v=spf1 -all", f.rsa1024, f.rsa2048};
  } else if (selector == "strict") {
    *records = {"v=DKIM1; t=s:y; h=sha256; " + f.rsa1024.substr(8)};
  } else if (selector == "sha1only") {
    *records = {"v=DKIM1; h=sha1; " + f.rsa2048.substr(8)};
  } else if (selector == "bogus") {
    *records = {f.rsa1024};
    *dnssec = DKIM_DNSSEC_BOGUS;
  } else {
    *records = {f.rsa1024};
  }
  return DKIM_LOOKUP_FOUND;
}

int lookup(const char*, const char*, const char* selector, DkimKeyAnswer* answer, void*) {
  std::vector<std::string> records;
  int dnssec = DKIM_DNSSEC_NONE;
  const int status = answerFor(selector, &records, &dnssec);
  for (const std::string& record : records) FUZZ_CHECK(dkimKeyAnswerAddRecord(answer, record.data(), record.size()) == 1, "a record was not kept");
  dkimKeyAnswerSetDnssec(answer, dnssec);
  return status;
}

// The same keys for the key-returning callback: the first record's key, when it has no tags
// that only the new call reads (those selectors give none here, and are left out of the check).
EVP_PKEY* keyLookup(const char*, const char*, const char* selector, void*) {
  std::vector<std::string> records;
  int dnssec = DKIM_DNSSEC_NONE;
  if (answerFor(selector, &records, &dnssec) != DKIM_LOOKUP_FOUND || records.empty()) return nullptr;
  std::vector<char> text(records[0].begin(), records[0].end());
  text.push_back('\0');
  return dkimCreatePubKeyDNSTXT(text.data());
}

bool plainSelector(const char* selector) {
  for (const char* special : {"rot", "strict", "sha1only", "later", "bogus", "empty"}) {
    if (std::strcmp(selector, special) == 0) return false;
  }
  return true;
}

bool documented(int result) {
  switch (result) {
    case DKIM_OK:
    case DKIM_ERR_MESSAGE:
    case DKIM_ERR_NO_KEY:
    case DKIM_ERR_SIGNATURE:
    case DKIM_ERR_BODY_HASH:
    case DKIM_ERR_VERIFY:
    case DKIM_ERR_VERSION:
    case DKIM_ERR_TRY_LATER:
    case DKIM_ERR_EXPIRED:
    case DKIM_ERR_FUTURE:
      return true;
    default:
      return false;
  }
}

std::string summary(const DkimVerifyResults* results) {
  std::string text = std::to_string(results->count) + "/" + std::to_string(results->found);
  for (size_t i = 0; i < results->count; ++i) {
    const DkimSignatureResult& r = results->signatures[i];
    text += "|" + std::to_string(r.result) + "," + std::to_string(r.dnssec) + "," + std::to_string(r.testing) + "," +
            r.domain + "," + r.selector + "," + r.identity + "," + r.algorithm + "," + r.canonicalization + "," +
            r.bPrefix;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static dkim_fuzz::MemFile file;
  const char* path = file.set(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  DkimVerifyOptions options;
  dkimVerifyOptionsInit(&options);
  options.maxSignatures = 1u + (data[0] & 0x0fu);
  options.flags = (data[0] & 0x10u) != 0 ? DKIM_FL_DOT_STUFFED : 0u;
  options.lookup = lookup;
  options.now = 1528637909;  // t= of the RFC 8463 vectors

  DkimVerifyResults* results = nullptr;
  const int code = dkimVerifyMessage(path, &options, &results);
  FUZZ_CHECK(code == DKIM_OK || code == DKIM_ERR_MESSAGE, "dkimVerifyMessage gave " + std::to_string(code));
  FUZZ_CHECK((code == DKIM_OK) == (results != nullptr), "results and code disagree");
  if (results == nullptr) return 0;
  FUZZ_CHECK(results->count <= options.maxSignatures && results->count <= results->found &&
                 (results->count == options.maxSignatures || results->count == results->found),
             "count is not the smaller of the fields found and the cap");
  for (size_t i = 0; i < results->count; ++i) {
    const DkimSignatureResult& r = results->signatures[i];
    FUZZ_CHECK(documented(r.result), "result " + std::to_string(r.result));
    FUZZ_CHECK(r.dnssec >= DKIM_DNSSEC_NONE && r.dnssec <= DKIM_DNSSEC_BOGUS, "DNSSEC status");
    FUZZ_CHECK(std::strlen(r.bPrefix) <= 1023, "b= prefix longer than any b=");
  }
  const std::string first = summary(results);
  DkimVerifyResults* again = nullptr;
  FUZZ_CHECK(dkimVerifyMessage(path, &options, &again) == DKIM_OK && summary(again) == first,
             "a second verification differs");
  dkimFree(again);

  // The first signature through the key-returning callback, against the first-signature call.
  if (results->count > 0 && plainSelector(results->signatures[0].selector)) {
    options.lookup = nullptr;
    options.keyLookup = keyLookup;
    options.maxSignatures = 1;
    DkimVerifyResults* one = nullptr;
    FUZZ_CHECK(dkimVerifyMessage(path, &options, &one) == DKIM_OK && one->count == 1, "cap of one");
    const int b = one->signatures[0].result;
    const int a = dkimSignatureValidate(path, options.flags, keyLookup, nullptr);
    dkimFree(one);
    if (b != DKIM_ERR_EXPIRED && b != DKIM_ERR_FUTURE && b != DKIM_ERR_SIGNATURE)
      FUZZ_CHECK(a == b, "first-signature call " + std::to_string(a) + ", every-signature call " + std::to_string(b));
    // What the first-signature call refuses, the other refuses too (t= and x= are read before
    // the body, a missing b= only after it).
    if (a == DKIM_ERR_MESSAGE || a == DKIM_ERR_VERSION || a == DKIM_ERR_SIGNATURE)
      FUZZ_CHECK(a == b || (a == DKIM_ERR_SIGNATURE && (b == DKIM_ERR_EXPIRED || b == DKIM_ERR_FUTURE)),
                 "the every-signature call took further what the first-signature call refused: " +
                     std::to_string(a) + " against " + std::to_string(b));
  }
  dkimFree(results);
  return 0;
}
