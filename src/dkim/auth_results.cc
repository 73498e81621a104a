// Result words and reasons of the result codes, and the Authentication-Results field value
// (RFC 8601) of a message's verification results.
#include <cstring>
#include <new>
#include <string_view>

#include "dkim.h"
#include "dkim/internal.h"

namespace dkim {

namespace {

struct ResultText {
  int code;
  const char* word;    // RFC 8601 result of the dkim method
  const char* reason;  // a few words for logs and reasons
};

// One table for the library, the tool and the milter.
constexpr ResultText kResults[] = {
    {DKIM_OK, "pass", "valid signature"},
    {DKIM_ERR_FAILED, "temperror", "internal failure"},
    {DKIM_ERR_OPEN, "temperror", "message cannot be opened"},
    {DKIM_ERR_WRITE, "temperror", "output cannot be written"},
    {DKIM_ERR_EXISTS, "temperror", "output exists"},
    {DKIM_ERR_MESSAGE, "permerror", "malformed message"},
    {DKIM_ERR_NO_KEY, "permerror", "no usable key"},
    {DKIM_ERR_SIGNATURE, "neutral", "malformed signature"},
    {DKIM_ERR_BODY_HASH, "fail", "body hash mismatch"},
    {DKIM_ERR_VERIFY, "fail", "signature mismatch"},
    {DKIM_ERR_VERSION, "neutral", "unknown signature version"},
    {DKIM_ERR_TRY_LATER, "temperror", "key unavailable now"},
    {DKIM_ERR_EXPIRED, "policy", "signature expired"},
    {DKIM_ERR_FUTURE, "policy", "signature from the future"},
};
constexpr ResultText kUnknownResult = {-1, "temperror", "unknown result"};

const ResultText& resultText(int code) {
  for (const ResultText& text : kResults) {
    if (text.code == code) return text;
  }
  return kUnknownResult;
}

[[nodiscard]] bool isAlnum(unsigned char c) { return asciiIsDigit(c) || (asciiToLower(c) >= 'a' && asciiToLower(c) <= 'z'); }

// RFC 2045 token: printable ASCII without the tspecials.
[[nodiscard]] bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// RFC 5322 atext.
[[nodiscard]] bool isAtext(unsigned char c) { return isAlnum(c) || (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr); }

[[nodiscard]] bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// dot-atom-text: runs of atext joined by single dots.
[[nodiscard]] bool isDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '.' ? text[i - 1] == '.' : !isAtext(c)) return false;
  }
  return true;
}

// RFC 6376 domain-name: labels of letters, digits and inner hyphens, joined by dots.
[[nodiscard]] bool isDomainName(std::string_view text) {
  if (text.empty()) return false;
  size_t labelStart = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.') {
      const auto c = static_cast<unsigned char>(text[i]);
      if (!isAlnum(c) && c != '-') return false;
      continue;
    }
    if (i == labelStart || text[labelStart] == '-' || text[i - 1] == '-') return false;
    labelStart = i + 1;
  }
  return true;
}

// The length of the well-formed UTF-8 sequence (RFC 3629) at the start of `text`, or 0.
[[nodiscard]] size_t utf8Length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xbf)) return 0;
  }
  return length;
}

// `text` as an RFC 8601 value: bare when it is a token (or, with `address`, [local-part] "@"
// domain-name), else a quoted-string with "\" before every '"' and "\"; bytes no quoted-string
// carries (controls, CR and LF among them, and 8-bit bytes that are no UTF-8) become "?".
[[nodiscard]] bool appendValue(TextBuilder* out, std::string_view text, bool address) {
  if (isToken(text)) return textAppend(out, text);
  if (address) {
    const size_t at = text.rfind('@');
    if (at != std::string_view::npos && (at == 0 || isDotAtom(text.substr(0, at))) &&
        isDomainName(text.substr(at + 1)))
      return textAppend(out, text);
  }
  if (!textAppendChar(out, '"')) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    bool ok;
    if (c == '"' || c == '\\') {
      ok = textAppendChar(out, '\\') && textAppendChar(out, static_cast<char>(c));
    } else if (c == ' ' || c == '\t' || (c > 0x20 && c < 0x7f)) {
      ok = textAppendChar(out, static_cast<char>(c));
    } else if (const size_t length = c >= 0x80 ? utf8Length(text.substr(i)) : 0; length != 0) {
      ok = textAppend(out, text.substr(i, length));
      i += length - 1;
    } else {
      ok = textAppendChar(out, '?');
    }
    if (!ok) return false;
  }
  return textAppendChar(out, '"');
}

[[nodiscard]] bool appendProperty(TextBuilder* out, const char* name, const char* value, bool address) {
  if (value == nullptr || value[0] == '\0') return true;
  return textAppendChar(out, ' ') && textAppend(out, name) && appendValue(out, value, address);
}

[[nodiscard]] bool appendResult(TextBuilder* out, const DkimSignatureResult& result) {
  if (!textAppend(out, "dkim=") || !textAppend(out, resultText(result.result).word)) return false;
  if (result.result == DKIM_OK && result.testing != 0 && !textAppend(out, " (test mode)")) return false;
  return appendProperty(out, "header.d=", result.domain, false) &&
         appendProperty(out, "header.i=", result.identity, true) &&
         appendProperty(out, "header.s=", result.selector, false) &&
         appendProperty(out, "header.a=", result.algorithm, false) &&
         appendProperty(out, "header.b=", result.bPrefix, false);
}

[[nodiscard]] char* authResults(const DkimVerifyResults* results, const char* authservId, const char* lineEnding) {
  if (authservId == nullptr || authservId[0] == '\0') return nullptr;
  if (lineEnding != nullptr && std::strcmp(lineEnding, "\r\n") != 0 && std::strcmp(lineEnding, "\n") != 0)
    return nullptr;
  // Between the id and each result: "; " on one line, or ";", the line ending and a tab.
  TextBuilder separator;
  if (!textAppendChar(&separator, ';')) return nullptr;
  if (lineEnding != nullptr ? !textAppend(&separator, lineEnding) || !textAppendChar(&separator, '\t')
                            : !textAppendChar(&separator, ' '))
    return nullptr;

  TextBuilder out;
  if (!appendValue(&out, authservId, false)) return nullptr;
  const size_t count = results != nullptr && results->signatures != nullptr ? results->count : 0;
  if (count == 0) {
    if (!textAppend(&out, textView(separator)) || !textAppend(&out, "dkim=none")) return nullptr;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!textAppend(&out, textView(separator)) || !appendResult(&out, results->signatures[i])) return nullptr;
  }
  return textRelease(&out);
}

}  // namespace

}  // namespace dkim

extern "C" {

const char* dkimResultWord(int result) noexcept { return dkim::resultText(result).word; }

const char* dkimResultReason(int result) noexcept { return dkim::resultText(result).reason; }

char* dkimAuthResults(const DkimVerifyResults* results, const char* authservId, const char* lineEnding) noexcept {
  try {
    return dkim::authResults(results, authservId, lineEnding);
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
