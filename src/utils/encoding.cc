// Base64 through libcrypto, DKIM quoted-printable and c= names.
#include <openssl/bio.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "dkim.h"
#include "utils/internal.h"
#include "utils/ossl_ptr.h"

namespace dkim {

int utilB64Enc(int inLen, const void* in, size_t outSize, char* out) {
  const size_t n = inLen < 0 ? std::strlen(static_cast<const char*>(in)) : static_cast<size_t>(inLen);
  if (n > static_cast<size_t>(INT_MAX / 4) * 3) return -1;
  const size_t textLength = (n + 2) / 3 * 4;
  const auto* bytes = static_cast<const unsigned char*>(in);
  if (outSize > textLength) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), bytes, static_cast<int>(n));
    return static_cast<int>(textLength);
  }
  // The caller's buffer takes only a prefix: encode aside and copy what fits.
  UniqueMalloc<unsigned char> whole(static_cast<unsigned char*>(std::malloc(textLength + 1)));
  if (!whole) return -1;
  EVP_EncodeBlock(whole.get(), bytes, static_cast<int>(n));
  if (outSize > 0) {
    std::memcpy(out, whole.get(), outSize - 1);
    out[outSize - 1] = '\0';
  }
  return static_cast<int>(textLength);
}

int utilB64Dec(int inLen, const char* in, size_t outSize, unsigned char* out) {
  const size_t n = inLen < 0 ? std::strlen(in) : static_cast<size_t>(inLen);
  if (n > INT_MAX) return -1;
  UniquePtr<BIO> filter(BIO_new(BIO_f_base64()));
  if (!filter) return -1;
  BIO* source = BIO_new_mem_buf(in, static_cast<int>(n));
  if (source == nullptr) return -1;
  BIO_push(filter.get(), source);  // the chain now owns the source
  BIO_set_flags(filter.get(), BIO_FLAGS_BASE64_NO_NL);
  const int capacity = outSize > INT_MAX ? INT_MAX : static_cast<int>(outSize);
  int got = capacity == 0 ? 0 : BIO_read(filter.get(), out, capacity);
  if (got < 0) got = 0;  // undecodable input decodes to nothing
  if (static_cast<size_t>(got) < outSize) out[got] = '\0';
  return got;
}

namespace {

[[nodiscard]] bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && asciiEqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

[[nodiscard]] bool isDkimSafe(unsigned char c) {
  return (c >= 0x21 && c <= 0x3A) || c == 0x3C || (c >= 0x3E && c <= 0x7E);
}

}  // namespace

int utilStrToCanonFlags(const char* text, uint32_t* flags) {
  std::string_view rest(text);
  if (startsWithIgnoreCase(rest, "relaxed/")) {
    *flags |= DKIM_FL_RELAXED_HEADER;
    rest.remove_prefix(8);
  } else if (startsWithIgnoreCase(rest, "simple/")) {
    rest.remove_prefix(7);
  } else {
    // One name alone is the header canonicalization; the body's is then "simple" (RFC 6376 3.5).
    if (asciiEqualsIgnoreCase(rest, "relaxed")) {
      *flags |= DKIM_FL_RELAXED_HEADER;
      return 1;
    }
    return asciiEqualsIgnoreCase(rest, "simple") ? 1 : 0;
  }
  if (asciiEqualsIgnoreCase(rest, "relaxed")) {
    *flags |= DKIM_FL_RELAXED_BODY;
    return 1;
  }
  return asciiEqualsIgnoreCase(rest, "simple") ? 1 : 0;
}

char* utilQuotedPrintableEncNew(const char* text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  TextBuilder encoded;
  if (!textReserve(&encoded, 16)) return nullptr;
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (isDkimSafe(c)) {
      if (!textAppendChar(&encoded, static_cast<char>(c))) return nullptr;
      continue;
    }
    const char escape[3] = {'=', kHex[c >> 4], kHex[c & 0x0F]};
    if (!textAppend(&encoded, std::string_view(escape, 3))) return nullptr;
  }
  return textRelease(&encoded);
}

}  // namespace dkim
