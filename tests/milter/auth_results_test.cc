#include "milter/auth_results.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_util.h"

namespace dkim::milter {
namespace {

TEST(AuthResultsTest, ServIdForms) {
  struct Case {
    std::string value;
    const char* id;  // null: none can be read
  };
  const Case kCases[] = {
      {" mx.example.com; dkim=pass header.d=example.com", "mx.example.com"},
      {" mx.example.com 1; none", "mx.example.com"},  // with an authres-version
      {" mx.example.com;none", "mx.example.com"},
      {"mx.example.com; none", "mx.example.com"},      // no leading space
      {" (forged by us) mx.example.com; dkim=pass", "mx.example.com"},
      {"\r\n\t(a (nested) \\) comment)\n mx.example.com; dkim=pass", "mx.example.com"},
      {" \"mx.example.com\"; dkim=pass", "mx.example.com"},
      {" \"mx.\\example.com\"; dkim=pass", "mx.example.com"},  // a quoted pair
      {" MX.Example.COM; dkim=pass", "MX.Example.COM"},
      {" mx.example.com", "mx.example.com"},
      {" mx.example.com(comment); none", "mx.example.com"},
      {"", nullptr},
      {"   ", nullptr},
      {" ; dkim=pass", nullptr},
      {" (unterminated mx.example.com; dkim=pass", nullptr},
      {" \"unterminated; dkim=pass", nullptr},
      {" \"\"; dkim=pass", nullptr},
      {" \x01mx.example.com; dkim=pass", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(dkim_test::escapeBytes(c.value));
    std::string id = "unchanged";
    EXPECT_EQ(authResultsServId(c.value, &id), c.id != nullptr);
    EXPECT_EQ(id, c.id ? c.id : "unchanged");
  }
}

// The fields the milter removes before it adds its own (RFC 8601 section 5): exactly those that
// claim its authserv-id, in any case, however they are written.
TEST(AuthResultsTest, ClaimsOurId) {
  struct Case {
    const char* value;
    bool claims;
  };
  const Case kCases[] = {
      {" mx.example.com; dkim=pass", true},
      {" MX.EXAMPLE.COM; dkim=pass", true},
      {" (x) \"mx.example.com\" ; dkim=pass", true},
      {" mx.example.com.evil; dkim=pass", false},
      {" mx.example.co; dkim=pass", false},
      {" other.example; dkim=pass header.d=mx.example.com", false},
      {" mx.example.com/1; dkim=pass", true},  // the id ends at a tspecial
      {" ", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(authResultsClaims(c.value, "mx.example.com"), c.claims);
  }
}

}  // namespace
}  // namespace dkim::milter
