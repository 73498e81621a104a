// The fast paths of body canonicalization: finding, 64 bytes at a time, the next byte of a block
// that needs the state machine (the scan), and "relaxed" reduced 32 bytes at a time with AVX2.
// Used by body_hash.cc only; the vector code has portable twins (BodyCanon::vectors).
#ifndef DKIM_SRC_DKIM_BODY_SCAN_H_
#define DKIM_SRC_DKIM_BODY_SCAN_H_

#include <cstddef>
#include <cstdint>

// x86-64 always has SSE2; AVX2 is asked of the CPU at run time.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DKIM_BODY_X86 1
#endif

#include "dkim/internal.h"

namespace dkim {

[[nodiscard]] inline bool isSpecialByte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The bytes of a block that matter, found 64 at a time: one bit per byte.
struct EventScan {
  const char* end;
  bool relaxed;
  bool dotStuffed;
  bool vectors;
  const char* chunk;  // start of the chunk that `events` covers; null before the first
  uint64_t events;
};

inline void scanInit(EventScan* scan, const BodyCanon& canon, const char* end) {
  scan->end = end;
  scan->relaxed = canon.relaxed;
  scan->dotStuffed = canon.dotStuffed;
  scan->vectors = canon.vectors;
  scan->chunk = nullptr;
  scan->events = 0;
}

// Fills `scan` with the events of the chunk at `at`.
void scanLoad(EventScan* scan, const char* at);

// The first byte at or after `p` that matters, or the end.
[[nodiscard]] inline const char* scanNext(EventScan* scan, const char* p) {
  if (scan->chunk == nullptr || p < scan->chunk || p - scan->chunk >= 64) scanLoad(scan, p);
  for (;;) {
    const uint64_t ahead = scan->events & (~uint64_t{0} << (p - scan->chunk));
    if (ahead != 0) return scan->chunk + __builtin_ctzll(ahead);
    p = scan->chunk + 64;
    if (p >= scan->end) return scan->end;
    scanLoad(scan, p);
  }
}

#if DKIM_BODY_X86
// ---- "relaxed" 32 bytes at a time (AVX2) ----
//
// Inside a line the reduction is local: SP or TAB followed by SP, TAB, CR or LF goes, and a TAB
// that stays becomes SP. Every block takes the same steps whatever it holds: its bytes that stay
// are packed with shuffles from a table and stored, so a block with whitespace to drop costs no
// more than one without (a branch on that would be mispredicted once every few blocks).

// relaxedRun reads 32 bytes and the byte after them, and up to 16 more at a paragraph break.
constexpr ptrdiff_t kRelaxedRunMin = 48;

// Reduces blocks from `*from` into `*to` while kRelaxedRunMin bytes are left and the output is
// at most `outLimit`; both pointers are moved on. Returns false at a line start that is not plain
// text (an LF followed by SP, TAB, CR, LF, or by a dot when dot-stuffed), where `*from` is the LF.
// Bit i of each mask stands for byte i of the block. It calls nothing, so that the constants stay
// in registers.
[[nodiscard]] __attribute__((target("avx2"))) bool relaxedBlocks(const char** from, const char* end, char** to,
                                                                const char* outLimit, bool dotStuffed);
#endif

}  // namespace dkim

#endif  // DKIM_SRC_DKIM_BODY_SCAN_H_
