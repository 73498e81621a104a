// Internal interfaces of the DKIM core: the header field list, canonicalization and hashing,
// signature composition, signing, tag reading and verification.
#ifndef DKIM_SRC_DKIM_INTERNAL_H_
#define DKIM_SRC_DKIM_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "utils/internal.h"

namespace dkim {

// ---- Header field list (header_list.cc) ----

// One header field: its used mark and its raw bytes (the name line and every continuation line,
// each with its own line ending), NUL-terminated, in one heap block.
struct HeaderField {
  int32_t used;   // set by the header hash once the field is hashed; headerListFind skips it
  size_t length;  // bytes of text before its NUL
  char text[];
};

// The header fields of one message in file order. All zero is the empty list. The list owns the
// array and the fields. count <= capacity; capacity is 0 or 16 * 2^k.
struct HeaderList {
  uint32_t count;
  uint32_t capacity;
  HeaderField** fields;
};

// Position meaning "past the end": appends on insert, starts a backward search at the last field.
inline constexpr uint32_t kHeaderListEnd = UINT32_MAX;

// Reads the header block from the start of the message into `list` (set empty first) and leaves
// the reader at the first byte of the body. Returns DKIM_OK, DKIM_ERR_MESSAGE (a line that starts
// a field without ":", a continuation line before the first field, a NUL byte), or
// DKIM_ERR_FAILED (no memory, a read error); on failure the list is released and empty.
[[nodiscard]] int headerListRead(MessageReader* reader, HeaderList* list);
// Inserts a copy of `length` bytes of `text` at slot `index` (at or past `count`: appends).
// Returns 1, or 0 with the list unchanged for no text, a zero length or no memory.
[[nodiscard]] int headerListInsert(HeaderList* list, uint32_t index, size_t length, const char* text);
// Searches from the position behind `index` (none: the first field forward, the last backward)
// for an unmarked field whose name, the text before its first ":" without trailing whitespace,
// equals `nameLength` bytes of `name` (negative: strlen) ignoring ASCII case. On a match writes
// the position behind `index` and returns the field; otherwise returns null and leaves it.
[[nodiscard]] HeaderField* headerListFind(const HeaderList* list, uint32_t* index, int forward,
                                          int32_t nameLength, const char* name);
// Clears every used mark.
void headerListUnmark(HeaderList* list);
// Releases the fields and the array and leaves the list empty; safe to call twice.
void headerListFree(HeaderList* list);

// Releases a HeaderList when the flow that owns it ends, on every path.
struct HeaderListOwner {
  HeaderList list{};
  HeaderListOwner() = default;
  HeaderListOwner(const HeaderListOwner&) = delete;
  HeaderListOwner& operator=(const HeaderListOwner&) = delete;
  ~HeaderListOwner() { headerListFree(&list); }
};

// ---- Body canonicalization and body hash (body_hash.cc) ----

// ---- Header canonicalization and header hash (header_hash.cc) ----

// ---- Signature header composition (sig_compose.cc) ----

// ---- Signing flow and signed-message output (sign.cc) ----

// ---- Signature tag reading (tag.cc) ----

// ---- Verification flow (verify.cc) ----

}  // namespace dkim

#endif  // DKIM_SRC_DKIM_INTERNAL_H_
