// Base64 through libcrypto, DKIM quoted-printable and c= names.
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

// The text is decoded as libcrypto's base64 BIO decodes one unbroken run: in chunks of up to
// 1024 characters, each cut to a multiple of four, the rest carried into the next chunk. A chunk
// that does not decode, or decodes to nothing, ends the input; 1 to 3 characters left at the end
// are ignored. Decoding the chunks directly saves the BIO chain's allocations.
int utilB64Dec(int inLen, const char* in, size_t outSize, unsigned char* out) {
  constexpr size_t kChunk = 1024;
  const size_t n = inLen < 0 ? std::strlen(in) : static_cast<size_t>(inLen);
  if (n > INT_MAX) return -1;
  const auto* text = reinterpret_cast<const unsigned char*>(in);
  const size_t capacity = outSize > INT_MAX ? INT_MAX : outSize;
  size_t got = 0;
  for (size_t start = 0; got < capacity;) {
    const size_t whole = (n - start < kChunk ? n - start : kChunk) & ~size_t{3};
    if (whole == 0) break;
    unsigned char decoded[kChunk / 4 * 3];
    int bytes = EVP_DecodeBlock(decoded, text + start, static_cast<int>(whole));
    // EVP_DecodeBlock decodes "=" as zero bits; the padding at the chunk's end is taken off.
    if (text[start + whole - 1] == '=') bytes -= text[start + whole - 2] == '=' ? 2 : 1;
    if (bytes <= 0) break;
    const size_t take = static_cast<size_t>(bytes) < capacity - got ? static_cast<size_t>(bytes) : capacity - got;
    std::memcpy(out + got, decoded, take);
    got += take;
    start += whole;
  }
  if (got < outSize) out[got] = '\0';
  return static_cast<int>(got);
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
