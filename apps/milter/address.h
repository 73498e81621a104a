// The author's domain: the domain of each address in a From field (RFC 5322 section 3.4), the key
// of the signing table.
#ifndef DKIM_APPS_MILTER_ADDRESS_H_
#define DKIM_APPS_MILTER_ADDRESS_H_

#include <string>
#include <string_view>
#include <vector>

namespace dkim::milter {

// Reads the value of a From field (the text after the colon, folded lines included) as an address
// list: mailboxes ("a@example.com", "Name <a@example.com>", with comments, quoted strings and the
// obsolete forms) and groups ("Team: a@x.example, b@y.example;"). Returns true with the domain of
// every mailbox in `domains`, in lower case, in order; a domain literal ("[192.0.2.1]") is given
// as written. Returns false with a reason in `error` when the value is no address list; `domains`
// is then unchanged.
[[nodiscard]] bool fromDomains(std::string_view value, std::vector<std::string>* domains, std::string* error);

}  // namespace dkim::milter

#endif  // DKIM_APPS_MILTER_ADDRESS_H_
