// Key generation while OpenSSL's allocations fail: a key comes back only when it is whole, of the
// type and size asked for, and signs; otherwise no key. An allocation failing late inside
// OpenSSL's RSA generation can leave OpenSSL reporting success for a key of 0 bits.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "dkim.h"
#include "support/failing_alloc.h"
#include "utils/ossl_ptr.h"

namespace {

constexpr int kNoKey = 0;
constexpr int kSoundKey = 1;
constexpr int kBrokenKey = 2;

// Signs a digest with `key` and verifies it with the same key (allocations working again).
bool signsAndVerifies(EVP_PKEY* key) {
  const unsigned char message[] = "header hash input";
  const EVP_MD* md = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  dkim::UniquePtr<EVP_MD_CTX> signer(EVP_MD_CTX_new());
  dkim::UniquePtr<EVP_MD_CTX> verifier(EVP_MD_CTX_new());
  unsigned char signature[1024];
  size_t length = sizeof signature;
  return signer && verifier && EVP_DigestSignInit(signer.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestSign(signer.get(), signature, &length, message, sizeof message) == 1 &&
         EVP_DigestVerifyInit(verifier.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(verifier.get(), signature, length, message, sizeof message) == 1;
}

// What a generation call handed back, judged after the allocations work again.
template <typename Generate>
auto judged(Generate generate, int id, int bits) {
  return [=] {
    EVP_PKEY* made = generate();
    const long failAt = dkim_test::failAt;
    dkim_test::failAt = 0;  // the judging allocates freely
    dkim::UniquePtr<EVP_PKEY> key(made);
    int verdict = kNoKey;
    if (key) {
      verdict = EVP_PKEY_get_id(key.get()) == id && EVP_PKEY_get_bits(key.get()) == bits && signsAndVerifies(key.get())
                    ? kSoundKey
                    : kBrokenKey;
    }
    dkim_test::failAt = failAt;
    return verdict;
  };
}

TEST(KeyGenerationAllocationTest, Ed25519EveryAllocation) {
  auto generate = judged([] { return dkimGenerateKey(DKIM_KEY_ED25519, 0); }, EVP_PKEY_ED25519, 256);
  ASSERT_EQ(generate(), kSoundKey);  // also sets up OpenSSL's first-use state
  for (bool persistently : {false, true}) {
    SCOPED_TRACE(persistently ? "every allocation from the N-th on fails" : "the N-th allocation fails");
    int runs = 0;
    const std::string seen = dkim_test::sweep(persistently, generate, &runs);
    EXPECT_GT(runs, 3);
    dkim_test::expectOnly(seen, {kNoKey, kSoundKey});
  }
}

// RSA generation makes a different number of allocations each run (prime search), so the sweep
// samples the whole run and takes every one of its last allocations, where the broken key came
// from, instead of running to a clean end.
TEST(KeyGenerationAllocationTest, RsaSampledAndEveryLateAllocation) {
  struct Case {
    const char* name;
    int bits;
    EVP_PKEY* (*generate)();
  };
  const Case cases[] = {
      {"dkimGeneratePrivKey", 1024, [] { return dkimGeneratePrivKey(0); }},
      {"dkimGenerateKey", 1024, [] { return dkimGenerateKey(DKIM_KEY_RSA, 1024); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto generate = judged(c.generate, EVP_PKEY_RSA, c.bits);
    ASSERT_EQ(generate(), kSoundKey);
    // The allocations of a clean run, counted with a failure that never comes.
    bool reached = true;
    ASSERT_EQ(dkim_test::runFailingAt(1L << 30, false, generate, &reached), kSoundKey);
    const long total = dkim_test::allocations;
    ASSERT_GT(total, 50);
    std::string seen;
    int failed = 0;
    auto run = [&](long n, bool persistently) {
      const int verdict = dkim_test::runFailingAt(n, persistently, generate, &reached);
      seen += " " + std::to_string(verdict);
      failed += verdict == kNoKey ? 1 : 0;
    };
    for (long n = 1; n < total; n += std::max(1L, total / 40)) run(n, n % 2 == 0);
    for (long n = std::max(1L, total - 100); n <= total + 20; ++n) run(n, false);
    dkim_test::expectOnly(seen, {kNoKey, kSoundKey});
    EXPECT_GT(failed, 10) << seen;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything: afterwards the call is refused.
  if (!dkim_test::failingAllocInstall()) {
    std::fprintf(stderr, "cannot install OpenSSL memory functions\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
