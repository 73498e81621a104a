// ASCII helpers and the bounded cursor.
#include <cstring>

#include "utils/internal.h"

namespace dkim {

bool cursorGetUntilFirstOf(Cursor* cursor, std::string_view delimiters, std::string_view* out) {
  const size_t at = cursorView(*cursor).find_first_of(delimiters);
  // Also taken when the cursor or the delimiter set is empty; neither the cursor nor `out` has
  // changed yet.
  if (at == std::string_view::npos) return false;
  return cursorGetBytes(cursor, at, out);
}

bool cursorGetDecimal(Cursor* cursor, uint64_t maximum, uint64_t* out) {
  size_t n = 0;
  uint64_t value = 0;
  while (n < cursor->len && asciiIsDigit(static_cast<unsigned char>(cursor->data[n]))) {
    const uint64_t digit = static_cast<uint64_t>(cursor->data[n] - '0');
    // Tests value * 10 + digit > maximum without overflowing; the first test keeps maximum - digit
    // from wrapping. With maximum 255, "256" reaches 25 > (255 - 6) / 10 = 24 and clamps; later
    // digits keep it there.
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
  // An empty cursor may hold a null pointer, which memchr must not be given.
  return cursor.len != 0 && std::memchr(cursor.data, 0, cursor.len) != nullptr;
}

}  // namespace dkim
