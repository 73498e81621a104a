// The dkim command's parts that need no process: the --dns-server form, names and identities,
// --key-record file text, the message verdict, JSON and line reports, and the exit status of
// several outcomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "lookup.h"
#include "names.h"
#include "report.h"

namespace {

using dkim_cli::Exit;

// Checks the dkim command's helper functions directly, mostly with tables of an input and its
// expected result. The report tests build DkimSignatureResult values by hand through signature()
// and FakeResults, so they need neither a message nor a key. Such values run through the verdict,
// the JSON report and the line report, while exitWorst is tested on bare exit codes. The table
// loops name their case in the trace, so a failure shows which row broke.
TEST(DnsServerArgument, BracketsAndPortsBecomeTheCompanionsForm) {
  struct Case {
    const char* text;
    const char* address;  // null: refused
  } const kCases[] = {
      {"192.0.2.1", "192.0.2.1"},       {"192.0.2.1:5353", "192.0.2.1@5353"}, {"[::1]:5353", "::1@5353"},
      {"[2001:db8::1]", "2001:db8::1"}, {"::1", "::1"},                       {"2001:db8::53", "2001:db8::53"},
      {"", nullptr},                    {"[::1", nullptr},                    {"[::1]5353", nullptr},
      {"[::1]:", nullptr},              {"192.0.2.1:", nullptr},              {"192.0.2.1:53a", nullptr},
      {"[]:53", nullptr},               {":53", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Filled beforehand so that a refused text can be shown to leave the output alone.
    std::string address = "unchanged";
    EXPECT_EQ(dkim_cli::dnsServerArgument(c.text, &address), c.address != nullptr);
    EXPECT_EQ(address, c.address != nullptr ? c.address : "unchanged");
  }
}

TEST(Names, DomainsSelectorsAndIdentities) {
  EXPECT_TRUE(dkim_cli::dnsNameValid("example.com"));
  EXPECT_TRUE(dkim_cli::dnsNameValid("2024-01_eu"));
  // 63 characters is the longest label DNS allows; the 64 tried below is one too many.
  EXPECT_TRUE(dkim_cli::dnsNameValid(std::string(63, 'a') + ".com"));
  for (const char* bad : {"", ".com", "example..com", "example.com.", "exa mple.com", "ex;ample", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(dkim_cli::dnsNameValid(bad));
  }
  EXPECT_FALSE(dkim_cli::dnsNameValid(std::string(64, 'a') + ".com"));
  // keyRecordName drops the final dot that dnsNameValid refuses, and lowers the case.
  EXPECT_EQ(dkim_cli::keyRecordName("Sel", "Example.COM."), "sel._domainkey.example.com");

  EXPECT_TRUE(dkim_cli::identityWithinDomain("@example.com", "example.com"));
  EXPECT_TRUE(dkim_cli::identityWithinDomain("alice@Mail.Example.com", "example.COM"));
  // The text does end in example.com, but not right after a dot or the @, so it is another domain.
  EXPECT_FALSE(dkim_cli::identityWithinDomain("alice@badexample.com", "example.com"));
  EXPECT_FALSE(dkim_cli::identityWithinDomain("alice@example.org", "example.com"));
  EXPECT_FALSE(dkim_cli::identityWithinDomain("example.com", "example.com"));
}

TEST(KeyRecordFileText, ZoneFileLinesAndPlainText) {
  // Quoted strings mark the zone-file form: their contents are joined and the text around them is
  // dropped. In plain text the line breaks go without a space in their place, so "k=rsa;" and
  // "p=MIIB" meet as "k=rsa;p=MIIB". The escape \059 is a decimal byte value and gives a
  // semicolon.
  struct Case {
    const char* name;
    std::string content;
    std::string record;
  } const kCases[] = {
      {"plain text with a final line break", "v=DKIM1; k=ed25519; p=abc=\n", "v=DKIM1; k=ed25519; p=abc="},
      {"CR LF and outer white space", "  v=DKIM1; p=abc\r\n\r\n", "v=DKIM1; p=abc"},
      {"broken over lines", "v=DKIM1; k=rsa;\np=MIIB\nIjAN\n", "v=DKIM1; k=rsa;p=MIIBIjAN"},
      {"keygen's zone-file line", "sel._domainkey IN TXT ( \"v=DKIM1; k=rsa; p=MII\" \"BIjAN\" )\n",
       "v=DKIM1; k=rsa; p=MIIBIjAN"},
      {"zone-file escapes", "x IN TXT \"a\\\"b\\059c\\\\\"", "a\"b;c\\"},
      {"zone-file comment", "x IN TXT \"v=DKIM1; p=abc\" ; \"not this\"\n", "v=DKIM1; p=abc"},
      {"nothing", " \n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dkim_cli::keyRecordFileText(c.content), c.record);
  }
}

// Results as dkimVerifyMessage() hands them out.
struct FakeResults {
  // Owns the array that results.signatures points into, so it must not grow or shrink after
  // construction.
  std::vector<DkimSignatureResult> signatures;
  DkimVerifyResults results{};

  // The pointer is taken from the member after the move, not from the parameter, whose contents
  // have moved away.
  explicit FakeResults(std::vector<DkimSignatureResult> s) : signatures(std::move(s)) {
    results.count = signatures.size();
    results.found = signatures.size();
    results.signatures = signatures.data();
  }
};

// Stores the selector pointer as given, so the text must outlive the result; the tests pass
// literals. Fields not set here, such as testing, are zero.
DkimSignatureResult signature(int result, const char* selector = "sel", int dnssec = DKIM_DNSSEC_INSECURE) {
  DkimSignatureResult s{};
  s.result = result;
  s.dnssec = dnssec;
  s.domain = "example.com";
  s.selector = selector;
  s.identity = "";
  s.algorithm = "rsa-sha256";
  s.canonicalization = "relaxed/relaxed";
  s.bPrefix = "dGhpcyBp";
  return s;
}

TEST(Report, VerdictOfAMessage) {
  using dkim_cli::Verdict;
  // One pass decides the message whatever stands beside it. Without a pass, a temporary failure
  // wins over a permanent one, since a later try may still pass. An empty list is a verdict of its
  // own but exits like a failure.
  struct Case {
    const char* name;
    std::vector<int> results;
    Verdict verdict;
    Exit code;
  } const kCases[] = {
      {"no signature", {}, Verdict::kNone, dkim_cli::kExitFail},
      {"one pass", {DKIM_OK}, Verdict::kPass, dkim_cli::kExitOk},
      {"a pass below a failure", {DKIM_ERR_BODY_HASH, DKIM_OK}, Verdict::kPass, dkim_cli::kExitOk},
      {"a pass beside a temporary failure", {DKIM_ERR_TRY_LATER, DKIM_OK}, Verdict::kPass, dkim_cli::kExitOk},
      {"failures only", {DKIM_ERR_VERIFY, DKIM_ERR_NO_KEY, DKIM_ERR_EXPIRED}, Verdict::kFail, dkim_cli::kExitFail},
      {"a temporary failure beside a failure", {DKIM_ERR_VERIFY, DKIM_ERR_TRY_LATER}, Verdict::kTemperror,
       dkim_cli::kExitTemporary},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<DkimSignatureResult> signatures;
    for (const int result : c.results) signatures.push_back(signature(result));
    FakeResults fake(signatures);
    EXPECT_EQ(dkim_cli::messageVerdict(fake.results), c.verdict);
    // Uses the expected verdict and not the computed one, so the two mappings are tested apart.
    EXPECT_EQ(dkim_cli::verdictExit(c.verdict), c.code);
  }
}

TEST(Report, JsonFieldsAndBytesThatAreNotUtf8) {
  FakeResults fake({signature(DKIM_OK, "s\xe9l\xff", DKIM_DNSSEC_SECURE), signature(DKIM_ERR_BODY_HASH)});
  const std::string text = dkim_cli::reportJson("dir/m\xc3\xa9ssage.eml", fake.results);
  ASSERT_EQ(text.back(), '\n');
  // The only line break is the last byte, so a report stays on one line.
  ASSERT_EQ(text.find('\n'), text.size() - 1);
  const nlohmann::json report = nlohmann::json::parse(text);
  EXPECT_EQ(report["file"], "dir/m\xc3\xa9ssage.eml");  // valid UTF-8 stays as it is
  EXPECT_EQ(report["result"], "pass");
  ASSERT_EQ(report["signatures"].size(), 2u);
  const nlohmann::json& first = report["signatures"][0];
  EXPECT_EQ(first["s"], "s\xef\xbf\xbdl\xef\xbf\xbd");  // each bad byte a U+FFFD
  EXPECT_EQ(first["dnssec"], "secure");
  EXPECT_EQ(first["i"], "");
  EXPECT_EQ(first["b"], "dGhpcyBp");
  // A pass has no error key at all, not an empty one.
  EXPECT_FALSE(first.contains("error"));
  const nlohmann::json& second = report["signatures"][1];
  EXPECT_EQ(second["result"], "fail");
  EXPECT_EQ(second["error"], dkimResultReason(DKIM_ERR_BODY_HASH));
  for (const auto& s : report["signatures"]) {
    for (const char* key : {"result", "d", "s", "i", "a", "b", "dnssec"}) EXPECT_TRUE(s[key].is_string()) << key;
  }
}

TEST(Report, LinesKeepOneLinePerSignature) {
  FakeResults fake({signature(DKIM_OK, "a\r\nb"), signature(DKIM_ERR_VERIFY, "sel", DKIM_DNSSEC_NONE)});
  EXPECT_EQ(dkim_cli::reportLines("m.eml", fake.results),
            "m.eml pass d=example.com s=a??b a=rsa-sha256 dnssec=insecure\n"
            "m.eml fail d=example.com s=sel a=rsa-sha256 dnssec=none error=\"" +
                std::string(dkimResultReason(DKIM_ERR_VERIFY)) + "\"\n");
  FakeResults none({});
  EXPECT_EQ(dkim_cli::reportLines("-", none.results), "- none\n");
  // A file name with a line break in it cannot add a line either.
  EXPECT_EQ(dkim_cli::reportLines("a\nb.eml", none.results), "a?b.eml none\n");
  // 13 characters cover "a?b.eml pass " with its final space.
  EXPECT_EQ(dkim_cli::reportLines("a\nb.eml", fake.results).substr(0, 13), "a?b.eml pass ");
}

TEST(ExitWorst, ErrorsOutrankVerdictsAndTwoOutranksOne) {
  using dkim_cli::exitWorst;
  EXPECT_EQ(exitWorst(dkim_cli::kExitOk, dkim_cli::kExitFail), dkim_cli::kExitFail);
  // The same pair in both orders: the result must not depend on which came first.
  EXPECT_EQ(exitWorst(dkim_cli::kExitTemporary, dkim_cli::kExitFail), dkim_cli::kExitTemporary);
  EXPECT_EQ(exitWorst(dkim_cli::kExitFail, dkim_cli::kExitTemporary), dkim_cli::kExitTemporary);
  EXPECT_EQ(exitWorst(dkim_cli::kExitTemporary, dkim_cli::kExitDataErr), dkim_cli::kExitDataErr);
  // Here the second argument wins and in the next line the first, so rank decides and not
  // position.
  EXPECT_EQ(exitWorst(dkim_cli::kExitDataErr, dkim_cli::kExitNoInput), dkim_cli::kExitNoInput);
  EXPECT_EQ(exitWorst(dkim_cli::kExitIoErr, dkim_cli::kExitCantCreat), dkim_cli::kExitIoErr);
  EXPECT_EQ(exitWorst(dkim_cli::kExitOk, dkim_cli::kExitOk), dkim_cli::kExitOk);
}

}  // namespace
