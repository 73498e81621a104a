#include "fault/alloc_hooks.h"

#include <openssl/crypto.h>
#include <sanitizer/lsan_interface.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void* __real_malloc(size_t size);
void* __real_realloc(void* block, size_t size);
void* __real_calloc(size_t count, size_t size);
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

void* countingMalloc(size_t size, const char*, int) { return failNow() ? nullptr : __real_malloc(size); }
void* countingRealloc(void* block, size_t size, const char*, int) {
  return failNow() ? nullptr : __real_realloc(block, size);
}
void countingFree(void* block, const char*, int) { std::free(block); }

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

// Child exit codes.
constexpr int kClean = 10;         // no allocation failed, and everything checked out
constexpr int kFailed = 11;        // one failed, and everything checked out
constexpr int kCleanProblem = 12;  // none failed, but a check failed (the text went to the pipe)
constexpr int kProblem = 13;       // one failed, and a check failed

[[noreturn]] void runChild(const AllocCase& c, long n, int report) {
  std::string outcome;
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
  if (std::getenv("DKIM_NO_LEAK_CHECK") == nullptr && __lsan_do_recoverable_leak_check() != 0) problem += (problem.empty() ? "" : "; ") + std::string("leak");
  if (!problem.empty()) {
    const std::string line = "N=" + std::to_string(n) + " (" + outcome + "): " + problem + "\n";
    [[maybe_unused]] const ssize_t written = write(report, line.data(), line.size());
    _exit(failed ? kProblem : kCleanProblem);
  }
  _exit(failed ? kFailed : kClean);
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
    if (WIFSIGNALED(status)) {
      summary.problems += "N=" + std::to_string(n) + ": killed by signal " + std::to_string(WTERMSIG(status)) + "\n";
      summary.failedRuns += 1;
      continue;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

void* __wrap_malloc(size_t size) { return dkim_fault::failNow() ? nullptr : __real_malloc(size); }
void* __wrap_realloc(void* block, size_t size) { return dkim_fault::failNow() ? nullptr : __real_realloc(block, size); }
void* __wrap_calloc(size_t count, size_t size) { return dkim_fault::failNow() ? nullptr : __real_calloc(count, size); }

}  // extern "C"

// C++ new, for everything in the process (the library's containers and strings among them).
void* operator new(size_t size) {
  void* block = dkim_fault::failNow() ? nullptr : __real_malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return dkim_fault::failNow() ? nullptr : __real_malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
