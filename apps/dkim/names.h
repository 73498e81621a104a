// Names on the dkim command line: domains and selectors, key-record names, DNS server addresses.
#ifndef DKIM_APPS_DKIM_NAMES_H_
#define DKIM_APPS_DKIM_NAMES_H_

#include <string>
#include <string_view>

namespace dkim_cli {

// A domain or selector: dot-separated labels of 1 to 63 letters, digits, "-" and "_", at most 253
// bytes in all.
[[nodiscard]] bool dnsNameValid(std::string_view name);

// ASCII lower case.
[[nodiscard]] std::string asciiLower(std::string_view text);

// "selector._domainkey.domain" in lower case, the name a key record is published at.
[[nodiscard]] std::string keyRecordName(std::string_view selector, std::string_view domain);

// A --dns-server argument, ADDR or ADDR:PORT with an IPv6 ADDR in brackets ("[::1]:5353"; a bare
// IPv6 address without port is taken whole), as the DNS companion takes it: "ADDR@PORT" or "ADDR".
// Fails for an empty address, an unclosed bracket or a port that is not a number.
[[nodiscard]] bool dnsServerArgument(std::string_view text, std::string* address);

// Whether `identity` (i=) lies within `domain`: "...@domain" or "...@sub.domain", case ignored.
[[nodiscard]] bool identityWithinDomain(std::string_view identity, std::string_view domain);

}  // namespace dkim_cli

#endif  // DKIM_APPS_DKIM_NAMES_H_
