// The steps that check one DKIM-Signature field, shared by the first-signature call
// (dkimSignatureValidate, verify.cc) and the every-signature call (dkimVerifyMessage,
// verify_all.cc): its tags read in the fixed order of checks, the key's fitness for a=, and the
// signature check itself with RSA or Ed25519.
#ifndef DKIM_SRC_DKIM_SIGNATURE_CHECK_H_
#define DKIM_SRC_DKIM_SIGNATURE_CHECK_H_

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "dkim.h"
#include "dkim/header_index.h"
#include "dkim/internal.h"

namespace dkim {

// Working buffers: each holds a value of at most its size minus one bytes.
inline constexpr size_t kSelectorSize = 256;
inline constexpr size_t kDomainSize = 512;
inline constexpr size_t kTagValueSize = 1024;
inline constexpr size_t kSignatureSize = 1024;  // decoded b=: 1 to 1023 bytes

// RSA keys below this size are refused (RFC 8301 3.2).
inline constexpr int kMinimumRsaBits = 1024;

// SigAlgorithm, the a= values, is declared in dkim/internal.h (signing writes them too).

// One DKIM-Signature field as the checks read it. The steps that can only be judged after the
// body hash (bh=) and the header hash (b=) keep their verdict here until the flow gets there, so
// that every flow reports the first failure in the same order.
struct SignatureCheck {
  SigAlgorithm algorithm = SigAlgorithm::kRsaSha256;
  uint32_t flags = 0;      // DKIM_FL_RELAXED_HEADER/BODY and DKIM_FL_SHA1 from c= and a=, plus the caller's
  int64_t bodyLimit = 0;   // l=, DKIM_NO_LIMIT when absent or unreadable
  bool hasIdentity = false;
  bool bodyHashMissing = false;  // no usable bh=: DKIM_ERR_BODY_HASH once the body is hashed
  bool signatureMissing = false; // no usable b=: DKIM_ERR_SIGNATURE once the header hash is done
  size_t signatureLength = 0;
  UniqueChars names;    // the h= HeaderNameList
  UniqueChars blanked;  // the field without its b= value, as the signer hashed it
  char domain[kDomainSize];
  char selector[kSelectorSize];
  char identity[kTagValueSize];  // i= decoded; valid when hasIdentity
  char query[kTagValueSize];     // q=, empty when absent, empty or too long
  char bodyHash[kTagValueSize];  // bh= without whitespace; valid unless bodyHashMissing
  TagList tags;                  // the field's tag list (points into the field text)
  unsigned char signature[kSignatureSize];
};

// Decodes dkim-quoted-printable (RFC 6376 2.11) in place: "=XX" becomes the byte XX, whitespace
// (folding in the value) is dropped. The text never grows. False for a "=" without two hex
// digits behind it, or an escape that yields a NUL.
[[nodiscard]] bool sigIdentityDecode(char* text);

// True when the message has more than one From field: a second From shown beside a valid
// signature is the classic forged sender (RFC 6376 8.15).
[[nodiscard]] bool headerListHasRepeatedFrom(const HeaderList& list);

// Reads the tags of the DKIM-Signature field `fieldText` (which must outlive `check`) in the
// order of checks, with `callerFlags` (only DKIM_FL_DOT_STUFFED and DKIM_FL_BARE_LF are kept):
// a tag named twice, v=, a=, c=, s=, d=, i= (within d=), h= (names From), then the text to hash.
// Returns DKIM_OK, the code of the first check that refuses the field (DKIM_ERR_SIGNATURE,
// DKIM_ERR_VERSION), or DKIM_ERR_FAILED when memory runs out. On DKIM_OK, bh=, b= and q= are
// read too, their verdicts kept for later (bodyHashMissing, signatureMissing).
[[nodiscard]] int sigCheckRead(const char* fieldText, uint32_t callerFlags, SignatureCheck* check);

// The header hash of `check`'s signature over the fields of `index` (built once per message, so
// that each signature costs its h= names, not its names times the fields) into `digest`
// (EVP_MAX_MD_SIZE bytes). Returns false when a digest step fails.
[[nodiscard]] bool sigCheckHeaderDigest(HeaderIndex* index, const SignatureCheck& check, unsigned char* digest,
                                        unsigned int* digestLength);

// Whether `key` can check a signature of `algorithm`: DKIM_OK, or DKIM_ERR_NO_KEY for a key of
// another type (an Ed25519 key for rsa-*, an RSA key for ed25519-sha256, EC, RSA-PSS or any other
// kind) or an RSA key under kMinimumRsaBits bits.
[[nodiscard]] int sigCheckKeyFits(EVP_PKEY* key, SigAlgorithm algorithm);

// Checks the signature of `check` over the finished header digest with `key` (borrowed, already
// found fit by sigCheckKeyFits). Returns DKIM_OK, DKIM_ERR_VERIFY or DKIM_ERR_FAILED.
[[nodiscard]] int sigCheckSignature(const SignatureCheck& check, const unsigned char* digest,
                                    unsigned int digestLength, EVP_PKEY* key);

// After OpenSSL refused an RSASSA-PKCS1-v1_5 signature (as sigVerifyDigest takes it): tells a
// mismatch (DKIM_ERR_VERIFY) from a refusal that says nothing about the signature, such as an
// allocation that failed inside OpenSSL (DKIM_ERR_FAILED). It repeats the RSA operation without
// padding and compares the whole encoded block with the one the digest must give (RFC 8017
// 8.2.2): a different block, a wrong length or a value beyond the modulus is a mismatch; a block
// that matches, or an operation that cannot be done, is an internal failure. It never says
// DKIM_OK: only OpenSSL's own check lets a signature pass.
[[nodiscard]] int sigRsaRefusalKind(int sha1, size_t mdLen, const unsigned char* md, size_t sigLen,
                                    const unsigned char* sig, EVP_PKEY* key);

// Checks a PureEdDSA Ed25519 signature of `sigLen` bytes over the `length` bytes of `message`
// (for ed25519-sha256, the 32-byte SHA-256 of the header hash input: RFC 8463 3). `key` is
// borrowed. Returns DKIM_OK, DKIM_ERR_VERIFY (a signature that is not 64 bytes, or does not
// match) or DKIM_ERR_FAILED (the check cannot be set up, or fails in a way no mismatch does).
[[nodiscard]] int sigVerifyEd25519(const unsigned char* message, size_t length, size_t sigLen,
                                   const unsigned char* sig, EVP_PKEY* key);

}  // namespace dkim

#endif  // DKIM_SRC_DKIM_SIGNATURE_CHECK_H_
