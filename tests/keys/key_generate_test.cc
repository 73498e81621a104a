// Private keys made by the library: dkimGeneratePrivKey and dkimGenerateKey, every type and size,
// and the check that only a key of the asked kind passes.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dkim.h"
#include "keys/internal.h"
#include "keys/key_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using namespace dkim_test::key_fixture;  // NOLINT: the fixture's names

// ---- dkimGeneratePrivKey ----

TEST(GeneratePrivKeyTest, MakesSoundRsaKeysOfTheAskedSize) {
  struct Case {
    int large;
    int bits;
  };
  const Case cases[] = {{0, 1024}, {1, 2048}, {-1, 2048}, {4096, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.large);
    UniquePtr<EVP_PKEY> key(dkimGeneratePrivKey(c.large));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), c.bits);
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &exponent), 1);
    EXPECT_TRUE(BN_is_word(exponent, 65537));
    BN_free(exponent);
    // The private half is there and consistent with the public one.
    UniquePtr<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new(key.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_private_check(check.get()), 1);
    EXPECT_EQ(EVP_PKEY_pairwise_check(check.get()), 1);
  }
}

// ---- dkimGenerateKey ----

// Signs a short text with `key` and verifies it with the public half alone, as a signer and a
// verifier would (Ed25519 one-shot, RSA with SHA-256).
bool signsAndVerifies(EVP_PKEY* key) {
  const std::string text = "a header hash";
  const EVP_MD* digest = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  UniquePtr<EVP_MD_CTX> sign(EVP_MD_CTX_new());
  size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (EVP_DigestSignInit(sign.get(), nullptr, digest, nullptr, key) != 1) return false;
  if (EVP_DigestSign(sign.get(), nullptr, &length, bytes, text.size()) != 1) return false;
  std::string signature(length, '\0');
  auto* out = reinterpret_cast<unsigned char*>(signature.data());
  if (EVP_DigestSign(sign.get(), out, &length, bytes, text.size()) != 1) return false;
  unsigned char* der = nullptr;
  const int derLength = i2d_PUBKEY(key, &der);
  if (derLength <= 0) return false;
  const unsigned char* next = der;
  UniquePtr<EVP_PKEY> publicKey(d2i_PUBKEY(nullptr, &next, derLength));
  OPENSSL_free(der);
  UniquePtr<EVP_MD_CTX> verify(EVP_MD_CTX_new());
  if (!publicKey || EVP_DigestVerifyInit(verify.get(), nullptr, digest, nullptr, publicKey.get()) != 1) return false;
  return EVP_DigestVerify(verify.get(), out, length, bytes, text.size()) == 1;
}

struct GenerateCase {
  int type;
  unsigned bits;
  int id;
  int madeBits;
};

void expectGeneratedKeys(const std::vector<GenerateCase>& cases) {
  for (const GenerateCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.bits));
    UniquePtr<EVP_PKEY> key(dkimGenerateKey(c.type, c.bits));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_id(key.get()), c.id);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), c.madeBits);
    EXPECT_TRUE(privKeyIsSound(key.get(), c.type, static_cast<unsigned>(c.madeBits)));
    UniquePtr<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new(key.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_pairwise_check(check.get()), 1);
    EXPECT_TRUE(signsAndVerifies(key.get()));
  }
}

TEST(GenerateKeyTest, MakesKeysOfEveryTypeAndSize) {
  expectGeneratedKeys({
      {DKIM_KEY_RSA, 1024, EVP_PKEY_RSA, 1024},
      {DKIM_KEY_RSA, 2048, EVP_PKEY_RSA, 2048},
      {DKIM_KEY_ED25519, 0, EVP_PKEY_ED25519, 256},
      {DKIM_KEY_ED25519, 256, EVP_PKEY_ED25519, 256},
  });
  // Two keys are two keys.
  UniquePtr<EVP_PKEY> first(dkimGenerateKey(DKIM_KEY_ED25519, 0));
  UniquePtr<EVP_PKEY> second(dkimGenerateKey(DKIM_KEY_ED25519, 0));
  ASSERT_TRUE(first && second);
  EXPECT_NE(EVP_PKEY_eq(first.get(), second.get()), 1);
}

// The sizes that take seconds to make, in a test of their own so that they run beside the others.
TEST(GenerateKeyTest, MakesLargeRsaKeys) {
  expectGeneratedKeys({
      {DKIM_KEY_RSA, 3072, EVP_PKEY_RSA, 3072},
      {DKIM_KEY_RSA, 4096, EVP_PKEY_RSA, 4096},
  });
}

TEST(GenerateKeyTest, RefusesOtherTypesAndSizes) {
  struct Case {
    int type;
    unsigned bits;
  };
  const Case cases[] = {
      {DKIM_KEY_RSA, 0},       {DKIM_KEY_RSA, 512},      {DKIM_KEY_RSA, 1023},     {DKIM_KEY_RSA, 1536},
      {DKIM_KEY_RSA, 8192},    {DKIM_KEY_RSA, 256},      {DKIM_KEY_ED25519, 255},  {DKIM_KEY_ED25519, 257},
      {DKIM_KEY_ED25519, 448}, {DKIM_KEY_ED25519, 2048}, {0, 2048},                {3, 256},
      {-1, 1024},              {DKIM_KEY_RSA, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.bits));
    UniquePtr<EVP_PKEY> key(dkimGenerateKey(c.type, c.bits));
    EXPECT_FALSE(key);
  }
}

// What generation made is checked before it leaves: a key that OpenSSL reports as made but that
// lacks its size (an allocation failing late inside OpenSSL's generation leaves 0 bits), is of
// another type or size, has another exponent or lacks its private half is no key.
TEST(GeneratePrivKeyTest, OnlyAKeyOfTheAskedKindPassesTheCheck) {
  UniquePtr<EVP_PKEY> empty(EVP_PKEY_new());
  UniquePtr<EVP_PKEY> rsa1024 = fixturePrivateKey("rsa1024.pem");
  UniquePtr<EVP_PKEY> rsa2048 = fixturePrivateKey("rsa2048.pem");
  UniquePtr<EVP_PKEY> ed25519 = fixturePrivateKey("ed25519.pem");
  UniquePtr<EVP_PKEY> rsaPublic = fixturePublicKey("rsa1024.pub.pem");
  UniquePtr<EVP_PKEY> ed25519Public = fixturePublicKey("ed25519.pub.pem");
  UniquePtr<EVP_PKEY> exponent3;
  {
    UniquePtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    UniquePtr<BIGNUM> three(BN_new());
    ASSERT_TRUE(context && three && BN_set_word(three.get(), 3) == 1);
    ASSERT_EQ(EVP_PKEY_keygen_init(context.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 1024), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), three.get()), 1);
    EVP_PKEY* made = nullptr;
    ASSERT_EQ(EVP_PKEY_generate(context.get(), &made), 1);
    exponent3.reset(made);
  }
  ASSERT_TRUE(empty && rsa1024 && rsa2048 && ed25519 && rsaPublic && ed25519Public);
  ASSERT_EQ(EVP_PKEY_get_bits(empty.get()), 0);
  struct Case {
    const char* name;
    EVP_PKEY* key;
    int type;
    unsigned bits;
    bool sound;
  };
  const Case cases[] = {
      {"RSA 1024", rsa1024.get(), DKIM_KEY_RSA, 1024, true},
      {"RSA 2048", rsa2048.get(), DKIM_KEY_RSA, 2048, true},
      {"Ed25519", ed25519.get(), DKIM_KEY_ED25519, 256, true},
      {"an empty key as RSA", empty.get(), DKIM_KEY_RSA, 1024, false},
      {"an empty key as Ed25519", empty.get(), DKIM_KEY_ED25519, 256, false},
      {"no key", nullptr, DKIM_KEY_RSA, 1024, false},
      {"RSA 1024 for 2048", rsa1024.get(), DKIM_KEY_RSA, 2048, false},
      {"RSA 2048 for 1024", rsa2048.get(), DKIM_KEY_RSA, 1024, false},
      {"RSA with exponent 3", exponent3.get(), DKIM_KEY_RSA, 1024, false},
      {"an RSA public key", rsaPublic.get(), DKIM_KEY_RSA, 1024, false},
      {"Ed25519 as RSA", ed25519.get(), DKIM_KEY_RSA, 256, false},
      {"RSA as Ed25519", rsa1024.get(), DKIM_KEY_ED25519, 1024, false},
      {"an Ed25519 public key", ed25519Public.get(), DKIM_KEY_ED25519, 256, false},
      {"Ed25519 of another size", ed25519.get(), DKIM_KEY_ED25519, 255, false},
      {"an unknown type", rsa1024.get(), 0, 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(privKeyIsSound(c.key, c.type, c.bits), c.sound);
  }
}

}  // namespace
}  // namespace dkim
