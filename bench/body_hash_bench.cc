// Body hash throughput beside a plain streaming SHA-256 of the same file, and the peak memory of
// the body hash for a small and a large body.
//
// Run (Release build in its own directory; the machine should be otherwise quiet):
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DDKIM_BUILD_BENCH=ON
//   cmake --build build-bench -j6 --target dkim_bench
//   build-bench/bench/dkim_bench --benchmark_filter='BodyHash|PlainSha256' --benchmark_repetitions=5
//
// The throughput benchmarks hash one 64 MiB temporary file of mail text (lines of up to 76
// characters, some with trailing whitespace, some with runs of spaces, paragraphs apart), read
// once first so that it is in the page cache. PlainSha256 reads the same file in 64 KiB blocks
// into a single SHA-256; its bytes_per_second is the ceiling for BodyHashSimple and
// BodyHashRelaxed.
//
// BodyHashPeakMemory/<MiB> reports how far the process's peak resident set grows during one
// relaxed body hash of a body of that size (the most of three calls, after one call that lets
// OpenSSL set up its tables): freed heap memory is handed back with malloc_trim(0), so that the
// call's own buffers have to be faulted in afresh, the kernel's peak mark (VmHWM) is reset through
// /proc/self/clear_refs, the call runs, and VmHWM minus the resident size before the call is the
// growth. A hash that kept the body, or anything in proportion to it or to a line, would show the
// body's size there; a streaming one shows its fixed buffers (reader block, staging block, digest
// context), the same for both sizes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "dkim.h"
#include "dkim/internal.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

// A temporary file of generated mail text, removed at exit.
class TextFile {
 public:
  explicit TextFile(size_t size) : size_(size) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/dkim-bench-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return;
    path_ = pattern;
    std::string text;
    uint64_t state = 0x9E3779B97F4A7C15u;
    size_t written = 0;
    while (written < size_) {
      text.clear();
      while (text.size() < kMiB && written + text.size() < size_) appendParagraph(&text, &state);
      if (written + text.size() > size_) text.resize(size_ - written);
      if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) break;
      written += text.size();
    }
    ::close(fd);
    // Into the page cache.
    dkim::MessageReader reader;
    if (dkim::messageReaderOpen(&reader, path_.c_str()) != DKIM_OK) return;
    std::string_view block;
    while (dkim::messageReaderBlock(&reader, &block) == dkim::ReadStatus::kData) {
    }
  }
  ~TextFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  size_t size() const { return size_; }

 private:
  static uint64_t next(uint64_t* state) {
    *state ^= *state << 13;
    *state ^= *state >> 7;
    *state ^= *state << 17;
    return *state;
  }

  // A few lines of words, each line up to 76 characters; about one line in eight has trailing
  // whitespace and one in six a run of spaces inside.
  static void appendParagraph(std::string* text, uint64_t* state) {
    static const char* const kWords[] = {
        "the",    "message", "of",     "and",      "to",      "signature", "a",       "body",
        "header", "is",      "in",     "verified", "domain",  "key",       "for",     "with",
        "mail",   "that",    "server", "relaxed",  "simple",  "on",        "by",      "canonical",
        "this",   "be",      "from",   "selector", "record",  "public",    "private", "hash"};
    const int lines = 3 + static_cast<int>(next(state) % 8);
    for (int line = 0; line < lines; ++line) {
      std::string current;
      const bool run = next(state) % 6 == 0;
      for (;;) {
        const char* word = kWords[next(state) % (sizeof kWords / sizeof kWords[0])];
        const size_t gap = current.empty() ? 0 : (run && next(state) % 4 == 0 ? 3 : 1);
        if (current.size() + gap + std::strlen(word) > 76) break;
        current.append(gap, ' ');
        current += word;
      }
      if (next(state) % 8 == 0) current += next(state) % 2 ? " " : " \t ";
      *text += current;
      *text += "\r\n";
    }
    *text += "\r\n";
  }

  size_t size_;
  std::string path_;
};

const TextFile& textFile(size_t size) {
  static std::map<size_t, std::unique_ptr<TextFile>> files;
  auto& file = files[size];
  if (!file) file = std::make_unique<TextFile>(size);
  return *file;
}

constexpr size_t kThroughputSize = 64 * kMiB;

void PlainSha256(benchmark::State& state) {
  const TextFile& file = textFile(kThroughputSize);
  std::unique_ptr<char[]> buffer(new char[dkim::kReadBlockSize]);
  for (auto _ : state) {
    const int fd = ::open(file.path().c_str(), O_RDONLY);
    if (fd < 0) {
      state.SkipWithError("cannot open the text file");
      return;
    }
    dkim::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    ssize_t got;
    while ((got = ::read(fd, buffer.get(), dkim::kReadBlockSize)) > 0)
      EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(got));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &mdLength);
    benchmark::DoNotOptimize(md);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

// One body hash of the whole file; false when it failed.
bool hashBody(const TextFile& file, uint32_t flags) {
  dkim::MessageReader reader;
  if (dkim::messageReaderOpen(&reader, file.path().c_str()) != DKIM_OK) return false;
  int64_t length = static_cast<int64_t>(DKIM_NO_LIMIT);
  dkim::UniqueChars hash(dkim::bodyHash(&reader, flags, &length));
  benchmark::DoNotOptimize(hash.get());
  return hash != nullptr;
}

void BodyHash(benchmark::State& state, uint32_t flags) {
  const TextFile& file = textFile(kThroughputSize);
  for (auto _ : state) {
    if (!hashBody(file, flags)) {
      state.SkipWithError("body hash failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

void BodyHashSimple(benchmark::State& state) { BodyHash(state, 0); }
void BodyHashRelaxed(benchmark::State& state) { BodyHash(state, DKIM_FL_RELAXED_BODY); }
void BodyHashRelaxedDotStuffed(benchmark::State& state) {
  BodyHash(state, DKIM_FL_RELAXED_BODY | DKIM_FL_DOT_STUFFED);
}

// A "Vm...:" figure of /proc/self/status in KiB, or -1.
long statusKiB(const char* key) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long value = -1;
  const size_t keyLength = std::strlen(key);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
      value = std::strtol(line + keyLength + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return value;
}

// Sets the peak resident mark back to the current resident size.
bool resetPeakRss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  const bool done = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return done;
}

void BodyHashPeakMemory(benchmark::State& state) {
  const TextFile& file = textFile(static_cast<size_t>(state.range(0)) * kMiB);
  // The process's first digest sets up OpenSSL's tables once; that is not the body hash's memory.
  if (!hashBody(file, DKIM_FL_RELAXED_BODY)) {
    state.SkipWithError("body hash failed");
    return;
  }
  long growth = 0;
  for (auto _ : state) {
    // Hand freed heap memory back to the system first, so that the call's own buffers show.
    ::malloc_trim(0);
    if (!resetPeakRss()) {
      state.SkipWithError("cannot reset the peak mark (/proc/self/clear_refs)");
      return;
    }
    const long before = statusKiB("VmRSS");
    if (!hashBody(file, DKIM_FL_RELAXED_BODY)) {
      state.SkipWithError("body hash failed");
      return;
    }
    const long peak = statusKiB("VmHWM");
    if (peak - before > growth) growth = peak - before;
  }
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(growth);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

BENCHMARK(PlainSha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BodyHashSimple)->Unit(benchmark::kMillisecond);
BENCHMARK(BodyHashRelaxed)->Unit(benchmark::kMillisecond);
BENCHMARK(BodyHashRelaxedDotStuffed)->Unit(benchmark::kMillisecond);
BENCHMARK(BodyHashPeakMemory)->Arg(1)->Arg(256)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
