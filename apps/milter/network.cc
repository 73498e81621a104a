// Client networks, read through the bounded cursor.
#include "milter/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "utils/internal.h"

namespace dkim::milter {

namespace {

// Only the characters are checked here; inet_pton judges their arrangement in networkParse. A
// slash is not accepted, so the scan there stops in front of a prefix.
[[nodiscard]] bool isAddressByte(unsigned char c) {
  return asciiIsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

[[nodiscard]] bool prefixMatches(const uint8_t* network, const uint8_t* address, unsigned int prefix) {
  const unsigned int whole = prefix / 8;
  if (std::memcmp(network, address, whole) != 0) return false;
  const unsigned int rest = prefix % 8;
  // Needed for full-length prefixes too: with /128, `whole` is 16 and network[16] would lie past
  // the array.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (network[whole] & mask) == (address[whole] & mask);
}

}  // namespace

bool networkParse(std::string_view text, Network* network, std::string* error) {
  Cursor cursor = cursorOf(text);
  const char* start = cursor.data;
  const size_t length = cursorSkipWhile(&cursor, isAddressByte);
  // inet_pton wants a terminated string, which a string_view does not promise.
  const std::string address(start, length);
  // Filled apart from the caller's object, so that `*network` changes only on success.
  Network parsed;
  if (length > 0 && inet_pton(AF_INET, address.c_str(), parsed.bytes) == 1) {
    parsed.family = AF_INET;
    parsed.prefix = 32;
  } else if (length > 0 && inet_pton(AF_INET6, address.c_str(), parsed.bytes) == 1) {
    parsed.family = AF_INET6;
    parsed.prefix = 128;
  } else {
    *error = "\"" + std::string(text) + "\" is not an IPv4 or IPv6 address with an optional /prefix";
    return false;
  }

  unsigned char slash = 0;
  if (cursorGetByte(&cursor, &slash)) {
    uint64_t prefix = 0;
    if (slash != '/' || !cursorGetDecimal(&cursor, 1000, &prefix) || cursor.len != 0) {
      *error = "\"" + std::string(text) + "\" is not an IPv4 or IPv6 address with an optional /prefix";
      return false;
    }
    // parsed.prefix still holds the address width here, so /33 is refused for IPv4 and accepted
    // for IPv6.
    if (prefix > parsed.prefix) {
      *error = "prefix /" + std::to_string(prefix) + " is longer than the address (" +
               std::to_string(parsed.prefix) + " bits)";
      return false;
    }
    parsed.prefix = static_cast<unsigned int>(prefix);
  }

  // Bits beyond the prefix must be zero.
  const unsigned int size = parsed.family == AF_INET ? 4 : 16;
  for (unsigned int bit = parsed.prefix; bit < size * 8; ++bit) {
    if (parsed.bytes[bit / 8] & (0x80 >> (bit % 8))) {
      *error = "\"" + std::string(text) + "\" has address bits set beyond its prefix /" +
               std::to_string(parsed.prefix);
      return false;
    }
  }
  *network = parsed;
  return true;
}

bool networkListContains(const std::vector<Network>& networks, const sockaddr* address) {
  if (address == nullptr) return false;
  uint8_t bytes[16];
  int family = address->sa_family;
  if (family == AF_INET) {
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  } else if (family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      family = AF_INET;
      std::memcpy(bytes, v6.s6_addr + 12, 4);
    } else {
      std::memcpy(bytes, v6.s6_addr, 16);
    }
  } else {
    return false;
  }
  for (const Network& network : networks) {
    // The family test must come first: for an IPv4 client only four of `bytes` are filled.
    if (network.family == family && prefixMatches(network.bytes, bytes, network.prefix)) return true;
  }
  return false;
}

std::string networkAddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address != nullptr && address->sa_family == AF_INET &&
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text)) {
    return text;
  }
  if (address != nullptr && address->sa_family == AF_INET6 &&
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text)) {
    return text;
  }
  return "unknown";
}

}  // namespace dkim::milter
