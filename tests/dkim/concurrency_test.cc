// The library has no shared state: eight threads sign and verify different messages at once with
// one shared private key and one shared public key. Built and run under ThreadSanitizer by
// scripts/test.sh, where any report fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "dkim.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using dkim_test::FakeKeyLookup;
using dkim_test::TempDir;

constexpr int kThreads = 8;
constexpr int kRounds = 6;

// A callback handing out one cached key with an extra reference per call, from every thread.
EVP_PKEY* sharedKeyLookup(const char*, const char*, const char*, void* user) {
  auto* key = static_cast<EVP_PKEY*>(user);
  return EVP_PKEY_up_ref(key) == 1 ? key : nullptr;
}

std::string threadMessage(int thread, int round) {
  const std::string id = std::to_string(thread) + "-" + std::to_string(round);
  return "From: Sender " + id + " <s" + id + "@example.com>\r\n"
         "To: ann@example.org\r\n"
         "Subject: message " + id + "\r\n"
         "\r\n"
         "Body of message " + id + ".\r\n" + std::string(static_cast<size_t>(200 * (thread + 1)), 'a' + thread) +
         "\r\n";
}

// What one thread saw; checked on the main thread.
struct ThreadResult {
  std::vector<int> signResults;
  std::vector<int> verifyResults;
  std::vector<int> forgedResults;
};

TEST(ConcurrencyTest, SignAndVerifyOnEightThreadsWithSharedKeys) {
  TempDir dir;
  UniquePtr<EVP_PKEY> privateKey = dkim_test::fixturePrivateKey("rsa2048.pem");
  UniquePtr<EVP_PKEY> publicKey = dkim_test::fixturePublicKey("rsa2048.pub.pem");
  ASSERT_TRUE(privateKey && publicKey);

  std::vector<ThreadResult> results(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ThreadResult& result = results[static_cast<size_t>(t)];
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const std::string name = std::to_string(t) + "-" + std::to_string(round);
        const std::string in = dir.write("in-" + name + ".eml", threadMessage(t, round));
        const std::string out = dir.file("out-" + name + ".eml");
        // Every thread runs a different mix of canonicalizations and digests.
        const uint32_t flags = static_cast<uint32_t>((t + round) % 4) | ((t % 2) != 0 ? DKIM_FL_SHA1 : 0);
        result.signResults.push_back(dkimSignatureSet(in.c_str(), out.c_str(), privateKey.get(), flags, nullptr,
                                                      DKIM_NO_LIMIT, "example.com", nullptr, "sel"));
        result.verifyResults.push_back(dkimSignatureValidate(out.c_str(), 0, sharedKeyLookup, publicKey.get()));
        // The same signature on another thread's subject.
        std::string forged = dkim_test::readFile(out);
        const size_t at = forged.find("Subject: message ");
        if (at != std::string::npos) forged[at + 17] = static_cast<char>('a' + t);
        const std::string forgedPath = dir.write("forged-" + name + ".eml", forged);
        result.forgedResults.push_back(dkimSignatureValidate(forgedPath.c_str(), 0, sharedKeyLookup, publicKey.get()));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const ThreadResult& result = results[static_cast<size_t>(t)];
    EXPECT_EQ(result.signResults, std::vector<int>(kRounds, DKIM_OK));
    EXPECT_EQ(result.verifyResults, std::vector<int>(kRounds, DKIM_OK));
    EXPECT_EQ(result.forgedResults, std::vector<int>(kRounds, DKIM_ERR_VERIFY));
  }
  // The shared public key is still whole after every thread's releases.
  EXPECT_EQ(EVP_PKEY_get_bits(publicKey.get()), 2048);
}

// Keys built from record text on every thread at once, each lookup its own record buffer.
TEST(ConcurrencyTest, VerifyOnEightThreadsWithKeysFromRecords) {
  TempDir dir;
  UniquePtr<EVP_PKEY> privateKey = dkim_test::fixturePrivateKey("rsa1024.pem");
  ASSERT_TRUE(privateKey);
  FakeKeyLookup lookup;
  lookup.records["sel"] = dkim_test::keyRecordOf(privateKey.get());
  std::vector<std::string> signedPaths;
  for (int t = 0; t < kThreads; ++t) {
    const std::string in = dir.write("in-" + std::to_string(t) + ".eml", threadMessage(t, 0));
    signedPaths.push_back(dir.file("out-" + std::to_string(t) + ".eml"));
    ASSERT_EQ(dkimSignatureSet(in.c_str(), signedPaths.back().c_str(), privateKey.get(),
                               DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY, nullptr, DKIM_NO_LIMIT, "example.com",
                               nullptr, "sel"),
              DKIM_OK);
  }
  std::atomic<int> valid{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const std::string& path = signedPaths[static_cast<size_t>((t + round) % kThreads)];
        if (dkimSignatureValidate(path.c_str(), 0, FakeKeyLookup::lookup, &lookup) == DKIM_OK) valid.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(valid, kThreads * kRounds);
  EXPECT_EQ(lookup.calls, kThreads * kRounds);
  EXPECT_EQ(lookup.keysReleased, lookup.keysMade);
}

}  // namespace
}  // namespace dkim
