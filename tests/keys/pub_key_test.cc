// Public key PEM text and files, and keys built from DKIM key records.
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
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using dkim_test::base64Of;
using dkim_test::escapeBytes;
using dkim_test::pemBase64;

std::string fixturePath(std::string_view name) {
  return std::string(DKIM_TEST_DATA_DIR) + "/keys/" + std::string(name);
}

std::string fixtureText(std::string_view name) { return dkim_test::readFile(fixturePath(name)); }

// Keys read straight through OpenSSL, as references independent of the library's loaders.
UniquePtr<EVP_PKEY> fixturePrivateKey(std::string_view name) {
  const std::string pem = fixtureText(name);
  UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return UniquePtr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

UniquePtr<EVP_PKEY> fixturePublicKey(std::string_view name) {
  const std::string pem = fixtureText(name);
  UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return UniquePtr<EVP_PKEY>(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}



std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Runs dkimCreatePubKeyDNSTXT on a writable copy of `record`; the copy, as the call left it, goes
// to `after`.
UniquePtr<EVP_PKEY> keyOfRecord(const std::string& record, std::string* after = nullptr) {
  std::vector<char> text(record.begin(), record.end());
  text.push_back('\0');
  UniquePtr<EVP_PKEY> key(dkimCreatePubKeyDNSTXT(text.data()));
  if (after != nullptr) *after = std::string(text.data(), record.size());
  return key;
}

// ---- dkimQueryPEMPubKey ----

TEST(QueryPemPubKeyTest, WritesTheTextOpensslWrites) {
  struct Case {
    const char* name;
    int length;
  };
  const Case cases[] = {{"rsa1024", 272}, {"rsa2048", 451}, {"rsa3072", 625}, {"rsa4096", 800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniquePtr<EVP_PKEY> key = fixturePrivateKey(std::string(c.name) + ".pem");
    ASSERT_TRUE(key);
    const std::string expected = fixtureText(std::string(c.name) + ".pub.pem");  // openssl pkey -pubout
    ASSERT_EQ(static_cast<int>(expected.size()), c.length);
    char buf[1024];
    ASSERT_EQ(dkimQueryPEMPubKey(key.get(), sizeof buf, buf), c.length);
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
  EXPECT_EQ(dkimQueryPEMPubKey(key.get(), 16, nullptr), -1);
}

// ---- dkimLoadPubKey ----

TEST(LoadPubKeyTest, ReadsPublicKeyFiles) {
  dkim_test::TempDir dir;
  for (const char* name : {"rsa1024", "rsa2048", "rsa4096"}) {
    SCOPED_TRACE(name);
    UniquePtr<EVP_PKEY> privateKey = fixturePrivateKey(std::string(name) + ".pem");
    ASSERT_TRUE(privateKey);
    UniquePtr<EVP_PKEY> loaded(dkimLoadPubKey(fixturePath(std::string(name) + ".pub.pem").c_str(), nullptr));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(EVP_PKEY_eq(loaded.get(), privateKey.get()), 1);

    // The library's own text reads back as the same key.
    char buf[1024];
    const int length = dkimQueryPEMPubKey(privateKey.get(), sizeof buf, buf);
    ASSERT_GT(length, 0);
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

// An RSA SubjectPublicKeyInfo of exactly `size` bytes, with a made-up odd modulus.
std::string keyInfoOfSize(size_t size) {
  // 30 82 LL LL | algorithm (15) | 03 82 LL LL 00 | 30 82 LL LL | 02 82 LL LL 00 n | 02 03 01 00 01
  const size_t modulusLength = size - 38;
  std::string modulus(1, '\0');
  modulus += '\xc5';
  modulus += std::string(modulusLength - 2, '\x5a');
  modulus += '\x01';
  auto header = [](unsigned char tag, size_t length) {
    return std::string{static_cast<char>(tag), '\x82', static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
  };
  const std::string integers = header(0x02, modulus.size()) + modulus + std::string("\x02\x03\x01\x00\x01", 5);
  const std::string rsaKey = header(0x30, integers.size()) + integers;
  const std::string bits = header(0x03, rsaKey.size() + 1) + std::string(1, '\0') + rsaKey;
  const std::string algorithm("\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00", 15);
  return header(0x30, algorithm.size() + bits.size()) + algorithm + bits;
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
