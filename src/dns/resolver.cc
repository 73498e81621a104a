// The lookup context: a libunbound context shared by every thread, with its own dispatcher thread
// that takes the answers from libunbound's worker thread and hands each to the lookup waiting for
// it, which gives up at its deadline.
//
// libunbound's blocking call waits for its own retries (tens of seconds for a server that never
// answers), so each lookup starts an asynchronous query (answered by libunbound's worker thread,
// never a forked process) and waits on a condition variable until its answer or its deadline;
// at the deadline it withdraws and cancels the query. Waiting lookups are found by a number
// (their ticket) rather than by a pointer, so an answer that comes after its lookup gave up finds
// nothing and is simply released.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>

#include "dkim_dns.h"
#include "dns/internal.h"
#include "utils/internal.h"

namespace {

constexpr int kTypeTxt = 16;
constexpr int kClassIn = 1;

// Owner of a libunbound context.
struct UbContextDeleter {
  void operator()(ub_ctx* ctx) const { ub_ctx_delete(ctx); }
};
using UbContext = std::unique_ptr<ub_ctx, UbContextDeleter>;

// A new context that never prints (libunbound logs to standard error unless told otherwise) and
// resolves in a thread of its own rather than in a child process.
UbContext ubContextNew() {
  UbContext ctx(ub_ctx_create());
  if (!ctx) return ctx;
  if (ub_ctx_debugout(ctx.get(), nullptr) != 0 || ub_ctx_async(ctx.get(), 1) != 0) ctx.reset();
  return ctx;
}

// One lookup waiting for its answer.
struct Waiter {
  std::condition_variable answered;
  bool done = false;
  int err = 0;
  ub_result* result = nullptr;  // owned once delivered
};

struct UbResultDeleter {
  void operator()(ub_result* result) const { ub_resolve_free(result); }
};

}  // namespace

struct DkimDns {
  UbContext ctx;
  unsigned int timeoutMs = DKIM_DNS_DEFAULT_TIMEOUT_MS;
  bool haveServers = false;
  std::string error;

  // Set by the first lookup: from then on the settings are read-only.
  std::atomic<bool> started{false};
  std::once_flag startOnce;
  bool startOk = false;
  std::thread dispatcher;
  int stopPipe[2] = {-1, -1};

  // Waiting lookups by ticket.
  std::mutex mutex;
  std::unordered_map<uint64_t, Waiter*> waiters;
  uint64_t nextTicket = 1;
};

namespace {

// The context whose answers the current thread is dispatching (the dispatcher's own).
thread_local DkimDns* tlsDispatching = nullptr;

// libunbound's callback, run inside ub_process() on the dispatcher thread.
void dnsAnswerArrived(void* ticketData, int err, ub_result* result) {
  std::unique_ptr<ub_result, UbResultDeleter> owned(result);
  DkimDns* dns = tlsDispatching;
  if (dns == nullptr) return;
  const auto ticket = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ticketData));
  std::lock_guard<std::mutex> lock(dns->mutex);
  const auto found = dns->waiters.find(ticket);
  if (found == dns->waiters.end()) return;  // its lookup gave up: nobody wants it now
  Waiter* waiter = found->second;
  dns->waiters.erase(found);
  waiter->err = err;
  waiter->result = owned.release();
  waiter->done = true;
  waiter->answered.notify_one();
}

void dnsDispatch(DkimDns* dns) {
  tlsDispatching = dns;
  const int ubFd = ub_fd(dns->ctx.get());
  while (true) {
    pollfd fds[2] = {{ubFd, POLLIN, 0}, {dns->stopPipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    // A failure here (the worker's pipe broke) ends dispatching; lookups then meet their deadline.
    if ((fds[0].revents & POLLIN) != 0 && ub_process(dns->ctx.get()) != 0) break;
  }
  tlsDispatching = nullptr;
}

// Done once, by the first lookup: the system resolver when no server was given, then the
// dispatcher thread.
void dnsStart(DkimDns* dns) {
  if (!dns->haveServers && ub_ctx_resolvconf(dns->ctx.get(), nullptr) != 0) return;
  if (pipe2(dns->stopPipe, O_CLOEXEC) != 0) return;
  try {
    dns->dispatcher = std::thread(dnsDispatch, dns);
  } catch (...) {
    return;
  }
  dns->startOk = true;
}

// Refuses set-up once a lookup has run.
[[nodiscard]] bool dnsSetupAllowed(DkimDns* dns) {
  if (!dns->started.load(std::memory_order_acquire)) return true;
  dns->error = "the context is read-only after its first lookup";
  return false;
}

// The number of DS and DNSKEY records in a trust anchor file (lines in zone-file form), or -1 with
// `reason` set when the file cannot be read.
[[nodiscard]] int dnsAnchorCount(const char* path, std::string* reason) {
  struct stat info;
  if (stat(path, &info) != 0) {
    *reason = std::string("cannot read trust anchor file ") + path + ": " + std::strerror(errno);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    *reason = std::string("trust anchor file ") + path + " is not a regular file";
    return -1;
  }
  std::ifstream file(path);
  if (!file) {
    *reason = std::string("cannot read trust anchor file ") + path + ": " + std::strerror(errno);
    return -1;
  }
  int count = 0;
  std::string line;
  while (std::getline(file, line)) {
    dkim::Cursor cursor = dkim::cursorOf(line);
    std::string_view text = cursorView(cursor);
    std::string_view uncommented;
    if (dkim::cursorGetUntil(&cursor, ';', &uncommented)) text = uncommented;
    // A DS or DNSKEY type word anywhere among the fields marks an anchor.
    dkim::Cursor fields = dkim::cursorOf(text);
    while (fields.len != 0) {
      dkim::cursorSkipWhile(&fields, dkim::asciiIsSpace);
      std::string_view word;
      if (!dkim::cursorGetUntilFirstOf(&fields, " \t\r\n", &word)) {
        word = cursorView(fields);
        fields.len = 0;
      }
      if (dkim::asciiEqualsIgnoreCase(word, "DS") || dkim::asciiEqualsIgnoreCase(word, "DNSKEY")) {
        ++count;
        break;
      }
    }
  }
  if (file.bad()) {
    *reason = std::string("cannot read trust anchor file ") + path;
    return -1;
  }
  return count;
}

[[nodiscard]] int dnsLookupRun(const char* query, const char* domain, const char* selector,
                               DkimKeyAnswer* answer, DkimDns* dns) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dns->timeoutMs);
  if (!dkim::dnsQueryAllowsTxt(query != nullptr ? query : "")) return DKIM_LOOKUP_NO_KEY;
  std::string name;
  if (domain == nullptr || selector == nullptr || !dkim::dnsKeyName(domain, selector, &name))
    return DKIM_LOOKUP_NO_KEY;

  std::call_once(dns->startOnce, [dns] {
    dns->started.store(true, std::memory_order_release);
    dnsStart(dns);
  });
  if (!dns->startOk) return DKIM_LOOKUP_TRY_LATER;

  // The waiter is registered before the query starts, so an answer that comes at once finds it;
  // the lock is not held while libunbound runs, which takes locks of its own.
  Waiter waiter;
  std::unique_lock<std::mutex> lock(dns->mutex);
  const uint64_t ticket = dns->nextTicket++;
  dns->waiters.emplace(ticket, &waiter);
  lock.unlock();
  int asyncId = 0;
  const int started = ub_resolve_async(dns->ctx.get(), name.c_str(), kTypeTxt, kClassIn,
                                       reinterpret_cast<void*>(static_cast<uintptr_t>(ticket)),
                                       dnsAnswerArrived, &asyncId);
  lock.lock();
  if (started != 0) {
    dns->waiters.erase(ticket);
    return DKIM_LOOKUP_TRY_LATER;
  }
  if (!waiter.answered.wait_until(lock, deadline, [&waiter] { return waiter.done; })) {
    dns->waiters.erase(ticket);
    lock.unlock();
    (void)ub_cancel(dns->ctx.get(), asyncId);
    return DKIM_LOOKUP_TRY_LATER;
  }
  lock.unlock();
  std::unique_ptr<ub_result, UbResultDeleter> result(waiter.result);
  return dkim::dnsAnswerRead(waiter.err, result.get(), answer);
}

}  // namespace

extern "C" {

DkimDns* dkimDnsNew(void) noexcept {
  try {
    auto dns = std::make_unique<DkimDns>();
    dns->ctx = ubContextNew();
    if (!dns->ctx) return nullptr;
    return dns.release();
  } catch (...) {
    return nullptr;
  }
}

void dkimDnsFree(DkimDns* dns) noexcept {
  if (dns == nullptr) return;
  if (dns->dispatcher.joinable()) {
    const char stop = 1;
    while (write(dns->stopPipe[1], &stop, 1) < 0 && errno == EINTR) {
    }
    dns->dispatcher.join();
  }
  for (const int fd : dns->stopPipe) {
    if (fd >= 0) close(fd);
  }
  delete dns;
}

int dkimDnsAddServer(DkimDns* dns, const char* address) noexcept {
  if (dns == nullptr) return 0;
  try {
    if (!dnsSetupAllowed(dns)) return 0;
    if (address == nullptr) {
      dns->error = "no server address given";
      return 0;
    }
    std::string forward;
    std::string reason;
    if (!dkim::dnsServerAddress(address, &forward, &reason)) {
      dns->error = reason;
      return 0;
    }
    const int err = ub_ctx_set_fwd(dns->ctx.get(), forward.c_str());
    if (err != 0) {
      dns->error = std::string("server ") + address + " refused: " + ub_strerror(err);
      return 0;
    }
    dns->haveServers = true;
    dns->error.clear();
    return 1;
  } catch (...) {
    dns->error = "memory exhausted";
    return 0;
  }
}

int dkimDnsSetTimeout(DkimDns* dns, unsigned int milliseconds) noexcept {
  if (dns == nullptr) return 0;
  try {
    if (!dnsSetupAllowed(dns)) return 0;
    if (milliseconds == 0) {
      dns->error = "the timeout must be at least 1 millisecond";
      return 0;
    }
    dns->timeoutMs = milliseconds;
    dns->error.clear();
    return 1;
  } catch (...) {
    dns->error = "memory exhausted";
    return 0;
  }
}

int dkimDnsSetTrustAnchorFile(DkimDns* dns, const char* path) noexcept {
  if (dns == nullptr) return 0;
  try {
    if (!dnsSetupAllowed(dns)) return 0;
    if (path == nullptr || *path == '\0') {
      dns->error = "no trust anchor file given";
      return 0;
    }
    std::string reason;
    const int count = dnsAnchorCount(path, &reason);
    if (count < 0) {
      dns->error = reason;
      return 0;
    }
    if (count == 0) {
      dns->error = std::string("trust anchor file ") + path + " holds no DS or DNSKEY record";
      return 0;
    }
    // libunbound reads anchor files only when a context starts: start a scratch context with the
    // file now, so a file it cannot read is refused here rather than failing every lookup later.
    UbContext scratch = ubContextNew();
    if (!scratch) {
      dns->error = "memory exhausted";
      return 0;
    }
    if (ub_ctx_add_ta_file(scratch.get(), path) != 0 ||
        ub_ctx_zone_add(scratch.get(), "trust-anchor-check.invalid.", "static") != 0) {
      dns->error = std::string("trust anchor file ") + path + " holds a line that is no valid DS or DNSKEY record";
      return 0;
    }
    const int err = ub_ctx_add_ta_file(dns->ctx.get(), path);
    if (err != 0) {
      dns->error = std::string("trust anchor file ") + path + " refused: " + ub_strerror(err);
      return 0;
    }
    dns->error.clear();
    return 1;
  } catch (...) {
    dns->error = "memory exhausted";
    return 0;
  }
}

const char* dkimDnsError(const DkimDns* dns) noexcept {
  if (dns == nullptr) return "no context";
  return dns->error.c_str();
}

int dkimDnsLookup(const char* query, const char* domain, const char* selector, DkimKeyAnswer* answer,
                  void* dns) noexcept {
  if (answer == nullptr || dns == nullptr) return DKIM_LOOKUP_TRY_LATER;
  try {
    return dnsLookupRun(query, domain, selector, answer, static_cast<DkimDns*>(dns));
  } catch (...) {
    return DKIM_LOOKUP_TRY_LATER;
  }
}

}  // extern "C"
