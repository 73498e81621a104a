#include "milter/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace dkim::milter {
namespace {

TEST(FromDomainsTest, AddressForms) {
  struct Case {
    std::string value;  // as the mail server passes it, with its leading space
    std::vector<std::string> domains;
  };
  const Case kCases[] = {
      {" alice@example.com", {"example.com"}},
      {" Alice <alice@Example.COM>", {"example.com"}},
      {" \"Smith, Alice\" <alice@example.com>", {"example.com"}},
      {" \"a@evil.example\" <alice@example.com>", {"example.com"}},  // the quoted name is no address
      {" alice@example.com (Alice <alice@evil.example>)", {"example.com"}},
      {" (comment (nested) \\) ) alice @ example . com", {"example.com"}},
      {" \"quoted local\"@example.com", {"example.com"}},
      {" John Q. Public <jqp@example.com>", {"example.com"}},  // obsolete phrase with a dot
      {" <@relay.example,@other.example:alice@example.com>", {"example.com"}},  // obsolete route
      {" =?utf-8?q?J=C3=B6rg?= <joerg@example.de>", {"example.de"}},
      {" J\xc3\xb6rg <j\xc3\xb6rg@b\xc3\xbc" "cher.example>", {"b\xc3\xbc" "cher.example"}},  // RFC 6532
      {" alice@example.com,\r\n\tbob@example.org", {"example.com", "example.org"}},
      {" alice@example.com,\n bob@Example.org", {"example.com", "example.org"}},  // bare-LF folding
      {" a@x.example, , b@y.example", {"x.example", "y.example"}},
      {" Team: a@x.example, B <b@y.example>;", {"x.example", "y.example"}},
      {" Undisclosed:;", {}},
      {" alice@[192.0.2.1]", {"[192.0.2.1]"}},
      {"alice@example.com", {"example.com"}},  // no leading space (without SMFIP_HDR_LEADSPC)
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(dkim_test::escapeBytes(c.value));
    std::vector<std::string> domains{"unchanged"};
    std::string error;
    ASSERT_TRUE(fromDomains(c.value, &domains, &error)) << error;
    EXPECT_EQ(domains, c.domains);
  }
}

// A value that is not an address list is refused with a reason, and the output is left alone:
// the milter then does not sign, rather than sign for a domain it guessed.
TEST(FromDomainsTest, RefusalsLeaveTheOutputUnchanged) {
  const char* const kCases[] = {
      "",
      " ",
      " alice",
      " alice@",
      " @example.com",
      " alice@example..com",
      " alice@example.com.",
      " alice@example.com bob@example.org",
      " Alice <alice@example.com",
      " Alice alice@example.com>",
      " <alice@example.com> trailing",
      " \"unterminated <alice@example.com>",
      " (unterminated alice@example.com",
      " alice@[192.0.2.1",
      " Team: a@x.example",
      " Team: Inner: a@x.example;;",
      " alice@example.com\\",
      " <>",
      " alice@exa\x01mple.com",
      " <@relay.example alice@example.com>",
  };
  for (const char* value : kCases) {
    SCOPED_TRACE(dkim_test::escapeBytes(value));
    std::vector<std::string> domains{"unchanged"};
    std::string error;
    EXPECT_FALSE(fromDomains(value, &domains, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(domains, std::vector<std::string>{"unchanged"});
  }
}

TEST(FromDomainsTest, LongAndDeepInputStaysBounded) {
  // Deep comment nesting is counted, not recursed into.
  const std::string deep = " " + std::string(100000, '(') + std::string(100000, ')') + " a@example.com";
  std::vector<std::string> domains;
  std::string error;
  ASSERT_TRUE(fromDomains(deep, &domains, &error)) << error;
  EXPECT_EQ(domains, std::vector<std::string>{"example.com"});

  std::string many;
  for (int i = 0; i < 10000; ++i) many += " a" + std::to_string(i) + "@d" + std::to_string(i % 7) + ".example,";
  ASSERT_TRUE(fromDomains(many, &domains, &error)) << error;
  EXPECT_EQ(domains.size(), 10000u);
  EXPECT_EQ(domains[9999], "d3.example");
}

}  // namespace
}  // namespace dkim::milter
