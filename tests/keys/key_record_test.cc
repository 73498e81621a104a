// DKIM key records: the RSA key a record publishes, read as published in DNS.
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

// ---- dkimCreatePubKeyDNSTXT ----

class KeyRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = fixturePublicKey("rsa2048.pub.pem");
    ASSERT_TRUE(key_);
    base64_ = pemBase64(fixtureText("rsa2048.pub.pem"));
    ASSERT_EQ(base64_.size(), 392u);
  }
  // `record` with each "$P" replaced by the key's base64.
  std::string withKey(std::string_view record) const { return replaceAll(std::string(record), "$P", base64_); }

  UniquePtr<EVP_PKEY> key_;
  std::string base64_;
};

TEST_F(KeyRecordTest, ReadsRecordsAsPublished) {
  const char* const kAccepted[] = {
      "v=DKIM1; k=rsa; p=$P",
      "p=$P",
      "k=rsa; p=$P; v=DKIM1",
      "v=DKIM1; h=sha256; k=rsa; s=email; t=y; n=any notes; p=$P",
      ";;v=DKIM1;;; p=$P;;",
      " \t v=DKIM1;\r\n k=rsa;\r\n\tp=$P;",
      "V=DKIM2; K=dsa; P=bad; p=$P",  // tag names are case-sensitive
      "vv=DKIM2; kk=dsa; pp=bad; p=$P",  // only one-letter names are tags
      "p=not the key; p=$P",             // the last p= counts
      "p=$P; x=y=z; ==; =p",
      // Tag-list whitespace around names, "=" and values.
      "v=DKIM1 ; k=rsa ; p=$P ",
      "v = DKIM1; k\t=\trsa; p =  $P\r\n",
      // h=, s= and t= are the verifier's to apply: none of them refuses the record here.
      "h=sha512; s=other; t=s:y; p=$P",
      "h=; s=; t=; p=$P",
      "k=rsa; k=rsa; p=$P",  // the same type twice
  };
  for (const char* record : kAccepted) {
    SCOPED_TRACE(record);
    UniquePtr<EVP_PKEY> key = keyOfRecord(withKey(record));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), key_.get()), 1);
  }
}

TEST_F(KeyRecordTest, IgnoresWhitespaceInsideTheKeyData) {
  // Split as DNS tools split long values: at any place, by any whitespace.
  std::string split;
  for (size_t at = 0; at < base64_.size(); at += 37) {
    split += base64_.substr(at, 37);
    split += (at / 37) % 2 ? " " : "\r\n\t ";
  }
  UniquePtr<EVP_PKEY> key = keyOfRecord("v=DKIM1; k=rsa; p=" + split + "; t=s");
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), key_.get()), 1);
}

TEST_F(KeyRecordTest, RefusesWrongVersionTypeOrKeyData) {
  const std::string bareRsaKey = [] {
    // RSAPublicKey without the SubjectPublicKeyInfo around it.
    UniquePtr<EVP_PKEY> key = fixturePublicKey("rsa2048.pub.pem");
    unsigned char* der = nullptr;
    const int length = i2d_PublicKey(key.get(), &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length > 0 ? length : 0));
    OPENSSL_free(der);
    return base64Of(bytes);
  }();
  const std::string kRefused[] = {
      withKey("v=dkim1; p=$P"),
      withKey("v=DKIM2; p=$P"),
      withKey("v=DKIM1x; p=$P"),
      withKey("v=DKIM 1; p=$P"),
      withKey("v=; p=$P"),
      withKey("p=$P; v=DKIM2"),  // v= is checked wherever it stands
      withKey("k=RSA; p=$P"),
      withKey("k=ed25519; p=$P"),
      withKey("k=rsa p=$P"),  // no ";": k= has the value "rsa p=..."
      withKey("k=rsa; k=ed25519; p=$P"),  // two types
      withKey("k=ed25519; k=rsa; p=$P"),
      withKey("k=rsa; k=dsa; p=$P"),
      "v=DKIM1; k=rsa; p=",   // a revoked key
      "v=DKIM1; k=rsa; p= ;",
      withKey("p=$P; p="),  // the last p= counts, also when it is empty
      "v=DKIM1; k=rsa",
      withKey("P=$P"),
      withKey("pp=$P"),
      "",
      ";;;",
      "p=not base64 at all!",
      "p=" + bareRsaKey,
      // Characters after the key's base64 that make no whole group.
      withKey("p=$PA"),
      withKey("p=$P!"),
      withKey("p=$P ab="),
  };
  for (const std::string& record : kRefused) {
    SCOPED_TRACE(escapeBytes(record.substr(0, 40)));
    EXPECT_FALSE(keyOfRecord(record));
  }
  EXPECT_EQ(dkimCreatePubKeyDNSTXT(nullptr), nullptr);
}

TEST_F(KeyRecordTest, AcceptsEveryKeySizeUpTo4096Bits) {
  for (const char* name : {"rsa1024", "rsa2048", "rsa3072", "rsa4096"}) {
    SCOPED_TRACE(name);
    const std::string pem = fixtureText(std::string(name) + ".pub.pem");
    UniquePtr<EVP_PKEY> reference = fixturePublicKey(std::string(name) + ".pub.pem");
    UniquePtr<EVP_PKEY> key = keyOfRecord("v=DKIM1; k=rsa; p=" + pemBase64(pem));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), reference.get()), 1);
  }
}

TEST_F(KeyRecordTest, TakesKeyDataUpTo1023Bytes) {
  for (size_t size : {1023u, 1024u}) {
    SCOPED_TRACE(size);
    const std::string der = keyInfoOfSize(size);
    ASSERT_EQ(der.size(), size);
    const auto* next = reinterpret_cast<const unsigned char*>(der.data());
    UniquePtr<EVP_PKEY> reference(d2i_PUBKEY(nullptr, &next, static_cast<long>(der.size())));
    ASSERT_TRUE(reference) << "openssl reads the made-up key";
    UniquePtr<EVP_PKEY> key = keyOfRecord("p=" + base64Of(der));
    if (size <= kKeyDataMaxBytes) {
      ASSERT_TRUE(key);
      EXPECT_EQ(EVP_PKEY_eq(key.get(), reference.get()), 1);
    } else {
      EXPECT_FALSE(key);
    }
  }
  EXPECT_FALSE(keyOfRecord("p=" + base64Of(keyInfoOfSize(40000))));
}

// With k=rsa (or no k=) the key data is one RSA SubjectPublicKeyInfo and nothing else: other keys
// that d2i_PUBKEY reads, and bytes after the key, give no key.
TEST_F(KeyRecordTest, KeyDataOtherThanOneRsaKeyInfoGivesNoKey) {
  const std::string rsaDer = dkim_test::pemDer(fixtureText("rsa2048.pub.pem"));
  struct Case {
    const char* name;
    std::string der;
  };
  const Case cases[] = {
      {"EC P-256", dkim_test::pemDer(fixtureText("ec-p256.pub.pem"))},
      {"RSA-PSS", dkim_test::pemDer(fixtureText("rsa-pss1024.pub.pem"))},
      {"Ed25519", dkim_test::pemDer(fixtureText("ed25519.pub.pem"))},
      {"a zero byte after the key", rsaDer + std::string(1, '\0')},
      {"a second key after the key", rsaDer + rsaDer},
      {"the bytes of a signature after the key", rsaDer + std::string(256, '\x5a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* next = reinterpret_cast<const unsigned char*>(c.der.data());
    UniquePtr<EVP_PKEY> lax(d2i_PUBKEY(nullptr, &next, static_cast<long>(c.der.size())));
    ASSERT_TRUE(lax) << "d2i_PUBKEY reads a key from it";
    for (const char* prefix : {"v=DKIM1; k=rsa; p=", "v=DKIM1; p=", "p="}) {
      SCOPED_TRACE(prefix);
      EXPECT_FALSE(keyOfRecord(prefix + base64Of(c.der)));
    }
  }
  ASSERT_TRUE(keyOfRecord("v=DKIM1; k=rsa; p=" + base64Of(rsaDer))) << "the key alone is taken";
}

TEST_F(KeyRecordTest, SplitsTheRecordInPlaceAsStrtokDoes) {
  const std::string kRecords[] = {
      withKey("v=DKIM1;;k=rsa; p=$P;x=y;"),
      withKey(";v=DKIM1; p=$P"),
      withKey(" p=$P ;; ;t=y"),
  };
  for (const std::string& record : kRecords) {
    SCOPED_TRACE(record);
    std::vector<char> expected(record.begin(), record.end());
    expected.push_back('\0');
    char* save = nullptr;
    for (char* field = strtok_r(expected.data(), ";", &save); field != nullptr; field = strtok_r(nullptr, ";", &save)) {
    }
    std::string after;
    EXPECT_TRUE(keyOfRecord(record, &after));
    EXPECT_EQ(escapeBytes(after), escapeBytes(std::string(expected.data(), record.size())));
  }

  // The scan stops at a refused field, which ends with a NUL; the rest stays as it was.
  std::string after;
  EXPECT_FALSE(keyOfRecord("k=rsa;;v=DKIM2; p=abc;t=y", &after));
  EXPECT_EQ(escapeBytes(after), escapeBytes(std::string("k=rsa\0;v=DKIM2\0 p=abc;t=y", 25)));
}

}  // namespace
}  // namespace dkim
