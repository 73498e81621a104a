// Whole verification of the first signature, dkimSignatureValidate, on a fuzzed message file,
// with and without DKIM_FL_DOT_STUFFED | DKIM_FL_BARE_LF. Keys come from a fixed set chosen by
// s=: rsa1024, rsa2048 (tests/data/keys), test and brisbane (the RSA and Ed25519 records of RFC
// 8463, built by dkimCreatePubKeyDNSTXT as a callback would), ec (a P-256 key), pss (an RSA-PSS
// key), none (no key); any other selector gets rsa1024. Each lookup hands over a new key, so a
// key the library fails to release shows as a leak, and one released twice as a double free.
//
// Properties: the result is one of the documented codes, never DKIM_ERR_FAILED (no memory runs
// out and nothing fails to read here), and the same when the message is verified again.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "dkim.h"
#include "fuzz_support.h"

namespace {

std::string derOf(EVP_PKEY* key) {
  FUZZ_CHECK(key != nullptr, "a fixed key is missing");
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  FUZZ_CHECK(length > 0, "i2d_PUBKEY failed");
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

EVP_PKEY* fromDer(const std::string& der) {
  const auto* next = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_PUBKEY(nullptr, &next, static_cast<long>(der.size()));
}

EVP_PKEY* fromRecord(const std::string& text) {
  std::vector<char> record(text.begin(), text.end());
  record.push_back('\0');
  return dkimCreatePubKeyDNSTXT(record.data());
}

EVP_PKEY* lookup(const char* /*query*/, const char* /*domain*/, const char* selector, void* /*user*/) {
  static const std::string rsa1024 = derOf(dkim_fuzz::fixedPublicKey("rsa1024.pub.pem"));
  static const std::string rsa2048 = derOf(dkim_fuzz::fixedPublicKey("rsa2048.pub.pem"));
  static const std::string ec = derOf(dkim_fuzz::fixedPublicKey("ec-p256.pub.pem"));
  static const std::string pss = derOf(dkim_fuzz::fixedPublicKey("rsa-pss1024.pub.pem"));
  static const std::string test = dkim_fuzz::fixedData("vectors/rfc8463-test-key-record.txt");
  static const std::string brisbane = dkim_fuzz::fixedData("vectors/rfc8463-brisbane-key-record.txt");
  const std::string name(selector);
  if (name == "none") return nullptr;
  if (name == "rsa2048") return fromDer(rsa2048);
  if (name == "ec") return fromDer(ec);
  if (name == "pss") return fromDer(pss);
  if (name == "test") return fromRecord(test);
  if (name == "brisbane") return fromRecord(brisbane);
  return fromDer(rsa1024);
}

bool documented(int result) {
  switch (result) {
    case DKIM_OK:
    case DKIM_ERR_MESSAGE:
    case DKIM_ERR_SIGNATURE:
    case DKIM_ERR_VERSION:
    case DKIM_ERR_BODY_HASH:
    case DKIM_ERR_NO_KEY:
    case DKIM_ERR_VERIFY:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static dkim_fuzz::MemFile file;
  const char* path = file.set(std::string(reinterpret_cast<const char*>(data), size));
  for (uint32_t flags : {0u, DKIM_FL_DOT_STUFFED | DKIM_FL_BARE_LF}) {
    const int result = dkimSignatureValidate(path, flags, lookup, nullptr);
    FUZZ_CHECK(documented(result), "dkimSignatureValidate gave " + std::to_string(result));
    FUZZ_CHECK(dkimSignatureValidate(path, flags, lookup, nullptr) == result, "a second verification differs");
  }
  return 0;
}
