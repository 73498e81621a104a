// The checks of one DKIM-Signature field that every verification flow shares: its tags in the
// fixed order of checks, the header hash, the key's fitness for a= and the signature check with
// RSA (PKCS#1 v1.5) or Ed25519, telling a mismatch from an internal failure.
#include "dkim/signature_check.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "dkim.h"
#include "dkim/internal.h"
#include "utils/ossl_ptr.h"

namespace dkim {

namespace {

constexpr uint32_t kSignatureFlags = DKIM_FL_RELAXED_BODY | DKIM_FL_RELAXED_HEADER | DKIM_FL_SHA1;

static_assert(LLONG_MAX == static_cast<long long>(DKIM_NO_LIMIT),
              "an l= beyond the 64-bit range clamps to DKIM_NO_LIMIT");

// Drops every whitespace byte in place: signers fold and space b= and bh= freely (RFC 6376 3.5).
// Returns the new length.
[[nodiscard]] size_t valueRemoveSpace(char* text) {
  // Values seldom hold any: nothing moves before the first.
  char* out = text + std::strcspn(text, " \t\n\v\f\r");
  for (const char* in = out; *in != '\0'; ++in) {
    if (!asciiIsSpace(static_cast<unsigned char>(*in))) *out++ = *in;
  }
  *out = '\0';
  return static_cast<size_t>(out - text);
}

[[nodiscard]] int hexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const unsigned char lower = asciiToLower(c);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// True when the HeaderNameList names From (ignoring case): a signature that leaves From unsigned
// lets anyone put a sender of their choice above it (RFC 6376 6.1.1).
[[nodiscard]] bool namesIncludeFrom(const char* names) {
  for (const char* name = names; *name != '\0'; name += std::strlen(name) + 1) {
    if (asciiEqualsIgnoreCase(name, "From")) return true;
  }
  return false;
}

// The DigestInfo prefixes of EMSA-PKCS1-v1_5 (RFC 8017 9.2, note 1).
constexpr unsigned char kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr unsigned char kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                             0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

// Writes the `length`-byte block EMSA-PKCS1-v1_5 makes of the digest: 00 01 FF..FF 00 DigestInfo.
// False when the digest has the wrong size or the block no room for the 8 bytes of FF it needs.
[[nodiscard]] bool rsaEncodedBlock(int sha1, size_t mdLen, const unsigned char* md, size_t length,
                                   unsigned char* block) {
  const unsigned char* info = sha1 != 0 ? kSha1DigestInfo : kSha256DigestInfo;
  const size_t infoLength = sha1 != 0 ? sizeof kSha1DigestInfo : sizeof kSha256DigestInfo;
  if (mdLen != (sha1 != 0 ? 20u : 32u) || length < infoLength + mdLen + 11) return false;
  const size_t tail = infoLength + mdLen;
  block[0] = 0x00;
  block[1] = 0x01;
  std::memset(block + 2, 0xff, length - tail - 3);
  block[length - tail - 1] = 0x00;
  std::memcpy(block + length - tail, info, infoLength);
  std::memcpy(block + length - mdLen, md, mdLen);
  return true;
}

// True when the signature, read as a number, is not below the key's modulus: no signature of
// this key is, so it is a mismatch. False also when it cannot be told.
[[nodiscard]] bool rsaBeyondModulus(size_t sigLen, const unsigned char* sig, EVP_PKEY* key) {
  BIGNUM* modulusValue = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulusValue) != 1) return false;
  UniquePtr<BIGNUM> modulus(modulusValue);
  UniquePtr<BIGNUM> value(BN_bin2bn(sig, static_cast<int>(sigLen), nullptr));
  return value && BN_ucmp(value.get(), modulus.get()) >= 0;
}

}  // namespace

bool sigIdentityDecode(char* text) {
  Cursor in = cursorOf(text);
  char* out = text;
  unsigned char c = 0;
  while (cursorGetByte(&in, &c)) {
    if (asciiIsSpace(c)) continue;
    if (c != '=') {
      *out++ = static_cast<char>(c);
      continue;
    }
    unsigned char high = 0;
    unsigned char low = 0;
    if (!cursorGetByte(&in, &high) || !cursorGetByte(&in, &low)) return false;
    const int highValue = hexDigitValue(high);
    const int lowValue = hexDigitValue(low);
    if (highValue < 0 || lowValue < 0 || (highValue == 0 && lowValue == 0)) return false;
    *out++ = static_cast<char>(highValue * 16 + lowValue);
  }
  *out = '\0';
  return true;
}

bool headerListHasRepeatedFrom(const HeaderList& list) {
  uint32_t position = 0;
  if (headerListFind(&list, &position, 1, 4, "From") == nullptr) return false;
  position += 1;
  return headerListFind(&list, &position, 1, 4, "From") != nullptr;
}

int sigCheckRead(const char* fieldText, uint32_t callerFlags, SignatureCheck* check) {
  // A tag list with a tag named twice is invalid as a whole (RFC 6376 3.2): reading the first d=
  // while another reader takes the second would let one domain's key vouch for another domain.
  if (tagListHasDuplicate(fieldText) != 0) return DKIM_ERR_SIGNATURE;

  // Every tag below is read from this one pass over the field.
  TagList& tags = check->tags;
  tagListRead(fieldText, &tags);
  check->flags = callerFlags & ~kSignatureFlags;
  char value[kTagValueSize];

  // l=: leading digits as strtoll reads them; anything else means the whole body.
  check->bodyLimit = static_cast<int64_t>(DKIM_NO_LIMIT);
  if (tagListGetValue(tags, "l", sizeof value, value) > 0 && asciiIsDigit(static_cast<unsigned char>(value[0])))
    check->bodyLimit = std::strtoll(value, nullptr, 10);

  if (tagListGetValue(tags, "v", sizeof value, value) <= 0) return DKIM_ERR_SIGNATURE;
  if (std::strcmp(value, "1") != 0) return DKIM_ERR_VERSION;

  // Only the known algorithms are verified; an unknown one is never taken for rsa-sha256.
  if (tagListGetValue(tags, "a", sizeof value, value) <= 0) return DKIM_ERR_SIGNATURE;
  if (asciiEqualsIgnoreCase(value, "rsa-sha256")) {
    check->algorithm = SigAlgorithm::kRsaSha256;
  } else if (asciiEqualsIgnoreCase(value, "rsa-sha1")) {
    check->algorithm = SigAlgorithm::kRsaSha1;
    check->flags |= DKIM_FL_SHA1;
  } else if (asciiEqualsIgnoreCase(value, "ed25519-sha256")) {
    check->algorithm = SigAlgorithm::kEd25519Sha256;
  } else {
    return DKIM_ERR_SIGNATURE;
  }

  // c= absent is simple/simple; one too long to read names no canonicalization either.
  const int canonicalization = tagListGetValue(tags, "c", sizeof value, value);
  if (canonicalization == -2) return DKIM_ERR_SIGNATURE;
  if (canonicalization >= 0 && utilStrToCanonFlags(value, &check->flags) == 0) return DKIM_ERR_SIGNATURE;

  if (tagListGetValue(tags, "s", sizeof check->selector, check->selector) <= 0) return DKIM_ERR_SIGNATURE;
  if (tagListGetValue(tags, "d", sizeof check->domain, check->domain) <= 0) return DKIM_ERR_SIGNATURE;

  // i=, when present, must lie within d= once decoded; one that cannot be read is not trusted either.
  const int identityLength = tagListGetValue(tags, "i", sizeof check->identity, check->identity);
  if (identityLength == -2) return DKIM_ERR_SIGNATURE;
  check->hasIdentity = identityLength >= 0;
  if (check->hasIdentity &&
      (!sigIdentityDecode(check->identity) || !identityWithinDomain(check->identity, check->domain)))
    return DKIM_ERR_SIGNATURE;

  const int namesLength = tagListGetValue(tags, "h", sizeof value, value);
  if (namesLength < 0) return DKIM_ERR_SIGNATURE;
  check->names.reset(tagSplitHeaderNames(static_cast<size_t>(namesLength), value));
  if (!check->names) return DKIM_ERR_FAILED;
  if (!namesIncludeFrom(check->names.get())) return DKIM_ERR_SIGNATURE;

  check->blanked.reset(sigBlankB(fieldText));
  if (!check->blanked) return DKIM_ERR_FAILED;

  // Judged later, in the order of checks: bh= after the body hash, b= after the header hash.
  check->bodyHashMissing = tagListGetValue(tags, "bh", sizeof check->bodyHash, check->bodyHash) <= 0;
  if (!check->bodyHashMissing) (void)valueRemoveSpace(check->bodyHash);

  check->signatureMissing = true;
  if (tagListGetValue(tags, "b", sizeof value, value) > 0) {
    const size_t textLength = valueRemoveSpace(value);
    const int decoded =
        utilB64Dec(static_cast<int>(textLength), value, sizeof check->signature, check->signature);
    if (decoded >= 1 && static_cast<size_t>(decoded) < sizeof check->signature) {
      check->signatureLength = static_cast<size_t>(decoded);
      check->signatureMissing = false;
    }
  }

  if (tagListGetValue(tags, "q", sizeof check->query, check->query) <= 0) check->query[0] = '\0';
  return DKIM_OK;
}

bool sigCheckHeaderDigest(HeaderIndex* index, const SignatureCheck& check, unsigned char* digest,
                          unsigned int* digestLength) {
  UniquePtr<EVP_MD_CTX> context(headersHashIndexed(index, check.flags, check.names.get(), check.blanked.get()));
  return context && EVP_DigestFinal_ex(context.get(), digest, digestLength) == 1;
}

int sigCheckKeyFits(EVP_PKEY* key, SigAlgorithm algorithm) {
  // The type as a stored number; a key of a provider without a legacy number is asked by name.
  int type = EVP_PKEY_get_id(key);
  if (type == EVP_PKEY_KEYMGMT) {
    if (EVP_PKEY_is_a(key, "RSA") == 1) type = EVP_PKEY_RSA;
    if (EVP_PKEY_is_a(key, "ED25519") == 1) type = EVP_PKEY_ED25519;
  }
  if (algorithm == SigAlgorithm::kEd25519Sha256) return type == EVP_PKEY_ED25519 ? DKIM_OK : DKIM_ERR_NO_KEY;
  if (type != EVP_PKEY_RSA) return DKIM_ERR_NO_KEY;
  return EVP_PKEY_get_bits(key) < kMinimumRsaBits ? DKIM_ERR_NO_KEY : DKIM_OK;
}

int sigCheckSignature(const SignatureCheck& check, const unsigned char* digest, unsigned int digestLength,
                      EVP_PKEY* key) {
  if (check.algorithm == SigAlgorithm::kEd25519Sha256)
    return sigVerifyEd25519(digest, digestLength, check.signatureLength, check.signature, key);
  return sigVerifyDigest(check.algorithm == SigAlgorithm::kRsaSha1 ? 1 : 0, digestLength, digest,
                         check.signatureLength, check.signature, key);
}

int sigVerifyDigest(int sha1, size_t mdLen, const unsigned char* md, size_t sigLen, const unsigned char* sig,
                    EVP_PKEY* key) {
  UniquePtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new(key, nullptr));
  if (!context) return DKIM_ERR_FAILED;
  if (EVP_PKEY_verify_init(context.get()) <= 0) return DKIM_ERR_FAILED;
  // A key that is not RSA fails here.
  if (EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) return DKIM_ERR_FAILED;
  if (EVP_PKEY_CTX_set_signature_md(context.get(), sha1 != 0 ? EVP_sha1() : EVP_sha256()) <= 0)
    return DKIM_ERR_FAILED;
  if (EVP_PKEY_verify(context.get(), sig, sigLen, md, mdLen) == 1) return DKIM_OK;
  // OpenSSL says 0 both for a mismatch and for an allocation that failed inside the check, and
  // pushes errors for both; the errors of the check cannot be read apart from those already in
  // the caller's queue without taking the caller's out. The signature itself tells.
  context.reset();
  return sigRsaRefusalKind(sha1, mdLen, md, sigLen, sig, key);
}

int sigRsaRefusalKind(int sha1, size_t mdLen, const unsigned char* md, size_t sigLen, const unsigned char* sig,
                      EVP_PKEY* key) {
  if (key == nullptr) return DKIM_ERR_FAILED;
  const int size = EVP_PKEY_get_size(key);
  if (size <= 0 || static_cast<size_t>(size) > kSignatureSize) return DKIM_ERR_FAILED;
  if (sigLen != static_cast<size_t>(size)) return DKIM_ERR_VERIFY;
  unsigned char expected[kSignatureSize];
  if (!rsaEncodedBlock(sha1, mdLen, md, sigLen, expected)) return DKIM_ERR_VERIFY;

  UniquePtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new(key, nullptr));
  if (!context || EVP_PKEY_verify_recover_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) <= 0)
    return DKIM_ERR_FAILED;
  unsigned char block[kSignatureSize];
  size_t blockLength = sizeof block;
  if (EVP_PKEY_verify_recover(context.get(), block, &blockLength, sig, sigLen) <= 0)
    return rsaBeyondModulus(sigLen, sig, key) ? DKIM_ERR_VERIFY : DKIM_ERR_FAILED;
  if (blockLength != sigLen || CRYPTO_memcmp(block, expected, sigLen) != 0) return DKIM_ERR_VERIFY;
  // The signature is right: the refusal came from something else.
  return DKIM_ERR_FAILED;
}

int sigVerifyEd25519(const unsigned char* message, size_t length, size_t sigLen, const unsigned char* sig,
                     EVP_PKEY* key) {
  if (sigLen != 64) return DKIM_ERR_VERIFY;
  // OpenSSL says 0 with nothing on the error queue both for a mismatch and for an allocation that
  // failed inside the check. The check is deterministic: a second refusal is a mismatch, and a
  // check that failed for want of memory gets a second chance (which, when memory is still short,
  // fails to start and says so).
  for (int attempt = 0; attempt < 2; ++attempt) {
    // OpenSSL 3.0 checks Ed25519 in one shot only: no digest, no updates.
    UniquePtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!context) return DKIM_ERR_FAILED;
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) != 1) return DKIM_ERR_FAILED;
    const int verified = EVP_DigestVerify(context.get(), sig, sigLen, message, length);
    if (verified == 1) return DKIM_OK;
    if (verified < 0) return DKIM_ERR_FAILED;
  }
  return DKIM_ERR_VERIFY;
}

}  // namespace dkim
