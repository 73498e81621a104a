// Public key PEM text and files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <string_view>

#include "dkim.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

// Checks how public keys are written as PEM text and loaded back from PEM files. The fixture
// helpers turn a short name into a path, then text, then a key parsed by OpenSSL, and the
// library's results are compared with those. The query tests pin the text, the return value and
// what happens to the caller's buffer; the load tests compare keys rather than text, including a
// round trip through a temporary directory.
std::string fixturePath(std::string_view name) {
  return std::string(DKIM_TEST_DATA_DIR) + "/keys/" + std::string(name);
}

std::string fixtureText(std::string_view name) { return dkim_test::readFile(fixturePath(name)); }

// Keys read straight through OpenSSL, as references independent of the library's loaders.
UniquePtr<EVP_PKEY> fixturePrivateKey(std::string_view name) {
  const std::string pem = fixtureText(name);
  // The memory BIO reads the string's bytes in place rather than copying them, so `pem` has to
  // outlive `bio`; declaring it first ensures that.
  UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return UniquePtr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

UniquePtr<EVP_PKEY> fixturePublicKey(std::string_view name) {
  const std::string pem = fixtureText(name);
  UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return UniquePtr<EVP_PKEY>(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// ---- dkimQueryPEMPubKey ----

TEST(QueryPemPubKeyTest, WritesTheTextOpensslWrites) {
  struct Case {
    const char* name;
    int length;
  };
  // Lengths are in bytes without the terminating NUL, so rsa2048 needs a buffer of 452 for its
  // 451.
  const Case cases[] = {{"rsa1024", 272}, {"rsa2048", 451}, {"rsa3072", 625}, {"rsa4096", 800}, {"ed25519", 113}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniquePtr<EVP_PKEY> key = fixturePrivateKey(std::string(c.name) + ".pem");
    ASSERT_TRUE(key);
    const std::string expected = fixtureText(std::string(c.name) + ".pub.pem");  // openssl pkey -pubout
    ASSERT_EQ(static_cast<int>(expected.size()), c.length);
    char buf[1024];
    ASSERT_EQ(dkimQueryPEMPubKey(key.get(), sizeof buf, buf), c.length);
    // Building the string from `buf` stops at the first NUL, so a missing or misplaced terminator
    // would fail here too.
    EXPECT_EQ(std::string(buf), expected);

    // A public key alone gives the same text.
    UniquePtr<EVP_PKEY> publicKey = fixturePublicKey(std::string(c.name) + ".pub.pem");
    ASSERT_EQ(dkimQueryPEMPubKey(publicKey.get(), sizeof buf, buf), c.length);
    EXPECT_EQ(std::string(buf), expected);
  }
}

TEST(QueryPemPubKeyTest, TooSmallABufferIsReportedByItsSizeAndLeftUntouched) {
  UniquePtr<EVP_PKEY> key = fixturePrivateKey("rsa2048.pem");
  ASSERT_TRUE(key);
  const std::string expected = fixtureText("rsa2048.pub.pem");
  const unsigned length = static_cast<unsigned>(expected.size());

  std::string buf(600, 'x');
  // A refused call returns the size it was given, so a result below the size means success. At
  // size 451 the text fits but its NUL does not, and 451 comes back; at 452 the same 451 means the
  // text was written. The return value has to be compared with the size to tell these apart.
  for (unsigned size : {0u, 1u, length - 1, length}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(dkimQueryPEMPubKey(key.get(), size, buf.data()), static_cast<int>(size));
    EXPECT_EQ(buf, std::string(600, 'x'));
  }
  EXPECT_EQ(dkimQueryPEMPubKey(key.get(), 0, nullptr), 0);

  // One more byte takes the text and its NUL, and nothing beyond.
  EXPECT_EQ(dkimQueryPEMPubKey(key.get(), length + 1, buf.data()), static_cast<int>(length));
  EXPECT_EQ(buf.substr(0, length), expected);
  EXPECT_EQ(buf[length], '\0');
  EXPECT_EQ(buf[length + 1], 'x');

  // 512 bytes hold a 2048-bit key's text but not a 4096-bit one's.
  UniquePtr<EVP_PKEY> large = fixturePrivateKey("rsa4096.pem");
  std::string small(512, 'x');
  EXPECT_EQ(dkimQueryPEMPubKey(large.get(), 512, small.data()), 512);
  EXPECT_EQ(small, std::string(512, 'x'));
}

TEST(QueryPemPubKeyTest, NoKeyIsAFailure) {
  char buf[16] = "untouched";
  EXPECT_EQ(dkimQueryPEMPubKey(nullptr, sizeof buf, buf), -1);
  EXPECT_STREQ(buf, "untouched");
  UniquePtr<EVP_PKEY> key = fixturePrivateKey("rsa1024.pem");
  // Sixteen bytes could not hold the 272-byte text either, yet the result is -1 and not 16: a null
  // buffer with a nonzero size counts as a failure, not as a short buffer.
  EXPECT_EQ(dkimQueryPEMPubKey(key.get(), 16, nullptr), -1);
}

// ---- dkimLoadPubKey ----

TEST(LoadPubKeyTest, ReadsPublicKeyFiles) {
  dkim_test::TempDir dir;
  for (const char* name : {"rsa1024", "rsa2048", "rsa4096", "ed25519"}) {
    SCOPED_TRACE(name);
    UniquePtr<EVP_PKEY> privateKey = fixturePrivateKey(std::string(name) + ".pem");
    ASSERT_TRUE(privateKey);
    UniquePtr<EVP_PKEY> loaded(dkimLoadPubKey(fixturePath(std::string(name) + ".pub.pem").c_str(), nullptr));
    ASSERT_TRUE(loaded);
    // EVP_PKEY_eq can return negative values for keys it cannot compare, so the test asks for
    // exactly 1.
    EXPECT_EQ(EVP_PKEY_eq(loaded.get(), privateKey.get()), 1);

    // The library's own text reads back as the same key.
    char buf[1024];
    const int length = dkimQueryPEMPubKey(privateKey.get(), sizeof buf, buf);
    ASSERT_GT(length, 0);
    // The explicit length keeps the terminating NUL out of the file.
    const std::string path = dir.write(std::string(name) + ".pub", std::string_view(buf, static_cast<size_t>(length)));
    UniquePtr<EVP_PKEY> again(dkimLoadPubKey(path.c_str(), nullptr));
    ASSERT_TRUE(again);
    EXPECT_EQ(EVP_PKEY_eq(again.get(), privateKey.get()), 1);
  }
}

TEST(LoadPubKeyTest, FilesWithoutAPublicKeyGiveNone) {
  dkim_test::TempDir dir;
  const std::string cases[] = {
      fixturePath("rsa2048.pem"),  // a private key is not read as a public key
      fixturePath("rsa1024.rsa.pem"),
      dir.write("empty", ""),
      dir.write("garbage", "-----BEGIN PUBLIC KEY-----\nnot base64 at all\n-----END PUBLIC KEY-----\n"),
      dir.file("missing"),
      dir.path(),
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    UniquePtr<EVP_PKEY> key(dkimLoadPubKey(path.c_str(), nullptr));
    EXPECT_FALSE(key);
  }
  EXPECT_EQ(dkimLoadPubKey(nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace dkim
