// The From field's address list, read token by token through the bounded cursor: whitespace and
// (nested) comments are skipped between tokens, then atoms, quoted strings, domain literals and
// the specials that shape mailboxes and groups.
#include "milter/address.h"

#include <cstring>

#include "utils/internal.h"

namespace dkim::milter {

namespace {

enum class TokenKind { kAtom, kQuoted, kLiteral, kSpecial, kEnd };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string_view text;  // the atom or literal as written; the special character
};

// atext (RFC 5322 3.2.3), and every 8-bit byte (RFC 6532 UTF-8 in addresses and names).
[[nodiscard]] bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;
  if (asciiIsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

[[nodiscard]] bool isFoldingSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class Lexer {
 public:
  explicit Lexer(std::string_view text) : cursor_(cursorOf(text)) {}

  // The next token, or false with `error` set for an unterminated comment, quoted string or
  // literal, or a byte that has no place in an address.
  [[nodiscard]] bool next(Token* token, std::string* error) {
    if (!skipSpaceAndComments(error)) return false;
    const char* start = cursor_.data;
    unsigned char c = 0;
    if (!cursorGetByte(&cursor_, &c)) {
      *token = Token{TokenKind::kEnd, {}};
      return true;
    }
    if (isAtext(c)) {
      const size_t rest = cursorSkipWhile(&cursor_, isAtext);
      *token = Token{TokenKind::kAtom, std::string_view(start, rest + 1)};
      return true;
    }
    if (c == '"') return quoted(token, error);
    if (c == '[') return literal(start, token, error);
    if (std::strchr("<>:;@,.", c) != nullptr && c != 0) {
      *token = Token{TokenKind::kSpecial, std::string_view(start, 1)};
      return true;
    }
    *error = "unexpected character in the address";
    return false;
  }

  // The token after the next, without taking it.
  [[nodiscard]] bool peek(Token* token, std::string* error) {
    const Cursor saved = cursor_;
    const bool ok = next(token, error);
    cursor_ = saved;
    return ok;
  }

 private:
  [[nodiscard]] bool skipSpaceAndComments(std::string* error) {
    for (;;) {
      (void)cursorSkipWhile(&cursor_, isFoldingSpace);
      if (cursor_.len == 0 || cursor_.data[0] != '(') return true;
      // A comment, nested to any depth, with quoted pairs.
      size_t depth = 0;
      unsigned char c = 0;
      do {
        if (!cursorGetByte(&cursor_, &c)) {
          *error = "a comment is not closed";
          return false;
        }
        if (c == '\\') {
          if (!cursorGetByte(&cursor_, &c)) {
            *error = "a comment is not closed";
            return false;
          }
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          --depth;
        }
      } while (depth > 0);
    }
  }

  [[nodiscard]] bool quoted(Token* token, std::string* error) {
    const char* start = cursor_.data;
    unsigned char c = 0;
    for (;;) {
      if (!cursorGetByte(&cursor_, &c)) {
        *error = "a quoted string is not closed";
        return false;
      }
      if (c == '"') break;
      if (c == '\\' && !cursorGetByte(&cursor_, &c)) {
        *error = "a quoted string is not closed";
        return false;
      }
    }
    *token = Token{TokenKind::kQuoted, std::string_view(start, static_cast<size_t>(cursor_.data - start) - 1)};
    return true;
  }

  [[nodiscard]] bool literal(const char* start, Token* token, std::string* error) {
    unsigned char c = 0;
    for (;;) {
      if (!cursorGetByte(&cursor_, &c)) {
        *error = "a domain literal is not closed";
        return false;
      }
      if (c == ']') break;
      if (c == '[' || (c == '\\' && !cursorGetByte(&cursor_, &c))) {
        *error = "a domain literal is malformed";
        return false;
      }
    }
    *token = Token{TokenKind::kLiteral, std::string_view(start, static_cast<size_t>(cursor_.data - start))};
    return true;
  }

  Cursor cursor_;
};

[[nodiscard]] bool isSpecial(const Token& token, char c) {
  return token.kind == TokenKind::kSpecial && token.text[0] == c;
}
[[nodiscard]] bool isWord(const Token& token) { return token.kind == TokenKind::kAtom || token.kind == TokenKind::kQuoted; }

class Parser {
 public:
  Parser(std::string_view text, std::vector<std::string>* domains, std::string* error)
      : lexer_(text), domains_(domains), error_(error) {}

  // address-list: addresses separated by commas (empty elements allowed, RFC 5322 4.4).
  [[nodiscard]] bool addressList() {
    Token token;
    for (;;) {
      if (!lexer_.peek(&token, error_)) return false;
      if (token.kind == TokenKind::kEnd) break;
      if (isSpecial(token, ',')) {
        (void)lexer_.next(&token, error_);
        continue;
      }
      if (!address(/*inGroup=*/false)) return false;
      if (!lexer_.next(&token, error_)) return false;
      if (token.kind == TokenKind::kEnd) break;
      if (!isSpecial(token, ',')) return fail("addresses must be separated by commas");
    }
    if (domains_->empty() && !sawGroup_) return fail("no address");
    return true;
  }

 private:
  [[nodiscard]] bool fail(const char* reason) {
    *error_ = reason;
    return false;
  }

  // mailbox or group: words and dots, then "<" (a name-addr), ":" (a group) or "@" (a bare address).
  [[nodiscard]] bool address(bool inGroup) {
    Token token;
    bool words = false;
    for (;;) {
      if (!lexer_.next(&token, error_)) return false;
      if (isWord(token) || isSpecial(token, '.')) {
        words = true;
        continue;
      }
      break;
    }
    if (isSpecial(token, '<')) return angleAddress();
    if (isSpecial(token, '@') && words) return domain(/*closing=*/0);
    if (isSpecial(token, ':') && !inGroup) return group();
    return fail("an address is not a mailbox (name <local@domain> or local@domain) or a group");
  }

  // group: the display name is read; mailboxes separated by commas up to ";".
  [[nodiscard]] bool group() {
    sawGroup_ = true;
    Token token;
    for (;;) {
      if (!lexer_.peek(&token, error_)) return false;
      if (isSpecial(token, ';')) {
        (void)lexer_.next(&token, error_);
        return true;
      }
      if (isSpecial(token, ',')) {
        (void)lexer_.next(&token, error_);
        continue;
      }
      if (token.kind == TokenKind::kEnd) return fail("a group is not closed with \";\"");
      if (!address(/*inGroup=*/true)) return false;
      if (!lexer_.peek(&token, error_)) return false;
      if (!isSpecial(token, ',') && !isSpecial(token, ';')) return fail("group members must be separated by commas");
    }
  }

  // angle-addr after "<": an optional obsolete route ("@a,@b:"), the local part, "@", the domain, ">".
  [[nodiscard]] bool angleAddress() {
    Token token;
    if (!lexer_.peek(&token, error_)) return false;
    if (isSpecial(token, '@')) {
      for (;;) {
        if (!lexer_.next(&token, error_)) return false;
        if (isSpecial(token, ':')) break;
        if (token.kind == TokenKind::kEnd || isSpecial(token, '>')) return fail("a route in an address is not closed");
      }
    }
    bool words = false;
    for (;;) {
      if (!lexer_.next(&token, error_)) return false;
      if (isWord(token) || isSpecial(token, '.')) {
        words = true;
        continue;
      }
      break;
    }
    if (!isSpecial(token, '@') || !words) return fail("an address in angle brackets is not local@domain");
    return domain('>');
  }

  // The domain after "@": a domain literal, or atoms separated by dots; then `closing` (">"), or
  // for a bare address nothing taken.
  [[nodiscard]] bool domain(char closing) {
    Token token;
    if (!lexer_.next(&token, error_)) return false;
    std::string name;
    if (token.kind == TokenKind::kLiteral) {
      name = std::string(token.text);
    } else {
      if (token.kind != TokenKind::kAtom) return fail("an address has no domain after \"@\"");
      for (;;) {
        for (const char c : token.text) name.push_back(static_cast<char>(asciiToLower(static_cast<unsigned char>(c))));
        Token dot;
        if (!lexer_.peek(&dot, error_)) return false;
        if (!isSpecial(dot, '.')) break;
        (void)lexer_.next(&dot, error_);
        if (!lexer_.next(&token, error_)) return false;
        if (token.kind != TokenKind::kAtom) return fail("a domain has an empty label");
        name.push_back('.');
      }
    }
    if (closing != 0) {
      if (!lexer_.next(&token, error_)) return false;
      if (!isSpecial(token, closing)) return fail("an address in angle brackets is not closed with \">\"");
    }
    domains_->push_back(std::move(name));
    return true;
  }

  Lexer lexer_;
  std::vector<std::string>* domains_;
  std::string* error_;
  bool sawGroup_ = false;
};

}  // namespace

bool fromDomains(std::string_view value, std::vector<std::string>* domains, std::string* error) {
  std::vector<std::string> found;
  Parser parser(value, &found, error);
  if (!parser.addressList()) return false;
  *domains = std::move(found);
  return true;
}

}  // namespace dkim::milter
