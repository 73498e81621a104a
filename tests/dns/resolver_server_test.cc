// Lookups against real DNS servers on loopback (tests/servers/dns_server.py): dnsmasq serving key
// records and their neighbours, a zone signed with ldnsutils served by nsd (as signed, and with a
// spoilt signature), the cache, and threads sharing one context.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "dkim/key_answer.h"
#include "dkim_dns.h"
#include "dns/server_process.h"
#include "support/test_util.h"

namespace {

using dkim_test::DnsServerProcess;
using dkim_test::TempDir;
using nlohmann::json;

struct DnsDeleter {
  // Contexts are released when they go out of scope, also when a failed ASSERT leaves the test
  // early.
  void operator()(DkimDns* dns) const { dkimDnsFree(dns); }
};
using DnsPtr = std::unique_ptr<DkimDns, DnsDeleter>;

const std::string kEd25519Key = "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const std::string kSpf = "v=spf1 ip4:192.0.2.0/24 -all";
const std::string kVerification = "site-verification=4f1b2c3d";

std::string rsaRecord(const char* file) {
  // The same function fills the zone and the expected values, so a changed key file can't put the
  // two out of step.
  return "v=DKIM1; k=rsa; p=" +
         dkim_test::pemBase64(dkim_test::readFile(std::string(DKIM_TEST_DATA_DIR "/keys/") + file));
}

// The record as the strings a zone holds: at most 255 bytes each.
json strings(const std::string& text) {
  json out = json::array();
  // A text of 300 bytes gives strings of 255 and 45 bytes, as substr stops at the end of the text.
  // An empty text gives an empty array.
  for (size_t at = 0; at < text.size(); at += 255) out.push_back(text.substr(at, 255));
  return out;
}

std::vector<std::string> sortedTexts(const DkimKeyAnswer& answer) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < answer.count; ++i)
    texts.emplace_back(answer.records[i].text.get(), answer.records[i].length);
  // DNS does not fix the order of records that share a name, so texts are compared sorted.
  // Expected lists with several records must be sorted too.
  std::sort(texts.begin(), texts.end());
  return texts;
}

// The servers are started once and shared by the tests of this suite. The state is static because
// GoogleTest builds a new fixture object for each test, while the suite set-up runs without one.
class DnsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    servers_ = new DnsServerProcess();
    // "nodata" has only a host address, so the name exists without TXT data, unlike a missing
    // name. "cached" and "uncached" are servers of their own because one test stops them while the
    // others still need the rest. "secure" and "bogus" serve the same zone name, and the second
    // has a spoilt signature for `sel`.
    const json config = {
        {"servers",
         json::array({
             {{"name", "plain"},
              {"type", "dnsmasq"},
              {"domains", {"example.com"}},
              {"ttl", 300},
              {"records",
               json::array({
                   {"rsa2048._domainkey.example.com", strings(rsaRecord("rsa2048.pub.pem"))},
                   {"ed._domainkey.example.com", strings(kEd25519Key)},
                   {"rotation._domainkey.example.com", strings(kEd25519Key)},
                   {"rotation._domainkey.example.com", strings(rsaRecord("rsa1024.pub.pem"))},
                   {"mixed._domainkey.example.com", strings(kSpf)},
                   {"mixed._domainkey.example.com", strings(kEd25519Key)},
                   {"mixed._domainkey.example.com", strings(kVerification)},
                   {"testing._domainkey.example.com", strings("v=DKIM1; t=y; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=")},
               })},
              {"hosts", json::array({{"nodata._domainkey.example.com", "192.0.2.1"}})}},
             {{"name", "cached"},
              {"type", "dnsmasq"},
              {"domains", {"example.net"}},
              {"ttl", 300},
              {"records", json::array({{"sel._domainkey.example.net", strings(kEd25519Key)}})}},
             {{"name", "uncached"},
              {"type", "dnsmasq"},
              {"domains", {"example.org"}},
              {"ttl", 0},
              {"records", json::array({{"sel._domainkey.example.org", strings(kEd25519Key)}})}},
             {{"name", "secure"},
              {"type", "nsd"},
              {"zone", "sec.example"},
              {"records", json::array({{"sel._domainkey.sec.example", strings(kEd25519Key)}})}},
             {{"name", "bogus"},
              {"type", "nsd"},
              {"zone", "sec.example"},
              {"broken", {"sel._domainkey.sec.example"}}},
         })}};
    std::string error;
    // A failed start is only recorded here and then reported by SetUp, so each test fails with the
    // reason.
    if (!servers_->start(config, dir_->path(), &error)) startError_ = new std::string(error);
  }

  static void TearDownTestSuite() {
    // The servers go before the directory, since they were started with its path. Clearing the
    // pointers lets a repeated run of the suite begin afresh; a stale `startError_` would make
    // SetUp fail.
    delete servers_;
    delete dir_;
    delete startError_;
    servers_ = nullptr;
    dir_ = nullptr;
    startError_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use
    // servers that did not start.
    if (startError_ != nullptr) GTEST_FAIL() << *startError_;
  }

  // A context asking `server`, optionally validating with the zone's trust anchor.
  static DnsPtr contextFor(const std::string& server, bool anchor = false, unsigned timeoutMs = 5000) {
    DnsPtr dns(dkimDnsNew());
    // The checks are EXPECT because ASSERT can't be used in a function that returns a value. All
    // settings are made before the context is handed out, and so before its first lookup.
    EXPECT_EQ(dkimDnsAddServer(dns.get(), servers_->server(server).c_str()), 1) << dkimDnsError(dns.get());
    EXPECT_EQ(dkimDnsSetTimeout(dns.get(), timeoutMs), 1);
    if (anchor) {
      // The anchor comes from "secure" whichever server is asked. With "bogus" the spoilt
      // signature is thus checked against that anchor, and with "plain" the anchor covers another
      // zone.
      const std::string path = servers_->servers().at("secure").at("trust_anchor");
      EXPECT_EQ(dkimDnsSetTrustAnchorFile(dns.get(), path.c_str()), 1) << dkimDnsError(dns.get());
    }
    return dns;
  }

  static TempDir* dir_;
  static DnsServerProcess* servers_;
  static std::string* startError_;
};

TempDir* DnsServerTest::dir_ = nullptr;
DnsServerProcess* DnsServerTest::servers_ = nullptr;
std::string* DnsServerTest::startError_ = nullptr;

TEST_F(DnsServerTest, AnswersOfThePlainServer) {
  DnsPtr dns = contextFor("plain");
  using Texts = std::vector<std::string>;
  Texts rotation = {kEd25519Key, rsaRecord("rsa1024.pub.pem")};
  Texts mixed = {kSpf, kEd25519Key, kVerification};
  // The expected lists are put in the order that sortedTexts gives.
  std::sort(rotation.begin(), rotation.end());
  std::sort(mixed.begin(), mixed.end());
  // No trust anchor is set, so each completed answer is INSECURE, also when there is no key. The
  // plain server is set up for example.com alone: its refusal of another zone says nothing about
  // whether a key exists, so it counts as temporary and has no DNSSEC status.
  struct Case {
    const char* name;
    const char* domain;
    const char* selector;
    int status;
    int dnssec;
    Texts records;
  } const kCases[] = {
      {"2048-bit key in two strings", "example.com", "rsa2048", DKIM_LOOKUP_FOUND, DKIM_DNSSEC_INSECURE,
       {rsaRecord("rsa2048.pub.pem")}},
      {"Ed25519 key", "example.com", "ed", DKIM_LOOKUP_FOUND, DKIM_DNSSEC_INSECURE, {kEd25519Key}},
      {"two key records", "example.com", "rotation", DKIM_LOOKUP_FOUND, DKIM_DNSSEC_INSECURE, rotation},
      {"a key among other TXT records", "example.com", "mixed", DKIM_LOOKUP_FOUND, DKIM_DNSSEC_INSECURE, mixed},
      {"t=y kept in the record", "example.com", "testing", DKIM_LOOKUP_FOUND, DKIM_DNSSEC_INSECURE,
       {"v=DKIM1; t=y; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}},
      {"case of the name ignored", "EXAMPLE.com", "ED", DKIM_LOOKUP_FOUND, DKIM_DNSSEC_INSECURE, {kEd25519Key}},
      {"NXDOMAIN", "example.com", "missing", DKIM_LOOKUP_NO_KEY, DKIM_DNSSEC_INSECURE, {}},
      {"a name without TXT data", "example.com", "nodata", DKIM_LOOKUP_NO_KEY, DKIM_DNSSEC_INSECURE, {}},
      {"a zone the server refuses", "elsewhere.org", "sel", DKIM_LOOKUP_TRY_LATER, DKIM_DNSSEC_NONE, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DkimKeyAnswer answer;
    EXPECT_EQ(dkimDnsLookup("dns/txt", c.domain, c.selector, &answer, dns.get()), c.status);
    EXPECT_EQ(answer.dnssec, c.dnssec);
    EXPECT_EQ(sortedTexts(answer), c.records);
  }

  // The joined strings make the whole key again.
  DkimKeyAnswer answer;
  // An empty query asks for the default method. The two ASSERTs guard the access to `records[0]`
  // below.
  ASSERT_EQ(dkimDnsLookup("", "example.com", "rsa2048", &answer, dns.get()), DKIM_LOOKUP_FOUND);
  ASSERT_EQ(answer.count, 1u);
  // The text is passed without its length, so it has to end in a zero byte. The returned key
  // belongs to the caller and is released below.
  EVP_PKEY* key = dkimCreatePubKeyDNSTXT(answer.records[0].text.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  dkimFreeKey(key);
}

TEST_F(DnsServerTest, DnssecStatusTravelsWithEachAnswer) {
  // Without an anchor nothing is validated, so the broken signature goes unnoticed and the record
  // is found as INSECURE. With the anchor the same answer is BOGUS and yields no record. A missing
  // name can be SECURE too, because a signed zone proves what it does not hold.
  struct Case {
    const char* name;
    const char* server;
    bool anchor;
    const char* selector;
    int status;
    int dnssec;
    size_t records;
  } const kCases[] = {
      {"signed zone, validated", "secure", true, "sel", DKIM_LOOKUP_FOUND, DKIM_DNSSEC_SECURE, 1},
      {"signed zone, proven missing", "secure", true, "missing", DKIM_LOOKUP_NO_KEY, DKIM_DNSSEC_SECURE, 0},
      {"signed zone, no trust anchor", "secure", false, "sel", DKIM_LOOKUP_FOUND, DKIM_DNSSEC_INSECURE, 1},
      // The spoilt signature arrives with rcode 0 and the record: neither may be used.
      {"broken signature, validated", "bogus", true, "sel", DKIM_LOOKUP_TRY_LATER, DKIM_DNSSEC_BOGUS, 0},
      {"broken signature, no trust anchor", "bogus", false, "sel", DKIM_LOOKUP_FOUND, DKIM_DNSSEC_INSECURE, 1},
      {"zone outside the anchor", "plain", true, "ed", DKIM_LOOKUP_FOUND, DKIM_DNSSEC_INSECURE, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new context: "secure" and "bogus" answer for the same name, and a cached
    // answer from one would hide what the other sends.
    DnsPtr dns = contextFor(c.server, c.anchor);
    // Wrapping the name in std::string compares the characters; comparing two `const char*` would
    // compare addresses.
    const char* domain = std::string(c.server) == "plain" ? "example.com" : "sec.example";
    DkimKeyAnswer answer;
    EXPECT_EQ(dkimDnsLookup("", domain, c.selector, &answer, dns.get()), c.status);
    EXPECT_EQ(answer.dnssec, c.dnssec);
    EXPECT_EQ(answer.count, c.records);
    if (c.records == 1) {
      EXPECT_EQ(sortedTexts(answer), std::vector<std::string>{kEd25519Key});
    }
  }
}

TEST_F(DnsServerTest, AnswersAreCachedForTheirTtl) {
  // The short timeout of 300 ms keeps the lookup against a stopped server from taking long.
  DnsPtr cached = contextFor("cached", false, 300);
  DnsPtr uncached = contextFor("uncached", false, 300);
  DkimKeyAnswer first;
  DkimKeyAnswer firstUncached;
  // Both lookups must succeed while the servers run. They fill the cache and show that the later
  // failure comes from the stop.
  ASSERT_EQ(dkimDnsLookup("", "example.net", "sel", &first, cached.get()), DKIM_LOOKUP_FOUND);
  ASSERT_EQ(dkimDnsLookup("", "example.org", "sel", &firstUncached, uncached.get()), DKIM_LOOKUP_FOUND);
  // If a server were still running, the lookups below would prove nothing about the cache, so a
  // failed stop ends the test. Neither server is started again here, so other tests of the suite
  // must not depend on them.
  ASSERT_TRUE(servers_->stop("cached"));
  ASSERT_TRUE(servers_->stop("uncached"));
  // With the servers gone, a TTL of 300 s still answers; a TTL of 0 must ask again, and cannot.
  DkimKeyAnswer again;
  EXPECT_EQ(dkimDnsLookup("", "example.net", "sel", &again, cached.get()), DKIM_LOOKUP_FOUND);
  EXPECT_EQ(sortedTexts(again), std::vector<std::string>{kEd25519Key});
  // The DNSSEC status has to come back from the cache along with the record.
  EXPECT_EQ(again.dnssec, DKIM_DNSSEC_INSECURE);
  DkimKeyAnswer gone;
  EXPECT_EQ(dkimDnsLookup("", "example.org", "sel", &gone, uncached.get()), DKIM_LOOKUP_TRY_LATER);
  EXPECT_EQ(gone.count, 0u);
}

TEST_F(DnsServerTest, ThreadsShareOneContext) {
  DnsPtr dns = contextFor("plain");
  struct Expected {
    const char* selector;
    int status;
    size_t records;
  };
  static const Expected kNames[] = {
      {"rsa2048", DKIM_LOOKUP_FOUND, 1}, {"ed", DKIM_LOOKUP_FOUND, 1},      {"rotation", DKIM_LOOKUP_FOUND, 2},
      {"mixed", DKIM_LOOKUP_FOUND, 3},   {"missing", DKIM_LOOKUP_NO_KEY, 0}, {"nodata", DKIM_LOOKUP_NO_KEY, 0},
  };
  constexpr int kThreads = 8;
  constexpr int kLookups = 60;
  // Each thread writes only its own slot, so the counters need no lock. They are read after the
  // threads have been joined.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those variables go out of
    // scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLookups; ++i) {
        // Starting at `t` makes threads ask for different names at the same time: thread 0 begins
        // with "rsa2048", thread 1 with "ed", and thread 7 wraps round to "ed" (7 % 6 = 1). Sixty
        // lookups take each thread through the six names ten times.
        const Expected& e = kNames[(t + i) % (sizeof kNames / sizeof kNames[0])];
        DkimKeyAnswer answer;
        const int status = dkimDnsLookup("", "example.com", e.selector, &answer, dns.get());
        // An answer that got mixed up between threads would show as a wrong status or record
        // count, since neighbouring names mostly differ in these. Mismatches are counted here and
        // reported once per thread at the end.
        if (status != e.status || answer.count != e.records || answer.dnssec != DKIM_DNSSEC_INSECURE) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
