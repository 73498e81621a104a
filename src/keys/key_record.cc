// DKIM key records (RFC 6376 3.6.1, RFC 8463 4.2): the key and the rules a record publishes, and
// the record of a key.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "dkim.h"
#include "keys/internal.h"
#include "utils/internal.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

[[nodiscard]] bool isSemicolon(unsigned char c) { return c == ';'; }

// True when the colon-separated list `value` has `item` (whitespace around items and case
// ignored).
[[nodiscard]] bool tagListHas(std::string_view value, std::string_view item) {
  Cursor rest = cursorOf(value);
  for (;;) {
    std::string_view entry;
    const bool more = cursorGetUntil(&rest, ':', &entry);
    if (!more) entry = cursorView(rest);
    Cursor trimmed = cursorOf(entry);
    (void)cursorSkipWhile(&trimmed, asciiIsSpace);
    if (asciiEqualsIgnoreCase(asciiTrimTrailingSpace(cursorView(trimmed)), item)) return true;
    if (!more) return false;
    (void)cursorSkip(&rest, 1);
  }
}

// The k= value as a DKIM_KEY_ type; 0 for a type the library does not know.
[[nodiscard]] int keyRecordType(std::string_view value) {
  if (value == "rsa") return DKIM_KEY_RSA;
  if (value == "ed25519") return DKIM_KEY_ED25519;
  return 0;
}

// Scans the record in place, splitting it into fields at ";" as strtok_r does (each ";" that ends
// a field read becomes a NUL), and stops at the first field that refuses it: a v= other than
// "DKIM1", a k= of an unknown type or of a type other than an earlier k='s. Whitespace around the
// tag letter, around "=" and at the end of a value is not part of it. Gives the last p= value
// (possibly empty, possibly holding inner whitespace) and fills `info`; false when the record is
// refused or has no p= tag.
[[nodiscard]] bool keyRecordScan(char* record, std::string_view* keyData, KeyRecordInfo* info) {
  Cursor rest{record, std::strlen(record)};
  bool found = false;
  std::string_view lastKeyData;
  KeyRecordInfo read;
  for (;;) {
    // Empty fields are passed over and their ";" left alone, as strtok_r does.
    (void)cursorSkipWhile(&rest, isSemicolon);
    if (rest.len == 0) break;
    std::string_view field;
    if (cursorGetUntil(&rest, ';', &field)) {
      record[rest.data - record] = '\0';
      (void)cursorSkip(&rest, 1);
    } else {
      field = cursorView(rest);
      (void)cursorSkip(&rest, rest.len);
    }

    // An element of an RFC 6376 tag-list: [WSP] name [WSP] "=" [WSP] value [WSP], one-letter names only.
    Cursor tag = cursorOf(field);
    unsigned char name = 0;
    unsigned char equals = 0;
    (void)cursorSkipWhile(&tag, asciiIsSpace);
    if (!cursorGetByte(&tag, &name)) continue;
    (void)cursorSkipWhile(&tag, asciiIsSpace);
    if (!cursorGetByte(&tag, &equals) || equals != '=') continue;
    (void)cursorSkipWhile(&tag, asciiIsSpace);
    const std::string_view value = asciiTrimTrailingSpace(cursorView(tag));
    switch (name) {
      case 'v':
        if (value != "DKIM1") return false;
        break;
      case 'k': {
        const int type = keyRecordType(value);
        // Two k= tags naming different types describe no one key.
        if (type == 0 || (read.type != 0 && read.type != type)) return false;
        read.type = type;
        break;
      }
      case 'p':
        lastKeyData = value;
        found = true;
        break;
      case 'h':
        read.allowsSha256 = read.allowsSha256 && tagListHas(value, "sha256");
        read.allowsSha1 = read.allowsSha1 && tagListHas(value, "sha1");
        break;
      case 's':
        read.emailService = read.emailService && (tagListHas(value, "email") || tagListHas(value, "*"));
        break;
      case 't':
        read.testing = read.testing || tagListHas(value, "y");
        read.strictIdentity = read.strictIdentity || tagListHas(value, "s");
        break;
      default:
        break;
    }
  }
  if (!found) return false;
  if (read.type == 0) read.type = DKIM_KEY_RSA;
  *keyData = lastKeyData;
  *info = read;
  return true;
}

// The key of a p= value for a key of `type`: base64 (whitespace inside ignored, whole 4-character
// groups) of 1 to kKeyDataMaxBytes bytes of an RSA SubjectPublicKeyInfo, or of exactly the 32 raw
// bytes of an Ed25519 key. New key or null; `*failed` is set when the value was sound and the key
// could not be built (memory, an OpenSSL step).
[[nodiscard]] EVP_PKEY* keyRecordKey(std::string_view keyData, int type, bool* failed) {
  // DNS tools split long values, so whitespace inside the base64 is not part of it.
  std::string_view text = keyData;
  UniqueChars joined;
  if (std::any_of(keyData.begin(), keyData.end(), [](char c) { return asciiIsSpace(static_cast<unsigned char>(c)); })) {
    joined.reset(static_cast<char*>(std::malloc(keyData.size())));
    if (!joined) {
      *failed = true;
      return nullptr;
    }
    char* end = std::remove_copy_if(keyData.begin(), keyData.end(), joined.get(),
                                    [](char c) { return asciiIsSpace(static_cast<unsigned char>(c)); });
    text = std::string_view(joined.get(), static_cast<size_t>(end - joined.get()));
  }
  // Empty is a revoked key. The decoder passes over a partial group at the end, which would let
  // bytes that are no base64 follow the key.
  if (text.empty() || text.size() % 4 != 0 || text.size() > INT_MAX) return nullptr;

  // One byte more than the largest accepted value, so a longer one shows as a full buffer.
  unsigned char decoded[kKeyDataMaxBytes + 1];
  const int got = utilB64Dec(static_cast<int>(text.size()), text.data(), sizeof decoded, decoded);
  if (got < 1 || static_cast<size_t>(got) > kKeyDataMaxBytes) return nullptr;
  const std::string_view bytes(reinterpret_cast<const char*>(decoded), static_cast<size_t>(got));
  switch (type) {
    case DKIM_KEY_RSA:
      return pubKeyFromDer(decoded, bytes.size(), failed);
    case DKIM_KEY_ED25519: {
      if (bytes.size() != kEd25519KeyBytes) return nullptr;
      // Only the one text of those bytes: no other padding, no stray bits in the last character.
      char canonical[4 * ((kEd25519KeyBytes + 2) / 3) + 1];
      if (utilB64Enc(static_cast<int>(bytes.size()), bytes.data(), sizeof canonical, canonical) !=
              static_cast<int>(text.size()) ||
          text != canonical) {
        return nullptr;
      }
      // Any 32 bytes make an Ed25519 public key: no key is a failure of the library's own.
      EVP_PKEY* key = pubKeyFromEd25519(bytes);
      if (key == nullptr) *failed = true;
      return key;
    }
    default:
      return nullptr;
  }
}

// Blocks that OpenSSL allocated for the caller (with its own allocator, which may not be malloc).
struct OpensslFree {
  void operator()(unsigned char* block) const { OPENSSL_free(block); }
};

// Appends the base64 of `bytes` to `text`.
[[nodiscard]] bool textAppendBase64(TextBuilder* text, const unsigned char* bytes, size_t length) {
  if (length > INT_MAX / 4) return false;
  const size_t encoded = 4 * ((length + 2) / 3);
  if (!textReserve(text, encoded)) return false;
  const int written = utilB64Enc(static_cast<int>(length), bytes, encoded + 1, text->data + text->length);
  if (written < 0 || static_cast<size_t>(written) != encoded) return false;
  text->length += encoded;
  return true;
}

// The key record of the public part of `key`, as dkimQueryKeyRecord describes it.
[[nodiscard]] bool keyRecordWrite(EVP_PKEY* key, TextBuilder* text) {
  switch (EVP_PKEY_get_id(key)) {
    case EVP_PKEY_RSA: {
      unsigned char* der = nullptr;
      const int length = i2d_PUBKEY(key, &der);
      if (length <= 0) return false;
      std::unique_ptr<unsigned char, OpensslFree> owned(der);
      // A record that no reader of the library would take is no record to publish.
      if (static_cast<size_t>(length) > kKeyDataMaxBytes) return false;
      return textAppend(text, "v=DKIM1; k=rsa; p=") && textAppendBase64(text, der, static_cast<size_t>(length));
    }
    case EVP_PKEY_ED25519: {
      unsigned char raw[kEd25519KeyBytes];
      size_t length = sizeof raw;
      if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw) return false;
      return textAppend(text, "v=DKIM1; k=ed25519; p=") && textAppendBase64(text, raw, length);
    }
    default:
      return false;
  }
}

}  // namespace

EVP_PKEY* keyRecordRead(char* record, KeyRecordInfo* info, bool* failed) {
  bool internal = false;
  if (failed != nullptr) *failed = false;
  std::string_view keyData;
  KeyRecordInfo read;
  if (!keyRecordScan(record, &keyData, &read)) return nullptr;
  EVP_PKEY* key = keyRecordKey(keyData, read.type, &internal);
  if (failed != nullptr) *failed = internal;
  if (key != nullptr) *info = read;
  return key;
}

}  // namespace dkim

extern "C" {

EVP_PKEY* dkimCreatePubKeyDNSTXT(char* record) noexcept {
  try {
    if (record == nullptr) return nullptr;
    // h=, s= and t= are the verifier's to apply.
    dkim::KeyRecordInfo info;
    return dkim::keyRecordRead(record, &info);
  } catch (...) {
    return nullptr;
  }
}

int dkimQueryKeyRecord(EVP_PKEY* key, unsigned int bufSize, char* buf) noexcept {
  try {
    if (key == nullptr || (buf == nullptr && bufSize != 0)) return -1;
    dkim::TextBuilder text;
    if (!dkim::keyRecordWrite(key, &text) || text.length > INT_MAX) return -1;
    // Too small: the size itself tells the caller, and the buffer stays as it was.
    if (text.length >= bufSize) return static_cast<int>(bufSize);
    std::memcpy(buf, text.data, text.length + 1);
    return static_cast<int>(text.length);
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
