// The DNS companion's pieces below its C API: reading answers (TXT rdata, result codes) and
// checking what goes into a query (names, q= methods, server addresses).
#ifndef DKIM_SRC_DNS_INTERNAL_H_
#define DKIM_SRC_DNS_INTERNAL_H_

#include <string>
#include <string_view>

#include <unbound.h>

#include "dkim.h"

namespace dkim {

// Joins the character-strings of one TXT record's rdata (wire form: a length byte, then that many
// bytes, repeated) with nothing between them, appending to `out`. Fails for no string at all or a
// string that runs past the end of the rdata; `out` is then unchanged.
[[nodiscard]] bool dnsTxtRdataJoin(std::string_view rdata, std::string* out);

// Turns libunbound's outcome of a TXT query (`err` its error code, `result` its result, which may
// be null when `err` is set) into a DKIM_LOOKUP_ status, adding each well-formed TXT record of the
// answer to `answer` and setting its DNSSEC status. A bogus answer adds nothing.
[[nodiscard]] int dnsAnswerRead(int err, const ub_result* result, DkimKeyAnswer* answer);

// The query name "selector._domainkey.domain". Fails (and leaves `name` unchanged) when the parts
// cannot form a DNS name: an empty label, a label over 63 bytes, a name over 253 bytes (a final
// dot aside), or a byte outside printable ASCII or a "\" (which the resolver would read as an
// escape, asking for another name).
[[nodiscard]] bool dnsKeyName(std::string_view domain, std::string_view selector, std::string* name);

// Whether a q= value allows the DNS TXT method: empty (the default), or a colon-separated list
// with "dns/txt" in it (case ignored, white space around items ignored).
[[nodiscard]] bool dnsQueryAllowsTxt(std::string_view query);

// Checks a server address "ADDR" or "ADDR@PORT" (IPv4 or IPv6, PORT 1..65535) and writes the form
// libunbound reads into `out` ("ADDR@PORT"); on failure writes the reason into `reason`.
[[nodiscard]] bool dnsServerAddress(std::string_view text, std::string* out, std::string* reason);

}  // namespace dkim

#endif  // DKIM_SRC_DNS_INTERNAL_H_
