// Several files at a time (-j N): the work of each file runs on a pool of threads, and what each
// prints goes out in the order of the arguments, with a progress line on a terminal.
#ifndef DKIM_APPS_DKIM_JOBS_H_
#define DKIM_APPS_DKIM_JOBS_H_

#include <cstddef>
#include <functional>
#include <string>

#include "cli.h"

namespace dkim_cli {

// What one file's work gives: its status, and the text for standard output and standard error.
struct JobResult {
  Exit code = kExitOk;
  std::string out;
  std::string err;  // complete lines, each "dkim: ..."
};

// Runs work(0) ... work(count - 1) on `threads` threads and prints each result in index order as
// soon as those before it are printed. With `progress`, standard error shows a line of files done,
// total, rate and failures (a result whose code is not 0), redrawn as work goes on. Returns the
// worst status.
[[nodiscard]] Exit jobsRun(size_t count, unsigned int threads, bool progress,
                           const std::function<JobResult(size_t)>& work);

// Whether a progress line belongs on standard error: several files, a terminal, no -q.
[[nodiscard]] bool progressWanted(size_t files, bool quiet);

}  // namespace dkim_cli

#endif  // DKIM_APPS_DKIM_JOBS_H_
