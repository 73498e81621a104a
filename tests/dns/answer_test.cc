// Reading DNS answers and checking query parts, without a server: TXT rdata in wire form,
// libunbound results of every kind (the answer handed to the library and the status returned),
// query names, q= methods and server addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dkim/key_answer.h"
#include "dns/internal.h"
#include "support/test_util.h"

namespace {

using dkim_test::escapeBytes;

// TXT rdata of `strings` in wire form.
std::string txtRdata(const std::vector<std::string>& strings) {
  std::string rdata;
  for (const std::string& s : strings) {
    // One length byte precedes each string, so "abc" becomes 03 61 62 63 and a 255-byte string
    // starts with ff. The cast keeps only the low eight bits of the size, so callers must pass
    // strings of at most 255 bytes.
    rdata.push_back(static_cast<char>(s.size()));
    rdata += s;
  }
  return rdata;
}

TEST(DnsTxtRdataJoin, JoinsStringsWithNothingBetween) {
  // 255 is the largest count a length byte can hold. Its byte is ff, which a reader using signed
  // char would take for -1.
  const std::string longString(255, 'k');
  struct Case {
    const char* name;
    std::string rdata;
    std::string joined;
  } const kCases[] = {
      {"one string", txtRdata({"v=DKIM1; p=abc"}), "v=DKIM1; p=abc"},
      {"two strings, split inside p=", txtRdata({"v=DKIM1; k=rsa; p=MIIB", "IjANBg"}), "v=DKIM1; k=rsa; p=MIIBIjANBg"},
      {"a full 255-byte string", txtRdata({longString, "tail"}), longString + "tail"},
      {"empty strings add nothing", txtRdata({"", "a", "", "b"}), "ab"},
      {"a single empty string", txtRdata({""}), ""},
      {"bytes kept as they are", txtRdata({std::string("a\0b", 3), "\xff;"}), std::string("a\0b\xff;", 5)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Text already in the output shows that the join appends to it and does not replace it.
    std::string out = "kept:";
    ASSERT_TRUE(dkim::dnsTxtRdataJoin(c.rdata, &out));
    EXPECT_EQ(escapeBytes(out), escapeBytes("kept:" + c.joined));
  }
}

// Rdata with no string at all is refused, while a single empty string (one zero byte) is accepted
// in the test above. The literals are split after the length byte because the letters a to f would
// otherwise be read as more digits of the hex escape.
TEST(DnsTxtRdataJoin, MalformedRdataLeavesOutputUnchanged) {
  struct Case {
    const char* name;
    std::string rdata;
  } const kCases[] = {
      {"no string at all", ""},
      {"length past the end", std::string("\x05" "abc", 4)},
      {"second string cut short", txtRdata({"abc"}) + std::string("\x03" "d", 2)},
      {"a length byte alone at the end", txtRdata({"abc"}) + std::string("\x01", 1)},
      {"255 announced, 254 given", std::string("\xff", 1) + std::string(254, 'x')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = "unchanged";
    EXPECT_FALSE(dkim::dnsTxtRdataJoin(c.rdata, &out));
    // In the "second string cut short" case "abc" is read before the fault shows. A join that
    // appended as it went would leave "unchangedabc" here.
    EXPECT_EQ(out, "unchanged");
  }
}

// A libunbound result built by hand: the fields dnsAnswerRead reads.
struct FakeResult {
  // The strings in `rdatas` own the bytes, `data` points into them, and `result` points into
  // `data` and `len`. A copy of this object would still point into the buffers of its source, so
  // the tables build each one in place.
  std::vector<std::string> rdatas;
  std::vector<char*> data;
  std::vector<int> len;
  ub_result result{};

  FakeResult(int rcode, std::vector<std::string> records, bool secure = false, bool bogus = false)
      : rdatas(std::move(records)) {
    // The loop takes references because the stored pointers must lead to the strings kept in
    // `rdatas`. Lengths are passed separately since rdata may hold zero bytes.
    for (std::string& r : rdatas) {
      data.push_back(r.data());
      len.push_back(static_cast<int>(r.size()));
    }
    // The null pointer ends the array, as libunbound's own results do. It has to be added before
    // `result.data` is set below, because growing the vector may move its buffer.
    data.push_back(nullptr);
    result.qtype = 16;
    result.qclass = 1;
    result.rcode = rcode;
    result.data = data.data();
    result.len = len.data();
    // Both flags are derived from the arguments so that they can't contradict them: no records
    // means no data, and rcode 3 is the NXDOMAIN of the table below.
    result.havedata = !rdatas.empty();
    result.nxdomain = rcode == 3;
    result.secure = secure;
    result.bogus = bogus;
  }
};

std::vector<std::string> answerTexts(const DkimKeyAnswer& answer) {
  std::vector<std::string> texts;
  // Texts are copied by their stored length, so a zero byte inside a record would not cut it
  // short. The order of the answer is kept.
  for (size_t i = 0; i < answer.count; ++i)
    texts.emplace_back(answer.records[i].text.get(), answer.records[i].length);
  return texts;
}

TEST(DnsAnswerRead, StatusDnssecAndRecordsOfEachOutcome) {
  // Cutting at byte 20 leaves "v=DKIM1; k=ed25519; " with its final space in the first string and
  // "p=" at the start of the second. That space must survive the join.
  const std::string key = "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  const std::string spf = "v=spf1 -all";
  using Texts = std::vector<std::string>;
  // A missing name and a name without TXT data both mean that there is no key. Other rcodes and a
  // bogus answer mean that the lookup may succeed later, and they hand over no records.
  struct Case {
    const char* name;
    FakeResult fake;
    int status;
    int dnssec;
    Texts records;
  } kCases[] = {
      {"one record in two strings", FakeResult(0, {txtRdata({key.substr(0, 20), key.substr(20)})}),
       DKIM_LOOKUP_FOUND, DKIM_DNSSEC_INSECURE, {key}},
      {"every record handed over, the SPF one too", FakeResult(0, {txtRdata({spf}), txtRdata({key})}),
       DKIM_LOOKUP_FOUND, DKIM_DNSSEC_INSECURE, {spf, key}},
      {"secure answer", FakeResult(0, {txtRdata({key})}, true), DKIM_LOOKUP_FOUND, DKIM_DNSSEC_SECURE, {key}},
      {"malformed rdata passed over", FakeResult(0, {"\x09short", txtRdata({key})}),
       DKIM_LOOKUP_FOUND, DKIM_DNSSEC_INSECURE, {key}},
      {"NXDOMAIN is no key", FakeResult(3, {}), DKIM_LOOKUP_NO_KEY, DKIM_DNSSEC_INSECURE, {}},
      {"secure NXDOMAIN", FakeResult(3, {}, true), DKIM_LOOKUP_NO_KEY, DKIM_DNSSEC_SECURE, {}},
      {"no TXT data at the name", FakeResult(0, {}), DKIM_LOOKUP_NO_KEY, DKIM_DNSSEC_INSECURE, {}},
      {"SERVFAIL is temporary", FakeResult(2, {}), DKIM_LOOKUP_TRY_LATER, DKIM_DNSSEC_NONE, {}},
      {"REFUSED is temporary", FakeResult(5, {}), DKIM_LOOKUP_TRY_LATER, DKIM_DNSSEC_NONE, {}},
      // Validation failure: rcode 0 and the data as received, which must not reach the library.
      {"bogus answer with data", FakeResult(0, {txtRdata({key})}, false, true),
       DKIM_LOOKUP_TRY_LATER, DKIM_DNSSEC_BOGUS, {}},
  };
  for (Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new answer for each case keeps the status and records of one case from showing up in the
    // next.
    DkimKeyAnswer answer;
    EXPECT_EQ(dkim::dnsAnswerRead(0, &c.fake.result, &answer), c.status);
    EXPECT_EQ(answer.dnssec, c.dnssec);
    EXPECT_EQ(answerTexts(answer), c.records);
  }
}

TEST(DnsAnswerRead, ResolverErrorIsTemporary) {
  DkimKeyAnswer answer;
  // The result pointer is null here, so the error code has to be dealt with before the result is
  // looked at.
  EXPECT_EQ(dkim::dnsAnswerRead(UB_SERVFAIL, nullptr, &answer), DKIM_LOOKUP_TRY_LATER);
  EXPECT_EQ(dkim::dnsAnswerRead(UB_NOMEM, nullptr, &answer), DKIM_LOOKUP_TRY_LATER);
  EXPECT_EQ(answer.dnssec, DKIM_DNSSEC_NONE);
  EXPECT_EQ(answer.count, 0u);
  // libunbound may leave `data` null when there is no data (seen on SERVFAIL).
  FakeResult noData(0, {});
  // FakeResult would otherwise supply an array holding just the end marker. With rcode 0 both
  // shapes mean "no key", not a temporary failure.
  noData.result.data = nullptr;
  EXPECT_EQ(dkim::dnsAnswerRead(0, &noData.result, &answer), DKIM_LOOKUP_NO_KEY);
}

TEST(DnsAnswerRead, KeepsWhatTheAnswerHoldsUpToItsCap) {
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back(txtRdata({"record " + std::to_string(i)}));
  FakeResult fake(0, many);
  DkimKeyAnswer answer;
  EXPECT_EQ(dkim::dnsAnswerRead(0, &fake.result, &answer), DKIM_LOOKUP_FOUND);
  ASSERT_EQ(answer.count, DkimKeyAnswer::kMaxRecords);
  // Counting starts at 0, so "record 15" is the sixteenth: the first sixteen are kept in order,
  // the last four are dropped, and the status is still FOUND.
  EXPECT_EQ(answerTexts(answer).back(), "record 15");
}

TEST(DnsKeyName, BuildsTheNameOrRefusesIt) {
  const std::string label63(63, 'a');
  // With "s._domainkey." in front: 253 bytes, the longest name DNS carries.
  const std::string domain240 = label63 + "." + label63 + "." + label63 + "." + std::string(48, 'b');
  // A final dot is not counted towards the 253 bytes. The 64-byte label comes in a short name, so
  // the label limit alone refuses it. In the backslash case the escape \046 is decimal for a dot,
  // which would split the label differently from how it reads.
  struct Case {
    const char* name;
    std::string domain;
    std::string selector;
    bool built;
    std::string expected;
  } const kCases[] = {
      {"plain", "example.com", "sel", true, "sel._domainkey.example.com"},
      {"dotted selector", "example.com", "2024.eu", true, "2024.eu._domainkey.example.com"},
      {"absolute domain", "example.com.", "sel", true, "sel._domainkey.example.com."},
      {"63-byte label", label63 + ".com", "s", true, "s._domainkey." + label63 + ".com"},
      {"name of 253 bytes", domain240, "s", true, "s._domainkey." + domain240},
      {"253 bytes and the final dot", domain240 + ".", "s", true, "s._domainkey." + domain240 + "."},
      {"name of 254 bytes", domain240 + "b", "s", false, ""},
      {"64-byte label", std::string(64, 'a') + ".com", "s", false, ""},
      {"empty selector", "example.com", "", false, ""},
      {"empty domain", "", "sel", false, ""},
      {"empty label", "example..com", "sel", false, ""},
      {"leading dot", ".example.com", "sel", false, ""},
      {"two final dots", "example.com..", "sel", false, ""},
      {"selector ending in a dot", "example.com", "sel.", false, ""},
      {"backslash (a resolver escape)", "example.com", "a\\046b", false, ""},
      {"space", "example.com", "a b", false, ""},
      {"control byte", "exa\tmple.com", "sel", false, ""},
      {"8-bit byte", "ex\xc3\xa4mple.com", "sel", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string name = "unchanged";
    EXPECT_EQ(dkim::dnsKeyName(c.domain, c.selector, &name), c.built);
    // A refused name must leave the output as it was.
    EXPECT_EQ(name, c.built ? c.expected : "unchanged");
  }
}

TEST(DnsQueryAllowsTxt, DefaultOrListedMethod) {
  // A blank q= stands for the default method, but ":" is a list of two empty items and allows
  // nothing. "dns/txtx" and "dns/tx" show that the whole item is compared, not a prefix.
  struct Case {
    const char* query;
    bool allowed;
  } const kCases[] = {
      {"", true},          {"  ", true},           {"dns/txt", true},     {"DNS/TXT", true},
      {" dns/txt ", true}, {"x/y:dns/txt", true},  {"dns/txt:x/y", true}, {"x/y : dns/txt", true},
      {"x/y", false},      {"dns", false},         {"dns/txtx", false},   {"dns/tx", false},
      {":", false},        {"x/y:z/w", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("q=") + c.query);
    EXPECT_EQ(dkim::dnsQueryAllowsTxt(c.query), c.allowed);
  }
}

TEST(DnsServerAddress, AcceptsAddressesWithOptionalPort) {
  // Without a port, 53 is filled in. Ports run from 1 to 65535 and are written back as plain
  // decimal, so "053" becomes "53". The very long port must be refused, not wrapped round into the
  // valid range.
  struct Case {
    const char* text;
    const char* forward;  // null: refused
  } const kCases[] = {
      {"127.0.0.1", "127.0.0.1@53"},
      {"127.0.0.1@5353", "127.0.0.1@5353"},
      {"::1", "::1@53"},
      {"::1@5353", "::1@5353"},
      {"2001:db8::53@65535", "2001:db8::53@65535"},
      {"10.0.0.1@053", "10.0.0.1@53"},
      {"", nullptr},
      {"localhost", nullptr},
      {"ns.example.com", nullptr},
      {"127.0.0.1@", nullptr},
      {"127.0.0.1@0", nullptr},
      {"127.0.0.1@65536", nullptr},
      {"127.0.0.1@99999999999999999999999", nullptr},
      {"127.0.0.1@53x", nullptr},
      {"127.0.0.1:53", nullptr},
      {"[::1]@53", nullptr},
      {"256.0.0.1", nullptr},
      {"@53", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string forward = "unchanged";
    std::string reason;
    const bool ok = dkim::dnsServerAddress(c.text, &forward, &reason);
    if (c.forward == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(forward, "unchanged");
      // The reason has to quote the refused text, so that a user can tell which address was meant.
      EXPECT_NE(reason.find(c.text), std::string::npos) << reason;
    } else {
      EXPECT_TRUE(ok) << reason;
      EXPECT_EQ(forward, c.forward);
    }
  }
}

}  // namespace
