// A valid signature checked while OpenSSL's allocations fail is never reported as forged, and a
// forged one never passes: each allocation of the check made to fail in turn (the N-th alone, and
// the N-th and every later one), through OpenSSL's memory functions, which this binary installs
// before OpenSSL allocates anything.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <string>

#include "dkim.h"
#include "dkim/internal.h"
#include "dkim/signature_check.h"
#include "dkim/verify_fixture.h"
#include "support/failing_alloc.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace {

using dkim_test::expectOnly;
using dkim_test::sweep;

// Returns the raw digest bytes, 32 for SHA-256, cut to the length that EVP_Digest reports rather
// than the full EVP_MAX_MD_SIZE buffer.
std::string sha256Of(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(md), length);
}

// The pointer goes into the string's own buffer, so it is good only while that string lives and is
// not changed.
const unsigned char* bytesOf(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// One key with a valid signature over `digest` and a copy of that signature with a single bit
// flipped. Both have the same length, so a different verdict can come only from the signature's
// content.
struct Signed {
  dkim::UniquePtr<EVP_PKEY> key;
  std::string digest = sha256Of("header hash input");
  std::string good;
  std::string forged;
};

// Signs the finished digest with EVP_PKEY_sign, which does no hashing itself. The signature digest
// still has to be set, because PKCS #1 v1.5 padding embeds the hash algorithm's identifier next to
// the 32 bytes.
Signed rsaSigned() {
  Signed made;
  made.key = dkim_test::fixturePrivateKey("rsa2048.pem");
  dkim::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(made.key.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 0);
  EXPECT_GT(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 0);
  // A 2048-bit key gives 2048 / 8 = 256 signature bytes. On input `length` tells EVP_PKEY_sign how
  // much room the buffer has.
  size_t length = 256;
  made.good.resize(length);
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(made.good.data()), &length,
                          bytesOf(made.digest), made.digest.size()),
            1);
  made.forged = made.good;
  made.forged[100] = static_cast<char>(made.forged[100] ^ 0x10);
  return made;
}

// Makes a new key on each run instead of loading a fixture. The 32 digest bytes are signed as the
// message itself.
Signed ed25519Signed() {
  Signed made;
  made.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  dkim::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  size_t length = 64;
  made.good.resize(length);
  // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL supports it
  // only through the one-shot EVP_DigestSign.
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, made.key.get()), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(made.good.data()), &length,
                           bytesOf(made.digest), made.digest.size()),
            1);
  made.forged = made.good;
  // Byte 5 lies in the first half of the 64 bytes, the encoded point R. The scalar in the second
  // half stays as signed, so it remains in range and the forgery is found by the signature
  // equation.
  made.forged[5] = static_cast<char>(made.forged[5] ^ 0x10);
  return made;
}

TEST(SignatureCheckAllocationTest, RsaVerdicts) {
  const Signed rsa = rsaSigned();
  EVP_PKEY* key = rsa.key.get();
  // Binds a signature into a callable without arguments, which is what the sweep runs over and
  // over. The signature is captured by value, so `bytesOf(signature)` points into storage that
  // lives as long as the callable; the key and digest are references to locals of the test.
  auto check = [&](const std::string& signature) {
    return [&, signature] {
      return dkim::sigVerifyDigest(0, 32, bytesOf(rsa.digest), signature.size(), bytesOf(signature), key);
    };
  };
  ASSERT_EQ(check(rsa.good)(), DKIM_OK);  // also sets up OpenSSL's first-use state
  ASSERT_EQ(check(rsa.forged)(), DKIM_ERR_VERIFY);
  for (bool persistently : {false, true}) {
    SCOPED_TRACE(persistently ? "every allocation from the N-th on fails" : "the N-th allocation fails");
    int runs = 0;
    const std::string good = sweep(persistently, check(rsa.good), &runs);
    // A floor on the count keeps the test from passing when hardly any allocation was reached.
    EXPECT_GT(runs, 5);
    // Failing memory may turn a valid signature into DKIM_ERR_FAILED but not into DKIM_ERR_VERIFY,
    // which would call a good message forged. The forged signature below has the mirrored rule:
    // DKIM_OK is not accepted.
    expectOnly(good, {DKIM_OK, DKIM_ERR_FAILED});
    EXPECT_NE(good.find(" 1"), std::string::npos) << good;
    const std::string forged = sweep(persistently, check(rsa.forged), &runs);
    EXPECT_GT(runs, 5);
    expectOnly(forged, {DKIM_ERR_VERIFY, DKIM_ERR_FAILED});
  }
}

TEST(SignatureCheckAllocationTest, Ed25519Verdicts) {
  const Signed ed = ed25519Signed();
  EVP_PKEY* key = ed.key.get();
  // Same construction as in the RSA test, but with the Ed25519 check, which takes the 32 digest
  // bytes as the signed message.
  auto check = [&](const std::string& signature) {
    return [&, signature] {
      return dkim::sigVerifyEd25519(bytesOf(ed.digest), 32, signature.size(), bytesOf(signature), key);
    };
  };
  ASSERT_EQ(check(ed.good)(), DKIM_OK);
  ASSERT_EQ(check(ed.forged)(), DKIM_ERR_VERIFY);
  for (bool persistently : {false, true}) {
    SCOPED_TRACE(persistently ? "every allocation from the N-th on fails" : "the N-th allocation fails");
    int runs = 0;
    const std::string good = sweep(persistently, check(ed.good), &runs);
    EXPECT_GT(runs, 3);
    expectOnly(good, {DKIM_OK, DKIM_ERR_FAILED});
    const std::string forged = sweep(persistently, check(ed.forged), &runs);
    expectOnly(forged, {DKIM_ERR_VERIFY, DKIM_ERR_FAILED});
  }
}

// Whole verifications of valid messages, with a cached key: a good message under memory pressure
// is valid or an internal failure, never forged or keyless.
EVP_PKEY* cachedKey(const char*, const char*, const char* selector, void* user) {
  auto* keys = static_cast<EVP_PKEY**>(user);
  EVP_PKEY* key = std::string(selector) == "ed" ? keys[1] : keys[0];
  // The array's keys stay owned by the test, so each lookup hands out one more reference. No key
  // is parsed or built here, which keeps key loading out of the allocations that are made to fail.
  return EVP_PKEY_up_ref(key) == 1 ? key : nullptr;
}

// Builds a complete signature field from a template, with {bh} and {b} as the places for the
// computed values. With c=simple/simple the message has to carry exactly the `headers` and `body`
// passed here, and `selector` decides which key cachedKey returns.
std::string signedField(const char* algorithm, const char* selector, EVP_PKEY* key, const std::string& headers,
                        const std::string& body) {
  return dkim_test::handSignedField(std::string("DKIM-Signature: v=1; a=") + algorithm +
                                        "; c=simple/simple; d=example.com; s=" + selector +
                                        "; h=From:To:Subject; bh={bh}; b={b}\r\n",
                                    headers, body, key, false, false);
}

TEST(SignatureCheckAllocationTest, WholeVerification) {
  dkim_test::TempDir dir;
  const std::string headers = "From: Joe <joe@example.com>\r\nTo: Ann <ann@example.org>\r\nSubject: Lunch\r\n";
  const std::string body = "Hello Ann.\r\n";
  dkim::UniquePtr<EVP_PKEY> rsa = dkim_test::fixturePrivateKey("rsa2048.pem");
  dkim::UniquePtr<EVP_PKEY> ed = dkim_test::fixturePrivateKey("ed25519.pem");
  // The order matters: cachedKey takes index 1 for selector "ed" and index 0 for any other.
  EVP_PKEY* keys[] = {rsa.get(), ed.get()};
  const std::string rsaField = signedField("rsa-sha256", "rsa", rsa.get(), headers, body);
  const std::string edField = signedField("ed25519-sha256", "ed", ed.get(), headers, body);
  for (const std::string& field : {rsaField, edField}) {
    SCOPED_TRACE(field.substr(0, 40));
    const std::string path = dir.write("signed.eml", field + headers + "\r\n" + body);
    auto verify = [&] { return dkimSignatureValidate(path.c_str(), 0, cachedKey, keys); };
    // The run with working memory comes first, so a later DKIM_ERR_FAILED can be put down to the
    // failed allocation and not to the message.
    ASSERT_EQ(verify(), DKIM_OK);
    for (bool persistently : {false, true}) {
      int runs = 0;
      const std::string seen = sweep(persistently, verify, &runs);
      EXPECT_GT(runs, 5);
      expectOnly(seen, {DKIM_OK, DKIM_ERR_FAILED});
    }
  }

  // Every signature of a dual-signed message: each result valid or an internal failure.
  const std::string dual = dir.write("dual.eml", rsaField + edField + headers + "\r\n" + body);
  DkimVerifyOptions options;
  dkimVerifyOptionsInit(&options);
  options.keyLookup = cachedKey;
  options.user = keys;
  // Reduces a call with several results to the one code that the sweep records. One signature that
  // is not valid is enough to change it, and the results are read only after the call itself
  // succeeded.
  auto verifyAll = [&] {
    DkimVerifyResults* results = nullptr;
    const int code = dkimVerifyMessage(dual.c_str(), &options, &results);
    int worst = code;
    for (size_t i = 0; code == DKIM_OK && i < results->count; ++i) {
      if (results->signatures[i].result != DKIM_OK) worst = results->signatures[i].result;
    }
    // Without this a signature dropped under memory pressure would go unnoticed, since the
    // remaining one could still be valid. It comes after the loop so that a wrong count overrides
    // the single results.
    if (code == DKIM_OK && results->count != 2) worst = -1;
    dkimFree(results);
    return worst;
  };
  ASSERT_EQ(verifyAll(), DKIM_OK);
  for (bool persistently : {false, true}) {
    int runs = 0;
    const std::string seen = sweep(persistently, verifyAll, &runs);
    EXPECT_GT(runs, 5);
    expectOnly(seen, {DKIM_OK, DKIM_ERR_FAILED});
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything: afterwards the call is refused.
  if (!dkim_test::failingAllocInstall()) {
    // Without the hooks no allocation could be made to fail, so the program stops with an error
    // status instead of running sweeps that show nothing.
    std::fprintf(stderr, "cannot install OpenSSL memory functions\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
