// OpenSSL allocations made to fail in turn: the N-th alone, or the N-th and every later one,
// through OpenSSL's memory functions. A binary that uses this installs them with
// failingAllocInstall() in its main(), before OpenSSL allocates anything.
#ifndef DKIM_TESTS_SUPPORT_FAILING_ALLOC_H_
#define DKIM_TESTS_SUPPORT_FAILING_ALLOC_H_

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

namespace dkim_test {

// Allocation number `failAt` fails (with `persistent`, every later one too); 0: none fails.
inline long failAt = 0;
inline bool failPersistently = false;
inline long allocations = 0;

inline bool allocationFailsNow() {
  if (failAt == 0) return false;
  allocations += 1;
  return allocations == failAt || (failPersistently && allocations > failAt);
}

inline void* failingMalloc(size_t size, const char*, int) {
  return allocationFailsNow() ? nullptr : std::malloc(size);
}
inline void* failingRealloc(void* block, size_t size, const char*, int) {
  return allocationFailsNow() ? nullptr : std::realloc(block, size);
}
inline void failingFree(void* block, const char*, int) { std::free(block); }

// False when OpenSSL has already allocated (it then refuses new memory functions).
inline bool failingAllocInstall() { return CRYPTO_set_mem_functions(failingMalloc, failingRealloc, failingFree) == 1; }

// Runs `check` with allocation `n` failing: the result, and whether the run reached allocation n.
template <typename Check>
int runFailingAt(long n, bool persistently, Check check, bool* reached) {
  allocations = 0;
  failPersistently = persistently;
  failAt = n;
  const int result = check();
  *reached = allocations >= n;
  failAt = 0;
  return result;
}

// Runs `check` with each allocation failing in turn until a run meets no failure; returns the
// results seen, and how many runs met one.
template <typename Check>
std::string sweep(bool persistently, Check check, int* runsWithFailure) {
  std::string seen;
  *runsWithFailure = 0;
  for (long n = 1; n < 100000; ++n) {
    bool reached = false;
    const int result = runFailingAt(n, persistently, check, &reached);
    if (!reached) break;
    *runsWithFailure += 1;
    seen += " " + std::to_string(result);
  }
  return seen;
}

// Each verdict of a sweep must be one of `allowed`.
inline void expectOnly(const std::string& seen, std::initializer_list<int> allowed) {
  size_t at = 0;
  while (at < seen.size()) {
    const size_t end = seen.find(' ', at + 1);
    const int result = std::stoi(seen.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
    bool ok = false;
    for (int a : allowed) ok = ok || a == result;
    EXPECT_TRUE(ok) << "verdict " << result << " among" << seen;
    at = end == std::string::npos ? seen.size() : end;
  }
}

}  // namespace dkim_test

#endif  // DKIM_TESTS_SUPPORT_FAILING_ALLOC_H_
