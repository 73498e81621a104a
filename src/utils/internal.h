// Shared building blocks of the library: ASCII classes, the bounded cursor for untrusted text, the
// growable text builder, the buffered message reader and the encoding utilities.
#ifndef DKIM_SRC_UTILS_INTERNAL_H_
#define DKIM_SRC_UTILS_INTERNAL_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace dkim {

// ---- ASCII classes (the POSIX locale, whatever the process locale is) ----

// WSP: space or horizontal tab.
[[nodiscard]] inline bool asciiIsWsp(unsigned char c) { return c == ' ' || c == '\t'; }
// The POSIX space class: space, tab, LF, VT, FF, CR.
[[nodiscard]] inline bool asciiIsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
[[nodiscard]] inline bool asciiIsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] inline unsigned char asciiToLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
[[nodiscard]] inline bool asciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiToLower(static_cast<unsigned char>(a[i])) != asciiToLower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
// `text` with the POSIX space class removed at its end.
[[nodiscard]] inline std::string_view asciiTrimTrailingSpace(std::string_view text) {
  while (!text.empty() && asciiIsSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// ---- Cursor: a bounded read position over untrusted text ----
//
// Every reader checks the length before it reads, and leaves the cursor unchanged when it fails.
// The small readers are inline: parsers call them for every token.

struct Cursor {
  const char* data;
  size_t len;
};

[[nodiscard]] inline Cursor cursorOf(std::string_view text) { return Cursor{text.data(), text.size()}; }
[[nodiscard]] inline std::string_view cursorView(const Cursor& cursor) {
  return std::string_view(cursor.data, cursor.len);
}
// Advances by `n` bytes; fails when fewer are left.
[[nodiscard]] inline bool cursorSkip(Cursor* cursor, size_t n) {
  if (cursor->len < n) return false;
  cursor->data += n;
  cursor->len -= n;
  return true;
}
// Reads one byte.
[[nodiscard]] inline bool cursorGetByte(Cursor* cursor, unsigned char* out) {
  if (cursor->len < 1) return false;
  *out = static_cast<unsigned char>(cursor->data[0]);
  cursor->data += 1;
  cursor->len -= 1;
  return true;
}
// Reads the next `n` bytes.
[[nodiscard]] inline bool cursorGetBytes(Cursor* cursor, size_t n, std::string_view* out) {
  if (cursor->len < n) return false;
  *out = std::string_view(cursor->data, n);
  cursor->data += n;
  cursor->len -= n;
  return true;
}
// Reads the bytes before the first `delimiter`; the cursor then stands at the delimiter. Fails
// when there is no delimiter.
[[nodiscard]] inline bool cursorGetUntil(Cursor* cursor, char delimiter, std::string_view* out) {
  if (cursor->len == 0) return false;
  const void* found = std::memchr(cursor->data, delimiter, cursor->len);
  if (found == nullptr) return false;
  return cursorGetBytes(cursor, static_cast<size_t>(static_cast<const char*>(found) - cursor->data), out);
}
// Like cursorGetUntil, for the first byte that is any of `delimiters`.
[[nodiscard]] bool cursorGetUntilFirstOf(Cursor* cursor, std::string_view delimiters,
                                         std::string_view* out);
// Skips the bytes for which `predicate` holds; returns how many.
inline size_t cursorSkipWhile(Cursor* cursor, bool (*predicate)(unsigned char)) {
  size_t n = 0;
  while (n < cursor->len && predicate(static_cast<unsigned char>(cursor->data[n]))) ++n;
  cursor->data += n;
  cursor->len -= n;
  return n;
}
// Reads a run of one or more decimal digits. A value above `maximum` (overflow included) is
// clamped to `maximum`. Fails when the cursor does not start with a digit.
[[nodiscard]] bool cursorGetDecimal(Cursor* cursor, uint64_t maximum, uint64_t* out);
[[nodiscard]] bool cursorContainsZeroByte(const Cursor& cursor);

// ---- TextBuilder: one growable, always NUL-terminated text ----
//
// Lengths are size_t; the block grows by doubling and comes from malloc, so release() hands up a
// block that the receiver frees with free(). Appending fails only when memory runs out, and then
// leaves the text as it was.

struct TextBuilder {
  char* data = nullptr;  // NUL-terminated whenever not null
  size_t length = 0;
  size_t capacity = 0;  // bytes allocated, the NUL included

  TextBuilder() = default;
  TextBuilder(const TextBuilder&) = delete;
  TextBuilder& operator=(const TextBuilder&) = delete;
  ~TextBuilder();
};

// Makes room for `additional` more bytes (and the NUL).
[[nodiscard]] bool textReserve(TextBuilder* text, size_t additional);
[[nodiscard]] bool textAppend(TextBuilder* text, std::string_view bytes);
[[nodiscard]] bool textAppendChar(TextBuilder* text, char c);
[[nodiscard]] bool textAppendFormat(TextBuilder* text, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
[[nodiscard]] bool textAppendFormatV(TextBuilder* text, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
// Drops the text but keeps the block.
void textClear(TextBuilder* text);
[[nodiscard]] inline std::string_view textView(const TextBuilder& text) {
  return text.data ? std::string_view(text.data, text.length) : std::string_view();
}
// Hands the NUL-terminated block to the caller (an empty text becomes a new empty string) and
// leaves the builder empty. Null when memory runs out.
[[nodiscard]] char* textRelease(TextBuilder* text);

// ---- MessageReader: buffered reading of a message file in large blocks ----
//
// Hands out whole lines, or pieces of a line longer than the buffer, so memory stays bounded
// whatever the line length; and blocks of whatever is left, for streaming the body. A read error
// is reported as such, never as the end of the file.

inline constexpr size_t kReadBlockSize = 64 * 1024;

enum class ReadStatus { kData, kEnd, kError };

struct MessageReader {
  int fd = -1;  // owned: closed by the destructor
  char* buffer = nullptr;
  size_t bufferSize = 0;
  size_t begin = 0;         // first unread byte in buffer
  size_t end = 0;           // one past the last buffered byte
  int64_t fileOffset = 0;   // file offset of buffer[end]
  bool eof = false;
  // A regular file's size when the caller knows it (fstat): reading ends there without a read
  // that returns nothing, and the file is known to seek. -1: unknown.
  int64_t knownSize = -1;

  MessageReader() = default;
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;
  ~MessageReader();
};

// Opens `path` for reading. Returns DKIM_OK, DKIM_ERR_OPEN (cannot be opened) or DKIM_ERR_FAILED
// (no memory for the buffer). `bufferSize` is for tests that need tiny buffers.
[[nodiscard]] int messageReaderOpen(MessageReader* reader, const char* path,
                                    size_t bufferSize = kReadBlockSize);
// Takes ownership of an open descriptor positioned at offset 0. Same results as
// messageReaderOpen, without DKIM_ERR_OPEN.
[[nodiscard]] int messageReaderAttach(MessageReader* reader, int fd,
                                      size_t bufferSize = kReadBlockSize);
// The next line up to and including its LF, or the next piece of a line that does not fit the
// buffer. `*lineEnds` is true when the piece ends in LF or is the rest of a file that ends without
// one; kEnd also ends a line in progress. The view stays valid until the next call on the reader.
[[nodiscard]] ReadStatus messageReaderLine(MessageReader* reader, std::string_view* piece,
                                           bool* lineEnds);
// The next block of unread bytes: what is buffered, else a fresh read of up to a buffer's worth.
[[nodiscard]] ReadStatus messageReaderBlock(MessageReader* reader, std::string_view* block);
// File offset of the next unread byte.
[[nodiscard]] int64_t messageReaderTell(const MessageReader& reader);
// Repositions to `offset`, within the buffer when it still holds that byte (nothing is read
// again then); fails when the file cannot seek.
[[nodiscard]] bool messageReaderSeek(MessageReader* reader, int64_t offset);

// ---- File descriptors ----

// Writes all `size` bytes of `data`, resuming after short writes and interruptions. False when a
// write fails or makes no progress.
[[nodiscard]] bool fdWriteAll(int fd, const char* data, size_t size);

// ---- Encoding utilities ----

// Base64 (standard alphabet, "=" padding, no line breaks) of `inLen` bytes of `in` (negative:
// strlen). Writes as much of the text as fits in `outSize` - 1 bytes and a NUL; with `outSize` 0
// writes nothing. Returns the length of the whole text, or -1 on failure.
[[nodiscard]] int utilB64Enc(int inLen, const void* in, size_t outSize, char* out);
// Decodes base64 text (one run without line breaks) into at most `outSize` bytes, NUL-terminated
// when there is room. Returns the bytes decoded (0 for empty or undecodable input, `outSize` when
// the buffer was filled and more may follow), or -1 on failure.
[[nodiscard]] int utilB64Dec(int inLen, const char* in, size_t outSize, unsigned char* out);
// Sets DKIM_FL_RELAXED_HEADER / DKIM_FL_RELAXED_BODY from a c= value ("relaxed/simple", case
// ignored; one name alone is the header's, with a "simple" body). Returns 1 for a valid value,
// 0 otherwise. Only ever sets bits.
[[nodiscard]] int utilStrToCanonFlags(const char* text, uint32_t* flags);
// DKIM quoted-printable (RFC 6376 2.11) of `text`, as a new string the caller frees with free();
// null when memory runs out.
[[nodiscard]] char* utilQuotedPrintableEncNew(const char* text);

}  // namespace dkim

#endif  // DKIM_SRC_UTILS_INTERNAL_H_
