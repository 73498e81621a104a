// Readers of the configuration's own value formats (socket, DNS server, file mode, names), each
// through the bounded cursor. Each returns true with its result, or false with the reason in
// `error` (a phrase without the key, which the caller adds).
#ifndef DKIM_APPS_MILTER_CONFIG_VALUES_H_
#define DKIM_APPS_MILTER_CONFIG_VALUES_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "milter/config.h"

namespace dkim::milter {

// "inet:PORT@IPV4", "inet6:PORT@IPV6" or "unix:/absolute/path" ("local:" is the same as "unix:").
// An inet socket names its address: a milter open to every network would sign anyone's mail.
[[nodiscard]] bool socketSpecParse(std::string_view text, SocketSpec* out, std::string* error);

// "ADDRESS" (port 53) or "ADDRESS@PORT", an IPv4 or IPv6 literal; `out` gets "ADDRESS@PORT".
[[nodiscard]] bool dnsServerParse(std::string_view text, std::string* out, std::string* error);

// A file mode of octal digits ("0660", "660"), at most 0777.
[[nodiscard]] bool fileModeParse(std::string_view text, mode_t* mode, std::string* error);

// A domain name of letters, digits, "-" and "_" in dot-separated labels of 1 to 63 characters,
// 253 at most, without a final dot; `lower` gets it in lower case.
[[nodiscard]] bool domainNameParse(std::string_view text, std::string* lower, std::string* error);

// A selector: the same form as a domain name (its case is kept).
[[nodiscard]] bool selectorParse(std::string_view text, std::string* error);

// A header field name to sign: printable ASCII without ":" (RFC 5322), nor "," or ";", which
// separate names in the signing library's list.
[[nodiscard]] bool headerNameParse(std::string_view text, std::string* error);

// "relaxed/relaxed", "simple/relaxed", ... or one word (the header's; the body then "simple"), in
// any case; `flags` gets the DKIM_FL_RELAXED_ bits.
[[nodiscard]] bool canonicalizationParse(std::string_view text, uint32_t* flags, std::string* error);

// Whether `text` holds a control byte or is not plain text (paths, ids): such a value cannot be
// written into a log line or a header field as it is.
[[nodiscard]] bool textHasControl(std::string_view text);

}  // namespace dkim::milter

#endif  // DKIM_APPS_MILTER_CONFIG_VALUES_H_
