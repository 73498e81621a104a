// Existing Authentication-Results fields: which service they claim to come from (RFC 8601).
#ifndef DKIM_APPS_MILTER_AUTH_RESULTS_H_
#define DKIM_APPS_MILTER_AUTH_RESULTS_H_

#include <string>
#include <string_view>

namespace dkim::milter {

// Reads the authserv-id at the start of an Authentication-Results field value (RFC 8601 2.2): after
// any folding whitespace and comments, a token (RFC 2045) or a quoted string (unescaped). Returns
// true with the id, or false when the value does not start with one.
[[nodiscard]] bool authResultsServId(std::string_view value, std::string* id);

// Whether the field value `value` claims the authserv-id `ours` (ASCII case ignored, as for the
// host names authserv-ids are). A value whose id cannot be read claims nothing.
[[nodiscard]] bool authResultsClaims(std::string_view value, std::string_view ours);

}  // namespace dkim::milter

#endif  // DKIM_APPS_MILTER_AUTH_RESULTS_H_
