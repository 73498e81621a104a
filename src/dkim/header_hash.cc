// Header canonicalization ("simple" and "relaxed") and the header hash over the selected fields
// and the signature text.
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string_view>

#include "dkim.h"
#include "dkim/header_index.h"
#include "dkim/internal.h"

namespace dkim {

namespace {

// SP, TAB, CR, LF and NUL end a word of a value: one table look-up per byte.
constexpr auto kWordEnd = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {' ', '\t', '\r', '\n', '\0'}) table[c] = true;
  return table;
}();

// The relaxed form of `text` into `out`; returns the bytes written before the NUL.
[[nodiscard]] size_t relaxField(const char* text, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  char* o = out;
  // The name, lower-cased, up to WSP, the colon or the end.
  for (; *in != '\0' && *in != ' ' && *in != '\t' && *in != ':'; ++in)
    *o++ = static_cast<char>(asciiToLower(*in));
  while (asciiIsWsp(*in)) ++in;
  if (*in == ':') {
    *o++ = ':';
    ++in;
    while (asciiIsWsp(*in)) ++in;
  }
  // The value, word by word. Only the first word can be empty (a value that starts on a
  // continuation line), and no SP follows an empty word.
  bool previousWordHasText = false;
  while (*in != '\0') {
    if (previousWordHasText) *o++ = ' ';
    // Words are short: copied as they are scanned.
    const char* word = o;
    while (!kWordEnd[*in]) *o++ = static_cast<char>(*in++);
    previousWordHasText = o != word;
    // Whitespace, CRs and LFs up to the next word; a final LF ends the field with CR LF.
    for (;;) {
      while (*in == ' ' || *in == '\t' || *in == '\r') ++in;
      if (*in != '\n') break;
      if (in[1] == '\0') {
        *o++ = '\r';
        *o++ = '\n';
        ++in;
        break;
      }
      ++in;
    }
  }
  *o = '\0';
  return static_cast<size_t>(o - out);
}

// Copies `text` into `out`, each LF without a CR before it read as CR LF.
[[nodiscard]] bool appendWithCrLf(TextBuilder* out, std::string_view text) {
  textClear(out);
  if (!textReserve(out, text.size() + text.size() / 8 + 2)) return false;
  size_t start = 0;
  for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', lf + 1)) {
    if (lf > 0 && text[lf - 1] == '\r') continue;
    if (!textAppend(out, text.substr(start, lf - start)) || !textAppend(out, "\r\n")) return false;
    start = lf + 1;
  }
  return textAppend(out, text.substr(start));
}

// headerHashField for a message whose lines may end in LF alone: the text is read with CR LF
// first. `sigText` is the signature field, whose bare LF at the end is its line end, which is
// not hashed (as the CR LF that the blanking of b= takes off).
[[nodiscard]] int hashFieldBareLf(EVP_MD_CTX* ctx, const char* text, int relaxed, bool sigText,
                                  TextBuilder* scratch, TextBuilder* converted) {
  std::string_view view(text);
  if (sigText && view.size() >= 1 && view.back() == '\n' && (view.size() < 2 || view[view.size() - 2] != '\r'))
    view.remove_suffix(1);
  if (!appendWithCrLf(converted, view)) return 0;
  return headerHashField(ctx, converted->data, relaxed, scratch);
}

// The header hash of the fields that `pick` selects for each name of `names` (null: none),
// then of `sigText`.
template <typename Pick>
[[nodiscard]] EVP_MD_CTX* hashSelected(int mode, uint32_t flags, const char* names, const char* sigText, Pick pick) {
  const int relaxed = (flags & DKIM_FL_RELAXED_HEADER) != 0 ? 1 : 0;
  const EVP_MD* md = (flags & DKIM_FL_SHA1) != 0 ? EVP_sha1() : EVP_sha256();
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) return nullptr;
  EVP_MD_CTX_reset(ctx.get());
  const int started = mode != 0 ? EVP_DigestInit(ctx.get(), md) : EVP_DigestInit_ex(ctx.get(), md, nullptr);
  if (started != 1) return nullptr;

  TextBuilder scratch;
  const bool bareLf = (flags & DKIM_FL_BARE_LF) != 0;
  TextBuilder converted;  // with bare LF: the field read with CR LF
  for (std::string_view name(names); !name.empty(); name = std::string_view(name.data() + name.size() + 1)) {
    const HeaderField* field = pick(name);
    if (field == nullptr) continue;
    const int hashed = bareLf ? hashFieldBareLf(ctx.get(), field->text, relaxed, false, &scratch, &converted)
                              : headerHashField(ctx.get(), field->text, relaxed, &scratch);
    if (hashed != 1) return nullptr;
  }
  const int hashed = bareLf ? hashFieldBareLf(ctx.get(), sigText, relaxed, true, &scratch, &converted)
                            : headerHashField(ctx.get(), sigText, relaxed, &scratch);
  if (hashed != 1) return nullptr;
  return ctx.release();
}

}  // namespace

int headerRelax(const char* text, char* out) { return static_cast<int>(relaxField(text, out)); }

int headerHashField(EVP_MD_CTX* ctx, const char* text, int relaxed, TextBuilder* scratch) {
  const size_t n = std::strlen(text);
  if (relaxed == 0) return EVP_DigestUpdate(ctx, text, n) == 1 ? 1 : 0;
  // The relaxed form is at most one byte longer than the text.
  textClear(scratch);
  if (n == SIZE_MAX || !textReserve(scratch, n + 1)) return 0;
  scratch->length = relaxField(text, scratch->data);
  return EVP_DigestUpdate(ctx, scratch->data, scratch->length) == 1 ? 1 : 0;
}

EVP_MD_CTX* headersHash(int mode, HeaderList* list, uint32_t flags, const char* names,
                        const char* sigText) {
  // Repeats of a name take the fields above the previous find, bottom-up; marked fields are
  // skipped, so each occurrence takes the lowest field of that name not yet taken.
  uint32_t position = kHeaderListEnd;
  std::string_view previous;  // the last name that selected a field; empty: none yet
  return hashSelected(mode, flags, names, sigText, [&](std::string_view name) -> HeaderField* {
    if (!previous.empty() && asciiEqualsIgnoreCase(previous, name)) {
      if (position == 0) return nullptr;  // no field lies above the top one
      position -= 1;
    } else {
      position = kHeaderListEnd;
    }
    // A find writes its position back; a miss leaves it and the previous name as they are.
    HeaderField* field = headerListFind(list, &position, 0, static_cast<int32_t>(name.size()), name.data());
    if (field == nullptr) return nullptr;
    field->used = 1;
    previous = name;
    return field;
  });
}

EVP_MD_CTX* headersHashIndexed(HeaderIndex* index, uint32_t flags, const char* names, const char* sigText) {
  headerIndexRewind(index, names);
  return hashSelected(0, flags, names, sigText, [&](std::string_view name) { return headerIndexTake(index, name); });
}

}  // namespace dkim
