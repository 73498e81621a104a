// ASCII helpers and the bounded cursor.
#include <cstring>

#include "utils/internal.h"

namespace dkim {

bool asciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiToLower(static_cast<unsigned char>(a[i])) != asciiToLower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view asciiTrimTrailingSpace(std::string_view text) {
  while (!text.empty() && asciiIsSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool cursorSkip(Cursor* cursor, size_t n) {
  if (cursor->len < n) return false;
  cursor->data += n;
  cursor->len -= n;
  return true;
}

bool cursorGetByte(Cursor* cursor, unsigned char* out) {
  if (cursor->len < 1) return false;
  *out = static_cast<unsigned char>(cursor->data[0]);
  cursor->data += 1;
  cursor->len -= 1;
  return true;
}

bool cursorGetBytes(Cursor* cursor, size_t n, std::string_view* out) {
  if (cursor->len < n) return false;
  *out = std::string_view(cursor->data, n);
  cursor->data += n;
  cursor->len -= n;
  return true;
}

bool cursorGetUntil(Cursor* cursor, char delimiter, std::string_view* out) {
  if (cursor->len == 0) return false;
  const void* found = std::memchr(cursor->data, delimiter, cursor->len);
  if (found == nullptr) return false;
  return cursorGetBytes(cursor, static_cast<size_t>(static_cast<const char*>(found) - cursor->data), out);
}

bool cursorGetUntilFirstOf(Cursor* cursor, std::string_view delimiters, std::string_view* out) {
  const size_t at = cursorView(*cursor).find_first_of(delimiters);
  if (at == std::string_view::npos) return false;
  return cursorGetBytes(cursor, at, out);
}

size_t cursorSkipWhile(Cursor* cursor, bool (*predicate)(unsigned char)) {
  size_t n = 0;
  while (n < cursor->len && predicate(static_cast<unsigned char>(cursor->data[n]))) ++n;
  cursor->data += n;
  cursor->len -= n;
  return n;
}

bool cursorGetDecimal(Cursor* cursor, uint64_t maximum, uint64_t* out) {
  size_t n = 0;
  uint64_t value = 0;
  while (n < cursor->len && asciiIsDigit(static_cast<unsigned char>(cursor->data[n]))) {
    const uint64_t digit = static_cast<uint64_t>(cursor->data[n] - '0');
    value = (digit > maximum || value > (maximum - digit) / 10) ? maximum : value * 10 + digit;
    ++n;
  }
  if (n == 0) return false;
  *out = value;
  cursor->data += n;
  cursor->len -= n;
  return true;
}

bool cursorContainsZeroByte(const Cursor& cursor) {
  return cursor.len != 0 && std::memchr(cursor.data, 0, cursor.len) != nullptr;
}

}  // namespace dkim
