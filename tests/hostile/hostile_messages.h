// The hostile messages, made by generators at any size, shared by the tests (small sizes that
// show the bound) and bench/hostile_bench.cc (the sizes of the README's table). Each carries a
// valid rsa-sha256 signature of the "main" selector where one can be made, so that a pass shows
// that the whole message was read.
#ifndef DKIM_TESTS_HOSTILE_HOSTILE_MESSAGES_H_
#define DKIM_TESTS_HOSTILE_HOSTILE_MESSAGES_H_

#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "hostile/hostile_support.h"

namespace dkim_hostile {

// The keys of the hostile messages, borrowed: `main` signs the valid signature (selector
// "main"), `junk` (1024 bits) is what the lookup hands out for every other selector, so that each
// junk signature costs a real RSA check.
struct HostileKeys {
  EVP_PKEY* main = nullptr;
  EVP_PKEY* junk = nullptr;
};

// A DkimPubKeyLookup over `user`, a const HostileKeys*: a new reference to `main` for the
// selector "main", to `junk` for any other. Counts its calls in lookupCount() (per process).
EVP_PKEY* hostileLookup(const char* query, const char* domain, const char* selector, void* user);
int64_t& lookupCount();

struct HostileMessage {
  Generator header;  // the header fields, without the empty line
  Generator body;
  Generator whole() const;
  uint64_t headerBytes() const;  // what `header` writes
};

// From and Subject at the top, the valid signature, then `count` signatures of selectors
// j000000... with the right bh= and a wrong b= of a 1024-bit key's size; with `ownLengths` each
// has an l= of its own (all beyond the body, so the whole body is hashed for each).
HostileMessage manySignatures(const HostileKeys& keys, uint64_t count, bool ownLengths = false);
// One valid signature with `count` more tags (z0=1; ...), each on a folded line of its own.
HostileMessage manyTags(const HostileKeys& keys, uint64_t count);
// From and Subject, `signatures` signatures (the first valid, the others with a wrong b=) whose
// h= names From and Subject and then "x" `absentNames` times (at most 505: h= holds 1023
// bytes), then `fields` fields "X-Filler-nnnnnnnn: v", whose names start as "x" does.
HostileMessage manyFieldsAbsentNames(const HostileKeys& keys, uint64_t fields, int signatures, int absentNames);

enum class BodyShape {
  kLines,              // `n` lines of 10 digits
  kLongLine,           // one line of `n` bytes
  kEmptyLinesInside,   // a line, `n` empty lines, a line
  kEmptyLinesAtEnd,    // a line and `n` empty lines, which the canonical body drops
  kSpaceLines,         // a line, `n` lines of spaces and tabs (relaxed: empty), a line
};
// The body of `shape` under the valid signature, c=simple/simple or c=simple/relaxed.
HostileMessage hostileBody(const HostileKeys& keys, BodyShape shape, uint64_t n, bool relaxedBody);
// `lines` lines under a signature with l=18446744073709551626 (2^64 + 10) whose bh= covers the
// first 10 body bytes: taken as 10 it would verify; it must not.
HostileMessage wrappingLength(const HostileKeys& keys, uint64_t lines);

// A header block that never ends: 100-byte fields, one line that never ends, one field of
// continuation lines, or the shortest fields there are ("a:" CR LF). Each stops when the reader goes.
enum class EndlessShape { kFields, kOneLine, kContinuations, kTinyFields };
Generator endlessHeader(EndlessShape shape);

}  // namespace dkim_hostile

#endif  // DKIM_TESTS_HOSTILE_HOSTILE_MESSAGES_H_
