// The authserv-id reader, through the bounded cursor.
#include "milter/auth_results.h"

#include <cstring>

#include "utils/internal.h"

namespace dkim::milter {

namespace {

[[nodiscard]] bool isFoldingSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// RFC 2045 token characters: printable ASCII but space and tspecials.
[[nodiscard]] bool isTokenChar(unsigned char c) {
  return c > ' ' && c < 127 && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// Skips folding whitespace and comments (nested, with quoted pairs). False for a comment that is
// not closed; the cursor is then unchanged.
[[nodiscard]] bool skipSpaceAndComments(Cursor* cursor) {
  Cursor probe = *cursor;
  for (;;) {
    (void)cursorSkipWhile(&probe, isFoldingSpace);
    if (probe.len == 0 || probe.data[0] != '(') break;
    size_t depth = 0;
    unsigned char c = 0;
    do {
      if (!cursorGetByte(&probe, &c)) return false;
      if (c == '\\') {
        if (!cursorGetByte(&probe, &c)) return false;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
    } while (depth > 0);
  }
  *cursor = probe;
  return true;
}

}  // namespace

bool authResultsServId(std::string_view value, std::string* id) {
  Cursor cursor = cursorOf(value);
  if (!skipSpaceAndComments(&cursor)) return false;
  unsigned char c = 0;
  if (cursor.len > 0 && cursor.data[0] == '"') {
    (void)cursorSkip(&cursor, 1);
    std::string text;
    for (;;) {
      if (!cursorGetByte(&cursor, &c)) return false;
      if (c == '"') break;
      if (c == '\\' && !cursorGetByte(&cursor, &c)) return false;
      text.push_back(static_cast<char>(c));
    }
    if (text.empty()) return false;
    *id = std::move(text);
    return true;
  }
  const char* start = cursor.data;
  const size_t length = cursorSkipWhile(&cursor, isTokenChar);
  if (length == 0) return false;
  *id = std::string(start, length);
  return true;
}

bool authResultsClaims(std::string_view value, std::string_view ours) {
  std::string id;
  return authResultsServId(value, &id) && asciiEqualsIgnoreCase(id, ours);
}

}  // namespace dkim::milter
