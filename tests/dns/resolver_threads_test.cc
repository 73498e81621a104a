// Threads sharing one lookup context, each held to its deadline by a server that never answers:
// the ticket registry, the dispatcher thread and cancellation under ThreadSanitizer (label
// concurrency).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dkim/key_answer.h"
#include "dkim_dns.h"
#include "dns/silent_port.h"

namespace {

using dkim_test::SilentPort;

struct DnsDeleter {
  void operator()(DkimDns* dns) const { dkimDnsFree(dns); }
};
using DnsPtr = std::unique_ptr<DkimDns, DnsDeleter>;

TEST(DkimDns, ThreadsMeetTheirDeadlinesOnOneContext) {
  SilentPort silent;
  DnsPtr dns(dkimDnsNew());
  ASSERT_EQ(dkimDnsAddServer(dns.get(), silent.server().c_str()), 1);
  ASSERT_EQ(dkimDnsSetTimeout(dns.get(), 100), 1);
  constexpr int kThreads = 8;
  std::vector<int> statuses(kThreads * 3, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        DkimKeyAnswer answer;
        const std::string selector = "s" + std::to_string(t) + "-" + std::to_string(i % 2);
        statuses[t * 3 + i] = dkimDnsLookup("", "example.com", selector.c_str(), &answer, dns.get());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const int status : statuses) EXPECT_EQ(status, DKIM_LOOKUP_TRY_LATER);
}

}  // namespace
