// Verification of the first DKIM-Signature field of a message: its tags read in a fixed order of
// checks, the body hash against bh=, the header hash, the caller's public key and the RSA check.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "dkim.h"
#include "dkim/internal.h"

namespace dkim {

namespace {

// Working buffers: each holds a value of at most its size minus one bytes.
constexpr size_t kSelectorSize = 256;
constexpr size_t kDomainSize = 512;
constexpr size_t kTagValueSize = 1024;
constexpr size_t kSignatureSize = 1024;  // decoded b=: 1 to 1023 bytes

// RSA keys below this size are refused (RFC 8301 3.2).
constexpr int kMinimumRsaBits = 1024;

constexpr uint32_t kSignatureFlags = DKIM_FL_RELAXED_BODY | DKIM_FL_RELAXED_HEADER | DKIM_FL_SHA1;

static_assert(LLONG_MAX == static_cast<long long>(DKIM_NO_LIMIT),
              "an l= beyond the 64-bit range clamps to DKIM_NO_LIMIT");

// The key the callback returned passes to the library: released exactly once, on every path.
struct LookupKeyDeleter {
  void operator()(EVP_PKEY* key) const { dkimFreeKey(key); }
};
using LookupKey = std::unique_ptr<EVP_PKEY, LookupKeyDeleter>;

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

// Decodes dkim-quoted-printable (RFC 6376 2.11) in place: "=XX" becomes the byte XX, whitespace
// (folding in the value) is dropped. The text never grows. False for a "=" without two hex
// digits behind it, or an escape that yields a NUL.
[[nodiscard]] bool identityDecode(char* text) {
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

// True when the decoded i= value holds an "@" and the domain behind its last "@" is `domain` or a
// subdomain of it, ignoring case: otherwise the signature would vouch for a name that its key's
// domain does not own (RFC 6376 6.1.1).
[[nodiscard]] bool identityInDomain(char* identity, const char* domain) {
  if (!identityDecode(identity)) return false;
  return identityWithinDomain(identity, domain);
}

// True when the HeaderNameList names From (ignoring case): a signature that leaves From unsigned
// lets anyone put a sender of their choice above it (RFC 6376 6.1.1).
[[nodiscard]] bool namesIncludeFrom(const char* names) {
  for (const char* name = names; *name != '\0'; name += std::strlen(name) + 1) {
    if (asciiEqualsIgnoreCase(name, "From")) return true;
  }
  return false;
}

// True when the message has more than one From field: a second From shown beside a valid
// signature is the classic forged sender (RFC 6376 8.15).
[[nodiscard]] bool hasRepeatedFrom(const HeaderList& list) {
  uint32_t position = 0;
  if (headerListFind(&list, &position, 1, 4, "From") == nullptr) return false;
  position += 1;
  return headerListFind(&list, &position, 1, 4, "From") != nullptr;
}

// The RSA key too short to trust, whatever the signature says (RFC 8301 3.2). Keys of other
// types go on to the signature check, which refuses them.
[[nodiscard]] bool keyTooShort(EVP_PKEY* key) {
  // The size first: it is a stored number, while the type test looks the name up under a lock.
  return EVP_PKEY_get_bits(key) < kMinimumRsaBits && EVP_PKEY_is_a(key, "RSA") == 1;
}

[[nodiscard]] int verifyMessage(const char* msgPath, uint32_t flags, DkimPubKeyLookup lookup, void* user) {
  // Without a callback no signature can be checked; the message is not even opened.
  if (lookup == nullptr) return DKIM_ERR_NO_KEY;

  MessageReader reader;
  const int opened = messageReaderOpen(&reader, msgPath);
  if (opened != DKIM_OK) return opened;

  HeaderListOwner headers;
  const int read = headerListRead(&reader, &headers.list, flags);
  if (read != DKIM_OK) return read;
  if (hasRepeatedFrom(headers.list)) return DKIM_ERR_MESSAGE;

  uint32_t workingFlags = flags & ~kSignatureFlags;

  uint32_t position = 0;
  const HeaderField* signature = headerListFind(&headers.list, &position, 1, 14, "DKIM-Signature");
  if (signature == nullptr) return DKIM_ERR_SIGNATURE;
  const char* field = signature->text;
  // A tag list with a tag named twice is invalid as a whole (RFC 6376 3.2): reading the first d=
  // while another reader takes the second would let one domain's key vouch for another domain.
  if (tagListHasDuplicate(field) != 0) return DKIM_ERR_SIGNATURE;

  // Every tag below is read from this one pass over the field.
  TagList tags;
  tagListRead(field, &tags);
  char value[kTagValueSize];

  // l=: leading digits as strtoll reads them; anything else means the whole body.
  int64_t bodyLimit = static_cast<int64_t>(DKIM_NO_LIMIT);
  if (tagListGetValue(tags, "l", sizeof value, value) > 0 && asciiIsDigit(static_cast<unsigned char>(value[0])))
    bodyLimit = std::strtoll(value, nullptr, 10);

  if (tagListGetValue(tags, "v", sizeof value, value) <= 0) return DKIM_ERR_SIGNATURE;
  if (std::strcmp(value, "1") != 0) return DKIM_ERR_VERSION;

  // Only the two RSA algorithms are verified; an unknown one is never taken for rsa-sha256.
  if (tagListGetValue(tags, "a", sizeof value, value) <= 0) return DKIM_ERR_SIGNATURE;
  if (asciiEqualsIgnoreCase(value, "rsa-sha1")) {
    workingFlags |= DKIM_FL_SHA1;
  } else if (!asciiEqualsIgnoreCase(value, "rsa-sha256")) {
    return DKIM_ERR_SIGNATURE;
  }

  if (tagListGetValue(tags, "c", sizeof value, value) >= 0 && utilStrToCanonFlags(value, &workingFlags) == 0)
    return DKIM_ERR_SIGNATURE;

  char selector[kSelectorSize];
  char domain[kDomainSize];
  if (tagListGetValue(tags, "s", sizeof selector, selector) <= 0) return DKIM_ERR_SIGNATURE;
  if (tagListGetValue(tags, "d", sizeof domain, domain) <= 0) return DKIM_ERR_SIGNATURE;

  // i=, when present, must lie within d=; one that cannot be read is not trusted either.
  const int identityLength = tagListGetValue(tags, "i", sizeof value, value);
  if (identityLength == -2) return DKIM_ERR_SIGNATURE;
  if (identityLength >= 0 && !identityInDomain(value, domain)) return DKIM_ERR_SIGNATURE;

  const int namesLength = tagListGetValue(tags, "h", sizeof value, value);
  if (namesLength < 0) return DKIM_ERR_SIGNATURE;
  UniqueChars names(tagSplitHeaderNames(static_cast<size_t>(namesLength), value));
  if (!names) return DKIM_ERR_FAILED;
  if (!namesIncludeFrom(names.get())) return DKIM_ERR_SIGNATURE;

  UniqueChars blanked(sigBlankB(field));
  if (!blanked) return DKIM_ERR_FAILED;

  // The reader stands at the first body byte.
  int64_t hashedLength = bodyLimit;
  UniqueChars bodyDigest(bodyHash(&reader, workingFlags, &hashedLength));
  if (!bodyDigest) return DKIM_ERR_FAILED;

  if (tagListGetValue(tags, "bh", sizeof value, value) <= 0) return DKIM_ERR_BODY_HASH;
  (void)valueRemoveSpace(value);
  if (std::strcmp(value, bodyDigest.get()) != 0) return DKIM_ERR_BODY_HASH;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  {
    UniquePtr<EVP_MD_CTX> context(headersHash(0, &headers.list, workingFlags, names.get(), blanked.get()));
    if (!context) return DKIM_ERR_FAILED;
    if (EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1) return DKIM_ERR_FAILED;
  }

  if (tagListGetValue(tags, "b", sizeof value, value) <= 0) return DKIM_ERR_SIGNATURE;
  const size_t signatureTextLength = valueRemoveSpace(value);
  unsigned char signatureBytes[kSignatureSize];
  const int signatureLength =
      utilB64Dec(static_cast<int>(signatureTextLength), value, sizeof signatureBytes, signatureBytes);
  if (signatureLength < 1 || static_cast<size_t>(signatureLength) >= sizeof signatureBytes)
    return DKIM_ERR_SIGNATURE;

  if (tagListGetValue(tags, "q", sizeof value, value) <= 0) value[0] = '\0';

  LookupKey key(lookup(value, domain, selector, user));
  if (!key) return DKIM_ERR_NO_KEY;
  if (keyTooShort(key.get())) return DKIM_ERR_NO_KEY;

  return sigVerifyDigest((workingFlags & DKIM_FL_SHA1) != 0 ? 1 : 0, digestLength, digest,
                         static_cast<size_t>(signatureLength), signatureBytes, key.get());
}

}  // namespace

int sigVerifyDigest(int sha1, size_t mdLen, const unsigned char* md, size_t sigLen, const unsigned char* sig,
                    EVP_PKEY* key) {
  UniquePtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new(key, nullptr));
  if (!context) return DKIM_ERR_FAILED;
  if (EVP_PKEY_verify_init(context.get()) <= 0) return DKIM_ERR_FAILED;
  // A key that is not RSA fails here.
  if (EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) return DKIM_ERR_FAILED;
  if (EVP_PKEY_CTX_set_signature_md(context.get(), sha1 != 0 ? EVP_sha1() : EVP_sha256()) <= 0)
    return DKIM_ERR_FAILED;
  const int verified = EVP_PKEY_verify(context.get(), sig, sigLen, md, mdLen);
  if (verified == 1) return DKIM_OK;
  return verified == 0 ? DKIM_ERR_VERIFY : DKIM_ERR_FAILED;
}

}  // namespace dkim

extern "C" {

int dkimSignatureValidate(const char* msgPath, uint32_t flags, DkimPubKeyLookup lookup, void* user) noexcept {
  try {
    return dkim::verifyMessage(msgPath, flags, lookup, user);
  } catch (const std::bad_alloc&) {
    return DKIM_ERR_FAILED;
  } catch (...) {
    return DKIM_ERR_FAILED;
  }
}

}  // extern "C"
