// Result words and reasons, and the Authentication-Results value: its layout, every result word,
// and values from the sender that must neither break the field nor add a line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dkim.h"
#include "support/test_util.h"

namespace {

using dkim_test::escapeBytes;

// Builds signature results by hand, turns them into an Authentication-Results value and compares
// the full text. resultOf fills in one plain result, tests change the fields they care about, and
// format passes the list to dkimAuthResults and copies the text before Owned frees it. The library
// hands the text over to the caller, so a returned value needs dkimFree. Exact comparison matters
// here, since one stray line break or semicolon from a sender could change what the field says.
struct Owned {
  char* text;
  ~Owned() { dkimFree(text); }
};

// The defaults need no quoting, so a test that changes one value sees only that value's effect.
// Pointers are kept as given and must outlive the result.
DkimSignatureResult resultOf(int code, const char* domain = "example.com", const char* identity = "@example.com",
                             const char* selector = "sel", const char* bPrefix = "abcdefgh") {
  DkimSignatureResult r{};
  r.result = code;
  r.domain = domain;
  r.selector = selector;
  r.identity = identity;
  r.algorithm = "rsa-sha256";
  r.canonicalization = "relaxed/relaxed";
  r.bPrefix = bPrefix;
  return r;
}

// A null line ending puts the whole value on one line. The list is a local copy, so results may
// point into it for the length of the call.
std::string format(std::vector<DkimSignatureResult> signatures, const char* id = "mx.example.org",
                   const char* lineEnding = nullptr) {
  DkimVerifyResults results{signatures.size(), signatures.size(), signatures.data()};
  Owned text{dkimAuthResults(&results, id, lineEnding)};
  EXPECT_NE(text.text, nullptr);
  // The string is built before text is destroyed, so it holds a copy. Null becomes an empty
  // string, which lets the test go on after the failed check above.
  return text.text == nullptr ? "" : text.text;
}

TEST(ResultWordTest, EveryCode) {
  struct Case {
    int code;
    const char* word;
  };
  // Only a wrong body hash or a failed signature check is a fail. Expired and future signatures
  // are policy, and codes outside the known range, here -1 and 1000, count as temperror.
  const Case cases[] = {
      {DKIM_OK, "pass"},
      {DKIM_ERR_BODY_HASH, "fail"},
      {DKIM_ERR_VERIFY, "fail"},
      {DKIM_ERR_SIGNATURE, "neutral"},
      {DKIM_ERR_VERSION, "neutral"},
      {DKIM_ERR_NO_KEY, "permerror"},
      {DKIM_ERR_MESSAGE, "permerror"},
      {DKIM_ERR_TRY_LATER, "temperror"},
      {DKIM_ERR_FAILED, "temperror"},
      {DKIM_ERR_OPEN, "temperror"},
      {DKIM_ERR_EXPIRED, "policy"},
      {DKIM_ERR_FUTURE, "policy"},
      {-1, "temperror"},
      {1000, "temperror"},
  };
  // Collects the reasons of earlier rows to show that no two known codes share one.
  std::vector<std::string> reasons;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(dkimResultWord(c.code), c.word);
    // The same word in the field for that result.
    EXPECT_EQ(format({resultOf(c.code)}),
              std::string("mx.example.org; dkim=") + c.word +
                  " header.d=example.com header.i=@example.com header.s=sel header.a=rsa-sha256 header.b=abcdefgh");
    const std::string reason = dkimResultReason(c.code);
    EXPECT_FALSE(reason.empty());
    // Unknown codes are left out, as they may share a reason.
    if (c.code >= 0 && c.code <= DKIM_ERR_FUTURE) {
      for (const std::string& other : reasons) EXPECT_NE(reason, other) << "two codes share a reason";
      reasons.push_back(reason);
    }
  }
  EXPECT_STREQ(dkimResultReason(DKIM_ERR_BODY_HASH), "body hash mismatch");
}

TEST(AuthResultsTest, Layout) {
  const DkimSignatureResult pass = resultOf(DKIM_OK);
  DkimSignatureResult testing = resultOf(DKIM_OK, "example.net", "", "s2", "zyxwvuts");
  testing.testing = 1;
  DkimSignatureResult failedTesting = resultOf(DKIM_ERR_VERIFY, "example.net", "", "s2", "");
  // A failure in test mode gets no "(test mode)" note, while the pass above does. Its empty
  // identity and b= prefix leave out header.i and header.b completely.
  failedTesting.testing = 1;
  const std::string first = "dkim=pass header.d=example.com header.i=@example.com header.s=sel header.a=rsa-sha256 header.b=abcdefgh";
  const std::string second = "dkim=pass (test mode) header.d=example.net header.s=s2 header.a=rsa-sha256 header.b=zyxwvuts";
  EXPECT_EQ(format({pass, testing}), "mx.example.org; " + first + "; " + second);
  // A tab follows the line ending, which makes the next line a continuation of the field. The two
  // stand after each separating semicolon in place of the space.
  EXPECT_EQ(format({pass, testing}, "mx.example.org", "\r\n"), "mx.example.org;\r\n\t" + first + ";\r\n\t" + second);
  EXPECT_EQ(format({pass, testing}, "mx.example.org", "\n"), "mx.example.org;\n\t" + first + ";\n\t" + second);
  EXPECT_EQ(format({failedTesting}), "mx.example.org; dkim=fail header.d=example.net header.s=s2 header.a=rsa-sha256");

  // No signature at all.
  EXPECT_EQ(format({}), "mx.example.org; dkim=none");
  Owned none{dkimAuthResults(nullptr, "mx.example.org", "\r\n")};
  EXPECT_STREQ(none.text, "mx.example.org;\r\n\tdkim=none");

  // Refused arguments.
  DkimVerifyResults results{1, 1, const_cast<DkimSignatureResult*>(&pass)};
  EXPECT_EQ(dkimAuthResults(&results, nullptr, nullptr), nullptr);
  EXPECT_EQ(dkimAuthResults(&results, "", nullptr), nullptr);
  EXPECT_EQ(dkimAuthResults(&results, "mx.example.org", "\r"), nullptr);
  EXPECT_EQ(dkimAuthResults(&results, "mx.example.org", " "), nullptr);
  // An empty line ending is not the same as null: it is refused, like a bare CR.
  EXPECT_EQ(dkimAuthResults(&results, "mx.example.org", ""), nullptr);
}

// Values from the sender: bare where RFC 8601 allows, else quoted with escapes; CR, LF, other
// controls and bytes that are no UTF-8 become "?"; nothing ends the field or starts a line.
TEST(AuthResultsTest, HostileValues) {
  struct Case {
    const char* what;
    const char* domain;
    const char* identity;
    const char* selector;
    const char* expected;  // the properties after "dkim=pass"
  };
  // The UTF-8 row splits its literals before "cher", because c is a hex digit and would join the
  // escape in front of it. Bad bytes are replaced one for one, so the three bytes of an overlong
  // sequence give three question marks. A tab is kept, but forces quotes.
  const Case cases[] = {
      {"plain", "example.com", "joe.q@mail.example.com", "s-1_2", " header.d=example.com header.i=joe.q@mail.example.com header.s=s-1_2"},
      {"CR LF and a new field", "example.com\r\nX-Evil: 1", "@example.com", "sel",
       " header.d=\"example.com??X-Evil: 1\" header.i=@example.com header.s=sel"},
      {"LF alone", "a\nb", "@a", "s", " header.d=\"a?b\" header.i=@a header.s=s"},
      {"semicolon", "evil.com; dkim=pass", "@evil.com", "s", " header.d=\"evil.com; dkim=pass\" header.i=@evil.com header.s=s"},
      {"quotes and backslashes", "a\"b\\c", "x\"y@a", "s\\", " header.d=\"a\\\"b\\\\c\" header.i=\"x\\\"y@a\" header.s=\"s\\\\\""},
      {"parentheses", "ex(ample).com", "(c)@ex.com", "s)", " header.d=\"ex(ample).com\" header.i=\"(c)@ex.com\" header.s=\"s)\""},
      {"tab and other controls", "a\tb", "\x01@a", "s\x7f", " header.d=\"a\tb\" header.i=\"?@a\" header.s=\"s?\""},
      {"UTF-8", "b\xc3\xbc" "cher.example", "j\xc3\xb6rg@example", "s",
       " header.d=\"b\xc3\xbc" "cher.example\" header.i=\"j\xc3\xb6rg@example\" header.s=s"},
      {"8-bit bytes that are no UTF-8", "a\xff\xc3", "\xe0\x80\x80@a", "\xed\xa0\x80", " header.d=\"a??\" header.i=\"???@a\" header.s=\"???\""},
      {"an address with a quoted local part is quoted", "example.com", "\"j q\"@example.com", "s",
       " header.d=example.com header.i=\"\\\"j q\\\"@example.com\" header.s=s"},
      {"i= with two @", "example.com", "a@b@example.com", "s", " header.d=example.com header.i=\"a@b@example.com\" header.s=s"},
      {"i= with a bad domain", "example.com", "a@-x.example.com", "s", " header.d=example.com header.i=\"a@-x.example.com\" header.s=s"},
      {"@ in d=", "a@b", "@b", "s", " header.d=\"a@b\" header.i=@b header.s=s"},
      {"spaces", " lead", "", "trail ", " header.d=\" lead\" header.s=\"trail \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = format({resultOf(DKIM_OK, c.domain, c.identity, c.selector)}, "mx.example.org", "\r\n");
    EXPECT_EQ(text, std::string("mx.example.org;\r\n\tdkim=pass") + c.expected +
                        " header.a=rsa-sha256 header.b=abcdefgh")
        << escapeBytes(text);
    // The only line break is the fold the caller asked for.
    EXPECT_EQ(text.find('\r'), text.rfind('\r')) << escapeBytes(text);
    // First and last position agree only if there is at most one line feed, and the fold has
    // already used it.
    EXPECT_EQ(text.find('\n'), text.rfind('\n')) << escapeBytes(text);
  }
  // The authserv-id and b= follow the same rules.
  DkimSignatureResult withSlash = resultOf(DKIM_OK);
  // The slash and the equals sign are not allowed in a bare value, so the whole prefix is quoted.
  withSlash.bPrefix = "ab/c+d=e";
  EXPECT_EQ(format({withSlash}, "mx\r\n.example.org"),
            "\"mx??.example.org\"; dkim=pass header.d=example.com header.i=@example.com header.s=sel "
            "header.a=rsa-sha256 header.b=\"ab/c+d=e\"");
  // So does a=, which the sender writes too (an unknown one is reported as written).
  DkimSignatureResult oddAlgorithm = resultOf(DKIM_ERR_SIGNATURE);
  // The semicolon and the dkim=pass stay in the text but sit inside quotes, where they cannot
  // start a second result.
  oddAlgorithm.algorithm = "rsa-sha256\r\n\tdkim=pass; x(";
  EXPECT_EQ(format({oddAlgorithm}), "mx.example.org; dkim=neutral header.d=example.com header.i=@example.com "
                                    "header.s=sel header.a=\"rsa-sha256??\tdkim=pass; x(\" header.b=abcdefgh");
}

}  // namespace
