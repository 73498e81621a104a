// What the allocation-failure sweeps share: the keys and messages, the reference results of runs
// without failures, a directory that each case fills afresh before each child, and the checks of
// a child's outcome (each returns "" or what is wrong).
#ifndef DKIM_TESTS_FAULT_ALLOC_FIXTURE_H_
#define DKIM_TESTS_FAULT_ALLOC_FIXTURE_H_

#include <openssl/evp.h>

#include <initializer_list>
#include <map>
#include <string>

#include "dkim.h"
#include "fault/alloc_hooks.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim_alloc {

extern const std::string kMessage;
inline constexpr char kPass[] = "dkim test pass";
inline constexpr int64_t kSignTime = 1700000000;

struct Shared {
  dkim_test::TempDir dir;
  dkim::UniquePtr<EVP_PKEY> rsa1024;
  dkim::UniquePtr<EVP_PKEY> rsa2048;
  dkim::UniquePtr<EVP_PKEY> ed25519;
  dkim::UniquePtr<EVP_PKEY> brisbane;  // the Ed25519 public key of RFC 8463's test message
  std::string oldKeyText;
  // Made before any call is armed: the calls themselves allocate nothing for their arguments.
  std::string msgPath;
  std::string outPath;
  std::string keyPath;

  std::string path(const char* name) const { return dir.file(name); }
  // Removes every file in the directory (the cases make no subdirectories).
  void clear() const;
};

// Made on first use (keys read, an Ed25519 key generated), before any sweep.
Shared& shared();

// An "int" outcome against the results allowed under a failure and the one of a clean run.
std::string expectResult(const std::string& outcome, bool failed, std::initializer_list<int> allowed, int clean);
// The directory holds exactly `listing` (names sorted, space-separated), with these contents.
std::string expectFiles(const std::string& listing, const std::map<std::string, std::string>& contents);

// A key returned by a call, kept for the check and freed by releaseKey.
std::string keyOutcome(EVP_PKEY* key);
EVP_PKEY* returnedKey();
void releaseKey();
// The returned key equals `expected` (or, after a failure, there is none).
std::string expectKey(const std::string& outcome, bool failed, EVP_PKEY* expected);

// Looks up one cached key with an extra reference: the lookup itself allocates nothing.
EVP_PKEY* cachedKey(const char*, const char*, const char*, void* user);

// A private key file read straight through OpenSSL.
EVP_PKEY* loadPrivateKeyFile(const std::string& path);

// The sweep of one case, with its summary checked and printed.
void sweepAndCheck(const dkim_fault::AllocCase& c);

}  // namespace dkim_alloc

#endif  // DKIM_TESTS_FAULT_ALLOC_FIXTURE_H_
