/*
 * Checks how networks are parsed from text, how a client's socket address is matched against a
 * list of them and how an address is written as text. Address and networksOf build the inputs from
 * literals and turn a bad literal into a test failure, so the tests need no socket and no network.
 */
#include "milter/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

namespace dkim::milter {
namespace {

// A socket address of the text `address`, as libmilter hands it to the connect callback.
struct Address {
  sockaddr_storage storage{};
  // v4 and v6 are two views of the same zeroed storage. The family is set only after inet_pton has
  // accepted the text, so a bad literal leaves it 0.
  explicit Address(const char* text) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
    } else {
      ADD_FAILURE() << "bad test address " << text;
    }
  }
  // Points into this object. A temporary Address lasts to the end of the full expression, long
  // enough for a call that takes get() as its argument.
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

std::vector<Network> networksOf(std::initializer_list<const char*> texts) {
  std::vector<Network> networks;
  for (const char* text : texts) {
    Network network;
    std::string error;
    EXPECT_TRUE(networkParse(text, &network, &error)) << text << ": " << error;
    networks.push_back(network);
  }
  return networks;
}

TEST(NetworkTest, ParseFormsAndRefusals) {
  struct Case {
    const char* text;
    bool ok;
    unsigned int prefix;
  };
  const Case kCases[] = {
      {"192.0.2.1", true, 32},     {"192.0.2.0/24", true, 24}, {"0.0.0.0/0", true, 0},
      {"10.0.0.0/8", true, 8},     {"2001:db8::/32", true, 32}, {"::1", true, 128},
      {"::/0", true, 0},           {"::ffff:192.0.2.0/120", true, 120},
      {"10.1.0.0/8", false, 0},    // host bits set
      {"192.0.2.1/33", false, 0},  {"2001:db8::/129", false, 0}, {"192.0.2.0/", false, 0},
      {"192.0.2.0/24x", false, 0}, {"/24", false, 0},            {"192.0.2", false, 0},
      {"256.0.0.0/8", false, 0},   {"example.com", false, 0},    {"", false, 0},
      {"192.0.2.0/ 24", false, 0}, {"192.0.2.0/99999999999999999999", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Network network;
    // No valid prefix is above 128, so a 999 that survives shows that a refused text did not write
    // the prefix.
    network.prefix = 999;
    std::string error;
    EXPECT_EQ(networkParse(c.text, &network, &error), c.ok) << error;
    EXPECT_EQ(network.prefix, c.ok ? c.prefix : 999u);
    EXPECT_EQ(error.empty(), c.ok);
  }
}

TEST(NetworkTest, ClientAddressesAgainstTheList) {
  const std::vector<Network> networks = networksOf({"192.0.2.0/25", "10.0.0.0/8", "2001:db8:1::/48", "127.0.0.1"});
  struct Case {
    const char* address;
    bool inside;
  };
  const Case kCases[] = {
      {"192.0.2.0", true},         {"192.0.2.127", true},        {"192.0.2.128", false},
      {"10.255.255.255", true},    {"11.0.0.0", false},          {"127.0.0.1", true},
      {"127.0.0.2", false},        {"2001:db8:1:ffff::1", true}, {"2001:db8:2::1", false},
      {"::ffff:10.1.2.3", true},   // an IPv4 client on an IPv6 socket
      {"::ffff:192.0.2.200", false}, {"::1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    const Address address(c.address);
    EXPECT_EQ(networkListContains(networks, address.get()), c.inside);
  }
  // A client without an IP address, be it null or a Unix socket, is in no network.
  EXPECT_FALSE(networkListContains(networks, nullptr));
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_FALSE(networkListContains(networks, reinterpret_cast<const sockaddr*>(&local)));
  // A prefix of 0 compares no bits and so takes in any IPv4 address, while an empty list takes in
  // none, not even loopback.
  EXPECT_TRUE(networkListContains(networksOf({"0.0.0.0/0"}), Address("203.0.113.9").get()));
  EXPECT_FALSE(networkListContains({}, Address("127.0.0.1").get()));
}

TEST(NetworkTest, AddressText) {
  EXPECT_EQ(networkAddressText(Address("192.0.2.7").get()), "192.0.2.7");
  EXPECT_EQ(networkAddressText(Address("2001:db8::7").get()), "2001:db8::7");
  EXPECT_EQ(networkAddressText(nullptr), "unknown");
}

}  // namespace
}  // namespace dkim::milter
