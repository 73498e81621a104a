#include "jobs.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace dkim_cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// How long a finished file's lines may wait to be printed.
constexpr auto kPrintEvery = std::chrono::milliseconds(10);

// The progress line on standard error: drawn over itself with a carriage return, cleared before
// an error line is written.
class ProgressLine {
 public:
  ProgressLine(bool shown, size_t total) : shown_(shown), total_(total), start_(Clock::now()) {}

  void update(size_t done, size_t failed, bool force) {
    if (!shown_) return;
    const auto now = Clock::now();
    if (!force && drawn_ && now - lastDraw_ < kRedrawEvery) return;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    std::fprintf(stderr, "\r\033[Kdkim: %zu/%zu files, %.1f files/s, %zu failed", done, total_, rate, failed);
    std::fflush(stderr);
    drawn_ = true;
    lastDraw_ = now;
  }
  void clear() {
    if (!shown_ || !drawn_) return;
    std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }
  void finish(size_t done, size_t failed) {
    if (!shown_) return;
    update(done, failed, true);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }

 private:
  bool shown_;
  size_t total_;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
  bool drawn_ = false;
};

}  // namespace

bool progressWanted(size_t files, bool quiet) { return files > 1 && !quiet && ::isatty(2) == 1; }

Exit jobsRun(size_t count, unsigned int threads, bool progress, const std::function<JobResult(size_t)>& work) {
  std::vector<std::optional<JobResult>> results(count);
  std::mutex mutex;
  std::condition_variable ready;
  std::atomic<size_t> next{0};
  // The printer is woken by the last result only: otherwise it looks every kPrintEvery, so that
  // many small files do not cost a wake-up of the printer (two context switches) each.
  size_t finished = 0;

  auto worker = [&] {
    while (true) {
      const size_t index = next.fetch_add(1);
      if (index >= count) return;
      JobResult result = work(index);
      std::lock_guard<std::mutex> lock(mutex);
      results[index] = std::move(result);
      if (++finished == count) ready.notify_one();
    }
  };
  if (threads == 0) threads = 1;
  if (threads > count) threads = static_cast<unsigned int>(count);
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned int i = 0; i < threads; ++i) pool.emplace_back(worker);

  ProgressLine line(progress, count);
  Exit worst = kExitOk;
  size_t failed = 0;
  for (size_t index = 0; index < count; ++index) {
    JobResult result;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The progress line is redrawn while a slow file holds up the order.
      while (!results[index].has_value()) {
        ready.wait_for(lock, kPrintEvery);
        lock.unlock();
        line.update(index, failed, false);
        lock.lock();
      }
      result = std::move(*results[index]);
      results[index].reset();
    }
    if (!result.out.empty()) std::fwrite(result.out.data(), 1, result.out.size(), stdout);
    if (!result.err.empty()) {
      std::fflush(stdout);
      line.clear();
      std::fwrite(result.err.data(), 1, result.err.size(), stderr);
    }
    if (result.code != kExitOk) ++failed;
    worst = exitWorst(worst, result.code);
    line.update(index + 1, failed, false);
  }
  for (std::thread& thread : pool) thread.join();
  line.finish(count, failed);
  if (std::fflush(stdout) != 0) {
    reportError("cannot write to standard output");
    worst = exitWorst(worst, kExitIoErr);
  }
  return worst;
}

}  // namespace dkim_cli
