// Running one library call on a message far larger than the test process should hold: a
// generator writes the message into a pipe from one child process, the call reads it through
// /dev/fd in another child under an address-space limit, and what the call reports comes back
// through a third pipe. No file of that size exists and the test process never holds the input.
#ifndef DKIM_TESTS_HOSTILE_HOSTILE_SUPPORT_H_
#define DKIM_TESTS_HOSTILE_HOSTILE_SUPPORT_H_

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ossl_ptr.h"

namespace dkim_hostile {

// Where a generator's bytes go: a pipe (for the call) or a digest (for the value a signer would
// have hashed), so that one generator yields both the message and its body hash.
class Sink {
 public:
  virtual ~Sink() = default;
  // False once the bytes can go nowhere (the reader has gone): the generator stops.
  virtual bool write(std::string_view bytes) = 0;
  // `bytes` `times` times, gathered into large writes.
  bool repeat(std::string_view bytes, uint64_t times);
};

using Generator = std::function<void(Sink&)>;

// Base64 of the SHA-256 of what `generate` writes.
std::string digestBase64(const Generator& generate);

// A DKIM-Signature field from `fieldTemplate` ("DKIM-Signature: ...b=\r\n", simple header
// canonicalization, its bh= already in place): b= filled with the rsa-sha256 signature of
// `signedHeaders` (the signed fields as they stand) and the field without its b= value and its
// final CR LF. Empty on failure.
std::string signedField(const std::string& fieldTemplate, const std::string& signedHeaders, EVP_PKEY* key);

// What a call in a child reported.
struct Outcome {
  bool completed = false;       // the call returned and its values came back
  std::string failure;          // otherwise: why not (a signal, an exit without values)
  std::vector<int64_t> values;  // the call's own figures (its result first)
  uint64_t written = 0;         // bytes the generator got into the pipe before it ended or was cut off
  int64_t peakGrowthKiB = 0;    // the call's child: peak resident set minus its size before the call
  double cpuSeconds = 0;        // the call's user + system time
  double wallSeconds = 0;       // the call's elapsed time (the generator runs beside it)
};

// Runs `call` with a path that reads what `generate` writes, in a child whose address space may
// grow by `budgetBytes` beyond its size at the start of the call: an allocation past that fails
// as it would on a machine without the memory. OpenSSL must be warmed up (a key loaded, a digest
// run) before, so that the child does not pay for its set-up.
Outcome runOnPipe(const Generator& generate, size_t budgetBytes,
                  const std::function<std::vector<int64_t>(const char* path)>& call);

}  // namespace dkim_hostile

#endif  // DKIM_TESTS_HOSTILE_HOSTILE_SUPPORT_H_
