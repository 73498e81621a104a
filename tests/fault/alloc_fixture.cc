/*
 * Builds the keys, paths and message that the sweep cases work on, and judges what a run left
 * behind. shared() builds its object once and keeps it for the life of the process, and
 * expectFiles compares its directory with what a case expects. A key travels outside the outcome
 * text: keyOutcome stores it, expectKey compares it, and releaseKey must come last because it
 * frees it. main installs the counting allocator in OpenSSL before anything else; the tests then
 * hand their cases to sweepAndCheck.
 */
#include "fault/alloc_fixture.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dkim/verify_fixture.h"

namespace dkim_alloc {

using dkim_test::listDirectory;
using dkim_test::readFile;

const std::string kMessage =
    "Return-Path: <joe@example.com>\r\n"
    "From: Joe <joe@example.com>\r\n"
    "To: Ann <ann@example.org>,\r\n Bob <bob@example.org>\r\n"
    "Subject:  Allocation  failures\r\n"
    "Date: Tue, 2 Jan 2024 10:00:00 +0000\r\n"
    "\r\n"
    "Hello Ann,  \r\n"
    "\r\n"
    ".a line with a dot\r\n" +
    std::string(3000, 'b') + "\r\n\r\n";

void Shared::clear() const {
  DIR* listing = opendir(dir.path().c_str());
  ASSERT_NE(listing, nullptr);
  while (const dirent* entry = readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      EXPECT_EQ(unlink(dir.file(entry->d_name).c_str()), 0) << entry->d_name;
    }
  }
  closedir(listing);
}

// The object is never deleted, so lambdas that capture it by reference stay valid until exit, and
// the static pointer keeps it reachable in the leak scan.
Shared& shared() {
  static Shared* s = [] {
    auto* made = new Shared;
    made->rsa1024 = dkim_test::fixturePrivateKey("rsa1024.pem");
    made->rsa2048 = dkim_test::fixturePrivateKey("rsa2048.pem");
    made->ed25519.reset(dkimGenerateKey(DKIM_KEY_ED25519, 0));
    std::string record = readFile(dkim_test::dataPath("vectors/rfc8463-brisbane-key-record.txt"));
    made->brisbane.reset(dkimCreatePubKeyDNSTXT(record.data()));
    made->oldKeyText = readFile(dkim_test::dataPath("keys/rsa1024.pem"));
    made->msgPath = made->dir.file("msg.eml");
    made->outPath = made->dir.file("out.eml");
    made->keyPath = made->dir.file("key.pem");
    return made;
  }();
  return *s;
}

std::string expectResult(const std::string& outcome, bool failed, std::initializer_list<int> allowed, int clean) {
  const int result = std::stoi(outcome);
  // A run without a failure must give `clean` and then still pass the loop below, so `clean` has
  // to be among `allowed` too. With allowed {0, 1} and clean 0, a 1 is accepted only when an
  // allocation failed.
  if (!failed && result != clean) return "without a failure the result is not " + std::to_string(clean);
  for (int ok : allowed) {
    if (result == ok) return "";
  }
  return "an undocumented result";
}

std::string expectFiles(const std::string& listing, const std::map<std::string, std::string>& contents) {
  const Shared& s = shared();
  if (listDirectory(s.dir.path()) != listing) return "files left: " + listDirectory(s.dir.path());
  // Only the files named here have their bytes compared; an empty map checks the names alone.
  for (const auto& [name, bytes] : contents) {
    if (readFile(s.path(name.c_str())) != bytes) return name + " is not as it should be";
  }
  return "";
}

namespace {
EVP_PKEY* returned = nullptr;
}  // namespace

std::string keyOutcome(EVP_PKEY* key) {
  returned = key;
  return key != nullptr ? "key" : "null";
}

EVP_PKEY* returnedKey() { return returned; }

void releaseKey() {
  dkimFreeKey(returned);
  returned = nullptr;
}

std::string expectKey(const std::string& outcome, bool failed, EVP_PKEY* expected) {
  if (outcome == "null") return failed ? "" : "no key without a failure";
  // Reached after a failure too: a call that recovered may return a key, but it must be the right
  // one. EVP_PKEY_eq also has negative results, hence the test against 1.
  if (EVP_PKEY_eq(returned, expected) != 1) return "a key other than the expected one";
  return "";
}

EVP_PKEY* cachedKey(const char*, const char*, const char*, void* user) {
  auto* key = static_cast<EVP_PKEY*>(user);
  // The caller gets a reference of its own, so freeing the result leaves the cached key alive.
  return EVP_PKEY_up_ref(key) == 1 ? key : nullptr;
}

EVP_PKEY* loadPrivateKeyFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return key;
}

void sweepAndCheck(const dkim_fault::AllocCase& c) {
  const dkim_fault::SweepSummary summary = dkim_fault::sweepAllocations(c);
  // Count-only mode forks no children, so failedRuns stays 0 and the expectation on it below would
  // fail.
  if (std::getenv("DKIM_ALLOC_COUNT_ONLY") != nullptr) {
    std::printf("%s: %ld allocations\n", c.name.c_str(), summary.allocations);
    return;
  }
  EXPECT_EQ(summary.problems, "");
  EXPECT_GT(summary.failedRuns, 0) << "no allocation was met";
  if (c.mustEndClean) {
    EXPECT_TRUE(summary.endedClean) << "still failing after " << summary.runs << " runs";
  }
  std::printf("%s: %ld runs, %ld with a failed allocation, %ld leak checks\n", c.name.c_str(), summary.runs,
              summary.failedRuns, summary.leakChecks);
}

}  // namespace dkim_alloc

int main(int argc, char** argv) {
  // Before anything lets OpenSSL allocate.
  if (!dkim_fault::installOpenSslAllocator()) {
    std::fprintf(stderr, "OpenSSL allocated before its memory functions could be set\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
