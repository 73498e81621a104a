// DKIM key records: the key and the rules a record publishes, read as published in DNS.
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

// ---- Ed25519 records (RFC 8463) ----

// The raw 32 bytes of an Ed25519 key.
std::string rawEd25519(EVP_PKEY* key) {
  unsigned char raw[32];
  size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw) return {};
  return std::string(reinterpret_cast<char*>(raw), length);
}

class Ed25519RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = fixturePublicKey("ed25519.pub.pem");
    ASSERT_TRUE(key_);
    raw_ = rawEd25519(key_.get());
    ASSERT_EQ(raw_.size(), 32u);
    base64_ = base64Of(raw_);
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
  ASSERT_EQ(record.rfind("v=DKIM1; k=ed25519; p=", 0), 0u);
  UniquePtr<EVP_PKEY> key = keyOfRecord(record);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_id(key.get()), EVP_PKEY_ED25519);
  // The published key's bytes (RFC 8463 A.2).
  EXPECT_EQ(base64Of(rawEd25519(key.get())), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
}

TEST_F(Ed25519RecordTest, ReadsRecordsAsPublished) {
  std::string split;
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
    EXPECT_EQ(EVP_PKEY_eq(key.get(), key_.get()), 1);
  }
}

TEST_F(Ed25519RecordTest, RefusesKeyDataOtherThanTheRaw32Bytes) {
  const std::string spki = dkim_test::pemDer(fixtureText("ed25519.pub.pem"));
  const std::string rsaSpki = dkim_test::pemDer(fixtureText("rsa1024.pub.pem"));
  std::string lastCharacterChanged = base64_;
  lastCharacterChanged[42] = static_cast<char>(lastCharacterChanged[42] + 1);  // bits past the key
  struct Case {
    const char* name;
    std::string record;
  };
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

// ---- keyRecordRead: the rules of a record besides its key ----

TEST(KeyRecordReadTest, ReadsTheRulesOfTheRecord) {
  const std::string rsa = pemBase64(fixtureText("rsa1024.pub.pem"));
  UniquePtr<EVP_PKEY> ed25519Key = fixturePublicKey("ed25519.pub.pem");
  ASSERT_TRUE(ed25519Key);
  const std::string ed25519 = base64Of(rawEd25519(ed25519Key.get()));
  struct Case {
    const char* record;  // $R: an RSA key, $E: an Ed25519 key
    int type;            // 0: no key
    bool testing;
    bool strictIdentity;
    bool sha256;
    bool sha1;
    bool email;
  };
  const Case cases[] = {
      {"v=DKIM1; k=rsa; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"v=DKIM1; k=ed25519; p=$E", DKIM_KEY_ED25519, false, false, true, true, true},
      {"p=$E; k=ed25519", DKIM_KEY_ED25519, false, false, true, true, true},
      // h=: the hashes the key may sign with.
      {"h=sha256; p=$R", DKIM_KEY_RSA, false, false, true, false, true},
      {"h=sha1; p=$R", DKIM_KEY_RSA, false, false, false, true, true},
      {"h=sha1:sha256; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"h= sha1 :\r\n sha256 ; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"h=SHA256; p=$R", DKIM_KEY_RSA, false, false, true, false, true},
      {"h=sha512:sha256; p=$R", DKIM_KEY_RSA, false, false, true, false, true},
      {"h=sha512; p=$R", DKIM_KEY_RSA, false, false, false, false, true},
      {"h=; p=$R", DKIM_KEY_RSA, false, false, false, false, true},
      {"h=sha256sha1; p=$R", DKIM_KEY_RSA, false, false, false, false, true},
      {"h=sha1; h=sha256; p=$R", DKIM_KEY_RSA, false, false, false, false, true},  // each narrows
      {"h=sha256; h=sha1:sha256; p=$R", DKIM_KEY_RSA, false, false, true, false, true},
      {"k=ed25519; h=sha256; p=$E", DKIM_KEY_ED25519, false, false, true, false, true},
      // s=: the service types.
      {"s=email; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"s=*; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"s= * ; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"s=other:email; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"s=EMAIL; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"s=other; p=$R", DKIM_KEY_RSA, false, false, true, true, false},
      {"s=; p=$R", DKIM_KEY_RSA, false, false, true, true, false},
      {"s=emails; p=$R", DKIM_KEY_RSA, false, false, true, true, false},
      {"s=*; s=other; p=$R", DKIM_KEY_RSA, false, false, true, true, false},
      // t=: the flags.
      {"t=y; p=$R", DKIM_KEY_RSA, true, false, true, true, true},
      {"t=s; p=$R", DKIM_KEY_RSA, false, true, true, true, true},
      {"t=y:s; p=$R", DKIM_KEY_RSA, true, true, true, true, true},
      {"t= s : y ; p=$R", DKIM_KEY_RSA, true, true, true, true, true},
      {"t=Y; p=$R", DKIM_KEY_RSA, true, false, true, true, true},
      {"t=x:s; p=$R", DKIM_KEY_RSA, false, true, true, true, true},
      {"t=x; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"t=ys; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"t=; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"t=y; t=s; p=$R", DKIM_KEY_RSA, true, true, true, true, true},  // each adds
      // Everything at once, in any order.
      {"t=s:y; n=notes; s=email; h=sha256; k=ed25519; v=DKIM1; p=$E", DKIM_KEY_ED25519, true, true, true, false, true},
      // Tags that are no rules of the record, or not its tags.
      {"H=sha1; S=other; T=s; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"hh=sha1; ss=other; tt=s; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      // No key: the rules do not matter.
      {"h=sha256; t=y; p=", 0, false, false, false, false, false},
      {"k=ed25519; p=$R", 0, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    std::string record = replaceAll(replaceAll(c.record, "$R", rsa), "$E", ed25519);
    std::vector<char> text(record.begin(), record.end());
    text.push_back('\0');
    KeyRecordInfo info;
    UniquePtr<EVP_PKEY> key(keyRecordRead(text.data(), &info));
    ASSERT_EQ(key != nullptr, c.type != 0);
    if (!key) continue;
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(EVP_PKEY_get_id(key.get()), c.type == DKIM_KEY_RSA ? EVP_PKEY_RSA : EVP_PKEY_ED25519);
    EXPECT_EQ(info.testing, c.testing);
    EXPECT_EQ(info.strictIdentity, c.strictIdentity);
    EXPECT_EQ(info.allowsSha256, c.sha256);
    EXPECT_EQ(info.allowsSha1, c.sha1);
    EXPECT_EQ(info.emailService, c.email);
  }
}

// ---- dkimQueryKeyRecord ----

UniquePtr<EVP_PKEY> fixturePrivateKey(std::string_view name) {
  const std::string pem = fixtureText(name);
  UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return UniquePtr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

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
