// The header field list: reading the header block of a message, finding, inserting and marking
// fields.
#include <cstdlib>
#include <cstring>
#include <new>

#include "dkim.h"
#include "dkim/internal.h"

namespace dkim {

namespace {

// Adds the collected field, if any, to the end of the list.
[[nodiscard]] bool flushField(HeaderList* list, TextBuilder* field) {
  if (field->length == 0) return true;
  const bool added = headerListInsert(list, kHeaderListEnd, field->length, field->data) == 1;
  textClear(field);
  return added;
}

[[nodiscard]] int readFields(MessageReader* reader, HeaderList* list, bool bareLf) {
  TextBuilder field;      // the field being collected
  size_t lineStart = 0;   // where the current line begins in `field`
  bool atLineStart = true;
  size_t blockBytes = 0;  // what the fields so far cost: an endless header block stops at the cap
  for (;;) {
    std::string_view piece;
    bool lineEnds = false;
    const ReadStatus status = messageReaderLine(reader, &piece, &lineEnds);
    if (status == ReadStatus::kError) return DKIM_ERR_FAILED;
    if (status == ReadStatus::kEnd) break;
    if (std::memchr(piece.data(), 0, piece.size()) != nullptr) return DKIM_ERR_MESSAGE;
    if (atLineStart) {
      // Only the exact line CR LF (or LF, when bare LF ends lines) ends the header block. A piece
      // that ends in LF is a whole line.
      if (lineEnds && (piece == "\r\n" || (bareLf && piece == "\n"))) break;
      if (asciiIsWsp(static_cast<unsigned char>(piece[0]))) {
        if (field.length == 0) return DKIM_ERR_MESSAGE;  // continuation before the first field
      } else {
        if (!flushField(list, &field)) return DKIM_ERR_FAILED;
        blockBytes += kHeaderFieldBookkeeping;
      }
      lineStart = field.length;
    }
    blockBytes += piece.size();
    if (blockBytes > kMaxHeaderBlock) return DKIM_ERR_MESSAGE;
    // The first piece makes room for the usual fields at once; the buffer grows for longer ones.
    if (field.capacity == 0 && !textReserve(&field, 1024)) return DKIM_ERR_FAILED;
    if (!textAppend(&field, piece)) return DKIM_ERR_FAILED;
    atLineStart = lineEnds;
    // A line that starts a field must hold a colon somewhere, however long it is.
    if (lineEnds && lineStart == 0 && std::memchr(field.data, ':', field.length) == nullptr)
      return DKIM_ERR_MESSAGE;
  }
  // The end of the file may fall inside a line that starts a field.
  if (!atLineStart && lineStart == 0 && std::memchr(field.data, ':', field.length) == nullptr)
    return DKIM_ERR_MESSAGE;
  return flushField(list, &field) ? DKIM_OK : DKIM_ERR_FAILED;
}

}  // namespace

bool headerFieldName(const HeaderField& field, std::string_view* name) {
  const void* colon = std::memchr(field.text, ':', field.length);
  if (colon == nullptr) return false;
  *name = asciiTrimTrailingSpace(
      std::string_view(field.text, static_cast<size_t>(static_cast<const char*>(colon) - field.text)));
  return true;
}

int headerListRead(MessageReader* reader, HeaderList* list, uint32_t flags) {
  *list = HeaderList{};
  const int result = readFields(reader, list, (flags & DKIM_FL_BARE_LF) != 0);
  if (result != DKIM_OK) headerListFree(list);
  return result;
}

int headerListInsert(HeaderList* list, uint32_t index, size_t length, const char* text) {
  if (length == 0 || text == nullptr) return 0;
  if (length > SIZE_MAX - sizeof(HeaderField) - 1) return 0;
  if (list->count == list->capacity) {
    if (list->capacity > UINT32_MAX / 2) return 0;
    const uint32_t capacity = list->capacity == 0 ? 16 : list->capacity * 2;
    auto* grown = static_cast<HeaderField**>(std::realloc(list->fields, capacity * sizeof(HeaderField*)));
    if (grown == nullptr) return 0;
    list->fields = grown;
    list->capacity = capacity;
  }
  auto* field = static_cast<HeaderField*>(std::malloc(sizeof(HeaderField) + length + 1));
  if (field == nullptr) return 0;
  field->used = 0;
  field->length = length;
  std::memcpy(field->text, text, length);
  field->text[length] = '\0';
  if (index >= list->count) index = list->count;
  std::memmove(list->fields + index + 1, list->fields + index,
               (list->count - index) * sizeof(HeaderField*));
  list->fields[index] = field;
  list->count += 1;
  return 1;
}

HeaderField* headerListFind(const HeaderList* list, uint32_t* index, int forward, int32_t nameLength,
                            const char* name) {
  if (list == nullptr || name == nullptr || name[0] == '\0') return nullptr;
  uint32_t position = index != nullptr ? *index : (forward ? 0 : kHeaderListEnd);
  if (position >= list->count) {
    if (forward || list->count == 0) return nullptr;
    position = list->count - 1;
  }
  const std::string_view wanted(name, nameLength < 0 ? std::strlen(name) : static_cast<size_t>(nameLength));
  const unsigned char wantedFirst = asciiToLower(static_cast<unsigned char>(name[0]));
  // Unsigned positions: stepping below 0 wraps past count and ends the walk.
  for (; position < list->count; forward ? ++position : --position) {
    HeaderField* field = list->fields[position];
    // A name starts with its field's first byte, and most fields differ from the name there.
    if (!wanted.empty() && asciiToLower(static_cast<unsigned char>(field->text[0])) != wantedFirst) continue;
    std::string_view fieldNameText;
    if (field->used != 0 || !headerFieldName(*field, &fieldNameText)) continue;
    if (!asciiEqualsIgnoreCase(fieldNameText, wanted)) continue;
    if (index != nullptr) *index = position;
    return field;
  }
  return nullptr;
}

void headerListUnmark(HeaderList* list) {
  for (uint32_t i = 0; i < list->count; ++i) list->fields[i]->used = 0;
}

void headerListFree(HeaderList* list) {
  if (list->fields != nullptr) {
    for (uint32_t i = 0; i < list->count; ++i) std::free(list->fields[i]);
    std::free(list->fields);
  }
  *list = HeaderList{};
}

}  // namespace dkim
