#include "fault/alloc_hooks.h"

#include <openssl/crypto.h>
#include <sanitizer/lsan_interface.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <new>

extern "C" {
void* __real_malloc(size_t size);
void* __real_realloc(void* block, size_t size);
void* __real_calloc(size_t count, size_t size);
void __real_free(void* block);
}

namespace dkim_fault {
namespace {

// One process, one call at a time: the child runs single-threaded.
bool armed = false;
long allocations = 0;
long failAt = 0;

bool failNow() {
  if (!armed) return false;
  allocations += 1;
  return allocations == failAt;
}

// The blocks a child's call allocated and has not freed, in an open-addressing table (no
// allocation of its own): when the call and its release free them all, the call cannot have
// leaked a block of its own and LeakSanitizer's scan of the whole process (some milliseconds a
// child) is skipped; see runChild.
constexpr size_t kLiveSlots = size_t{1} << 15;
// Each block is held as its address inverted: a table of plain pointers would itself reach every
// block it holds, and LeakSanitizer would never call one leaked.
constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kGone = 1;
uintptr_t live[kLiveSlots];
size_t liveUsed = 0;  // slots ever filled, tombstones included
long liveCount = 0;
bool liveTracking = false;
bool liveOverflow = false;

uintptr_t hidden(void* block) { return ~reinterpret_cast<uintptr_t>(block); }
size_t liveSlot(void* block) { return (reinterpret_cast<uintptr_t>(block) >> 4) * 0x9E3779B97F4A7C15u % kLiveSlots; }

void liveAdd(void* block) {
  if (!liveTracking || !armed || block == nullptr) return;
  if (liveUsed >= kLiveSlots / 2) {
    liveOverflow = true;
    return;
  }
  size_t i = liveSlot(block);
  while (live[i] != kEmpty && live[i] != kGone) i = (i + 1) % kLiveSlots;
  if (live[i] == kEmpty) liveUsed += 1;
  live[i] = hidden(block);
  liveCount += 1;
}

void liveRemove(void* block) {
  if (!liveTracking || block == nullptr) return;
  for (size_t i = liveSlot(block); live[i] != kEmpty; i = (i + 1) % kLiveSlots) {
    if (live[i] == hidden(block)) {
      live[i] = kGone;
      liveCount -= 1;
      return;
    }
  }
}

void* trackedMalloc(size_t size) {
  if (failNow()) return nullptr;
  void* block = __real_malloc(size);
  liveAdd(block);
  return block;
}

void* trackedRealloc(void* block, size_t size) {
  if (failNow()) return nullptr;
  void* moved = __real_realloc(block, size);
  if (moved != nullptr || size == 0) {
    liveRemove(block);
    liveAdd(moved);
  }
  return moved;
}

void* trackedCalloc(size_t count, size_t size) {
  if (failNow()) return nullptr;
  void* block = __real_calloc(count, size);
  liveAdd(block);
  return block;
}

void trackedFree(void* block) {
  liveRemove(block);
  __real_free(block);
}

void* countingMalloc(size_t size, const char*, int) { return trackedMalloc(size); }
void* countingRealloc(void* block, size_t size, const char*, int) { return trackedRealloc(block, size); }
void countingFree(void* block, const char*, int) { trackedFree(block); }

}  // namespace

bool installOpenSslAllocator() { return CRYPTO_set_mem_functions(countingMalloc, countingRealloc, countingFree) == 1; }

void armAllocations(long n) {
  allocations = 0;
  failAt = n;
  armed = true;
}

long disarmAllocations() {
  armed = false;
  return allocations;
}

namespace {

// Child exit codes; kLeakChecked is added when LeakSanitizer scanned the process.
constexpr int kClean = 10;         // no allocation failed, and everything checked out
constexpr int kFailed = 11;        // one failed, and everything checked out
constexpr int kCleanProblem = 12;  // none failed, but a check failed (the text went to the pipe)
constexpr int kProblem = 13;       // one failed, and a check failed
constexpr int kLeakChecked = 4;

// LeakSanitizer scans every run whose call left a block of its own unfreed (the error queue's
// texts, a cache filled late, or a leak), and every kScanEvery-th run besides: those also see a
// block from before the call that the call orphaned, which the table cannot.
constexpr long kScanEvery = 16;

// Zeroes the stack below the caller's frame, where the call's frames were: LeakSanitizer scans
// the stack from its own frames up, and a pointer to a lost block left in the holes between them
// would keep that block "reachable".
[[gnu::noinline]] void scrubStack() {
  char area[256 * 1024];
  explicit_bzero(area, sizeof area);
}

[[noreturn]] void runChild(const AllocCase& c, long n, int report) {
  std::string outcome;
  liveTracking = true;
  armAllocations(n);
  try {
    outcome = c.call();
  } catch (...) {
    disarmAllocations();
    const std::string line = "N=" + std::to_string(n) + ": an exception left the call\n";
    [[maybe_unused]] const ssize_t written = write(report, line.data(), line.size());
    _exit(kProblem);
  }
  const long asked = disarmAllocations();
  const bool failed = asked >= n;
  std::string problem = c.check(outcome, failed);
  c.release();
  const bool scan = liveCount != 0 || liveOverflow || n % kScanEvery == 0 || std::getenv("DKIM_ALLOC_SCAN_ALL") != nullptr;
  if (scan) scrubStack();
  if (scan && __lsan_do_recoverable_leak_check() != 0) problem += (problem.empty() ? "" : "; ") + std::string("leak");
  const int checked = scan ? kLeakChecked : 0;
  if (!problem.empty()) {
    const std::string line = "N=" + std::to_string(n) + " (" + outcome + "): " + problem + "\n";
    [[maybe_unused]] const ssize_t written = write(report, line.data(), line.size());
    _exit((failed ? kProblem : kCleanProblem) + checked);
  }
  _exit((failed ? kFailed : kClean) + checked);
}

}  // namespace

SweepSummary sweepAllocations(const AllocCase& c) {
  SweepSummary summary;
  // The warm-up: OpenSSL loads its providers and tables at first use, and crashes itself when an
  // allocation fails there, so the children start from a process that has done it once.
  c.prepare();
  armAllocations(0);
  (void)c.call();
  summary.allocations = disarmAllocations();
  c.release();
  if (std::getenv("DKIM_ALLOC_COUNT_ONLY") != nullptr) {
    // A warm run's count: what the sweep will go through.
    c.prepare();
    armAllocations(0);
    (void)c.call();
    summary.allocations = disarmAllocations();
    c.release();
    return summary;
  }

  for (long n = 1; n <= c.maxRuns; ++n) {
    c.prepare();
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
      summary.problems += "pipe failed\n";
      return summary;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
      summary.problems += "fork failed\n";
      return summary;
    }
    if (child == 0) {
      close(pipeFds[0]);
      runChild(c, n, pipeFds[1]);
    }
    close(pipeFds[1]);
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
      if (got > 0) text.append(buffer, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    summary.runs += 1;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code >= kClean + kLeakChecked && code <= kProblem + kLeakChecked) {
      summary.leakChecks += 1;
      code -= kLeakChecked;
    }
    if (WIFSIGNALED(status)) {
      summary.problems += "N=" + std::to_string(n) + ": killed by signal " + std::to_string(WTERMSIG(status)) + "\n";
      summary.failedRuns += 1;
      continue;
    }
    if (code == kClean || code == kCleanProblem) {
      summary.endedClean = true;
      summary.problems += text;
      return summary;
    }
    summary.failedRuns += 1;
    if (code == kProblem) {
      summary.problems += text;
    } else if (code != kFailed) {
      summary.problems += "N=" + std::to_string(n) + ": exit status " + std::to_string(code) + "\n";
    }
  }
  return summary;
}

}  // namespace dkim_fault

// ---- The hooks ----

extern "C" {

void* __wrap_malloc(size_t size) { return dkim_fault::trackedMalloc(size); }
void* __wrap_realloc(void* block, size_t size) { return dkim_fault::trackedRealloc(block, size); }
void* __wrap_calloc(size_t count, size_t size) { return dkim_fault::trackedCalloc(count, size); }
void __wrap_free(void* block) { dkim_fault::trackedFree(block); }

}  // extern "C"

// C++ new, for everything in the process (the library's containers and strings among them).
void* operator new(size_t size) {
  void* block = dkim_fault::trackedMalloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return dkim_fault::trackedMalloc(size == 0 ? 1 : size); }
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { dkim_fault::trackedFree(block); }
void operator delete[](void* block) noexcept { dkim_fault::trackedFree(block); }
void operator delete(void* block, size_t) noexcept { dkim_fault::trackedFree(block); }
void operator delete[](void* block, size_t) noexcept { dkim_fault::trackedFree(block); }
