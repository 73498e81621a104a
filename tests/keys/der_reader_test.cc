// The strict RSA SubjectPublicKeyInfo reader and the RSA key route, always against d2i_PUBKEY.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "keys/internal.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using dkim_test::escapeBytes;

std::string fixturePath(std::string_view name) {
  return std::string(DKIM_TEST_DATA_DIR) + "/keys/" + std::string(name);
}

// The bytes inside the first PEM block of a fixture, as the openssl command line wrote them.
std::string pemBlockBytes(std::string_view name) {
  const std::string text = dkim_test::readFile(fixturePath(name));
  // The BIO reads straight from text's buffer without copying it, so text has to outlive bio.
  // Declaring it first ensures that, since locals are destroyed in reverse order.
  UniquePtr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* type = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // On success PEM_read_bio allocates the type, header and data buffers, and the caller frees all
  // three with OPENSSL_free. On failure the test is marked failed but not stopped, and the caller
  // goes on with an empty string.
  if (!bio || PEM_read_bio(bio.get(), &type, &header, &data, &length) != 1) {
    ADD_FAILURE() << "no PEM block in " << name;
    return {};
  }
  // The length is passed explicitly because DER is binary and may hold zero bytes, at which a C
  // string would end.
  std::string bytes(reinterpret_cast<char*>(data), static_cast<size_t>(length));
  OPENSSL_free(type);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return bytes;
}

// d2i_PUBKEY moves next past the bytes it consumed. That position is dropped here, so a key
// followed by extra bytes still counts as a key; expectOnlyWholeRsaKeys keeps its own pointer
// because it needs to tell the two apart.
UniquePtr<EVP_PKEY> referenceKey(std::string_view der) {
  const auto* next = reinterpret_cast<const unsigned char*>(der.data());
  return UniquePtr<EVP_PKEY>(d2i_PUBKEY(nullptr, &next, static_cast<long>(der.size())));
}

// Calls the library's full entry point, so a key returned here may also have come through its
// d2i_PUBKEY fallback. A test that must exercise the direct construction alone calls
// pubKeyFromRsaNumbers instead.
UniquePtr<EVP_PKEY> fastRouteKey(std::string_view der) {
  return UniquePtr<EVP_PKEY>(pubKeyFromDer(reinterpret_cast<const unsigned char*>(der.data()), der.size()));
}

std::string publicKeyDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With der null on entry, i2d_PUBKEY allocates the output buffer itself, hence the OPENSSL_free
  // below. A failed encoding is returned as an empty string.
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return {};
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

// Returns the number as big-endian bytes of minimal length, without the zero sign byte a DER
// INTEGER may carry. Zero has no bytes at all and comes back as an empty string, while a missing
// parameter gives "(none)".
std::string bigNumberParam(EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) return "(none)";
  std::string bytes(static_cast<size_t>(BN_num_bytes(number)), '\0');
  BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(number);
  return bytes;
}

// Both keys absent, or both present, equal and of the same type with the same encoding.
void expectSameKeys(EVP_PKEY* got, EVP_PKEY* reference) {
  // A failed ASSERT leaves only this helper, not the calling test. It also guards the lines below,
  // which need both pointers to be non-null.
  ASSERT_EQ(got != nullptr, reference != nullptr);
  if (got == nullptr) return;
  // EVP_PKEY_eq returns negative values for keys of different types or unsupported comparisons, so
  // the result is compared with 1 and not used as a truth value.
  EXPECT_EQ(EVP_PKEY_eq(got, reference), 1);
  EXPECT_EQ(EVP_PKEY_get_id(got), EVP_PKEY_get_id(reference));
  EXPECT_STREQ(EVP_PKEY_get0_type_name(got), EVP_PKEY_get0_type_name(reference));
  EXPECT_EQ(EVP_PKEY_get_bits(got), EVP_PKEY_get_bits(reference));
  EXPECT_EQ(publicKeyDer(got), publicKeyDer(reference));
}

// The library's key of `der` is d2i_PUBKEY's key when `taken`, else none.
void expectD2iKeyWhenTaken(std::string_view der, bool taken) {
  // With taken false the reference is null even where d2i_PUBKEY would read a key, which makes
  // expectSameKeys demand that the library return none.
  UniquePtr<EVP_PKEY> reference = taken ? referenceKey(der) : nullptr;
  UniquePtr<EVP_PKEY> got = fastRouteKey(der);
  expectSameKeys(got.get(), reference.get());
}

// Whatever `der` is: a key the library makes is d2i_PUBKEY's key of all of `der`, an
// rsaEncryption key; and a key in DER that d2i_PUBKEY reads and writes back byte for byte is
// taken.
void expectOnlyWholeRsaKeys(std::string_view der) {
  UniquePtr<EVP_PKEY> got = fastRouteKey(der);
  const auto* next = reinterpret_cast<const unsigned char*>(der.data());
  UniquePtr<EVP_PKEY> reference(d2i_PUBKEY(nullptr, &next, static_cast<long>(der.size())));
  // The key is whole only if d2i_PUBKEY stopped exactly at the end of the input. For a valid key
  // plus one extra byte, next ends one short of the end and whole is false.
  const bool whole = reference && next == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  if (got) {
    ASSERT_TRUE(whole);
    expectSameKeys(got.get(), reference.get());
    EXPECT_EQ(EVP_PKEY_get_id(got.get()), EVP_PKEY_RSA);
  }
  // The converse check is limited to input that re-encodes to itself. A readable key in another
  // encoding, such as one with an indefinite length, may be taken or refused without failing here.
  if (whole && EVP_PKEY_get_id(reference.get()) == EVP_PKEY_RSA && publicKeyDer(reference.get()) == der) {
    EXPECT_TRUE(got) << "a key in its own DER is taken";
  }
}

// ---- A small DER writer for the test inputs ----

std::string lengthBytes(size_t length) {
  // Lengths below 128 take one byte. Longer ones take 0x80 plus the number of length bytes, then
  // the length in big-endian order without leading zeros: 159 becomes 81 9f, and 300 becomes 82 01
  // 2c.
  if (length < 0x80) return std::string(1, static_cast<char>(length));
  std::string bytes;
  for (size_t rest = length; rest != 0; rest >>= 8) bytes.insert(bytes.begin(), static_cast<char>(rest & 0xff));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

std::string tlv(unsigned char tag, std::string_view contents) {
  return static_cast<char>(tag) + lengthBytes(contents.size()) + std::string(contents);
}

std::string seq(std::string_view contents) { return tlv(0x30, contents); }
std::string integer(std::string_view contents) { return tlv(0x02, contents); }
// The zero byte in front is the count of unused bits in the last byte, which DER requires at the
// start of every BIT STRING.
std::string bitString(std::string_view contents) { return tlv(0x03, std::string(1, '\0') + std::string(contents)); }

const std::string kRsaOid = tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01");
// The explicit length keeps the zero byte; built from the literal alone, the string would stop
// before it. The same holds for the other literals here that contain \x00.
const std::string kNull("\x05\x00", 2);
// Built from the two constants above, so it must stay below them: namespace-scope objects in one
// source file are initialized in order of definition.
const std::string kRsaAlgorithm = seq(kRsaOid + kNull);
const std::string kF4("\x01\x00\x01", 3);

// Both arguments go into the INTEGERs unchanged, with no sign byte added or zeros stripped. A
// caller with a positive number whose top bit is set must supply the leading zero, and the table
// below uses this freedom to write negative, padded and empty numbers.
std::string rsaKeyInfo(std::string_view modulus, std::string_view exponent) {
  return seq(kRsaAlgorithm + bitString(seq(integer(modulus) + integer(exponent))));
}

// The 1024-bit fixture's modulus as INTEGER contents (with its sign byte).
std::string fixtureModulus() {
  UniquePtr<EVP_PKEY> key = referenceKey(pemBlockBytes("rsa1024.pub.pem"));
  if (!key) return {};
  // A 1024-bit modulus has its top bit set, so without the zero byte the INTEGER would read as
  // negative. bigNumberParam returns the magnitude only, so the byte is put back here.
  return std::string(1, '\0') + bigNumberParam(key.get(), "n");
}

// Each size serves both to form the fixture's file name and as the bit count expected of the key.
const int kKeySizes[] = {1024, 2048, 3072, 4096};

TEST(DerReaderTest, ReadsTheNumbersOfRealKeys) {
  for (int bits : kKeySizes) {
    SCOPED_TRACE(bits);
    const std::string der = pemBlockBytes("rsa" + std::to_string(bits) + ".pub.pem");
    UniquePtr<EVP_PKEY> reference = referenceKey(der);
    ASSERT_TRUE(reference);
    RsaPublicNumbers numbers;
    ASSERT_TRUE(derReadRsaPublicKeyInfo(der, &numbers));
    // Since bigNumberParam gives bare magnitudes, this also requires the reader to strip the
    // INTEGER's sign byte from the modulus.
    EXPECT_EQ(numbers.modulus, bigNumberParam(reference.get(), "n"));
    EXPECT_EQ(numbers.exponent, bigNumberParam(reference.get(), "e"));
  }
}

TEST(PubKeyFromDerTest, FastRouteGivesTheKeyOfD2iForEverySize) {
  for (int bits : kKeySizes) {
    SCOPED_TRACE(bits);
    const std::string name = "rsa" + std::to_string(bits);
    const std::string der = pemBlockBytes(name + ".pub.pem");
    UniquePtr<EVP_PKEY> reference = referenceKey(der);
    ASSERT_TRUE(reference);

    // The fast route by itself, so a fallback to d2i_PUBKEY cannot hide a fault in it.
    RsaPublicNumbers numbers;
    ASSERT_TRUE(derReadRsaPublicKeyInfo(der, &numbers));
    UniquePtr<EVP_PKEY> fast(pubKeyFromRsaNumbers(numbers));
    expectSameKeys(fast.get(), reference.get());
    EXPECT_EQ(EVP_PKEY_get_bits(fast.get()), bits);
    EXPECT_EQ(EVP_PKEY_get_id(fast.get()), EVP_PKEY_RSA);
    // Compared with the fixture's bytes as well as with the reference key, so the built key must
    // encode back to exactly the DER it was read from.
    EXPECT_EQ(publicKeyDer(fast.get()), der);
    UniquePtr<EVP_PKEY> routed = fastRouteKey(der);
    expectSameKeys(routed.get(), reference.get());

    // And it verifies what the private key signed.
    const std::string pem = dkim_test::readFile(fixturePath(name + ".pem"));
    UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    UniquePtr<EVP_PKEY> privateKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(privateKey);
    const std::string message = "signed with the " + name + " key";
    UniquePtr<EVP_MD_CTX> sign(EVP_MD_CTX_new());
    size_t signatureLength = 0;
    ASSERT_EQ(EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, privateKey.get()), 1);
    // The first call, with a null output, only asks for the buffer size; the second one signs and
    // sets signatureLength to the bytes written.
    ASSERT_EQ(EVP_DigestSign(sign.get(), nullptr, &signatureLength,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()), 1);
    std::string signature(signatureLength, '\0');
    ASSERT_EQ(EVP_DigestSign(sign.get(), reinterpret_cast<unsigned char*>(signature.data()), &signatureLength,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()), 1);
    UniquePtr<EVP_MD_CTX> verify(EVP_MD_CTX_new());
    // Verification uses the key built from the two numbers, not the routed one, so a wrong modulus
    // or exponent shows up here as a rejected signature.
    ASSERT_EQ(EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, fast.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(verify.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                               signatureLength, reinterpret_cast<const unsigned char*>(message.data()),
                               message.size()), 1);
  }
}

// d2i_PUBKEY reads more than an RSA key info: the library takes its key only when the DER holds an
// rsaEncryption key and nothing after the key (a record for k=rsa describes no other key).
TEST(PubKeyFromDerTest, UnusualDerGivesD2isKeyOnlyForAWholeRsaKeyInfo) {
  const std::string real = pemBlockBytes("rsa1024.pub.pem");
  const std::string modulus = fixtureModulus();
  // The cases below are edits of this encoding. If the writer did not reproduce the fixture
  // exactly, a case could be refused for some difference other than the one it names.
  ASSERT_EQ(real, rsaKeyInfo(modulus, kF4)) << "the test's DER writer matches openssl's output";
  const std::string rsaKey = seq(integer(modulus) + integer(kF4));
  // The contents of the outer SEQUENCE without its header, so that a case can put its own tag and
  // length in front.
  const std::string insideInfo = kRsaAlgorithm + bitString(rsaKey);
  const std::string realBits = bitString(rsaKey);

  struct Case {
    const char* name;
    std::string der;
    bool strict;  // the strict reader takes it (else it goes to d2i_PUBKEY)
    bool key;     // d2i_PUBKEY makes a key of it
    bool taken;   // the library makes that key of it
  };
  // In the 1024-bit key the algorithm takes 15 bytes and the bit string 144, so the outer contents
  // are 159 bytes and the header is 30 81 9f. Index 2 is therefore the length byte that two cases
  // raise to a0 or lower to 9e, and the first three bytes are the whole outer header. Rows with
  // key true but taken false are those d2i_PUBKEY reads and the library must still refuse.
  const Case cases[] = {
      {"the key as openssl writes it", real, true, true, true},
      {"modulus 1, exponent 1", rsaKeyInfo("\x01", "\x01"), true, true, true},
      {"exponent larger than the modulus", rsaKeyInfo("\x05", "\x7f\xff"), true, true, true},
      {"one-byte modulus with its top bit set", rsaKeyInfo(std::string("\x00\x80", 2), "\x03"), true, true, true},
      // Larger than the fast route builds: d2i_PUBKEY takes it.
      {"16,000-bit modulus", rsaKeyInfo("\x5a" + std::string(1999, '\xa5'), kF4), true, true, true},

      {"nothing", "", false, false, false},
      {"truncated by one byte", real.substr(0, real.size() - 1), false, false, false},
      {"only the outer header", real.substr(0, 3), false, false, false},
      {"outer length one too long", std::string(real).replace(2, 1, 1, static_cast<char>(real[2] + 1)), false, false, false},
      {"outer length one too short", std::string(real).replace(2, 1, 1, static_cast<char>(real[2] - 1)), false, false, false},
      {"indefinite outer length", std::string("\x30\x80", 2) + insideInfo + std::string(2, '\0'), false, true, true},
      {"outer length in a needless long form", std::string("\x30\x82\x00\x9f", 4) + insideInfo, false, true, true},
      {"algorithm length in the long form", seq(std::string("\x30\x81\x0d", 3) + kRsaOid + kNull + realBits), false, true, true},
      {"trailing byte after the key info", real + std::string(1, '\0'), false, true, false},
      {"trailing byte inside the key info", seq(insideInfo + std::string(1, '\0')), false, false, false},
      {"trailing byte inside the bit string", seq(kRsaAlgorithm + bitString(rsaKey + std::string(1, '\0'))), false, true, false},
      {"trailing byte inside RSAPublicKey", seq(kRsaAlgorithm + bitString(seq(integer(modulus) + integer(kF4) + std::string(1, '\0')))), false, false, false},
      {"a third INTEGER in RSAPublicKey", seq(kRsaAlgorithm + bitString(seq(integer(modulus) + integer(kF4) + integer("\x01")))), false, false, false},
      {"bit string with unused bits", seq(kRsaAlgorithm + tlv(0x03, "\x01" + rsaKey)), false, true, true},
      {"empty bit string", seq(kRsaAlgorithm + tlv(0x03, "")), false, false, false},
      {"OID of sha1WithRSAEncryption", seq(seq(tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x05") + kNull) + realBits), false, false, false},
      {"algorithm without parameters", seq(seq(kRsaOid) + realBits), false, true, true},
      {"parameters that are not NULL", seq(seq(kRsaOid + integer(std::string(1, '\0'))) + realBits), false, true, true},
      {"SET in place of the outer SEQUENCE", tlv(0x31, insideInfo), false, false, false},
      {"a bare RSAPublicKey", rsaKey, false, false, false},
      {"negative modulus", rsaKeyInfo("\x80", "\x03"), false, true, true},
      {"modulus with a needless zero byte", rsaKeyInfo(std::string("\x00\x01", 2), "\x03"), false, true, true},
      {"zero modulus", rsaKeyInfo(std::string(1, '\0'), "\x03"), false, true, true},
      {"empty modulus", rsaKeyInfo("", "\x03"), false, true, true},
      {"zero exponent", rsaKeyInfo(modulus, std::string(1, '\0')), false, true, true},
      {"RSA-PSS key info", pemBlockBytes("rsa-pss1024.pub.pem"), false, true, false},
      {"EC P-256 key info", pemBlockBytes("ec-p256.pub.pem"), false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + escapeBytes(c.der.substr(0, 24)));
    RsaPublicNumbers numbers;
    EXPECT_EQ(derReadRsaPublicKeyInfo(c.der, &numbers), c.strict);
    // Checks the table's own premise. If the linked OpenSSL reads a case differently, this line
    // fails and shows that the expectation, not only the library, needs a look.
    EXPECT_EQ(referenceKey(c.der) != nullptr, c.key) << "d2i_PUBKEY's own result";
    expectD2iKeyWhenTaken(c.der, c.taken);
  }
}

// Every prefix and every changed byte of a real key: whichever way each goes, a key made is
// d2i_PUBKEY's key of the whole DER.
TEST(PubKeyFromDerTest, EveryTruncationAndChangedByteGivesOnlyWholeRsaKeys) {
  const std::string real = pemBlockBytes("rsa1024.pub.pem");
  // An empty input would leave both loops without a single check, and they would pass having
  // tested nothing.
  ASSERT_FALSE(real.empty());
  // Stops before the full length, so each input here lacks at least one byte of the key.
  for (size_t length = 0; length < real.size(); ++length) {
    SCOPED_TRACE("prefix of " + std::to_string(length));
    expectOnlyWholeRsaKeys(std::string_view(real).substr(0, length));
  }
  // These flip the lowest bit, the top bit and all bits. None is zero, so the XOR below changes
  // the byte every time; on the outer length 9f they give 9e, 1f and 60.
  const unsigned char kChanges[] = {0x01, 0x80, 0xff};
  for (size_t at = 0; at < real.size(); ++at) {
    for (unsigned char change : kChanges) {
      SCOPED_TRACE("byte " + std::to_string(at) + " xor " + std::to_string(change));
      std::string changed = real;
      changed[at] = static_cast<char>(changed[at] ^ change);
      // No fixed outcome is expected for each position: a change within the modulus can leave a
      // readable key, while one in a tag or length usually breaks the structure. The helper
      // compares with d2i_PUBKEY in either case.
      expectOnlyWholeRsaKeys(changed);
    }
  }
}

}  // namespace
}  // namespace dkim
