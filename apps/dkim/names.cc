/*
 * Checks and rewrites the names given on the command line before they reach the library or DNS.
 * The functions are pure: they work on the bytes of their arguments, keep no state and open no
 * connection, so a valid name need not exist. Letters are handled as ASCII only, independent of
 * the locale.
 */
#include "names.h"

#include <utility>

namespace dkim_cli {

namespace {

[[nodiscard]] bool labelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

[[nodiscard]] bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// `label` counts the bytes since the last dot. A zero count at a dot or at the end means an empty
// label, so ".a", "a..b" and "a." all fail.
bool dnsNameValid(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!labelByte(c) || ++label > 63) return false;
  }
  return label != 0;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string keyRecordName(std::string_view selector, std::string_view domain) {
  // One final dot is dropped, so "example.com." and "example.com" give the same key name.
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  constexpr std::string_view kMiddle = "._domainkey.";
  std::string name;
  name.reserve(selector.size() + kMiddle.size() + domain.size());
  name.append(selector).append(kMiddle).append(domain);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

bool dnsServerArgument(std::string_view text, std::string* address) {
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    // Inside brackets the colons belong to the address; only what follows "]" can be a port.
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!allDigits(port)) return false;
    }
  } else {
    const size_t colon = text.find(':');
    // One colon: IPv4 (or a name) and a port; more: an IPv6 address without brackets or port.
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (!allDigits(port)) return false;
    }
  }
  if (host.empty()) return false;
  std::string out(host);
  if (!port.empty()) out.append("@").append(port);
  *address = std::move(out);
  return true;
}

bool identityWithinDomain(std::string_view identity, std::string_view domain) {
  const size_t at = identity.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string host = asciiLower(identity.substr(at + 1));
  const std::string d = asciiLower(domain);
  if (host == d) return true;
  // The byte before the suffix must be a dot. For the domain example.com, mail.example.com has one
  // at index 4 and passes; badexample.com has "d" there and fails.
  return host.size() > d.size() && host.compare(host.size() - d.size(), d.size(), d) == 0 &&
         host[host.size() - d.size() - 1] == '.';
}

}  // namespace dkim_cli
