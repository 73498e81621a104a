// The growable text builder.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/internal.h"

namespace dkim {

// Keeps a malloc block that doubles as text is added, with length counting the bytes before the
// closing NUL. The append calls reserve room first and return false with the text unchanged when
// that fails. textRelease hands the block to the caller, who must free it, and leaves the builder
// empty.
TextBuilder::~TextBuilder() { std::free(data); }

bool textReserve(TextBuilder* text, size_t additional) {
  // Leaves room for the NUL, so the sum on the next line cannot wrap.
  if (additional > SIZE_MAX - 1 - text->length) return false;
  const size_t needed = text->length + additional + 1;
  if (needed <= text->capacity) return true;
  // An empty builder asked for 20 bytes needs 21, so capacity goes from 16 to 32.
  size_t capacity = text->capacity < 16 ? 16 : text->capacity;
  while (capacity < needed) capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
  char* grown = static_cast<char*>(std::realloc(text->data, capacity));
  if (grown == nullptr) return false;
  if (text->data == nullptr) grown[0] = '\0';
  text->data = grown;
  text->capacity = capacity;
  return true;
}

bool textAppend(TextBuilder* text, std::string_view bytes) {
  if (!textReserve(text, bytes.size())) return false;
  if (!bytes.empty()) std::memcpy(text->data + text->length, bytes.data(), bytes.size());
  text->length += bytes.size();
  text->data[text->length] = '\0';
  return true;
}

bool textAppendChar(TextBuilder* text, char c) { return textAppend(text, std::string_view(&c, 1)); }

bool textAppendFormatV(TextBuilder* text, const char* format, va_list args) {
  // Measuring uses up a va_list, so it works on a copy and args stays fresh for the write.
  va_list measure;
  va_copy(measure, args);
  const int needed = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (needed < 0 || !textReserve(text, static_cast<size_t>(needed))) return false;
  std::vsnprintf(text->data + text->length, static_cast<size_t>(needed) + 1, format, args);
  text->length += static_cast<size_t>(needed);
  return true;
}

bool textAppendFormat(TextBuilder* text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = textAppendFormatV(text, format, args);
  va_end(args);
  return ok;
}

void textClear(TextBuilder* text) {
  text->length = 0;
  if (text->data != nullptr) text->data[0] = '\0';
}

char* textRelease(TextBuilder* text) {
  // A builder that never held text still yields an empty string, not null.
  if (text->data == nullptr && !textReserve(text, 0)) return nullptr;
  char* released = text->data;
  text->data = nullptr;
  text->length = 0;
  text->capacity = 0;
  return released;
}

}  // namespace dkim
