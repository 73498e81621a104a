// The signature check alone: sigVerifyDigest's result codes and the errors it leaves in the
// queue, and sigRsaRefusalKind telling a mismatch from an internal failure for blocks made by
// hand.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "dkim/signature_check.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using dkim_test::base64Of;
using dkim_test::digestOf;
using dkim_test::replaceFirst;
using dkim_test::escapeBytes;
using dkim_test::FakeKeyLookup;
using dkim_test::TempDir;

// ---- The signature check alone ----

// A PKCS#1 v1.5 signature of a finished digest, made by OpenSSL directly.
std::string signDigest(EVP_PKEY* key, const EVP_MD* md, const std::string& digest) {
  // Only EXPECT_ checks work here: a failing ASSERT_ returns without a value, which a function
  // returning a string cannot do. A failed step is therefore reported and the code runs on.
  UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 0);
  // Naming the digest algorithm makes OpenSSL wrap the digest in that algorithm's DigestInfo
  // before padding. Without this call the bare digest bytes would be padded and signed, and a
  // check for a named algorithm would refuse the result.
  EXPECT_GT(EVP_PKEY_CTX_set_signature_md(ctx.get(), md), 0);
  size_t length = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
  // A null output buffer asks for the size only. The second call takes length as the room in the
  // buffer and sets it to the bytes written, hence the resize at the end.
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &length, in, digest.size()), 1);
  std::string signature(length, '\0');
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, in, digest.size()),
            1);
  signature.resize(length);
  return signature;
}

// Keeps three outcomes apart: a match is DKIM_OK, a signature that does not fit a usable RSA key
// is DKIM_ERR_VERIFY, and a key this check cannot work with (EC, RSA-PSS or null) is
// DKIM_ERR_FAILED.
TEST(SigVerifyDigestTest, ResultCodes) {
  UniquePtr<EVP_PKEY> key = dkim_test::fixturePrivateKey("rsa1024.pem");
  UniquePtr<EVP_PKEY> publicKey = dkim_test::fixturePublicKey("rsa1024.pub.pem");
  UniquePtr<EVP_PKEY> otherKey = dkim_test::fixturePublicKey("rsa2048.pub.pem");
  UniquePtr<EVP_PKEY> ecKey = dkim_test::fixturePublicKey("ec-p256.pub.pem");
  UniquePtr<EVP_PKEY> pssKey = dkim_test::fixturePublicKey("rsa-pss1024.pub.pem");
  const std::string sha256 = digestOf("header hash input", false);
  const std::string sha1 = digestOf("header hash input", true);
  const std::string signed256 = signDigest(key.get(), EVP_sha256(), sha256);
  const std::string signed1 = signDigest(key.get(), EVP_sha1(), sha1);
  std::string flipped = signed256;
  // One bit changes while the length stays 128 bytes, so the refusal must come from the
  // signature's value and not from its size.
  flipped[60] = static_cast<char>(flipped[60] ^ 0x01);
  const std::string otherDigest = digestOf("other input", false);

  // The digest is a reference and the key a plain pointer, so the locals above own both and must
  // outlive the table. The signature is a copy because the shortened one is a temporary.
  struct Case {
    const char* what;
    int sha1;
    const std::string& digest;
    std::string signature;
    EVP_PKEY* key;
    int expected;
  };
  // The rows with the wrong hash keep digest and signature intact and change only the algorithm
  // they are checked under. A 1024-bit key signs in 128 bytes, so 127 is one short, and the same
  // 128 bytes are also the wrong length for the 2048-bit key.
  const Case cases[] = {
      {"SHA-256", 0, sha256, signed256, publicKey.get(), DKIM_OK},
      {"SHA-1", 1, sha1, signed1, publicKey.get(), DKIM_OK},
      {"the private key checks too", 0, sha256, signed256, key.get(), DKIM_OK},
      {"another digest", 0, otherDigest, signed256, publicKey.get(), DKIM_ERR_VERIFY},
      {"one bit flipped", 0, sha256, flipped, publicKey.get(), DKIM_ERR_VERIFY},
      {"signature cut short", 0, sha256, signed256.substr(0, 127), publicKey.get(), DKIM_ERR_VERIFY},
      {"SHA-1 signature checked as SHA-256", 0, sha1, signed1, publicKey.get(), DKIM_ERR_VERIFY},
      {"SHA-256 signature checked as SHA-1", 1, sha1, signed256, publicKey.get(), DKIM_ERR_VERIFY},
      {"another RSA key", 0, sha256, signed256, otherKey.get(), DKIM_ERR_VERIFY},
      {"an EC key", 0, sha256, signed256, ecKey.get(), DKIM_ERR_FAILED},
      {"an RSA-PSS key", 0, sha256, signed256, pssKey.get(), DKIM_ERR_FAILED},
      {"no key", 0, sha256, signed256, nullptr, DKIM_ERR_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The digest's own size is passed, so a SHA-1 digest arrives as 20 bytes even in the row that
    // claims SHA-256.
    EXPECT_EQ(sigVerifyDigest(c.sha1, c.digest.size(), reinterpret_cast<const unsigned char*>(c.digest.data()),
                              c.signature.size(), reinterpret_cast<const unsigned char*>(c.signature.data()), c.key),
              c.expected);
  }
}

// An RSA signature whose encoded block (before the private-key operation) is exactly `block`:
// forgeries and near misses of the PKCS#1 v1.5 layout.
std::string signRawBlock(EVP_PKEY* key, const std::string& block) {
  UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  // Without padding OpenSSL applies the private-key operation to the block as it stands, so the
  // public-key operation gives back the same bytes. The block must be as long as the key and, read
  // as a number, below the modulus; a leading zero byte ensures the latter.
  EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 0);
  std::string signature(static_cast<size_t>(EVP_PKEY_get_size(key)), '\0');
  // On input length is the room in the buffer, which is already the full key size, so no call to
  // ask for the size is needed.
  size_t length = signature.size();
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                          reinterpret_cast<const unsigned char*>(block.data()), block.size()),
            1);
  return signature;
}

// The EMSA-PKCS1-v1_5 block of a SHA-256 digest for a key of `size` bytes, written out here.
std::string encodedBlock(size_t size, const std::string& digest) {
  // The explicit length is needed because the array contains a zero byte, at which a plain C
  // string would end.
  const std::string info("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
  // The padding takes whatever the other parts leave. For a 128-byte key: 2 leading bytes, 128 - 3
  // - 19 - 32 = 74 bytes of FF, one zero, 19 bytes of info and 32 of digest. The zero is thus at
  // index 76, which is size - 52.
  return std::string("\x00\x01", 2) + std::string(size - 3 - info.size() - digest.size(), '\xff') + std::string(1, '\0') +
         info + digest;
}

// A refused signature is told apart: a mismatch of any kind is DKIM_ERR_VERIFY; a signature that
// matches although OpenSSL refused it (what an allocation failure inside OpenSSL looks like) is
// DKIM_ERR_FAILED. Blocks near the right one must give the same verdict as OpenSSL's own check.
TEST(SigRsaRefusalKindTest, MismatchOrInternalFailure) {
  UniquePtr<EVP_PKEY> key = dkim_test::fixturePrivateKey("rsa1024.pem");
  UniquePtr<EVP_PKEY> publicKey = dkim_test::fixturePublicKey("rsa1024.pub.pem");
  const size_t size = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  const std::string digest = digestOf("header hash input", false);
  const std::string right = encodedBlock(size, digest);
  // Works on a copy, so each row differs from the right block in a single byte and its length
  // stays the same.
  auto changed = [&](size_t at, char to) {
    std::string block = right;
    block[at] = to;
    return block;
  };
  // The DigestInfo without its NULL parameters (which some signers once wrote), padded to size.
  const std::string infoWithoutNull("\x30\x2f\x30\x0b\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x04\x20", 17);
  // The info is two bytes shorter here, so the padding grows from 74 to 76 bytes and the block
  // still fills the key exactly.
  const std::string noNull = std::string("\x00\x01", 2) + std::string(size - 3 - 17 - digest.size(), '\xff') +
                             std::string(1, '\0') + infoWithoutNull + digest;
  // One FF is removed at index 2, just behind the two leading bytes, to make room for the extra
  // byte at the end. The total length is unchanged, so only the layout can give the block away.
  std::string garbageAfter = right;  // the digest moved up, a byte of garbage behind it
  garbageAfter.erase(2, 1);
  garbageAfter += 'g';
  struct Case {
    const char* what;
    std::string block;
    int refusal;  // sigRsaRefusalKind's verdict
  };
  // The row with 7 bytes of padding fills the gap with zeros: 2 + 67 + 7 bytes, then the last 52
  // bytes of the right block, again 128 in all. Every block starts with a zero byte, as
  // signRawBlock needs.
  const Case cases[] = {
      {"the right block", right, DKIM_ERR_FAILED},
      {"block type 02", changed(1, 0x02), DKIM_ERR_VERIFY},
      {"a padding byte not FF", changed(5, 0xfe), DKIM_ERR_VERIFY},
      {"no zero after the padding", changed(size - 52, 0x01), DKIM_ERR_VERIFY},
      {"another digest", changed(size - 1, static_cast<char>(right[size - 1] ^ 1)), DKIM_ERR_VERIFY},
      {"SHA-512 named in the DigestInfo", changed(size - 34 - 19 + 14, 0x03), DKIM_ERR_VERIFY},
      {"DigestInfo without NULL", noNull, DKIM_ERR_VERIFY},
      {"garbage behind the digest", garbageAfter, DKIM_ERR_VERIFY},
      {"zeros before 7 bytes of padding", std::string("\x00\x01", 2) + std::string(size - 3 - 19 - 32 - 7, '\0') +
                                              std::string(7, '\xff') + right.substr(size - 52),
       DKIM_ERR_VERIFY},
      {"all zero", std::string(size, '\0'), DKIM_ERR_VERIFY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Signing without padding needs a block of exactly the key's size, so a row with a wrong
    // offset stops here rather than failing inside OpenSSL.
    ASSERT_EQ(c.block.size(), size);
    const std::string signature = signRawBlock(key.get(), c.block);
    const auto* md = reinterpret_cast<const unsigned char*>(digest.data());
    const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
    // Here sigRsaRefusalKind is asked directly, though nothing was refused. For the right block it
    // therefore says DKIM_ERR_FAILED, while sigVerifyDigest accepts the same signature; for the
    // other blocks both say DKIM_ERR_VERIFY.
    EXPECT_EQ(sigRsaRefusalKind(0, digest.size(), md, signature.size(), sig, publicKey.get()), c.refusal);
    EXPECT_EQ(sigVerifyDigest(0, digest.size(), md, signature.size(), sig, publicKey.get()),
              c.refusal == DKIM_ERR_FAILED ? DKIM_OK : DKIM_ERR_VERIFY);
  }

  // Values no signature of the key can have.
  const auto* md = reinterpret_cast<const unsigned char*>(digest.data());
  // All bits set is a number no modulus of the same length exceeds, so it is out of range for a
  // signature although its length is right.
  const std::string beyond(size, '\xff');
  const std::string signature = signRawBlock(key.get(), right);
  const auto* beyondBytes = reinterpret_cast<const unsigned char*>(beyond.data());
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  EXPECT_EQ(sigRsaRefusalKind(0, 32, md, size, beyondBytes, publicKey.get()), DKIM_ERR_VERIFY);
  EXPECT_EQ(sigRsaRefusalKind(0, 32, md, size - 1, sig, publicKey.get()), DKIM_ERR_VERIFY);
  // The signature is good, but a 32-byte digest is declared as SHA-1. That counts as a mismatch,
  // whereas the missing key in the next check is an internal failure.
  EXPECT_EQ(sigRsaRefusalKind(1, 32, md, size, sig, publicKey.get()), DKIM_ERR_VERIFY);
  EXPECT_EQ(sigRsaRefusalKind(0, 32, md, size, sig, nullptr), DKIM_ERR_FAILED);
}

// Errors the caller left on OpenSSL's queue, fatal ones included, change no verdict, and stay
// where they were.
TEST(SigVerifyDigestTest, CallerErrorsInTheQueue) {
  UniquePtr<EVP_PKEY> key = dkim_test::fixturePrivateKey("rsa1024.pem");
  const std::string digest = digestOf("header hash input", false);
  const std::string good = signDigest(key.get(), EVP_sha256(), digest);
  std::string forged = good;
  forged[7] = static_cast<char>(forged[7] ^ 0x40);
  // A fresh key is enough, since the same object signs and verifies. Ed25519 signatures are always
  // 64 bytes, which fixes the buffer's size.
  UniquePtr<EVP_PKEY> ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  std::string edGood(64, '\0');
  {
    UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t length = 64;
    // No digest algorithm may be named for Ed25519, which hashes internally. The 32 digest bytes
    // are signed as the message itself, in a single call.
    ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, ed.get()), 1);
    ASSERT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(edGood.data()), &length,
                             reinterpret_cast<const unsigned char*>(digest.data()), digest.size()),
              1);
  }
  std::string edForged = edGood;
  edForged[3] = static_cast<char>(edForged[3] ^ 0x01);
  const auto* md = reinterpret_cast<const unsigned char*>(digest.data());
  // The pointer refers to the caller's string, which must stay alive and unchanged while it is
  // used.
  auto bytes = [](const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); };

  struct Case {
    const char* what;
    int errorsBefore;
    bool mark;
  };
  // Twenty errors are more than OpenSSL's queue can hold, so the oldest are overwritten before the
  // checks begin.
  const Case cases[] = {{"empty queue", 0, false}, {"three errors", 3, false}, {"three errors and a mark", 3, true},
                        {"a full queue", 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ERR_clear_error();
    for (int i = 0; i < c.errorsBefore; ++i) {
      // Alternates a fatal error with an ordinary one. With three errors the newest is the
      // allocation failure, the one most easily mistaken for a failure of the check itself.
      ERR_raise(ERR_LIB_RSA, i % 2 == 0 ? ERR_R_MALLOC_FAILURE : RSA_R_BAD_SIGNATURE);
    }
    // The mark goes on the newest error, so it can only be set once the queue holds one.
    if (c.mark) {
      ASSERT_EQ(ERR_set_mark(), 1);
    }
    const unsigned long oldest = ERR_peek_error();
    const unsigned long newest = ERR_peek_last_error();
    // The forged signature comes first, so that errors from its refusal would show if they spoiled
    // the good one that follows.
    EXPECT_EQ(sigVerifyDigest(0, 32, md, forged.size(), bytes(forged), key.get()), DKIM_ERR_VERIFY);
    EXPECT_EQ(sigVerifyDigest(0, 32, md, good.size(), bytes(good), key.get()), DKIM_OK);
    EXPECT_EQ(sigVerifyEd25519(md, 32, 64, bytes(edForged), ed.get()), DKIM_ERR_VERIFY);
    EXPECT_EQ(sigVerifyEd25519(md, 32, 64, bytes(edGood), ed.get()), DKIM_OK);
    // An empty queue has no oldest error to compare, and in a full one any new error pushes out
    // the oldest. In those two rows only the verdicts are checked.
    if (c.errorsBefore > 0 && c.errorsBefore < 8) {
      EXPECT_EQ(ERR_peek_error(), oldest);
    }
    // The caller's mark is still there: popping to it leaves the caller's own errors.
    if (c.mark) {
      // Popping drops whatever lies above the mark and returns 1 only if a mark was found. The
      // newest error must then be the caller's own last one.
      EXPECT_EQ(ERR_pop_to_mark(), 1);
      EXPECT_EQ(ERR_peek_last_error(), newest);
    }
  }
  // The queue belongs to the thread, so what is left here would be seen by tests that run later.
  ERR_clear_error();
}

}  // namespace
}  // namespace dkim
