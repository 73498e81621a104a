/*
 * Tests the small parsers for single configuration values: sockets, DNS servers, file modes,
 * domain names, selectors, header names and canonicalizations. They share one contract: return
 * true and store the result, if there is one, or return false, give a reason in the error string
 * and leave the output as it was. Table tests check the last part by filling the output with a
 * marker before the call and looking for it after a refusal.
 */
#include "milter/config_values.h"

#include <gtest/gtest.h>

#include <string>

#include "dkim.h"
#include "support/test_util.h"

namespace dkim::milter {
namespace {

// A refused text must leave the caller's SocketSpec alone, which the marker in parsed.text shows.
TEST(SocketSpecTest, FormsAndRefusals) {
  struct Case {
    std::string text;
    bool ok;
    bool isUnix;
    const char* path;
  };
  // The prefix fixes the address family, so an IPv6 address after inet: is refused although it is
  // valid in itself. "local:" gives the same result as "unix:". The last text is built with its
  // length, 9, because a plain literal would end at the NUL and pass as the valid path /a.
  const Case kCases[] = {
      {"inet:8891@127.0.0.1", true, false, ""},
      {"inet:65535@0.0.0.0", true, false, ""},
      {"inet6:8891@::1", true, false, ""},
      {"unix:/run/dkim/milter.sock", true, true, "/run/dkim/milter.sock"},
      {"local:/var/spool/postfix/dkim/s", true, true, "/var/spool/postfix/dkim/s"},
      {"inet:8891", false, false, ""},             // every interface: refused
      {"inet:@127.0.0.1", false, false, ""},
      {"inet:65536@127.0.0.1", false, false, ""},
      {"inet:88x1@127.0.0.1", false, false, ""},
      {"inet:8891@::1", false, false, ""},         // an IPv6 address needs inet6:
      {"inet6:8891@127.0.0.1", false, false, ""},
      {"inet:8891@127.0.0.1 ", false, false, ""},
      {"inet:8891@mail.example", false, false, ""},
      {"unix:", false, false, ""},
      {"unix:relative", false, false, ""},
      {"", false, false, ""},
      {std::string("unix:/a\0b", 9), false, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(dkim_test::escapeBytes(c.text));
    SocketSpec parsed;
    parsed.text = "unchanged";
    std::string error;
    ASSERT_EQ(socketSpecParse(c.text, &parsed, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(parsed.text, "unchanged");
      // The fields below are set by a successful parse only, so a refused case stops here.
      continue;
    }
    EXPECT_EQ(parsed.text, c.text);
    EXPECT_EQ(parsed.isUnix, c.isUnix);
    EXPECT_EQ(parsed.path, c.path);
  }
}

TEST(DnsServerTest, AddressWithOptionalPort) {
  struct Case {
    const char* text;
    const char* expected;  // null: refused
  };
  const Case kCases[] = {
      {"127.0.0.1", "127.0.0.1@53"},   {"127.0.0.1@5353", "127.0.0.1@5353"}, {"::1@53", "::1@53"},
      {"2001:db8::53", "2001:db8::53@53"}, {"127.0.0.1@", nullptr},       {"127.0.0.1@0", nullptr},
      {"127.0.0.1@65536", nullptr},    {"@53", nullptr},                     {"ns.example", nullptr},
      {"127.0.0.1:53", nullptr},       {"", nullptr},                        {"1.2.3.4@53@53", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string out = "unchanged";
    std::string error;
    EXPECT_EQ(dnsServerParse(c.text, &out, &error), c.expected != nullptr) << error;
    EXPECT_EQ(out, c.expected ? c.expected : "unchanged");
  }
}

TEST(FileModeTest, OctalDigitsUpTo0777) {
  struct Case {
    const char* text;
    int expected;  // -1: refused
  };
  // The limit is on the value, not the length: "00000600" passes, while "1777" is above 0777. The
  // run of twenty sevens stands for 60 bits and must be refused, not cut down to fit a mode_t.
  const Case kCases[] = {{"0660", 0660}, {"660", 0660}, {"0", 0},     {"0777", 0777}, {"00000600", 0600},
                         {"1777", -1},   {"0668", -1},  {"", -1},     {"-660", -1},   {"0660 ", -1},
                         {"77777777777777777777", -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // 01234 is above 0777, so it cannot be mistaken for an accepted mode.
    mode_t mode = 01234;
    std::string error;
    EXPECT_EQ(fileModeParse(c.text, &mode, &error), c.expected >= 0) << error;
    EXPECT_EQ(mode, c.expected >= 0 ? static_cast<mode_t>(c.expected) : 01234u);
  }
}

TEST(DomainNameTest, LabelsLowerCasedAndChecked) {
  // 63 characters is the longest label DNS allows. The table tries this length and, with one more
  // "a", the first that must fail.
  const std::string label63(63, 'a');
  struct Case {
    std::string text;
    bool ok;
    std::string lower;
  };
  const Case kCases[] = {
      {"Example.COM", true, "example.com"},
      {"_dmarc.example", true, "_dmarc.example"},
      {"a-b.c", true, "a-b.c"},
      {"localhost", true, "localhost"},
      {label63 + ".example", true, label63 + ".example"},
      {label63 + "a.example", false, ""},
      {"example.com.", false, ""},
      {".example.com", false, ""},
      {"example..com", false, ""},
      {"exa mple.com", false, ""},
      {"ex\xc3\xa4mple.com", false, ""},  // A-labels only
      {"", false, ""},
      {std::string(254, 'a'), false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string lower = "unchanged";
    std::string error;
    EXPECT_EQ(domainNameParse(c.text, &lower, &error), c.ok) << error;
    EXPECT_EQ(lower, c.ok ? c.lower : "unchanged");
    // The error string is new for each case, so this holds the parser to writing a reason exactly
    // when it refuses.
    EXPECT_EQ(error.empty(), c.ok);
  }
  std::string error;
  // selectorParse has no output for a changed spelling; it just accepts or refuses the text as it
  // stands.
  EXPECT_TRUE(selectorParse("Sel-2024.Jan", &error)) << "selectors keep their case";
  EXPECT_FALSE(selectorParse("sel 1", &error));
}

TEST(HeaderNameTest, PrintableWithoutSeparators) {
  std::string error;
  // The last name is made of punctuation alone: unusual, but valid in a field name, so a check for
  // letters, digits and hyphens would be too strict.
  for (const char* name : {"From", "X-Mailer", "List-Unsubscribe-Post", "!#$%&'*+-.^_`|~"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(headerNameParse(name, &error)) << error;
  }
  for (const char* name : {"", "X Mailer", "From:", "a,b", "a;b", "caf\xc3\xa9", "tab\there"}) {
    SCOPED_TRACE(dkim_test::escapeBytes(name));
    EXPECT_FALSE(headerNameParse(name, &error));
  }
}

TEST(CanonicalizationTest, HeaderSlashBody) {
  struct Case {
    const char* text;
    int expected;  // -1: refused
  };
  // A single word applies to the header, and the body then stays simple, so "relaxed" gives the
  // header flag alone. A slash with nothing on one side is refused rather than filled in.
  const Case kCases[] = {
      {"relaxed/relaxed", DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY},
      {"simple/simple", 0},
      {"relaxed/simple", DKIM_FL_RELAXED_HEADER},
      {"Simple/Relaxed", DKIM_FL_RELAXED_BODY},
      {"relaxed", DKIM_FL_RELAXED_HEADER},
      {"simple", 0},
      {"relaxed/", -1},
      {"/relaxed", -1},
      {"relaxed/relaxed/relaxed", -1},
      {"nowsp", -1},
      {"", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // With these bits set beforehand, "simple/simple" must bring the word down to 0: the parser
    // has to assign the flags, not add them to what is there.
    uint32_t flags = 0xFFu;
    std::string error;
    EXPECT_EQ(canonicalizationParse(c.text, &flags, &error), c.expected >= 0) << error;
    EXPECT_EQ(flags, c.expected >= 0 ? static_cast<uint32_t>(c.expected) : 0xFFu);
  }
}

}  // namespace
}  // namespace dkim::milter
