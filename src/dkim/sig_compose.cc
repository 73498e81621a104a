// Composing the DKIM-Signature field: choosing the names for h=, writing the tags folded at 75
// columns, and appending the folded b= value once the signature is known.
#include <array>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "dkim.h"
#include "dkim/internal.h"
#include "utils/ossl_ptr.h"

namespace dkim {

namespace {

constexpr std::string_view kSelectionSeparators = " :,;\t";

// kSelectionSeparators as a table: one look-up per byte of the selection text.
constexpr auto kIsSeparator = [] {
  std::array<bool, 256> table{};
  for (const char c : kSelectionSeparators) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

[[nodiscard]] inline bool isSeparator(char c) { return kIsSeparator[static_cast<unsigned char>(c)]; }
constexpr int64_t kLineWidth = 75;
constexpr std::string_view kContinuation = "\r\n ";

// Puts a text back to its length at entry unless the appends that follow all succeed, so a tag is
// either written whole or not at all.
class TextRollback {
 public:
  explicit TextRollback(TextBuilder* text) : text_(text), length_(text->length) {}
  TextRollback(const TextRollback&) = delete;
  TextRollback& operator=(const TextRollback&) = delete;
  ~TextRollback() {
    if (committed_ || text_->data == nullptr) return;
    text_->length = length_;
    text_->data[length_] = '\0';
  }
  void commit() { committed_ = true; }

 private:
  TextBuilder* text_;
  size_t length_;
  bool committed_ = false;
};

// Cuts `tag` into chunks that fill each line up to column 75; a fresh line holds 74 characters.
// Only for texts where a line break may fall anywhere: a tag that fits and a base64 value.
bool appendChunked(TextBuilder* text, int64_t* column, std::string_view tag) {
  for (;;) {
    const size_t room = *column < kLineWidth ? static_cast<size_t>(kLineWidth - *column) : 0;
    const size_t k = tag.size() < room ? tag.size() : room;
    if (!textAppend(text, tag.substr(0, k))) return false;
    tag.remove_prefix(k);
    if (tag.empty()) {
      *column += static_cast<int64_t>(k);
      return true;
    }
    if (!textAppend(text, kContinuation)) return false;
    *column = 1;
  }
}

// Places the h= text token by token, breaking only right after a ":", so no header name is ever
// split: "h=" with the first name and its ":", each further name with its ":", the last without.
bool appendHeaderNames(TextBuilder* text, int64_t* column, std::string_view tag) {
  bool lineHasToken = false;
  while (!tag.empty()) {
    const size_t colon = tag.find(':');
    const std::string_view token = tag.substr(0, colon == std::string_view::npos ? tag.size() : colon + 1);
    tag.remove_prefix(token.size());
    const int64_t width = static_cast<int64_t>(token.size());
    if (lineHasToken && *column + width > kLineWidth) {
      if (!textAppend(text, kContinuation)) return false;
      *column = 1;
    }
    if (!textAppend(text, token)) return false;
    *column += width;
    lineHasToken = true;
  }
  return true;
}

// sigAppendTag for a tag text already formatted.
bool appendTagText(TextBuilder* text, int32_t* column, std::string_view tag) {
  TextRollback rollback(text);
  int64_t position = *column;
  const int64_t width = static_cast<int64_t>(tag.size());
  if (!textAppendChar(text, ';')) return false;
  position += 1;
  if (position + width > kLineWidth - 1) {
    if (!textAppend(text, "\r\n")) return false;
    position = 0;
  }
  if (!textAppendChar(text, ' ')) return false;
  position += 1;

  const std::string_view name = tag.substr(0, tag.find('='));
  bool ok;
  if (position + width <= kLineWidth || name == "bh") {
    ok = appendChunked(text, &position, tag);
  } else if (name == "h") {
    ok = appendHeaderNames(text, &position, tag);
  } else {
    // A domain, selector or identity cut by a fold would read differently: keep it whole.
    ok = textAppend(text, tag);
    position += width;
  }
  if (!ok) return false;
  rollback.commit();
  *column = position > INT32_MAX ? INT32_MAX : static_cast<int32_t>(position);
  return true;
}

// Restores the NULs of a HeaderNameList that was joined with ":" for h=, on every path.
class NameListJoin {
 public:
  explicit NameListJoin(char* names) : names_(names) {
    const char* end = names_;
    while (*end != '\0') end += std::strlen(end) + 1;
    // The NUL of the last name stays: it ends the joined text.
    joined_ = end == names_ ? 0 : static_cast<size_t>(end - names_) - 1;
    for (size_t i = 0; i < joined_; ++i) {
      if (names_[i] == '\0') names_[i] = ':';
    }
  }
  NameListJoin(const NameListJoin&) = delete;
  NameListJoin& operator=(const NameListJoin&) = delete;
  // A name holds no ":" (it separates names in the selection text), so every ":" was a NUL.
  ~NameListJoin() {
    for (size_t i = 0; i < joined_; ++i) {
      if (names_[i] == ':') names_[i] = '\0';
    }
  }
  const char* text() const { return names_; }
  size_t length() const { return joined_; }

 private:
  char* names_;
  size_t joined_;
};

const char* algorithmName(SigAlgorithm algorithm) {
  switch (algorithm) {
    case SigAlgorithm::kRsaSha1:
      return "rsa-sha1";
    case SigAlgorithm::kEd25519Sha256:
      return "ed25519-sha256";
    case SigAlgorithm::kRsaSha256:
    default:
      return "rsa-sha256";
  }
}

// sigAppendTag for "name=value", built in `scratch` (one text reused for every tag of a field).
bool appendTagOf(TextBuilder* text, int32_t* column, TextBuilder* scratch, std::string_view name,
                 std::string_view value) {
  textClear(scratch);
  return textAppend(scratch, name) && textAppendChar(scratch, '=') && textAppend(scratch, value) &&
         appendTagText(text, column, textView(*scratch));
}

template <typename Number>
bool appendNumberTag(TextBuilder* text, int32_t* column, TextBuilder* scratch, std::string_view name,
                     Number value) {
  char digits[24];
  const auto converted = std::to_chars(digits, digits + sizeof digits, value);
  return appendTagOf(text, column, scratch, name, std::string_view(digits, static_cast<size_t>(converted.ptr - digits)));
}

bool composeFields(TextBuilder* text, const SigFieldValues& values, char* names) {
  const char* identity = values.identity;
  const bool hasIdentity = identity != nullptr && identity[0] != '\0';
  // Room for the usual field and a b= value of a 4096-bit key, so composing and signing
  // rarely reallocate; the builder grows past it when a field needs more.
  const size_t identityLength = hasIdentity ? std::strlen(identity) : 0;
  const NameListJoin joined(names);
  const size_t estimate = 1024 + std::strlen(values.bodyHash) + std::strlen(values.domain) + 3 * identityLength +
                          std::strlen(values.selector) + joined.length() + joined.length() / 16;
  if (!textReserve(text, estimate)) return false;

  const bool relaxedHeader = (values.flags & DKIM_FL_RELAXED_HEADER) != 0;
  const bool relaxedBody = (values.flags & DKIM_FL_RELAXED_BODY) != 0;
  if (!textAppend(text, "DKIM-Signature: v=1; q=dns/txt; c=") ||
      !textAppend(text, relaxedHeader ? "relaxed/" : "simple/") ||
      !textAppend(text, relaxedBody ? "relaxed" : "simple")) {
    return false;
  }
  int32_t column = static_cast<int32_t>(text->length);
  TextBuilder tag;  // each tag's text, one block for all
  if (!textReserve(&tag, 128)) return false;
  if (!appendTagOf(text, &column, &tag, "a", algorithmName(values.algorithm))) return false;
  if (!appendTagOf(text, &column, &tag, "bh", values.bodyHash)) return false;
  if (!appendTagOf(text, &column, &tag, "d", values.domain)) return false;
  if (hasIdentity) {
    // The encoder fails only for want of memory; leaving i= out would sign another identity.
    const UniqueChars encoded(utilQuotedPrintableEncNew(identity));
    if (encoded == nullptr) return false;
    if (!appendTagOf(text, &column, &tag, "i", encoded.get())) return false;
  }
  if (!appendTagOf(text, &column, &tag, "h", std::string_view(joined.text(), joined.length()))) return false;
  if (values.bodyLength != DKIM_NO_LIMIT && !appendNumberTag(text, &column, &tag, "l", values.bodyLength)) {
    return false;
  }
  if (!appendTagOf(text, &column, &tag, "s", values.selector)) return false;
  // An expiry needs its signing time: x= before t= is a malformed signature.
  const bool expires = values.expires > 0;
  if ((values.timestamp || expires) && !appendNumberTag(text, &column, &tag, "t", values.now)) return false;
  if (expires && !appendNumberTag(text, &column, &tag, "x", values.expires)) return false;
  return textAppend(text, ";\r\n b=");
}


}  // namespace

char* sigSelectHeaders(int32_t length, const char* text, const HeaderList* list) {
  if (text == nullptr) text = "";
  // A NUL ends the text even within `length`: a name holding one would split in the list.
  const size_t textLength = length < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(length));
  // Every name but the last is followed by a separator in the text, so the names and their
  // NULs fit in textLength + 1 bytes, and the closing NUL in one more.
  size_t capacity = textLength + 2;
  UniqueChars names(static_cast<char*>(std::malloc(capacity)));
  if (names == nullptr) return nullptr;

  // The names of the fields, read once: a usual selection asks about a score of names.
  constexpr uint32_t kNamesHeld = 64;
  std::string_view fieldNames[kNamesHeld];
  const bool namesHeld = list != nullptr && list->count <= kNamesHeld;
  for (uint32_t i = 0; namesHeld && i < list->count; ++i) {
    if (list->fields[i]->used != 0 || !headerFieldName(*list->fields[i], &fieldNames[i])) fieldNames[i] = {};
  }
  auto present = [&](std::string_view name) {
    if (!namesHeld) return headerListFind(list, nullptr, 1, static_cast<int32_t>(name.size()), name.data()) != nullptr;
    for (uint32_t i = 0; i < list->count; ++i) {
      if (asciiEqualsIgnoreCase(fieldNames[i], name)) return true;
    }
    return false;
  };

  // DKIM-Signature is listed no more often than the message has such fields: at verification
  // one more would be filled by the signature field this call adds, which goes above them.
  uint32_t signaturesLeft = 0;
  for (uint32_t i = 0; list != nullptr && i < list->count; ++i) {
    std::string_view name;
    if (list->fields[i]->used == 0 && headerFieldName(*list->fields[i], &name) &&
        asciiEqualsIgnoreCase(name, "DKIM-Signature"))
      ++signaturesLeft;
  }

  size_t used = 0;
  bool hasFrom = false;
  std::string_view rest(text, textLength);
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    std::string_view token = rest.substr(0, end);
    while (end < rest.size() && isSeparator(rest[end])) ++end;
    rest.remove_prefix(end);

    const bool forced = !token.empty() && token.front() == '+';
    if (forced) token.remove_prefix(1);
    if (token.empty()) continue;
    if (!forced && !present(token)) continue;
    if (asciiEqualsIgnoreCase(token, "DKIM-Signature")) {
      if (signaturesLeft == 0) continue;
      --signaturesLeft;
    }
    std::memcpy(names.get() + used, token.data(), token.size());
    used += token.size();
    names.get()[used++] = '\0';
    if (asciiEqualsIgnoreCase(token, "From")) hasFrom = true;
  }

  if (!hasFrom) {
    constexpr std::string_view kFrom("From", 5);  // with its NUL
    if (capacity < used + kFrom.size() + 1) {
      capacity = used + kFrom.size() + 1;
      char* grown = static_cast<char*>(std::realloc(names.get(), capacity));
      if (grown == nullptr) return nullptr;
      (void)names.release();
      names.reset(grown);
    }
    std::memcpy(names.get() + used, kFrom.data(), kFrom.size());
    used += kFrom.size();
  }
  names.get()[used] = '\0';
  return names.release();
}

bool sigAppendTag(TextBuilder* text, int32_t* column, const char* format, ...) {
  TextBuilder tag;
  va_list args;
  va_start(args, format);
  const bool formatted = textAppendFormatV(&tag, format, args);
  va_end(args);
  return formatted && appendTagText(text, column, textView(tag));
}

bool sigComposeField(TextBuilder* text, const SigFieldValues& values, char* names) {
  textClear(text);
  if (composeFields(text, values, names)) return true;
  textClear(text);
  return false;
}

bool sigComposeHeaderAt(TextBuilder* text, uint32_t flags, char* names, const char* bodyHash, uint64_t bodyLength,
                        const char* domain, const char* identity, const char* selector, int64_t now) {
  SigFieldValues values;
  values.flags = flags;
  values.algorithm = (flags & DKIM_FL_SHA1) != 0 ? SigAlgorithm::kRsaSha1 : SigAlgorithm::kRsaSha256;
  values.bodyHash = bodyHash;
  values.bodyLength = bodyLength;
  values.domain = domain;
  values.identity = identity;
  values.selector = selector;
  values.timestamp = (flags & DKIM_FL_TIMESTAMP) != 0;
  values.now = now;
  return sigComposeField(text, values, names);
}

size_t sigNamesJoinedLength(const char* names) {
  size_t length = 0;
  size_t count = 0;
  for (const char* name = names; *name != '\0'; name += std::strlen(name) + 1) {
    length += std::strlen(name);
    count += 1;
  }
  return count == 0 ? 0 : length + count - 1;
}

bool sigComposeHeader(TextBuilder* text, uint32_t flags, char* names, const char* bodyHash, uint64_t bodyLength,
                      const char* domain, const char* identity, const char* selector) {
  const int64_t now = (flags & DKIM_FL_TIMESTAMP) ? static_cast<int64_t>(std::time(nullptr)) : 0;
  return sigComposeHeaderAt(text, flags, names, bodyHash, bodyLength, domain, identity, selector, now);
}

bool sigAppendB(TextBuilder* text, size_t length, const char* b64) {
  constexpr size_t kFirstChunk = 72;  // behind " b=" on its line
  constexpr size_t kChunk = 74;       // behind the space of a continuation line
  const size_t furtherChunks = length > kFirstChunk ? (length - kFirstChunk + kChunk - 1) / kChunk : 0;
  if (length > SIZE_MAX - 2 || furtherChunks > (SIZE_MAX - 2 - length) / kContinuation.size()) return false;
  if (!textReserve(text, length + furtherChunks * kContinuation.size() + 2)) return false;

  TextRollback rollback(text);
  std::string_view value(b64, length);
  size_t chunk = kFirstChunk;
  while (!value.empty()) {
    const size_t k = value.size() < chunk ? value.size() : chunk;
    if (!textAppend(text, value.substr(0, k))) return false;
    value.remove_prefix(k);
    if (!value.empty() && !textAppend(text, kContinuation)) return false;
    chunk = kChunk;
  }
  if (!textAppend(text, "\r\n")) return false;
  rollback.commit();
  return true;
}

}  // namespace dkim
