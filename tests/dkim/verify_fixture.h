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

// The DKIM key record of `key`'s public part: "v=DKIM1; k=rsa; p=<base64 SubjectPublicKeyInfo>".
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
