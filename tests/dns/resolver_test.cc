// The lookup context without a DNS server process: set-up calls and their refusals, names and
// methods refused before any query, and the hard deadline against a port that never answers.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "dkim/key_answer.h"
#include "dkim_dns.h"
#include "dns/silent_port.h"
#include "support/test_util.h"

namespace {

using dkim_test::SilentPort;
using dkim_test::TempDir;

// Frees the context through the library's own call when a test ends, also when a failed ASSERT
// returns from the test body early.
struct DnsDeleter {
  void operator()(DkimDns* dns) const { dkimDnsFree(dns); }
};
using DnsPtr = std::unique_ptr<DkimDns, DnsDeleter>;

// A trust anchor line as ldns-keygen writes it.
constexpr const char* kDsLine =
    "sec.example.\tIN\tDS\t39386 15 2 71f0bc0f6c0c1f5c87b9491b4eddbe6395a5e67c56bdfd344e9f832575cee483\n";

// The process ids of this process's children, from /proc/self/task/*/children ("" for none).
std::string childProcesses() {
  // The kernel lists children per thread, so a process forked by one of libunbound's threads shows
  // up only under that thread's entry. The loop therefore joins the lists of all tasks.
  std::string children;
  DIR* tasks = opendir("/proc/self/task");
  // Not empty on purpose of the comparison with "": where the lists cannot be read, the test fails
  // rather than passing without having looked.
  if (tasks == nullptr) return "no /proc";
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream file(std::string("/proc/self/task/") + task->d_name + "/children");
    std::string ids;
    // The file holds one line of ids. A thread that ended since readdir() leaves ids empty and
    // adds nothing.
    std::getline(file, ids);
    children += ids;
  }
  closedir(tasks);
  return children;
}

TEST(DkimDns, SetUpCallsRefuseBadSettingsWithAReason) {
  TempDir dir;
  const std::string good = dir.write("good.ds", std::string("; made by ldns-keygen\n") + kDsLine);
  const std::string dnskey = dir.write("key.key",
      "sec.example.\tIN\tDNSKEY\t257 3 15 gd6tMuS8zlVfnHw8A4Sz5SVf/QbhPYC96IYLOwjBSzE= ;{id = 39386 (ksk), size = 256b}\n");
  const std::string empty = dir.write("empty.ds", "");
  const std::string comments = dir.write("comments.ds", "; nothing but a comment\n\n");
  // The valid DS line comes first, so this case holds only if one bad line is enough to refuse a
  // file that also has a usable anchor.
  const std::string garbage = dir.write("garbage.ds", std::string(kDsLine) + "this is no record\n");
  const std::string missing = dir.file("missing.ds");
  struct Case {
    const char* name;
    // A plain function pointer: the lambdas capture nothing, so each row can choose its own set-up
    // call. The two timeout rows ignore the argument and pass their number directly.
    int (*call)(DkimDns*, const std::string&);
    std::string argument;
    bool ok;
    const char* reasonHas;  // a word the reason must hold
  } const kCases[] = {
      {"IPv4 server", [](DkimDns* d, const std::string& a) { return dkimDnsAddServer(d, a.c_str()); },
       "127.0.0.1@5353", true, ""},
      {"IPv6 server", [](DkimDns* d, const std::string& a) { return dkimDnsAddServer(d, a.c_str()); },
       "::1", true, ""},
      {"host name as server", [](DkimDns* d, const std::string& a) { return dkimDnsAddServer(d, a.c_str()); },
       "ns.example.com", false, "ns.example.com"},
      {"bad port", [](DkimDns* d, const std::string& a) { return dkimDnsAddServer(d, a.c_str()); },
       "127.0.0.1@70000", false, "port"},
      {"bracketed IPv6", [](DkimDns* d, const std::string& a) { return dkimDnsAddServer(d, a.c_str()); },
       "[::1]:53", false, "[::1]:53"},
      {"timeout", [](DkimDns* d, const std::string&) { return dkimDnsSetTimeout(d, 250); }, "", true, ""},
      {"zero timeout", [](DkimDns* d, const std::string&) { return dkimDnsSetTimeout(d, 0); }, "", false, "timeout"},
      {"DS anchor", [](DkimDns* d, const std::string& a) { return dkimDnsSetTrustAnchorFile(d, a.c_str()); },
       good, true, ""},
      {"DNSKEY anchor", [](DkimDns* d, const std::string& a) { return dkimDnsSetTrustAnchorFile(d, a.c_str()); },
       dnskey, true, ""},
      {"missing anchor file", [](DkimDns* d, const std::string& a) { return dkimDnsSetTrustAnchorFile(d, a.c_str()); },
       missing, false, "No such file"},
      {"directory as anchor file", [](DkimDns* d, const std::string& a) { return dkimDnsSetTrustAnchorFile(d, a.c_str()); },
       dir.path(), false, "not a regular file"},
      {"empty anchor file", [](DkimDns* d, const std::string& a) { return dkimDnsSetTrustAnchorFile(d, a.c_str()); },
       empty, false, "no DS or DNSKEY"},
      {"only comments", [](DkimDns* d, const std::string& a) { return dkimDnsSetTrustAnchorFile(d, a.c_str()); },
       comments, false, "no DS or DNSKEY"},
      {"a line that is no record", [](DkimDns* d, const std::string& a) { return dkimDnsSetTrustAnchorFile(d, a.c_str()); },
       garbage, false, "garbage.ds"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new context for each row, so a reason can only stem from the call under test and no
    // earlier setting influences it.
    DnsPtr dns(dkimDnsNew());
    ASSERT_TRUE(dns);
    EXPECT_EQ(c.call(dns.get(), c.argument), c.ok ? 1 : 0);
    const std::string reason = dkimDnsError(dns.get());
    if (c.ok) {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << reason;
    }
  }
  DnsPtr dns(dkimDnsNew());
  // Null arguments are refused with 0 like bad text, and the context stays usable for the call
  // that follows.
  EXPECT_EQ(dkimDnsAddServer(dns.get(), nullptr), 0);
  EXPECT_EQ(dkimDnsSetTrustAnchorFile(dns.get(), nullptr), 0);
  // A later success clears the reason.
  EXPECT_EQ(dkimDnsSetTimeout(dns.get(), 100), 1);
  EXPECT_STREQ(dkimDnsError(dns.get()), "");
  // Without a context there is nowhere to keep a reason, so only the result is checked. Freeing
  // null must simply return.
  EXPECT_EQ(dkimDnsAddServer(nullptr, "127.0.0.1"), 0);
  dkimDnsFree(nullptr);
}

// Each row breaks one part of the request: an empty label in the domain, a backslash or nothing at
// all as selector, two query methods that are refused, and a null domain. The status tells a
// refusal from a query, because a query to the silent port could only end in
// DKIM_LOOKUP_TRY_LATER.
TEST(DkimDns, RefusesNamesAndMethodsBeforeAnyQuery) {
  // The server never answers: a query sent would end in a timeout, not in "no key".
  SilentPort silent;
  DnsPtr dns(dkimDnsNew());
  ASSERT_EQ(dkimDnsAddServer(dns.get(), silent.server().c_str()), 1);
  ASSERT_EQ(dkimDnsSetTimeout(dns.get(), 5000), 1);
  struct Case {
    const char* query;
    const char* domain;
    const char* selector;
  } const kCases[] = {
      {"", "example..com", "sel"}, {"", "example.com", "a\\b"}, {"", "example.com", ""},
      {"x/y", "example.com", "sel"}, {"dns", "example.com", "sel"}, {"", nullptr, "sel"},
  };
  for (const Case& c : kCases) {
    // The null domain is replaced in the trace text because adding a null pointer to a std::string
    // is undefined.
    SCOPED_TRACE(std::string(c.query) + " " + (c.domain ? c.domain : "(null)") + " " + c.selector);
    DkimKeyAnswer answer;
    EXPECT_EQ(dkimDnsLookup(c.query, c.domain, c.selector, &answer, dns.get()), DKIM_LOOKUP_NO_KEY);
    EXPECT_EQ(answer.count, 0u);
  }
  // None of them started the context: it still takes settings.
  EXPECT_EQ(dkimDnsSetTimeout(dns.get(), 100), 1);
  DkimKeyAnswer answer;
  // A null context or a null answer gives TRY_LATER, not NO_KEY: nothing was learned about whether
  // the key exists.
  EXPECT_EQ(dkimDnsLookup("", "example.com", "sel", &answer, nullptr), DKIM_LOOKUP_TRY_LATER);
  EXPECT_EQ(dkimDnsLookup("", "example.com", "sel", nullptr, dns.get()), DKIM_LOOKUP_TRY_LATER);
}

// Measures one lookup from both sides, then checks that it left no child process and that the
// context refuses further settings. The settings have to come before the lookup for the same
// reason.
TEST(DkimDns, DeadlineHoldsWhenTheServerNeverAnswers) {
  SilentPort silent;
  DnsPtr dns(dkimDnsNew());
  ASSERT_EQ(dkimDnsAddServer(dns.get(), silent.server().c_str()), 1);
  ASSERT_EQ(dkimDnsSetTimeout(dns.get(), 200), 1);
  // The steady clock does not jump when the system time is set, so the measured wait is real
  // elapsed time.
  const auto start = std::chrono::steady_clock::now();
  DkimKeyAnswer answer;
  EXPECT_EQ(dkimDnsLookup("dns/txt", "example.com", "sel", &answer, dns.get()), DKIM_LOOKUP_TRY_LATER);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.dnssec, DKIM_DNSSEC_NONE);
  EXPECT_EQ(answer.count, 0u);
  // libunbound alone would wait for its own retries, tens of seconds.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  // The upper bound is 25 times the 200 ms deadline: room for a slow machine, yet well under
  // libunbound's own retries.
  EXPECT_LT(waited, std::chrono::seconds(5));
  // The lookup ran on threads: libunbound's asynchronous mode forks a resolver process unless
  // told otherwise, and a child would outlive a caller's fork-unsafe state.
  EXPECT_EQ(childProcesses(), "");

  // The first lookup made the context read-only.
  EXPECT_EQ(dkimDnsSetTimeout(dns.get(), 1000), 0);
  EXPECT_NE(std::string(dkimDnsError(dns.get())).find("read-only"), std::string::npos);
  EXPECT_EQ(dkimDnsAddServer(dns.get(), "127.0.0.1"), 0);
  // This path could also fail because the file does not exist. The check for "read-only" below
  // shows that the started context is the reason given.
  EXPECT_EQ(dkimDnsSetTrustAnchorFile(dns.get(), "/nonexistent"), 0);
  EXPECT_NE(std::string(dkimDnsError(dns.get())).find("read-only"), std::string::npos);
}

}  // namespace
