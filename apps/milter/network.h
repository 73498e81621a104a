// Client networks: the address ranges whose mail is signed, and the test of a client address
// against them.
#ifndef DKIM_APPS_MILTER_NETWORK_H_
#define DKIM_APPS_MILTER_NETWORK_H_

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dkim::milter {

// An IPv4 or IPv6 address range: the first `prefix` bits of `bytes` (4 or 16 of them).
struct Network {
  int family = 0;  // AF_INET or AF_INET6
  uint8_t bytes[16] = {};
  unsigned int prefix = 0;
};

// Reads "ADDRESS" (one host) or "ADDRESS/PREFIX", IPv4 dotted quad or IPv6. Fails with a reason
// in `error` for anything else, also for an address with bits set beyond the prefix
// ("10.1.0.0/8": a typing mistake or a misunderstanding, never meant as written).
[[nodiscard]] bool networkParse(std::string_view text, Network* network, std::string* error);

// Whether the client address `address` (AF_INET or AF_INET6; an IPv4-mapped IPv6 address counts
// as its IPv4 address) lies in one of `networks`. False for other families.
[[nodiscard]] bool networkListContains(const std::vector<Network>& networks, const sockaddr* address);

// The address as text ("192.0.2.1", "2001:db8::1"), for the log; "unknown" for other families.
[[nodiscard]] std::string networkAddressText(const sockaddr* address);

}  // namespace dkim::milter

#endif  // DKIM_APPS_MILTER_NETWORK_H_
