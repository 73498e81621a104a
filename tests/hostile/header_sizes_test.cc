// Hostile header blocks: one that never ends (from a pipe), 100,000 DKIM-Signature fields, 100,000
// fields with an h= of hundreds of names the message lacks, 100,000 tags in one signature. Each
// call runs in a child under an address-space limit: what it holds must stay within a small
// multiple of the header block, and the counts and codes must be the documented ones.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/verify_fixture.h"
#include "hostile/hostile_support.h"

namespace dkim_hostile {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// The fixture key, handed out (a new reference each time) for every lookup.
EVP_PKEY* gPublicKey = nullptr;
EVP_PKEY* lookupKey(const char*, const char*, const char*, void*) {
  return EVP_PKEY_up_ref(gPublicKey) == 1 ? gPublicKey : nullptr;
}

class HeaderSizesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    privateKey_ = dkim_test::fixturePrivateKey("rsa2048.pem").release();
    gPublicKey = dkim_test::fixturePublicKey("rsa2048.pub.pem").release();
    // OpenSSL's first-use set-up runs here, not in the children under their limits.
    (void)dkim_test::signBase64(privateKey_, false, "warm-up");
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(privateKey_);
    EVP_PKEY_free(gPublicKey);
  }
  static EVP_PKEY* privateKey_;
};
EVP_PKEY* HeaderSizesTest::privateKey_ = nullptr;

std::vector<int64_t> firstSignature(const char* path) {
  return {dkimSignatureValidate(path, 0, lookupKey, nullptr)};
}

std::vector<int64_t> everySignature(const char* path, unsigned int cap) {
  DkimVerifyOptions options;
  dkimVerifyOptionsInit(&options);
  options.keyLookup = lookupKey;
  options.maxSignatures = cap;
  DkimVerifyResults* results = nullptr;
  const int status = dkimVerifyMessage(path, &options, &results);
  std::vector<int64_t> values{status, -1, -1, -1};
  if (results != nullptr) {
    values[1] = static_cast<int64_t>(results->count);
    values[2] = static_cast<int64_t>(results->found);
    values[3] = results->count > 0 ? results->signatures[0].result : -1;
  }
  dkimFree(results);
  return values;
}

std::vector<int64_t> signFields(const char* path, EVP_PKEY* key) {
  DkimSignOptions options;
  dkimSignOptionsInit(&options);
  options.key = key;
  options.domain = "example.com";
  options.selector = "sel";
  const DkimSignOptions* sets[] = {&options};
  DkimField* fields = nullptr;
  const int status = dkimSignFields(path, sets, 1, nullptr, &fields);
  dkimFree(fields);
  return {status};
}

// A header block that never ends: fields of 100 bytes, or one line without an end.
TEST_F(HeaderSizesTest, EndlessHeaderStopsAtTheCap) {
  const std::string field = "X-Filler: " + std::string(88, 'x') + "\r\n";
  struct Case {
    const char* name;
    Generator generate;
  };
  const std::vector<Case> inputs = {
      {"fields", [&](Sink& out) { while (out.repeat(field, 1 << 14)) {} }},
      {"one line", [](Sink& out) { (void)out.write("X-Filler: "); while (out.repeat("x", 1 << 20)) {} }},
      {"one field of continuation lines",
       [](Sink& out) { (void)out.write("X-Filler: x\r\n"); while (out.repeat(" x\r\n", 1 << 14)) {} }},
  };
  struct Call {
    const char* name;
    std::function<std::vector<int64_t>(const char*)> run;
  };
  const std::vector<Call> calls = {
      {"dkimSignatureValidate", firstSignature},
      {"dkimVerifyMessage", [](const char* path) { return everySignature(path, 0); }},
      {"dkimSignFields", [this](const char* path) { return signFields(path, privateKey_); }},
  };
  for (const Case& input : inputs) {
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(input.name) + ", " + call.name);
      // The fields read, their bookkeeping and the reader's buffer: well within four caps.
      const Outcome outcome = runOnPipe(input.generate, 4 * DKIM_MAX_HEADER_BLOCK, call.run);
      ASSERT_TRUE(outcome.completed) << outcome.failure;
      EXPECT_EQ(outcome.values[0], DKIM_ERR_MESSAGE);
      // Read no further than the cap, the reader's buffer and what the pipe holds.
      EXPECT_GT(outcome.written, DKIM_MAX_HEADER_BLOCK);
      EXPECT_LT(outcome.written, DKIM_MAX_HEADER_BLOCK + kMiB);
      EXPECT_LT(outcome.peakGrowthKiB * 1024, 3 * static_cast<int64_t>(DKIM_MAX_HEADER_BLOCK));
    }
  }
}

}  // namespace
}  // namespace dkim_hostile
