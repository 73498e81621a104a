// Readers of the configuration's own value formats.
#include "milter/config_values.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "dkim.h"
#include "utils/internal.h"

namespace dkim::milter {

namespace {

// Puts `text` in double quotes for an error message.
[[nodiscard]] std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A coarse filter over both address families; whether the bytes form an address is decided by
// inet_pton in isAddressOf.
[[nodiscard]] bool isAddressByte(unsigned char c) {
  return asciiIsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// A port number 1..65535 that fills the rest of the cursor.
[[nodiscard]] bool readPort(Cursor* cursor, unsigned int* port) {
  // Works on a copy, so that the caller's cursor moves only on success. Bytes left after the
  // number fail the whole port ("25x"), and so do 0 and 65536.
  Cursor probe = *cursor;
  uint64_t value = 0;
  if (!cursorGetDecimal(&probe, 100000, &value) || probe.len != 0 || value == 0 || value > 65535) return false;
  *port = static_cast<unsigned int>(value);
  *cursor = probe;
  return true;
}

// An address literal of `family` that fills `text`.
[[nodiscard]] bool isAddressOf(int family, std::string_view text) {
  // INET6_ADDRSTRLEN counts the closing NUL, so the longest text let through is one byte shorter
  // than it.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  for (const char c : text) {
    // This also refuses a NUL byte, which would otherwise end the C string early and let inet_pton
    // approve only the front part of `text`. A zone suffix such as "%eth0" fails here too.
    if (!isAddressByte(static_cast<unsigned char>(c))) return false;
  }
  // 16 bytes hold an IPv6 address, the larger of the two families. The result is thrown away: only
  // the validity of the text matters.
  unsigned char bytes[16];
  return inet_pton(family, std::string(text).c_str(), bytes) == 1;
}

// A `text` shorter than `prefix` is no problem: substr cuts at the end and the comparison then
// fails.
[[nodiscard]] bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The underscore isn't allowed in host names, but occurs in DNS names such as "_domainkey".
[[nodiscard]] bool isLabelByte(unsigned char c) {
  return asciiIsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// Dot-separated labels of label bytes, each 1..63 long, 253 bytes at most.
[[nodiscard]] bool labelsParse(std::string_view text, std::string* error) {
  if (text.empty()) {
    *error = "is empty";
    return false;
  }
  if (text.size() > 253) {
    *error = "is longer than 253 characters";
    return false;
  }
  // Each round takes one label and the byte after it. For "a.b": label "a", then the dot with one
  // byte left; label "b", then no byte, which is success. For "a..b" the second round finds a
  // label of length 0 before a dot and refuses it.
  Cursor cursor = cursorOf(text);
  for (;;) {
    const size_t label = cursorSkipWhile(&cursor, isLabelByte);
    if (label > 63) {
      *error = quoted(text) + " has a label longer than 63 characters";
      return false;
    }
    unsigned char next = 0;
    // The last label can't be empty here: empty text was refused above, and a final dot is refused
    // below before the next round.
    if (!cursorGetByte(&cursor, &next)) return true;
    if (next != '.') {
      *error = quoted(text) + " has a character other than letters, digits, \"-\", \"_\" and dots";
      return false;
    }
    // Tested in this order, a lone "." is reported as an empty label, not as ending in a dot.
    if (label == 0 || cursor.len == 0) {
      *error = quoted(text) + (label == 0 ? " has an empty label" : " ends in a dot");
      return false;
    }
  }
}

}  // namespace

// `out` is written only on success. For a unix socket the path is stored apart as well; for inet
// and inet6 the port and address are only checked here, and `text` carries them on as written.
bool socketSpecParse(std::string_view text, SocketSpec* out, std::string* error) {
  SocketSpec parsed;
  parsed.text = std::string(text);
  // Unix forms are settled first, and the loop returns on the first prefix that matches. Whatever
  // falls through must be an inet form.
  for (const std::string_view scheme : {std::string_view("unix:"), std::string_view("local:")}) {
    if (!startsWith(text, scheme)) continue;
    const std::string_view path = text.substr(scheme.size());
    if (path.empty() || path.front() != '/' || textHasControl(path)) {
      *error = "a unix socket needs an absolute path: \"unix:/run/dkim-milter/dkim-milter.sock\"";
      return false;
    }
    parsed.isUnix = true;
    parsed.path = std::string(path);
    *out = std::move(parsed);
    return true;
  }

  int family = 0;
  Cursor cursor = cursorOf(text);
  // "inet6:" can't be taken for "inet:", since its fifth byte is "6" and not ":". The skips of 5
  // and 6 bytes are the lengths of the two prefixes.
  if (startsWith(text, "inet:")) {
    family = AF_INET;
    (void)cursorSkip(&cursor, 5);
  } else if (startsWith(text, "inet6:")) {
    family = AF_INET6;
    (void)cursorSkip(&cursor, 6);
  } else {
    *error = quoted(text) + " is not \"inet:PORT@ADDRESS\", \"inet6:PORT@ADDRESS\" or \"unix:PATH\"";
    return false;
  }
  std::string_view port;
  // The port is what stands before the first "@", which is then skipped so that the cursor holds
  // the address alone. The error repeats the prefix as given: "inet:8891" gets the advice to write
  // "inet:PORT@ADDRESS".
  if (!cursorGetUntil(&cursor, '@', &port) || !cursorSkip(&cursor, 1)) {
    *error = quoted(text) + " names no address: write \"" + std::string(text.substr(0, text.find(':') + 1)) +
             "PORT@ADDRESS\" (a milter open to every network would sign anyone's mail)";
    return false;
  }
  Cursor portCursor = cursorOf(port);
  unsigned int portNumber = 0;
  if (!readPort(&portCursor, &portNumber)) {
    *error = quoted(text) + ": the port must be a number from 1 to 65535";
    return false;
  }
  // Only a literal of the family named by the prefix passes, so a host name is refused, and so is
  // an IPv6 address after "inet:".
  if (!isAddressOf(family, cursorView(cursor))) {
    *error = quoted(text) + ": \"" + std::string(cursorView(cursor)) + "\" is not an " +
             (family == AF_INET ? "IPv4" : "IPv6") + " address";
    return false;
  }
  *out = std::move(parsed);
  return true;
}

bool dnsServerParse(std::string_view text, std::string* out, std::string* error) {
  Cursor cursor = cursorOf(text);
  // Without an "@" the whole text is the address and the port stays 53. The separator is "@"
  // because the colons of an IPv6 literal would make a ":PORT" ambiguous.
  std::string_view address = text;
  unsigned int port = 53;
  if (cursorGetUntil(&cursor, '@', &address)) {
    (void)cursorSkip(&cursor, 1);
    if (!readPort(&cursor, &port)) {
      *error = quoted(text) + ": the port must be a number from 1 to 65535";
      return false;
    }
  }
  if (!isAddressOf(AF_INET, address) && !isAddressOf(AF_INET6, address)) {
    *error = quoted(text) + " is not \"ADDRESS\" or \"ADDRESS@PORT\" with an IPv4 or IPv6 address";
    return false;
  }
  *out = std::string(address) + "@" + std::to_string(port);
  return true;
}

bool fileModeParse(std::string_view text, mode_t* mode, std::string* error) {
  unsigned int value = 0;
  for (const char c : text) {
    // The test of `value` comes before the multiplication, so at most 0777 is ever shifted by a
    // digit and the number can't overflow, however long the text.
    if (c < '0' || c > '7' || value > 0777) {
      // 01000 is one above the largest mode, so the check after the loop refuses it. For "0660"
      // the value runs 0, 6, 54, 432, which is octal 660; "1777" ends at 1023, above 511, and is
      // refused by the same check.
      value = 01000;
      break;
    }
    value = value * 8 + static_cast<unsigned int>(c - '0');
  }
  if (text.empty() || value > 0777) {
    *error = quoted(text) + " is not a file mode of octal digits from 0000 to 0777";
    return false;
  }
  *mode = static_cast<mode_t>(value);
  return true;
}

bool domainNameParse(std::string_view text, std::string* lower, std::string* error) {
  // `lower` is left untouched when the name is refused.
  if (!labelsParse(text, error)) return false;
  lower->clear();
  // One spelling for each domain lets readDomain find duplicates with a plain ==.
  for (const char c : text) lower->push_back(static_cast<char>(asciiToLower(static_cast<unsigned char>(c))));
  return true;
}

bool selectorParse(std::string_view text, std::string* error) { return labelsParse(text, error); }

bool headerNameParse(std::string_view text, std::string* error) {
  if (text.empty()) {
    *error = "a header field name is empty";
    return false;
  }
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 127 || c == ':' || c == ',' || c == ';') {
      *error = quoted(text) + " is not a header field name (printable ASCII without \":\", \",\" or \";\")";
      return false;
    }
  }
  return true;
}

bool canonicalizationParse(std::string_view text, uint32_t* flags, std::string* error) {
  std::string_view header = text;
  // The body's default when only one word is given, as in RFC 6376: "relaxed" means
  // "relaxed/simple". With a slash the body is whatever follows, so "relaxed/" has an empty body
  // and is refused.
  std::string_view body = "simple";
  Cursor cursor = cursorOf(text);
  if (cursorGetUntil(&cursor, '/', &header)) {
    (void)cursorSkip(&cursor, 1);
    body = cursorView(cursor);
  }
  uint32_t parsed = 0;
  // Cleared by either half, so a valid header can't hide an unknown body. "simple" sets no bit,
  // hence "simple/simple" succeeds with flags 0.
  bool known = true;
  if (asciiEqualsIgnoreCase(header, "relaxed")) {
    parsed |= DKIM_FL_RELAXED_HEADER;
  } else if (!asciiEqualsIgnoreCase(header, "simple")) {
    known = false;
  }
  if (asciiEqualsIgnoreCase(body, "relaxed")) {
    parsed |= DKIM_FL_RELAXED_BODY;
  } else if (!asciiEqualsIgnoreCase(body, "simple")) {
    known = false;
  }
  if (!known) {
    *error = quoted(text) + " is not HEADER/BODY with \"relaxed\" or \"simple\" for each";
    return false;
  }
  *flags = parsed;
  return true;
}

bool textHasControl(std::string_view text) {
  for (const char c : text) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // so as control bytes; with it, UTF-8 text passes.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < ' ' || u == 127) return true;
  }
  return false;
}

}  // namespace dkim::milter
