// The Authentication-Results formatter as a property: whatever the values, dkimAuthResults writes
// one field value that a small RFC 8601 reader (below, written from the RFC's grammar) reads back
// into the same results, each value the one given after the documented substitutions (CR, LF,
// other controls and bytes that are no UTF-8 become "?"), empty values left out; and its only
// line breaks are the folds asked for, each followed by a tab.
//
// Input: byte 0 chooses the line ending (none, CR LF, LF) and whether the id comes from the input;
// byte 1 the number of results (0 to 7); then, per result, a result code byte, a testing byte and
// the values d=, i=, s=, a=, b= (and the id) separated by 0xFE bytes.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dkim.h"
#include "fuzz_support.h"

namespace {

// What the formatter promises to write of a value.
std::string substituted(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      out += (c < 0x20 && c != '\t') || c == 0x7f ? '?' : static_cast<char>(c);
      continue;
    }
    // A well-formed UTF-8 sequence (RFC 3629) stays; any other byte is "?".
    size_t length = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    bool ok = length != 0 && i + length <= value.size();
    for (size_t k = 1; ok && k < length; ++k) {
      const auto next = static_cast<unsigned char>(value[i + k]);
      unsigned char low = 0x80, high = 0xbf;
      if (k == 1 && c == 0xe0) low = 0xa0;
      if (k == 1 && c == 0xed) high = 0x9f;
      if (k == 1 && c == 0xf0) low = 0x90;
      if (k == 1 && c == 0xf4) high = 0x8f;
      ok = next >= low && next <= high;
    }
    if (!ok) {
      out += '?';
      continue;
    }
    out.append(value.substr(i, length));
    i += length - 1;
  }
  return out;
}

// ---- A small reader of the RFC 8601 value grammar ----

struct Reader {
  std::string_view text;
  size_t at = 0;
  bool failed = false;

  bool end() const { return at >= text.size(); }
  char peek() const { return end() ? '\0' : text[at]; }
  bool take(std::string_view s) {
    if (text.substr(at, s.size()) != s) return false;
    at += s.size();
    return true;
  }
  // RFC 5322 FWS: white space, or a line break followed by white space.
  void skipFws() {
    for (;;) {
      if (peek() == ' ' || peek() == '\t') {
        at += 1;
      } else if (take("\r\n") || take("\n")) {
        if (peek() != ' ' && peek() != '\t') failed = true;  // a line break that ends the field
      } else {
        return;
      }
    }
  }
  static bool tspecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }
  static bool tokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !tspecial(static_cast<char>(c)); }
  std::string token() {
    const size_t start = at;
    while (!end() && tokenChar(static_cast<unsigned char>(peek()))) at += 1;
    return std::string(text.substr(start, at - start));
  }
  // quoted-string: DQUOTE *( qtext / quoted-pair / WSP / UTF-8 ) DQUOTE.
  std::string quoted() {
    std::string out;
    at += 1;
    for (;;) {
      if (end()) {
        failed = true;
        return out;
      }
      const char c = text[at++];
      if (c == '"') return out;
      if (c == '\\') {
        if (end()) {
          failed = true;
          return out;
        }
        out += text[at++];
        continue;
      }
      if (c == '\r' || c == '\n') failed = true;
      out += c;
    }
  }
  static bool atext(unsigned char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
           (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
  }
  // A pvalue: token, quoted-string, or [local-part] "@" domain-name (kept as written).
  std::string value() {
    if (peek() == '"') return quoted();
    const size_t start = at;
    while (!end() && (tokenChar(static_cast<unsigned char>(peek())) || atext(static_cast<unsigned char>(peek()))))
      at += 1;
    std::string out(text.substr(start, at - start));
    if (peek() == '@') {
      at += 1;
      const std::string domain = token();
      if (domain.empty()) failed = true;
      return out + '@' + domain;
    }
    for (char c : out) failed = failed || !tokenChar(static_cast<unsigned char>(c));
    if (out.empty()) failed = true;
    return out;
  }
  std::string comment() {
    std::string out;
    if (!take("(")) return out;
    while (!end() && peek() != ')') out += text[at++];
    if (!take(")")) failed = true;
    return out;
  }
};

struct ReadResult {
  std::string word;
  bool testMode = false;
  std::vector<std::pair<std::string, std::string>> properties;
};

// Reads "id; dkim=word [(comment)] prop=value ...; dkim=..." into `results`. False when the text
// is no such value.
bool readField(std::string_view text, std::string* id, std::vector<ReadResult>* results) {
  Reader r{text};
  *id = r.value();
  while (!r.failed && !r.end()) {
    if (!r.take(";")) return false;
    r.skipFws();
    if (!r.take("dkim=")) return false;
    ReadResult result;
    result.word = r.token();
    r.skipFws();
    if (r.peek() == '(') {
      result.testMode = r.comment() == "test mode";
      if (!result.testMode) return false;
    }
    while (!r.failed && !r.end() && r.peek() != ';') {
      r.skipFws();
      // ptype "." property: both tokens, and "." is a token character.
      const std::string name = r.token();
      if (name.find('.') == std::string::npos || !r.take("=")) return false;
      result.properties.emplace_back(name, r.value());
    }
    results->push_back(std::move(result));
  }
  return !r.failed;
}

std::vector<std::string_view> split(std::string_view bytes) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= bytes.size(); ++i) {
    if (i == bytes.size() || static_cast<unsigned char>(bytes[i]) == 0xfe) {
      parts.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char* const endings[] = {nullptr, "\r\n", "\n"};
  const char* lineEnding = endings[data[0] % 3];
  const bool idFromInput = (data[0] & 0x10) != 0;
  const size_t count = data[1] % 8;
  const std::vector<std::string_view> parts = split(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));

  // The values, NUL-terminated as the C API takes them (a NUL ends a value there).
  std::vector<std::string> values;
  size_t next = 0;
  auto take = [&]() {
    std::string_view part = next < parts.size() ? parts[next++] : std::string_view();
    values.emplace_back(part.substr(0, part.find('\0')));
  };
  std::vector<int> codes;
  std::vector<int> testing;
  for (size_t i = 0; i < count; ++i) {
    std::string_view head = next < parts.size() ? parts[next] : std::string_view();
    codes.push_back(head.size() > 0 ? static_cast<int>(static_cast<unsigned char>(head[0])) % 20 - 1 : 0);
    testing.push_back(head.size() > 1 ? head[1] & 1 : 0);
    if (next < parts.size()) ++next;
    for (int k = 0; k < 5; ++k) take();
  }
  take();
  const std::string id = idFromInput && !values.back().empty() ? values.back() : "mx.example.org";

  std::vector<DkimSignatureResult> signatures(count);
  for (size_t i = 0; i < count; ++i) {
    DkimSignatureResult& s = signatures[i];
    s.result = codes[i];
    s.testing = testing[i];
    s.domain = values[i * 5].c_str();
    s.identity = values[i * 5 + 1].c_str();
    s.selector = values[i * 5 + 2].c_str();
    s.algorithm = values[i * 5 + 3].c_str();
    s.bPrefix = values[i * 5 + 4].c_str();
    s.canonicalization = "";
  }
  DkimVerifyResults results{count, count, signatures.data()};
  char* text = dkimAuthResults(&results, id.c_str(), lineEnding);
  FUZZ_CHECK(text != nullptr, "no text");
  const std::string field(text);
  dkimFree(text);

  // One field: a line break only as the fold asked for, "; " + line ending + tab.
  const std::string fold = lineEnding == nullptr ? "" : std::string(";") + lineEnding + "\t";
  std::string unfolded = field;
  if (!fold.empty()) {
    for (size_t at = 0; (at = unfolded.find(fold, at)) != std::string::npos;) unfolded.replace(at, fold.size(), "; ");
  }
  FUZZ_CHECK(unfolded.find_first_of("\r\n") == std::string::npos, "a line break outside the folds: " + field);

  std::string readId;
  std::vector<ReadResult> read;
  FUZZ_CHECK(readField(field, &readId, &read), "not an RFC 8601 value: " + field);
  FUZZ_CHECK(readId == substituted(id), "the authserv-id reads back otherwise");
  FUZZ_CHECK(read.size() == (count == 0 ? 1 : count), "another number of results");
  if (count == 0) {
    FUZZ_CHECK(read[0].word == "none" && read[0].properties.empty(), "no signature is not dkim=none");
    return 0;
  }
  const char* names[] = {"header.d", "header.i", "header.s", "header.a", "header.b"};
  for (size_t i = 0; i < count; ++i) {
    FUZZ_CHECK(read[i].word == dkimResultWord(codes[i]), "another result word");
    FUZZ_CHECK(read[i].testMode == (codes[i] == DKIM_OK && testing[i] != 0), "the test-mode comment");
    std::vector<std::pair<std::string, std::string>> expected;
    for (int k = 0; k < 5; ++k) {
      if (!values[i * 5 + k].empty()) expected.emplace_back(names[k], substituted(values[i * 5 + k]));
    }
    FUZZ_CHECK(read[i].properties == expected, "the properties read back otherwise: " + field);
  }
  return 0;
}
