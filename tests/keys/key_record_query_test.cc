// DKIM key records written for a key (dkimQueryKeyRecord): the record that reads back as the
// key, a buffer too small, keys without a record.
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

// ---- dkimQueryKeyRecord ----

// The record of `key` through a buffer of `size` bytes, or "(result)" when there is none.
std::string recordOf(EVP_PKEY* key, unsigned size = 2048) {
  std::string buf(size, 'x');
  const int length = dkimQueryKeyRecord(key, size, buf.data());
  if (length < 0 || static_cast<unsigned>(length) >= size) return "(" + std::to_string(length) + ")";
  EXPECT_EQ(buf[static_cast<size_t>(length)], '\0');
  return buf.substr(0, static_cast<size_t>(length));
}

TEST(QueryKeyRecordTest, WritesTheRecordThatReadsBackAsTheKey) {
  struct Case {
    const char* name;
    const char* prefix;
  };
  const Case cases[] = {
      {"rsa1024", "v=DKIM1; k=rsa; p="},  {"rsa2048", "v=DKIM1; k=rsa; p="}, {"rsa3072", "v=DKIM1; k=rsa; p="},
      {"rsa4096", "v=DKIM1; k=rsa; p="},  {"ed25519", "v=DKIM1; k=ed25519; p="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniquePtr<EVP_PKEY> privateKey = fixturePrivateKey(std::string(c.name) + ".pem");
    UniquePtr<EVP_PKEY> publicKey = fixturePublicKey(std::string(c.name) + ".pub.pem");
    ASSERT_TRUE(privateKey && publicKey);
    // The key data as the openssl command line wrote it: the SubjectPublicKeyInfo of an RSA key,
    // the last 32 bytes of it (the raw key) for Ed25519.
    const std::string der = dkim_test::pemDer(fixtureText(std::string(c.name) + ".pub.pem"));
    const std::string keyData = base64Of(std::strcmp(c.name, "ed25519") == 0 ? der.substr(der.size() - 32) : der);
    const std::string expected = c.prefix + keyData;
    EXPECT_EQ(recordOf(privateKey.get()), expected);
    EXPECT_EQ(recordOf(publicKey.get()), expected) << "the public key alone";

    UniquePtr<EVP_PKEY> again = keyOfRecord(expected);
    ASSERT_TRUE(again);
    EXPECT_EQ(EVP_PKEY_eq(again.get(), publicKey.get()), 1);
  }
  // A key record of RFC 8463, written back as published.
  const std::string published = dkim_test::readFile(std::string(DKIM_TEST_DATA_DIR) + "/vectors/rfc8463-brisbane-key-record.txt");
  UniquePtr<EVP_PKEY> brisbane = keyOfRecord(published);
  ASSERT_TRUE(brisbane);
  EXPECT_EQ(recordOf(brisbane.get()), published.substr(0, published.find_last_not_of("\r\n") + 1));
}

TEST(QueryKeyRecordTest, TooSmallABufferIsReportedByItsSizeAndLeftUntouched) {
  UniquePtr<EVP_PKEY> key = fixturePrivateKey("rsa2048.pem");
  ASSERT_TRUE(key);
  const std::string expected = recordOf(key.get());
  const unsigned length = static_cast<unsigned>(expected.size());
  ASSERT_EQ(length, 410u);

  std::string buf(600, 'x');
  for (unsigned size : {0u, 1u, length - 1, length}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(dkimQueryKeyRecord(key.get(), size, buf.data()), static_cast<int>(size));
    EXPECT_EQ(buf, std::string(600, 'x'));
  }
  EXPECT_EQ(dkimQueryKeyRecord(key.get(), 0, nullptr), 0);
  EXPECT_EQ(dkimQueryKeyRecord(key.get(), length + 1, buf.data()), static_cast<int>(length));
  EXPECT_EQ(buf.substr(0, length), expected);
  EXPECT_EQ(buf[length], '\0');
  EXPECT_EQ(buf[length + 1], 'x');

  // 512 bytes hold a 2048-bit key's record, 1024 a 4096-bit key's; an Ed25519 key's takes 66.
  UniquePtr<EVP_PKEY> large = fixturePrivateKey("rsa4096.pem");
  UniquePtr<EVP_PKEY> ed25519 = fixturePrivateKey("ed25519.pem");
  EXPECT_EQ(recordOf(key.get(), 512), expected);
  EXPECT_EQ(recordOf(large.get(), 512), "(512)");
  EXPECT_NE(recordOf(large.get(), 1024)[0], '(');
  EXPECT_EQ(recordOf(ed25519.get(), 67).size(), 66u);
  EXPECT_EQ(recordOf(ed25519.get(), 66), "(66)");
}

TEST(QueryKeyRecordTest, KeysWithoutARecordAreAFailure) {
  UniquePtr<EVP_PKEY> ec = fixturePublicKey("ec-p256.pub.pem");
  UniquePtr<EVP_PKEY> pss = fixturePublicKey("rsa-pss1024.pub.pem");
  UniquePtr<EVP_PKEY> empty(EVP_PKEY_new());
  // The largest key data a record may carry, and one byte more: a record the library would not
  // read back is not written.
  auto keyOfInfo = [](const std::string& der) {
    const auto* next = reinterpret_cast<const unsigned char*>(der.data());
    return UniquePtr<EVP_PKEY>(d2i_PUBKEY(nullptr, &next, static_cast<long>(der.size())));
  };
  UniquePtr<EVP_PKEY> largest = keyOfInfo(keyInfoOfSize(kKeyDataMaxBytes));
  UniquePtr<EVP_PKEY> tooLarge = keyOfInfo(keyInfoOfSize(kKeyDataMaxBytes + 1));
  ASSERT_TRUE(ec && pss && empty && largest && tooLarge);
  const std::string record = recordOf(largest.get());
  EXPECT_TRUE(keyOfRecord(record)) << record.substr(0, 40);

  struct Case {
    const char* name;
    EVP_PKEY* key;
  };
  const Case cases[] = {
      {"EC P-256", ec.get()},  {"RSA-PSS", pss.get()}, {"an empty key", empty.get()},
      {"RSA key data over 1023 bytes", tooLarge.get()}, {"no key", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[2048] = "untouched";
    EXPECT_EQ(dkimQueryKeyRecord(c.key, sizeof buf, buf), -1);
    EXPECT_STREQ(buf, "untouched");
  }
  EXPECT_EQ(dkimQueryKeyRecord(largest.get(), 16, nullptr), -1);
}

}  // namespace
}  // namespace dkim
