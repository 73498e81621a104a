// A bounded, strict DER reader for the one structure key records carry: an RSA
// SubjectPublicKeyInfo. It only recognises; whatever it refuses is left to OpenSSL's general
// decoder, so strictness here never changes which keys are accepted.

#include "keys/internal.h"
#include "utils/internal.h"

namespace dkim {
namespace {

constexpr unsigned char kTagInteger = 0x02;
constexpr unsigned char kTagBitString = 0x03;
constexpr unsigned char kTagSequence = 0x30;

// Contents of AlgorithmIdentifier { rsaEncryption (1.2.840.113549.1.1.1), NULL }.
constexpr char kRsaAlgorithm[] = "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00";
constexpr std::string_view kRsaAlgorithmView(kRsaAlgorithm, sizeof kRsaAlgorithm - 1);

// Reads one element with the single-byte tag `tag` and a definite length in its shortest form that
// fits in what is left. The cursor is unchanged on failure.
[[nodiscard]] bool derGetElement(Cursor* cursor, unsigned char tag, std::string_view* contents) {
  Cursor at = *cursor;
  unsigned char got = 0;
  unsigned char first = 0;
  if (!cursorGetByte(&at, &got) || got != tag) return false;
  if (!cursorGetByte(&at, &first)) return false;
  size_t length = first;
  if (first & 0x80) {
    const size_t count = first & 0x7f;
    // 0x80 is the indefinite form; more than four length bytes never describe our small inputs.
    if (count == 0 || count > 4) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i) {
      unsigned char byte = 0;
      if (!cursorGetByte(&at, &byte)) return false;
      if (i == 0 && byte == 0) return false;  // a leading zero byte is not minimal
      length = (length << 8) | byte;
    }
    if (length < 0x80) return false;  // fits the short form
  }
  if (!cursorGetBytes(&at, length, contents)) return false;
  *cursor = at;
  return true;
}

// Reads an INTEGER that is positive and minimally encoded; gives its magnitude without the sign
// byte.
[[nodiscard]] bool derGetPositiveInteger(Cursor* cursor, std::string_view* magnitude) {
  Cursor at = *cursor;
  std::string_view contents;
  if (!derGetElement(&at, kTagInteger, &contents) || contents.empty()) return false;
  const auto lead = static_cast<unsigned char>(contents[0]);
  if (lead & 0x80) return false;  // negative
  if (lead == 0) {
    // Zero, or a sign byte that is not needed.
    if (contents.size() == 1 || !(static_cast<unsigned char>(contents[1]) & 0x80)) return false;
    contents.remove_prefix(1);
  }
  *magnitude = contents;
  *cursor = at;
  return true;
}

// Reads an element with `tag` that takes up the whole of `*cursor`.
[[nodiscard]] bool derGetOnly(Cursor* cursor, unsigned char tag, std::string_view* contents) {
  Cursor at = *cursor;
  if (!derGetElement(&at, tag, contents) || at.len != 0) return false;
  *cursor = at;
  return true;
}

}  // namespace

bool derReadRsaPublicKeyInfo(std::string_view der, RsaPublicNumbers* numbers) {
  Cursor whole = cursorOf(der);
  std::string_view info;
  if (!derGetOnly(&whole, kTagSequence, &info)) return false;

  Cursor fields = cursorOf(info);
  std::string_view algorithm;
  std::string_view bits;
  if (!derGetElement(&fields, kTagSequence, &algorithm) || algorithm != kRsaAlgorithmView) return false;
  if (!derGetOnly(&fields, kTagBitString, &bits)) return false;

  Cursor bitCursor = cursorOf(bits);
  unsigned char unusedBits = 0;
  if (!cursorGetByte(&bitCursor, &unusedBits) || unusedBits != 0) return false;
  std::string_view rsaKey;
  if (!derGetOnly(&bitCursor, kTagSequence, &rsaKey)) return false;

  Cursor integers = cursorOf(rsaKey);
  RsaPublicNumbers read;
  if (!derGetPositiveInteger(&integers, &read.modulus)) return false;
  if (!derGetPositiveInteger(&integers, &read.exponent) || integers.len != 0) return false;
  *numbers = read;
  return true;
}

}  // namespace dkim
