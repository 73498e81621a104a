// The key callback's contract and the keys it gives: its arguments, every key released exactly
// once, Ed25519 signatures, a key type that must match a=, short keys, and a cached key handed
// back with an extra reference.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "dkim/hand_made_fixture.h"
#include "dkim/signature_check.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using namespace dkim_test::hand_made;  // NOLINT: the fixture's names
using dkim_test::base64Of;
using dkim_test::digestOf;
using dkim_test::replaceFirst;
using dkim_test::escapeBytes;
using dkim_test::FakeKeyLookup;
using dkim_test::TempDir;

// What the callback is given: q= (empty when absent, empty or too long), d=, s=, the user pointer.
TEST_F(VerifyTest, CallbackArguments) {
  struct Case {
    const char* what;
    std::string field;
    const char* query;
  };
  const Case cases[] = {
      {"no q=", field(kTags), ""},
      {"q=dns/txt", fieldWith("s=sel;", "s=sel; q=dns/txt;"), "dns/txt"},
      {"q= folded", fieldWith("s=sel;", "s=sel; q=dns/\r\n txt;"), "dns/txt"},
      {"empty q=", fieldWith("s=sel;", "s=sel; q=;"), ""},
      {"q= too long", fieldWith("s=sel;", "s=sel; q=" + std::string(1024, 'q') + ";"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKeyLookup lookup;
    lookup.records["sel"] = signer().record;
    const std::string path = dir.write("message.eml", handMadeMessage({.field = c.field}, signer().key.get()));
    EXPECT_EQ(dkimSignatureValidate(path.c_str(), 0, FakeKeyLookup::lookup, &lookup), DKIM_OK);
    EXPECT_EQ(lookup.calls, 1);
    EXPECT_EQ(lookup.lastQuery, c.query);
    EXPECT_EQ(lookup.lastDomain, "example.com");
    EXPECT_EQ(lookup.lastSelector, "sel");
  }
}

// A callback that makes a fresh key from PEM text each time and counts the releases.
struct PemKeyLookup {
  std::string pem;  // empty: no key
  std::atomic<int> calls{0};
  std::atomic<int> released{0};

  static EVP_PKEY* lookup(const char*, const char*, const char*, void* user) {
    auto* self = static_cast<PemKeyLookup*>(user);
    self->calls.fetch_add(1);
    if (self->pem.empty()) return nullptr;
    UniquePtr<BIO> bio(BIO_new_mem_buf(self->pem.data(), static_cast<int>(self->pem.size())));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (key != nullptr) dkim_test::keyTrackRelease(key, &self->released);
    return key;
  }
};

std::string publicPem(EVP_PKEY* key) {
  UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// Whatever key the callback gives, the library releases it exactly once.
TEST_F(VerifyTest, CallbackKeys) {
  UniquePtr<EVP_PKEY> shortKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(512)));
  ASSERT_TRUE(shortKey);
  struct Case {
    const char* what;
    std::string pem;
    int expected;
  };
  const Case cases[] = {
      {"the signer's key", publicPem(signer().key.get()), DKIM_OK},
      {"no key", "", DKIM_ERR_NO_KEY},
      {"another RSA key", dkim_test::readFile(dkim_test::dataPath("keys/rsa1024.pub.pem")), DKIM_ERR_VERIFY},
      {"an EC key", dkim_test::readFile(dkim_test::dataPath("keys/ec-p256.pub.pem")), DKIM_ERR_NO_KEY},
      {"an RSA-PSS key", dkim_test::readFile(dkim_test::dataPath("keys/rsa-pss1024.pub.pem")), DKIM_ERR_NO_KEY},
      {"an Ed25519 key", publicPem(ed25519Signer().get()), DKIM_ERR_NO_KEY},
      {"an RSA key under 1024 bits", publicPem(shortKey.get()), DKIM_ERR_NO_KEY},
  };
  const std::string path = dir.write("message.eml", validMessage());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PemKeyLookup lookup;
    lookup.pem = c.pem;
    EXPECT_EQ(dkimSignatureValidate(path.c_str(), 0, PemKeyLookup::lookup, &lookup), c.expected);
    EXPECT_EQ(lookup.calls, 1);
    EXPECT_EQ(lookup.released, c.pem.empty() ? 0 : 1);
  }
}

// a=ed25519-sha256 (RFC 8463): the header hash input's SHA-256 digest signed with PureEdDSA,
// the body hash SHA-256 as for rsa-sha256, every other check as for RSA.
TEST_F(VerifyTest, Ed25519Signatures) {
  const std::string ed25519Tags = replaceFirst(kTags, "a=rsa-sha256", "a=ed25519-sha256");
  const std::string relaxedHeaders = "from:Joe <joe@example.com>\r\nto:Ann <ann@example.org>\r\nsubject:Lunch\r\n";
  UniquePtr<EVP_PKEY> otherKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  struct Case {
    const char* what;
    HandMade made;
    EVP_PKEY* verifyingKey;
    int expected;
  };
  EVP_PKEY* const key = ed25519Signer().get();
  const Case cases[] = {
      {"simple/simple", {.field = field(ed25519Tags)}, key, DKIM_OK},
      {"a= in capitals", {.field = field(replaceFirst(ed25519Tags, "ed25519", "ED25519"))}, key, DKIM_OK},
      {"relaxed/relaxed, spaced",
       {.field = field(replaceFirst(ed25519Tags, "c=simple/simple", "c=relaxed/relaxed")),
        .headers = "From:  Joe <joe@example.com>\r\nTo: Ann <ann@example.org> \r\nSubject:\r\n Lunch\r\n",
        .body = "Hello  Ann,\r\n\r\nlunch at noon? \r\n\r\n",
        .signedHeaders = relaxedHeaders,
        .signedBody = "Hello Ann,\r\n\r\nlunch at noon?\r\n",
        .relaxed = true},
       key, DKIM_OK},
      {"another Ed25519 key", {.field = field(ed25519Tags)}, otherKey.get(), DKIM_ERR_VERIFY},
      {"changed signed field", {.field = field(ed25519Tags), .headers = replaceFirst(kHeaders, "Lunch", "Dinner")},
       key, DKIM_ERR_VERIFY},
      {"changed body", {.field = field(ed25519Tags), .body = "Hello Ann,\r\n"}, key, DKIM_ERR_BODY_HASH},
      {"SHA-1 body hash", {.field = field(ed25519Tags), .sha1 = true}, key, DKIM_ERR_BODY_HASH},
      {"b= of 63 bytes", {.field = field(replaceFirst(ed25519Tags, "b={b}", "b=" + base64Of(std::string(63, 'b'))))},
       key, DKIM_ERR_VERIFY},
      {"b= of 65 bytes", {.field = field(replaceFirst(ed25519Tags, "b={b}", "b=" + base64Of(std::string(65, 'b'))))},
       key, DKIM_ERR_VERIFY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PemKeyLookup lookup;
    lookup.pem = publicPem(c.verifyingKey);
    const std::string path = dir.write("message.eml", handMadeMessage(c.made, key));
    EXPECT_EQ(dkimSignatureValidate(path.c_str(), 0, PemKeyLookup::lookup, &lookup), c.expected);
    EXPECT_EQ(lookup.released, lookup.calls);
  }
}

// A key whose type does not match a= is no key for that signature, whatever it holds: a
// permanent failure, told apart from an internal one.
TEST_F(VerifyTest, KeyTypeMustMatchAlgorithm) {
  UniquePtr<EVP_PKEY> ec = dkim_test::fixturePublicKey("ec-p256.pub.pem");
  UniquePtr<EVP_PKEY> pss = dkim_test::fixturePublicKey("rsa-pss1024.pub.pem");
  UniquePtr<EVP_PKEY> rsaPublic = dkim_test::fixturePublicKey("rsa2048.pub.pem");
  struct Case {
    const char* algorithm;
    EVP_PKEY* signingKey;
    EVP_PKEY* verifyingKey;
    int expected;
  };
  EVP_PKEY* const rsa = signer().key.get();
  EVP_PKEY* const ed = ed25519Signer().get();
  const Case cases[] = {
      {"rsa-sha256", rsa, rsaPublic.get(), DKIM_OK},
      {"rsa-sha256", rsa, ed, DKIM_ERR_NO_KEY},
      {"rsa-sha1", rsa, ed, DKIM_ERR_NO_KEY},
      {"rsa-sha256", rsa, ec.get(), DKIM_ERR_NO_KEY},
      {"rsa-sha256", rsa, pss.get(), DKIM_ERR_NO_KEY},
      {"ed25519-sha256", ed, ed, DKIM_OK},
      {"ed25519-sha256", ed, rsaPublic.get(), DKIM_ERR_NO_KEY},
      {"ed25519-sha256", ed, ec.get(), DKIM_ERR_NO_KEY},
      {"ed25519-sha256", ed, pss.get(), DKIM_ERR_NO_KEY},
      // An RSA signature relabelled, checked with the RSA key: the label decides the key type.
      {"ed25519-sha256", rsa, rsaPublic.get(), DKIM_ERR_NO_KEY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + " checked with a key of type " +
                 std::to_string(EVP_PKEY_get_id(c.verifyingKey)));
    PemKeyLookup lookup;
    lookup.pem = publicPem(c.verifyingKey);
    const HandMade made{.field = fieldWith("a=rsa-sha256", std::string("a=") + c.algorithm),
                        .sha1 = std::string(c.algorithm) == "rsa-sha1"};
    const std::string path = dir.write("message.eml", handMadeMessage(made, c.signingKey));
    EXPECT_EQ(dkimSignatureValidate(path.c_str(), 0, PemKeyLookup::lookup, &lookup), c.expected);
    EXPECT_EQ(lookup.calls, 1);
    EXPECT_EQ(lookup.released, 1);
  }
}

// A 512-bit signer is refused even though its signature is right.
TEST_F(VerifyTest, ShortKeyRefusedThoughItsSignatureMatches) {
  UniquePtr<EVP_PKEY> shortKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(512)));
  ASSERT_TRUE(shortKey);
  const std::string path = dir.write("message.eml", handMadeMessage({}, shortKey.get()));
  PemKeyLookup lookup;
  lookup.pem = publicPem(shortKey.get());
  EXPECT_EQ(dkimSignatureValidate(path.c_str(), 0, PemKeyLookup::lookup, &lookup), DKIM_ERR_NO_KEY);
  EXPECT_EQ(lookup.released, 1);
}

// The caching rule of the public header: a callback hands back one cached key with an extra
// reference each time; the library drops only that reference, so after many verifications of
// every outcome the key is still the caller's, still usable, and goes when the caller frees it.
struct CachedKeyLookup {
  EVP_PKEY* key;
  int calls = 0;
  static EVP_PKEY* lookup(const char*, const char*, const char*, void* user) {
    auto* self = static_cast<CachedKeyLookup*>(user);
    self->calls += 1;
    return EVP_PKEY_up_ref(self->key) == 1 ? self->key : nullptr;
  }
};

TEST_F(VerifyTest, CachedKeyWithExtraReference) {
  std::string pem = publicPem(signer().key.get());
  UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  UniquePtr<EVP_PKEY> cached(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(cached);
  std::atomic<int> released{0};
  dkim_test::keyTrackRelease(cached.get(), &released);

  const std::string valid = dir.write("valid.eml", validMessage());
  const std::string forged = dir.write("forged.eml", replaceFirst(validMessage(), "Lunch", "Dinner"));
  const std::string changedBody = dir.write("body.eml", replaceFirst(validMessage(), "noon", "one"));
  CachedKeyLookup lookup{cached.get()};
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(dkimSignatureValidate(valid.c_str(), 0, CachedKeyLookup::lookup, &lookup), DKIM_OK);
    ASSERT_EQ(dkimSignatureValidate(forged.c_str(), 0, CachedKeyLookup::lookup, &lookup), DKIM_ERR_VERIFY);
    ASSERT_EQ(dkimSignatureValidate(changedBody.c_str(), 0, CachedKeyLookup::lookup, &lookup), DKIM_ERR_BODY_HASH);
  }
  EXPECT_EQ(lookup.calls, 200);
  EXPECT_EQ(released, 0);
  EXPECT_EQ(EVP_PKEY_get_bits(cached.get()), 2048);
  EXPECT_EQ(dkimSignatureValidate(valid.c_str(), 0, CachedKeyLookup::lookup, &lookup), DKIM_OK);
  cached.reset();
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace dkim
