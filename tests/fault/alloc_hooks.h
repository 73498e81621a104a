// Allocation failure on demand, for a test binary linked with -Wl,--wrap=malloc,--wrap=realloc,
// --wrap=calloc: every allocation of the library (its malloc, realloc and calloc calls, C++ new,
// and OpenSSL's allocations through CRYPTO_set_mem_functions) is counted while armed, and the
// N-th one fails. sweepAllocations runs a call once per N in a forked child, N = 1, 2, ... until
// a run meets no failure.
#ifndef DKIM_TESTS_FAULT_ALLOC_HOOKS_H_
#define DKIM_TESTS_FAULT_ALLOC_HOOKS_H_

#include <functional>
#include <string>

namespace dkim_fault {

// Installs the counting functions as OpenSSL's allocator. Must run before OpenSSL allocates
// anything (first thing in main); false when it is too late.
bool installOpenSslAllocator();

// Counting starts at 0 and allocation number `failAt` fails (0: none fails).
void armAllocations(long failAt);
// Stops counting; returns how many allocations were asked for while armed.
long disarmAllocations();

// One call under test. `call` runs armed in the child and returns what it needs to report (a
// result code as text, say, short enough to need no allocation); it allocates nothing itself
// (paths are made before), so every allocation counted is the library's; `check` runs disarmed afterwards with that text and with whether an
// allocation failed, and returns "" or what is wrong; `release` frees what the call returned, so
// that LeakSanitizer then finds nothing.
struct AllocCase {
  std::string name;
  std::function<void()> prepare;  // in the parent, before each child: fresh files
  std::function<std::string()> call;
  std::function<std::string(const std::string& outcome, bool failed)> check;
  std::function<void()> release;
  bool mustEndClean = true;  // RSA key generation allocates differently each run
  long maxRuns = 20000;
};

struct SweepSummary {
  long allocations = 0;    // asked for by the warm-up run (DKIM_ALLOC_COUNT_ONLY: by a warm run)
  long runs = 0;           // children run
  long failedRuns = 0;     // runs in which an allocation failed
  bool endedClean = false; // the last run met no failure
  long leakChecks = 0;     // runs in which LeakSanitizer scanned the process
  std::string problems;    // one line per problem found
};

// Runs the case once per N (each N in a forked child, after one warm-up run in this process so
// that OpenSSL's first-use set-up is done) until a run meets no failure or maxRuns is reached.
// Each child also runs LeakSanitizer's check after `release` when the call left a block of its
// own unfreed, and every 16th child besides (DKIM_ALLOC_SCAN_ALL: every child).
SweepSummary sweepAllocations(const AllocCase& c);

}  // namespace dkim_fault

#endif  // DKIM_TESTS_FAULT_ALLOC_HOOKS_H_
