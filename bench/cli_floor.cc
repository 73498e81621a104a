// The library's own figure for the work `dkim sign --in-place -j N` and `dkim verify -j N
// --key-record ...` do: the same calls on the same files from N threads, without the command
// around them. bench/cli_bench.py runs both and compares; this program is not a test.
//
//   dkim_cli_floor sign KEYFILE DOMAIN SELECTOR THREADS FILE...
//   dkim_cli_floor verify RECORDFILE THREADS FILE...
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dkim.h"

namespace {

std::string gRecord;

int recordLookup(const char*, const char*, const char*, DkimKeyAnswer* answer, void*) {
  dkimKeyAnswerSetDnssec(answer, DKIM_DNSSEC_NONE);
  return dkimKeyAnswerAddRecord(answer, gRecord.data(), gRecord.size()) ? DKIM_LOOKUP_FOUND : DKIM_LOOKUP_TRY_LATER;
}

template <typename Work>
int runThreads(unsigned threads, size_t count, Work work) {
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < count; i = next++) {
        if (!work(i)) ++failures;
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  return failures.load();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::strcmp(argv[1], "sign") == 0) {
    EVP_PKEY* key = dkimLoadPrivKey(argv[2], nullptr);
    if (key == nullptr) return 66;
    DkimSignOptions options;
    dkimSignOptionsInit(&options);
    options.key = key;
    options.flags = DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY;
    options.domain = argv[3];
    options.selector = argv[4];
    const unsigned threads = static_cast<unsigned>(std::atoi(argv[5]));
    char** files = argv + 6;
    const int failures = runThreads(threads, static_cast<size_t>(argc - 6),
                                    [&](size_t i) { return dkimSignMessage(files[i], nullptr, &options) == DKIM_OK; });
    dkimFreeKey(key);
    return failures == 0 ? 0 : 1;
  }
  if (argc >= 5 && std::strcmp(argv[1], "verify") == 0) {
    std::ifstream in(argv[2]);
    std::stringstream text;
    text << in.rdbuf();
    gRecord = text.str();
    while (!gRecord.empty() && (gRecord.back() == '\n' || gRecord.back() == '\r')) gRecord.pop_back();
    const unsigned threads = static_cast<unsigned>(std::atoi(argv[3]));
    char** files = argv + 4;
    DkimVerifyOptions options;
    dkimVerifyOptionsInit(&options);
    options.lookup = recordLookup;
    const int failures = runThreads(threads, static_cast<size_t>(argc - 4), [&](size_t i) {
      DkimVerifyResults* results = nullptr;
      const bool pass = dkimVerifyMessage(files[i], &options, &results) == DKIM_OK && results->count == 1 &&
                        results->signatures[0].result == DKIM_OK;
      dkimFree(results);
      return pass;
    });
    return failures == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "usage: %s sign KEYFILE DOMAIN SELECTOR THREADS FILE... | verify RECORDFILE THREADS FILE...\n",
               argv[0]);
  return 64;
}
