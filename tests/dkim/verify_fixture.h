// Helpers of the verification tests: committed test keys, key records made from keys, a fake key
// lookup that counts what it hands out and what the library releases.
#ifndef DKIM_TESTS_DKIM_VERIFY_FIXTURE_H_
#define DKIM_TESTS_DKIM_VERIFY_FIXTURE_H_

#include <openssl/evp.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "utils/ossl_ptr.h"

namespace dkim_test {

// The path of a committed fixture under tests/data, e.g. "keys/rsa2048.pem".
std::string dataPath(std::string_view relative);

// Keys of tests/data/keys read straight through OpenSSL, independent of the library's loaders.
dkim::UniquePtr<EVP_PKEY> fixturePrivateKey(std::string_view name);
dkim::UniquePtr<EVP_PKEY> fixturePublicKey(std::string_view name);

// ---- Signing by hand, with OpenSSL alone ----

// The SHA-256 (or SHA-1) digest of `bytes`, raw.
std::string digestOf(std::string_view bytes, bool sha1);
// The signature of `data` as base64: RSASSA-PKCS1-v1_5 over its digest for an RSA key; for an
// Ed25519 key PureEdDSA over its SHA-256 digest (RFC 8463 3).
std::string signBase64(EVP_PKEY* key, bool sha1, std::string_view data);
// `text` with the first `token` replaced by `with`.
std::string replaceFirst(std::string text, const std::string& token, const std::string& with);
// A signature field written by hand: in `fieldTemplate` ("DKIM-Signature: ...\r\n"), {bh} (or
// {bh~}, folded and spaced) becomes the base64 digest of `signedBody` and {b} (or {b~}) the
// signature over `signedHeaders` and the field itself with its b= value empty and no final CR LF
// (in relaxed form when `relaxed`).
std::string handSignedField(const std::string& fieldTemplate, const std::string& signedHeaders,
                            const std::string& signedBody, EVP_PKEY* key, bool sha1, bool relaxed);

// The DKIM key record of `key`'s public part: "v=DKIM1; k=rsa; p=<base64 SubjectPublicKeyInfo>",
// or "v=DKIM1; k=ed25519; p=<base64 of the raw key>" for an Ed25519 key.
std::string keyRecordOf(EVP_PKEY* key);

// Counts into `*releases` when the last reference to `key` goes (an OpenSSL ex_data free hook),
// so a test sees whether the library released a key it was handed.
void keyTrackRelease(EVP_PKEY* key, std::atomic<int>* releases);

// A stand-in for the DNS: key records by selector, each lookup building a fresh key from the
// record text with dkimCreatePubKeyDNSTXT, as a real callback would. Pass `this` as `user`.
struct FakeKeyLookup {
  std::map<std::string, std::string> records;  // selector -> record text
  std::string anySelector;                     // record for selectors not in `records` (empty: none)

  std::atomic<int> calls{0};
  std::atomic<int> keysMade{0};
  std::atomic<int> keysReleased{0};

  // The arguments of the last call.
  std::mutex lastMutex;
  std::string lastQuery, lastDomain, lastSelector;

  static EVP_PKEY* lookup(const char* query, const char* domain, const char* selector, void* user);
};

}  // namespace dkim_test

#endif  // DKIM_TESTS_DKIM_VERIFY_FIXTURE_H_
