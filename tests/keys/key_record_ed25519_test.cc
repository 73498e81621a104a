// Ed25519 key records (RFC 8463): the key a record publishes, read as published in DNS.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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
using dkim_test::base64Of;
using dkim_test::escapeBytes;
using dkim_test::pemBase64;

// ---- Ed25519 records (RFC 8463) ----

class Ed25519RecordTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests use the key, its raw bytes
  // and their base64 without checking them again.
  void SetUp() override {
    key_ = fixturePublicKey("ed25519.pub.pem");
    ASSERT_TRUE(key_);
    raw_ = rawEd25519(key_.get());
    ASSERT_EQ(raw_.size(), 32u);
    base64_ = base64Of(raw_);
    // 32 bytes are ten groups of three and two bytes over: 40 characters, then three more and one
    // "=", 44 in all. The tests below index into this text and rely on that layout.
    ASSERT_EQ(base64_.size(), 44u);
  }
  // `record` with each "$E" replaced by the raw key's base64.
  std::string withKey(std::string_view record) const { return replaceAll(std::string(record), "$E", base64_); }

  UniquePtr<EVP_PKEY> key_;
  std::string raw_;
  std::string base64_;
};

TEST_F(Ed25519RecordTest, TheRfc8463RecordGivesItsKey) {
  const std::string record = dkim_test::readFile(std::string(DKIM_TEST_DATA_DIR) + "/vectors/rfc8463-brisbane-key-record.txt");
  // rfind from position 0 can only match at the start, so this is a prefix test.
  ASSERT_EQ(record.rfind("v=DKIM1; k=ed25519; p=", 0), 0u);
  UniquePtr<EVP_PKEY> key = keyOfRecord(record);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_id(key.get()), EVP_PKEY_ED25519);
  // The published key's bytes (RFC 8463 A.2).
  EXPECT_EQ(base64Of(rawEd25519(key.get())), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
}

TEST_F(Ed25519RecordTest, ReadsRecordsAsPublished) {
  std::string split;
  // Pieces of 7 characters do not line up with base64's groups of 4, so the breaks fall inside
  // groups. The offsets 0, 7, 14 alternate between even and odd, which alternates a folded line
  // break with a single space; the last piece, 2 characters at 42, is followed by a break too.
  for (size_t at = 0; at < base64_.size(); at += 7) split += base64_.substr(at, 7) + (at % 2 ? " " : "\r\n\t");
  const std::string kAccepted[] = {
      withKey("v=DKIM1; k=ed25519; p=$E"),
      withKey("k=ed25519; p=$E"),
      withKey("p=$E; k=ed25519"),  // k= after p=
      withKey("p=$E; v=DKIM1; k=ed25519;"),
      withKey("k = ed25519 ; p = $E "),
      withKey("k=ed25519; k=ed25519; p=$E"),
      withKey("v=DKIM1; h=sha256; k=ed25519; s=email; t=y; n=notes; p=$E"),
      withKey("k=ed25519; p=not the key; p=$E"),  // the last p= counts
      "k=ed25519; p=" + split,
  };
  for (const std::string& record : kAccepted) {
    SCOPED_TRACE(escapeBytes(record));
    UniquePtr<EVP_PKEY> key = keyOfRecord(record);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_id(key.get()), EVP_PKEY_ED25519);
    // Compared with 1 because EVP_PKEY_eq reports some mismatches as negative numbers, which would
    // count as true.
    EXPECT_EQ(EVP_PKEY_eq(key.get(), key_.get()), 1);
  }
}

TEST_F(Ed25519RecordTest, RefusesKeyDataOtherThanTheRaw32Bytes) {
  const std::string spki = dkim_test::pemDer(fixtureText("ed25519.pub.pem"));
  const std::string rsaSpki = dkim_test::pemDer(fixtureText("rsa1024.pub.pem"));
  std::string lastCharacterChanged = base64_;
  // Index 42 is the last character before the "=". 43 characters carry 258 bits, two more than the
  // key, and those two are zero in a proper encoding. Adding 1 sets the lowest of them and still
  // gives a base64 letter or digit, so a decoder that ignores spare bits would return the right
  // key.
  lastCharacterChanged[42] = static_cast<char>(lastCharacterChanged[42] + 1);  // bits past the key
  struct Case {
    const char* name;
    std::string record;
  };
  // Rows without k= or with k=rsa fail because the data is then read as an RSA key. A repeated k=
  // is accepted above when both name the same type; here the two differ.
  const Case cases[] = {
      {"31 bytes", "k=ed25519; p=" + base64Of(raw_.substr(0, 31))},
      {"33 bytes", "k=ed25519; p=" + base64Of(raw_ + "x")},
      {"64 bytes", "k=ed25519; p=" + base64Of(raw_ + raw_)},
      {"the key's SubjectPublicKeyInfo", "k=ed25519; p=" + base64Of(spki)},
      {"an RSA key's SubjectPublicKeyInfo", "k=ed25519; p=" + base64Of(rsaSpki)},
      {"no padding", "k=ed25519; p=" + base64_.substr(0, 43)},
      {"padding twice", "k=ed25519; p=" + base64_ + "="},
      {"bits after the key in the last character", "k=ed25519; p=" + lastCharacterChanged},
      {"a character after the key", withKey("k=ed25519; p=$EA")},
      {"a revoked key", "k=ed25519; p="},
      {"no p=", "k=ed25519"},
      {"the raw key without k=", withKey("p=$E")},
      {"the raw key with k=rsa", withKey("k=rsa; p=$E")},
      {"the SubjectPublicKeyInfo with k=rsa", "k=rsa; p=" + base64Of(spki)},
      {"k= in capitals", withKey("k=ED25519; p=$E")},
      {"two types", withKey("k=ed25519; k=rsa; p=$E")},
      {"v= other than DKIM1", withKey("v=DKIM2; k=ed25519; p=$E")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(keyOfRecord(c.record));
  }
}

}  // namespace
}  // namespace dkim
