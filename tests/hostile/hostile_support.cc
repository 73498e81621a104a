/*
 * Runs a generator and a library call in two forked children and gathers what they report into an
 * Outcome. Message bytes flow from the writer child to the reader child through one pipe, the
 * call's figures reach the parent through a second and the writer's byte count through a third.
 * Each process must close the pipe ends it does not use, or end of file and EPIPE would not arrive
 * and a child or the parent could wait forever. The sinks let the same generator feed a pipe or a
 * SHA-256 digest, which the signing helpers use to build matching signatures.
 */
#include "hostile/hostile_support.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

namespace dkim_hostile {

namespace {

std::string base64(std::string_view bytes) {
  // Room for the NUL that EVP_EncodeBlock appends: a 32-byte digest gives 4 * 11 = 44 characters
  // plus 1.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return text;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User plus system time of this process alone, so the writer child's work is not charged to the
// call.
double cpuNow() {
  rusage usage{};
  (void)::getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The monotonic clock is not set back or forward with the date, so differences are true durations.
double wallNow() {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Large writes: a pipe takes them as fast as the reader drains it.
constexpr size_t kGather = 256 * 1024;

// Borrows the descriptor and does not close it. SIGPIPE must be ignored for a closed pipe to show
// up as a false return; by default the signal ends the process.
class PipeSink : public Sink {
 public:
  explicit PipeSink(int fd) : fd_(fd) {}
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // EPIPE: the call has stopped reading
      // A pipe may take part of a write. Counting by portion keeps written() exact even when a
      // later portion fails.
      written_ += static_cast<uint64_t>(n);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  uint64_t written() const { return written_; }

 private:
  int fd_;
  uint64_t written_ = 0;
};

class DigestSink : public Sink {
 public:
  DigestSink() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
  bool write(std::string_view bytes) override {
    // A failure sticks: once ok_ is false the context, which may be null, is not touched again and
    // finish() returns an empty string.
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
    return ok_;
  }
  std::string finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &length) != 1) return {};
    return base64(std::string_view(reinterpret_cast<char*>(md), length));
  }

 private:
  dkim::UniquePtr<EVP_MD_CTX> ctx_;
  bool ok_ = false;
};

// A kB figure of /proc/self/status ("VmSize", "VmRSS", "VmHWM"); -1 when absent.
int64_t statusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t keyLength = std::strlen(key);
  while (std::getline(status, line)) {
    // The colon check demands the whole key, not a mere prefix. For "VmSize:   1234 kB", strtoll
    // skips the blanks and stops before the unit, giving 1234.
    if (line.compare(0, keyLength, key) == 0 && line.size() > keyLength && line[keyLength] == ':')
      return std::strtoll(line.c_str() + keyLength + 1, nullptr, 10);
  }
  return -1;
}

bool readAll(int fd, void* data, size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every write end is closed. `data` may then be partly filled, so the caller
    // must not use it.
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const void* data, size_t size) {
  PipeSink sink(fd);
  return sink.write(std::string_view(static_cast<const char*>(data), size));
}

std::string describeStatus(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  return "stopped";
}

}  // namespace

bool Sink::repeat(std::string_view bytes, uint64_t times) {
  if (bytes.empty() || times == 0) return true;
  // At least one copy per block, even when `bytes` is larger than kGather. A 12-byte line fits
  // 21845 times, so 50000 lines go out as 21845, 21845 and 6310.
  const uint64_t perBlock = std::max<uint64_t>(1, kGather / bytes.size());
  std::string block;
  block.reserve(static_cast<size_t>(std::min(perBlock, times)) * bytes.size());
  for (uint64_t i = 0; i < std::min(perBlock, times); ++i) block += bytes;
  for (uint64_t left = times; left > 0;) {
    const uint64_t now = std::min(perBlock, left);
    if (!write(std::string_view(block.data(), static_cast<size_t>(now) * bytes.size()))) return false;
    left -= now;
  }
  return true;
}

std::string signedField(const std::string& fieldTemplate, const std::string& signedHeaders, EVP_PKEY* key) {
  std::string hashed = fieldTemplate;
  // DKIM hashes the signature field without its final CR LF. It is taken off here and put back
  // behind the signature, which lands right after "b=" because the template ends there.
  if (hashed.size() >= 2 && hashed.compare(hashed.size() - 2, 2, "\r\n") == 0) hashed.resize(hashed.size() - 2);
  const std::string data = signedHeaders + hashed;
  dkim::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // The call without a buffer asks for the largest signature size; the one below signs and sets
  // the actual length.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, bytes, data.size()) != 1)
    return {};
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes, data.size()) != 1)
    return {};
  signature.resize(length);
  return hashed + base64(signature) + "\r\n";
}

std::string digestBase64(const Generator& generate) {
  DigestSink sink;
  generate(sink);
  return sink.finish();
}

Outcome runOnPipe(const Generator& generate, size_t budgetBytes,
                  const std::function<std::vector<int64_t>(const char* path)>& call) {
  Outcome outcome;
  int data[2], report[2], count[2];
  if (::pipe(data) != 0) return outcome.failure = "pipe", outcome;
  if (::pipe(report) != 0 || ::pipe(count) != 0) return outcome.failure = "pipe", outcome;
  // Otherwise each child would inherit pending output and could print it a second time.
  std::fflush(nullptr);

  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(data[0]);
    ::close(report[0]);
    ::close(report[1]);
    ::close(count[0]);
    ::signal(SIGPIPE, SIG_IGN);
    PipeSink sink(data[1]);
    // Returns when the message is complete or, for an endless one, when no process holds the read
    // end any more.
    generate(sink);
    ::close(data[1]);
    const uint64_t written = sink.written();
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    _exit(writeAll(count[1], &written, sizeof written) ? 0 : 1);
  }

  const pid_t reader = writer < 0 ? -1 : ::fork();
  if (reader == 0) {
    ::close(data[1]);
    ::close(report[0]);
    ::close(count[0]);
    ::close(count[1]);
    // data[0] stays open until this child exits, so a writer still blocked in a write gets EPIPE
    // then, even if the call closed its own descriptor earlier.
    const std::string path = "/dev/fd/" + std::to_string(data[0]);
    const int64_t sizeKiB = statusKiB("VmSize");
    // RLIMIT_AS covers the whole address space, so the budget is added to the present size: 20000
    // KiB and a 64 MiB budget give 20480000 + 67108864 = 87588864 bytes.
    const rlimit limit{static_cast<rlim_t>(sizeKiB) * 1024 + budgetBytes,
                       static_cast<rlim_t>(sizeKiB) * 1024 + budgetBytes};
    if (sizeKiB < 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    const int64_t rssBefore = statusKiB("VmRSS");
    const double cpuBefore = cpuNow();
    const double wallBefore = wallNow();
    // If the call crashes or runs into an abort, nothing is reported and the parent describes how
    // the child ended.
    std::vector<int64_t> values = call(path.c_str());
    // Times in microseconds behind the values, then the memory.
    values.push_back(static_cast<int64_t>((cpuNow() - cpuBefore) * 1e6));
    values.push_back(static_cast<int64_t>((wallNow() - wallBefore) * 1e6));
    values.push_back(statusKiB("VmHWM") - rssBefore);
    const uint64_t n = values.size();
    const bool sent = writeAll(report[1], &n, sizeof n) && writeAll(report[1], values.data(), n * sizeof(int64_t));
    _exit(sent ? 0 : 4);
  }

  ::close(data[0]);
  ::close(data[1]);
  ::close(report[1]);
  ::close(count[1]);
  uint64_t n = 0;
  std::vector<int64_t> values;
  // At least the three measurements must be there; the upper bound keeps a garbled count from
  // causing a huge allocation.
  if (reader > 0 && readAll(report[0], &n, sizeof n) && n >= 3 && n < 1024) {
    values.resize(n);
    if (readAll(report[0], values.data(), n * sizeof(int64_t))) {
      outcome.completed = true;
      // Undoes the order of the child's push_backs: with two values from the call n is 5, memory
      // is at index 4, wall time at 3, CPU time at 2, and the resize leaves the two.
      outcome.peakGrowthKiB = values[n - 1];
      outcome.wallSeconds = static_cast<double>(values[n - 2]) / 1e6;
      outcome.cpuSeconds = static_cast<double>(values[n - 3]) / 1e6;
      values.resize(n - 3);
      outcome.values = std::move(values);
    }
  }
  ::close(report[0]);
  // Waits until the writer is done. A failed read may have left part of a number, hence the reset.
  if (writer > 0 && !readAll(count[0], &outcome.written, sizeof outcome.written)) outcome.written = 0;
  ::close(count[0]);
  int status = 0;
  // waitpid stands before the test of `completed`, so the child is reaped in either case.
  if (reader > 0 && ::waitpid(reader, &status, 0) == reader && !outcome.completed)
    outcome.failure = "the call's child " + describeStatus(status);
  if (reader < 0) outcome.failure = "fork";
  // The writer's status is dropped, since being cut off by the reader is a normal end for it.
  if (writer > 0) (void)::waitpid(writer, &status, 0);
  return outcome;
}

}  // namespace dkim_hostile
