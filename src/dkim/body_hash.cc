// Body canonicalization ("simple" and "relaxed", optional dot-stuffing) and the body hash.
//
// The body is canonicalized as a byte stream by a small state machine that carries its state
// across blocks (the current line: held-back CR, pending whitespace, dot rule; the empty lines
// held back). Most of a mail body passes through unchanged, so the state machine sees only the
// bytes around line starts and whitespace; everything between goes in bulk:
// - "simple" without dot-stuffing changes only the empty lines at the very end, so each block
//   goes to the digest straight from the input, up to the empty lines at its end;
// - "relaxed" reduces whitespace 32 bytes at a time into the staging block where the CPU has
//   AVX2, without a branch on what a block holds (relaxedRun);
// - the rest (dot-stuffing, the last bytes of a block, the bytes near a length limit, "relaxed"
//   without AVX2) is scanned 64 bytes at a time for the next byte that needs the state machine
//   (textRun).
// The digest is fed from the staging block in updates of kBodyStageSize bytes, or straight from
// the input for long runs, never line by line. The vector code has portable twins, which the
// tests run too (BodyCanon::vectors).
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// x86-64 always has SSE2; AVX2 is asked of the CPU at run time.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DKIM_BODY_X86 1
#include <immintrin.h>
#endif

#include "dkim.h"
#include "dkim/internal.h"

namespace dkim {

namespace {

// Runs at least this long go to the digest straight from the input block: below it, copying into
// the staging block costs less than an extra digest update.
constexpr size_t kDirectFeedMin = 4096;

// The staging block is this much larger than its use, so that short copies may write whole
// 16-byte words past the bytes they copy.
constexpr size_t kStageSlack = 16;

// Copies the `n` bytes at `from` (n < kDirectFeedMin) to `to`, which has kStageSlack bytes to
// spare behind them. Reads stay before `limit`, the end of the source.
inline void copyShort(char* to, const char* from, size_t n, const char* limit) {
#if DKIM_BODY_X86
  if (static_cast<size_t>(limit - from) >= n + 16) {
    for (size_t i = 0; i < n; i += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
    return;
  }
#else
  (void)limit;
#endif
  std::memcpy(to, from, n);
}

// Empty lines released in one go.
constexpr char kCrLfs[] =
    "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n"
    "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n";
constexpr uint64_t kCrLfsLines = (sizeof kCrLfs - 1) / 2;

void flushStage(BodyCanon* canon) {
  if (canon->staged == 0) return;
  if (EVP_DigestUpdate(canon->digest.get(), canon->stage.get(), canon->staged) != 1)
    canon->healthy = false;
  canon->staged = 0;
}

// Room left under the limit for `n` more bytes.
[[nodiscard]] size_t cutAtLimit(const BodyCanon& canon, size_t n) {
  const uint64_t room = static_cast<uint64_t>(canon.limit - canon.count);
  return n > room ? static_cast<size_t>(room) : n;
}

void emitBytes(BodyCanon* canon, const char* bytes, size_t n) {
  n = cutAtLimit(*canon, n);
  canon->count += static_cast<int64_t>(n);
  while (n > 0) {
    size_t take = kBodyStageSize - canon->staged;
    if (take > n) take = n;
    std::memcpy(canon->stage.get() + canon->staged, bytes, take);
    canon->staged += take;
    bytes += take;
    n -= take;
    if (canon->staged == kBodyStageSize) flushStage(canon);
  }
}

inline void emitByte(BodyCanon* canon, char c) {
  if (canon->count >= canon->limit) return;
  if (canon->staged == kBodyStageSize) flushStage(canon);
  canon->stage.get()[canon->staged++] = c;
  canon->count += 1;
}

// A run of input bytes that canonicalization leaves unchanged.
void emitRun(BodyCanon* canon, const char* bytes, size_t n) {
  if (n < kDirectFeedMin) {
    emitBytes(canon, bytes, n);
    return;
  }
  flushStage(canon);
  n = cutAtLimit(*canon, n);
  canon->count += static_cast<int64_t>(n);
  if (EVP_DigestUpdate(canon->digest.get(), bytes, n) != 1) canon->healthy = false;
}

void releaseEmptyLines(BodyCanon* canon) {
  while (canon->deferredEmpty > 0 && canon->count < canon->limit) {
    const uint64_t lines = canon->deferredEmpty < kCrLfsLines ? canon->deferredEmpty : kCrLfsLines;
    emitBytes(canon, kCrLfs, static_cast<size_t>(lines * 2));
    canon->deferredEmpty -= lines;
  }
}

// The current line turns out to have text: the empty lines before it count, and so does a CR held
// back at its start.
void startText(BodyCanon* canon) {
  releaseEmptyLines(canon);
  if (canon->lineKind == BodyLineKind::kCr) emitByte(canon, '\r');
  canon->lineKind = BodyLineKind::kText;
}

void endLine(BodyCanon* canon) {
  canon->pendingWsp = false;  // a run before the LF is dropped
  if (canon->lineKind == BodyLineKind::kCr) {
    canon->deferredEmpty += 1;
    canon->lastLineCrLf = true;
  } else {
    // A line that is a lone LF has text: the LF itself.
    if (canon->lineKind == BodyLineKind::kEmpty) releaseEmptyLines(canon);
    emitByte(canon, '\n');
    canon->lastLineCrLf = canon->lineKind == BodyLineKind::kText && canon->lastByteCr;
  }
  canon->anyLine = true;
  canon->lineBegin = true;
  canon->lineKind = BodyLineKind::kEmpty;
  canon->lastByteCr = false;
}

// One byte through the state machine.
void stepByte(BodyCanon* canon, unsigned char c) {
  if (canon->lineBegin) {
    canon->lineBegin = false;
    if (canon->dotStuffed && c == '.') return;
  }
  if (c == '\n') {
    endLine(canon);
    return;
  }
  if (canon->relaxed && asciiIsWsp(c)) {
    canon->pendingWsp = true;
    return;
  }
  // A pending run becomes one SP, unless the line ends here (a CR).
  const bool space = canon->pendingWsp && c != '\r';
  canon->pendingWsp = false;
  if (canon->lineKind != BodyLineKind::kText) {
    if (canon->lineKind == BodyLineKind::kEmpty && c == '\r') {
      canon->lineKind = BodyLineKind::kCr;
      return;
    }
    startText(canon);
  }
  if (space) emitByte(canon, ' ');
  emitByte(canon, static_cast<char>(c));
  canon->lastByteCr = c == '\r';
}

[[nodiscard]] inline bool isSpecialByte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// ---- Finding the bytes that need the state machine ----
//
// The scans run in the middle of a line with text and no pending whitespace, and find the first
// byte from which the state machine has to take over; every byte before it is canonical as it
// stands. What matters about a byte may depend on the byte after it; where that one lies beyond
// the data it is unknown, and the byte is taken to matter.

// "simple" without dot-stuffing changes nothing but the empty lines at the very end of the body,
// so only the end of the data matters: the empty lines there (and a CR at the start of the last
// line) may be the end of the body. Returns the LF in front of them, which ends a line with text,
// or `end` when there are none.
[[nodiscard]] const char* simpleHeldTail(const char* p, const char* end) {
  const char* k = end;
  if (k > p && k[-1] == '\r') --k;
  bool pairs = false;
  while (k - p >= 2 && k[-2] == '\r' && k[-1] == '\n') {
    k -= 2;
    pairs = true;
  }
  if (k > p && k[-1] == '\n') return k - 1;
  // Otherwise the first CR LF ends the line with text that the data starts in.
  return pairs ? k + 1 : end;
}

// ---- Bare LF read as CR LF (DKIM_FL_BARE_LF) ----
//
// A stage of its own in front of the canonicalizer, so that the CR LF path pays nothing for it:
// the input is taken in pieces of half the stage, which at most doubles them.

constexpr size_t kLfStageSize = 64 * 1024;

// Copies `size` bytes from `data` to `out`, a CR put before each LF without one; `*afterCr`
// carries whether the byte before `data` was CR. Returns the end of the output.
char* insertCrBeforeBareLf(const char* data, size_t size, char* out, bool* afterCr) {
  const char* p = data;
  const char* const end = data + size;
  bool cr = *afterCr;
  while (p < end) {
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = lf != nullptr ? lf : end;
    const size_t n = static_cast<size_t>(stop - p);
    std::memcpy(out, p, n);
    out += n;
    if (n > 0) cr = stop[-1] == '\r';
    if (lf == nullptr) break;
    if (!cr) *out++ = '\r';
    *out++ = '\n';
    cr = false;
    p = lf + 1;
  }
  *afterCr = cr;
  return out;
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

void scanInit(EventScan* scan, const BodyCanon& canon, const char* end) {
  scan->end = end;
  scan->relaxed = canon.relaxed;
  scan->dotStuffed = canon.dotStuffed;
  scan->vectors = canon.vectors;
  scan->chunk = nullptr;
  scan->events = 0;
}

// Bit i stands for byte i of a chunk; each mode gets only the classes it looks at.
struct ByteClasses {
  uint64_t tab = 0;
  uint64_t spOrLf = 0;
  uint64_t special = 0;  // SP, TAB, CR or LF
  uint64_t lf = 0;
  uint64_t cr = 0;
  uint64_t dot = 0;
};

// The chunk at `at`: 64 bytes, or the rest of the data padded. `*next` gets the byte after it, CR
// when unknown, which makes every rule that looks at it apply.
[[nodiscard]] inline const unsigned char* chunkBytes(const EventScan& scan, const char* at, size_t* n,
                                                     unsigned char* next, unsigned char* padded) {
  const size_t left = static_cast<size_t>(scan.end - at);
  *n = left < 64 ? left : 64;
  *next = '\r';
  if (*n < 64) {
    std::memcpy(padded, at, *n);
    padded[*n] = '\r';
    std::memset(padded + *n + 1, 0, 64 - *n - 1);
    return padded;
  }
  if (left > 64) *next = static_cast<unsigned char>(at[64]);
  return reinterpret_cast<const unsigned char*>(at);
}

inline void chunkEvents(EventScan* scan, const char* at, size_t n, unsigned char next, const ByteClasses& c) {
  const uint64_t last = uint64_t{1} << 63;
  const uint64_t nextDot = (c.dot >> 1) | (scan->dotStuffed && next == '.' ? last : 0);
  uint64_t events;
  if (scan->relaxed) {
    // Any TAB; SP followed by whitespace or a line end; a line start that is not plain text.
    const uint64_t nextSpecial = (c.special >> 1) | (isSpecialByte(next) ? last : 0);
    events = c.tab | (c.spOrLf & nextSpecial) | (c.lf & nextDot);
  } else {
    // A line start that may be an empty line or a stuffing dot.
    const uint64_t nextCr = (c.cr >> 1) | (next == '\r' ? last : 0);
    events = c.lf & (nextCr | nextDot);
  }
  if (n < 64) events &= (uint64_t{1} << n) - 1;
  scan->chunk = at;
  scan->events = events;
}

#if DKIM_BODY_X86
// The byte classes of 64 bytes, 16 at a time.
void scanClassesSse2(const unsigned char* p, bool relaxed, bool dotStuffed, ByteClasses* c) {
  const __m128i sp = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'), cr = _mm_set1_epi8('\r'),
                lf = _mm_set1_epi8('\n'), dot = _mm_set1_epi8('.');
  auto bits = [](__m128i mask, unsigned shift) {
    return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(mask))) << shift;
  };
  for (unsigned i = 0; i < 64; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i isLf = _mm_cmpeq_epi8(v, lf), isCr = _mm_cmpeq_epi8(v, cr);
    if (relaxed) {
      const __m128i isSp = _mm_cmpeq_epi8(v, sp), isTab = _mm_cmpeq_epi8(v, tab);
      c->tab |= bits(isTab, i);
      c->spOrLf |= bits(_mm_or_si128(isSp, isLf), i);
      c->special |= bits(_mm_or_si128(_mm_or_si128(isSp, isTab), _mm_or_si128(isCr, isLf)), i);
      if (dotStuffed) c->lf |= bits(isLf, i);
    } else {
      c->lf |= bits(isLf, i);
      c->cr |= bits(isCr, i);
    }
    if (dotStuffed) c->dot |= bits(_mm_cmpeq_epi8(v, dot), i);
  }
}
#endif

void scanLoad(EventScan* scan, const char* at) {
  size_t n;
  unsigned char next;
  unsigned char padded[64];
  const unsigned char* p = chunkBytes(*scan, at, &n, &next, padded);
  ByteClasses c;
#if DKIM_BODY_X86
  if (scan->vectors) {
    scanClassesSse2(p, scan->relaxed, scan->dotStuffed, &c);
    chunkEvents(scan, at, n, next, c);
    return;
  }
#endif
  for (unsigned i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    if (p[i] == '\t') c.tab |= bit;
    if (p[i] == ' ' || p[i] == '\n') c.spOrLf |= bit;
    if (isSpecialByte(p[i])) c.special |= bit;
    if (p[i] == '\n') c.lf |= bit;
    if (p[i] == '\r') c.cr |= bit;
    if (scan->dotStuffed && p[i] == '.') c.dot |= bit;
  }
  chunkEvents(scan, at, n, next, c);
}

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

// In a line with text and no pending whitespace: hands on the bytes up to the next line start
// that needs the state machine, reducing the whitespace runs of "relaxed" on the way. Returns
// where the state machine takes over: an LF, a run of whitespace that reaches the end of the
// data, or the end.
[[nodiscard]] const char* textRun(BodyCanon* canon, EventScan* scan, const char* p, const char* end) {
  if (static_cast<uint64_t>(canon->limit - canon->count) < static_cast<uint64_t>(end - p)) {
    // Near the limit: one run at a time, cut exactly.
    const char* stop = scanNext(scan, p);
    if (stop != p) {
      emitRun(canon, p, static_cast<size_t>(stop - p));
      canon->lastByteCr = stop[-1] == '\r';
    }
    return stop;
  }
  // Far from the limit (the output here is never longer than the input): no cut to check, and
  // the staging position stays in a register.
  char* const stage = canon->stage.get();
  size_t staged = canon->staged;
  int64_t count = canon->count;
  bool lastByteCr = canon->lastByteCr;
  for (;;) {
    const char* stop = scanNext(scan, p);
    const size_t n = static_cast<size_t>(stop - p);
    if (n >= kDirectFeedMin) {
      canon->staged = staged;
      canon->count = count;
      emitRun(canon, p, n);
      staged = canon->staged;
      count = canon->count;
    } else if (n > 0) {
      if (n > kBodyStageSize - staged) {
        canon->staged = staged;
        flushStage(canon);
        staged = 0;
      }
      copyShort(stage + staged, p, n, end);
      staged += n;
      count += static_cast<int64_t>(n);
    }
    if (n > 0) lastByteCr = stop[-1] == '\r';
    p = stop;
    if (p == end || !canon->healthy) break;
    if (*p == '\n') {
      // Empty lines between two lines with text (a paragraph break) stay as they are.
      const char* after = p + 1;
      while (end - after >= 2 && after[0] == '\r' && after[1] == '\n') after += 2;
      if (after == p + 1 || after == end) break;
      const auto first = static_cast<unsigned char>(*after);
      if (isSpecialByte(first) || (canon->dotStuffed && first == '.')) break;
      const size_t run = static_cast<size_t>(after - p);
      if (run > kBodyStageSize - staged || run >= kDirectFeedMin) break;
      copyShort(stage + staged, p, run, end);
      staged += run;
      count += static_cast<int64_t>(run);
      lastByteCr = false;
      p = after;
      continue;
    }
    // A run of SP and TAB: one SP, or nothing before a line end.
    const char* after = p + 1;
    while (after < end && asciiIsWsp(static_cast<unsigned char>(*after))) ++after;
    if (after == end) break;  // it goes on in the next block
    if (*after != '\r' && *after != '\n') {
      if (staged == kBodyStageSize) {
        canon->staged = staged;
        flushStage(canon);
        staged = 0;
      }
      stage[staged++] = ' ';
      count += 1;
      lastByteCr = false;
    }
    p = after;
  }
  canon->staged = staged;
  canon->count = count;
  canon->lastByteCr = lastByteCr;
  return p;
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

// Per 8-bit mask of the bytes of an 8-byte group that go: the shuffle that moves the bytes that
// stay to the group's front (for the lower and the upper group of a 16-byte lane), and their count.
struct CompactTable {
  uint64_t shuffleLow[256];
  uint64_t shuffleHigh[256];
  uint8_t kept[256];
};

constexpr CompactTable makeCompactTable() {
  CompactTable table{};
  for (unsigned drops = 0; drops < 256; ++drops) {
    uint64_t shuffle = 0;
    unsigned kept = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if (((drops >> i) & 1) == 0) shuffle |= uint64_t{i} << (8 * kept++);
    }
    table.shuffleLow[drops] = shuffle;
    table.shuffleHigh[drops] = shuffle + 0x0808080808080808u;
    table.kept[drops] = static_cast<uint8_t>(kept);
  }
  return table;
}

constexpr CompactTable kCompact = makeCompactTable();

// Reduces blocks from `*from` into `*to` while kRelaxedRunMin bytes are left and the output is
// at most `outLimit`; both pointers are moved on. Returns false at a line start that is not plain
// text (an LF followed by SP, TAB, CR, LF, or by a dot when dot-stuffed), where `*from` is the LF.
// Bit i of each mask stands for byte i of the block. It calls nothing, so that the constants stay
// in registers.
[[nodiscard]] __attribute__((target("avx2"))) bool relaxedBlocks(const char** from, const char* end, char** to,
                                                                const char* outLimit, bool dotStuffed) {
  const __m256i sp = _mm256_set1_epi8(' '), tab = _mm256_set1_epi8('\t'), cr = _mm256_set1_epi8('\r'),
                lf = _mm256_set1_epi8('\n'), dot = _mm256_set1_epi8('.'), tabToSp = _mm256_set1_epi8('\t' ^ ' ');
  const char* p = *from;
  char* out = *to;
  bool plain = true;
  while (end - p >= kRelaxedRunMin && out <= outLimit) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i following = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i isTab = _mm256_cmpeq_epi8(v, tab);
    const __m256i isWsp = _mm256_or_si256(_mm256_cmpeq_epi8(v, sp), isTab);
    const __m256i isLf = _mm256_cmpeq_epi8(v, lf);
    const __m256i nextSpecial =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(following, sp), _mm256_cmpeq_epi8(following, tab)),
                        _mm256_or_si256(_mm256_cmpeq_epi8(following, cr), _mm256_cmpeq_epi8(following, lf)));
    __m256i lineStartMarks = nextSpecial;
    if (dotStuffed) lineStartMarks = _mm256_or_si256(lineStartMarks, _mm256_cmpeq_epi8(following, dot));
    const auto lineStarts = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(isLf, lineStartMarks)));
    auto drops = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(isWsp, nextSpecial)));
    unsigned take = 32;
    if (lineStarts != 0) {
      take = static_cast<unsigned>(__builtin_ctz(lineStarts));
      drops |= ~uint32_t{0} << take;  // nothing from the LF on
    }
    const __m256i text = _mm256_xor_si256(v, _mm256_and_si256(isTab, tabToSp));
    const unsigned d0 = drops & 0xFF, d1 = (drops >> 8) & 0xFF, d2 = (drops >> 16) & 0xFF, d3 = drops >> 24;
    const __m256i shuffle = _mm256_set_epi64x(
        static_cast<long long>(kCompact.shuffleHigh[d3]), static_cast<long long>(kCompact.shuffleLow[d2]),
        static_cast<long long>(kCompact.shuffleHigh[d1]), static_cast<long long>(kCompact.shuffleLow[d0]));
    const __m256i packed = _mm256_shuffle_epi8(text, shuffle);
    const __m128i low = _mm256_castsi256_si128(packed);
    const __m128i high = _mm256_extracti128_si256(packed, 1);
    // Each store writes 8 bytes; the next one overwrites those that went.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), low);
    out += kCompact.kept[d0];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpackhi_epi64(low, low));
    out += kCompact.kept[d1];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), high);
    out += kCompact.kept[d2];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpackhi_epi64(high, high));
    out += kCompact.kept[d3];
    p += take;
    if (lineStarts == 0) continue;
    // At the LF: empty lines followed by a line with text (a paragraph break) stay as they are.
    // Up to 16 bytes of them are copied here, in one store that the staging block has room for.
    const char* next = p + 1;
    while (next - p <= 14 && end - next >= 2 && next[0] == '\r' && next[1] == '\n') next += 2;
    if (next == p + 1 || next == end || out > outLimit || isSpecialByte(static_cast<unsigned char>(*next)) ||
        (dotStuffed && *next == '.')) {
      plain = false;
      break;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    out += next - p;
    p = next;
  }
  *from = p;
  *to = out;
  return plain;
}

// "relaxed" in a line with text and no pending whitespace, far from the limit, with AVX2. Returns
// where the state machine takes over: a line start that is not plain text, or where fewer than
// kRelaxedRunMin bytes are left.
[[nodiscard]] const char* relaxedRun(BodyCanon* canon, const char* p, const char* end) {
  char* const stage = canon->stage.get();
  char* const outLimit = stage + kBodyStageSize - 32;  // room for a whole block
  char* out = stage + canon->staged;
  char* from = out;
  int64_t count = canon->count;
  bool lastByteCr = canon->lastByteCr;  // used when nothing is left in the staging block
  while (relaxedBlocks(&p, end, &out, outLimit, canon->dotStuffed) && end - p >= kRelaxedRunMin) {
    // The staging block is full.
    count += out - from;
    canon->staged = static_cast<size_t>(out - stage);
    lastByteCr = out[-1] == '\r';
    flushStage(canon);
    out = from = stage;
    if (!canon->healthy) break;
  }
  canon->count = count + (out - from);
  canon->staged = static_cast<size_t>(out - stage);
  canon->lastByteCr = out > stage ? out[-1] == '\r' : lastByteCr;
  return p;
}
#endif

// The canonicalizer proper, on CR LF text.
[[nodiscard]] bool canonUpdate(BodyCanon* canon, const char* data, size_t size);

}  // namespace

bool bodyCanonInit(BodyCanon* canon, uint32_t flags, int64_t limit) {
  *canon = BodyCanon{};
  canon->relaxed = (flags & DKIM_FL_RELAXED_BODY) != 0;
  canon->dotStuffed = (flags & DKIM_FL_DOT_STUFFED) != 0;
  canon->limit = limit < 0 ? 0 : limit;
  canon->digest.reset(EVP_MD_CTX_new());
  if (!canon->digest) return false;
  const EVP_MD* md = (flags & DKIM_FL_SHA1) != 0 ? EVP_sha1() : EVP_sha256();
  if (EVP_DigestInit_ex(canon->digest.get(), md, nullptr) != 1) return false;
  canon->stage.reset(static_cast<char*>(std::malloc(kBodyStageSize + kStageSlack)));
  if (canon->stage == nullptr) return false;
  if ((flags & DKIM_FL_BARE_LF) == 0) return true;
  canon->lfStage.reset(static_cast<char*>(std::malloc(kLfStageSize)));
  return canon->lfStage != nullptr;
}

bool bodyCanonUpdate(BodyCanon* canon, const char* data, size_t size) {
  if (canon->lfStage == nullptr) return canonUpdate(canon, data, size);
  while (size > 0 && canon->healthy && !bodyCanonFull(*canon)) {
    const size_t take = size < kLfStageSize / 2 ? size : kLfStageSize / 2;
    char* const stage = canon->lfStage.get();
    const char* end = insertCrBeforeBareLf(data, take, stage, &canon->lfAfterCr);
    if (!canonUpdate(canon, stage, static_cast<size_t>(end - stage))) return false;
    data += take;
    size -= take;
  }
  return canon->healthy;
}

namespace {

bool canonUpdate(BodyCanon* canon, const char* data, size_t size) {
  const char* p = data;
  const char* const end = data + size;
  const bool plainSimple = !canon->relaxed && !canon->dotStuffed;
  EventScan scan;
  scanInit(&scan, *canon, end);
  while (p < end && canon->healthy && canon->count < canon->limit) {
    if (canon->lineKind == BodyLineKind::kText && !canon->pendingWsp && !canon->lineBegin) {
      const char* stop;
      if (plainSimple) {
        stop = simpleHeldTail(p, end);
        if (stop != p) {
          emitRun(canon, p, static_cast<size_t>(stop - p));
          canon->lastByteCr = stop[-1] == '\r';
        }
      } else {
        stop = p;
#if DKIM_BODY_X86
        if (canon->relaxed && canon->vectors && end - p >= kRelaxedRunMin && __builtin_cpu_supports("avx2") &&
            static_cast<uint64_t>(canon->limit - canon->count) >= static_cast<uint64_t>(end - p))
          stop = relaxedRun(canon, p, end);
#endif
        if (stop == p) stop = textRun(canon, &scan, p, end);
      }
      if (stop != p) {
        p = stop;
        continue;
      }
    }
    stepByte(canon, static_cast<unsigned char>(*p++));
  }
  return canon->healthy;
}

}  // namespace

bool bodyCanonFinish(BodyCanon* canon, unsigned char* md, unsigned int* mdLength) {
  if (canon->healthy && canon->count < canon->limit) {
    bool addCrLf;
    if (!canon->lineBegin && canon->lineKind != BodyLineKind::kEmpty) {
      // The last line has text but no LF.
      startText(canon);
      addCrLf = true;
    } else if (canon->relaxed) {
      addCrLf = canon->anyLine && !canon->lastLineCrLf;
    } else {
      addCrLf = !canon->lastLineCrLf || canon->count == 0;
    }
    if (addCrLf) emitBytes(canon, "\r\n", 2);
  }
  flushStage(canon);
  if (!canon->healthy) return false;
  return EVP_DigestFinal_ex(canon->digest.get(), md, mdLength) == 1;
}

bool bodyHashAll(MessageReader* reader, BodyHashJob* jobs, size_t count) {
  // One canonicalizer is the usual case (and every verification): it stays on the stack.
  BodyCanon single;
  std::unique_ptr<BodyCanon[]> several;
  BodyCanon* canons = &single;
  if (count > 1) {
    several.reset(new (std::nothrow) BodyCanon[count]);
    if (several == nullptr) return false;
    canons = several.get();
  }
  for (size_t i = 0; i < count; ++i) {
    if (!bodyCanonInit(&canons[i], jobs[i].flags, jobs[i].limit)) return false;
  }
  bool ok = true;
  for (;;) {
    size_t open = 0;
    for (size_t i = 0; i < count; ++i) open += bodyCanonFull(canons[i]) ? 0 : 1;
    if (open == 0) break;
    std::string_view block;
    const ReadStatus status = messageReaderBlock(reader, &block);
    if (status == ReadStatus::kEnd) break;
    ok = status == ReadStatus::kData;
    for (size_t i = 0; ok && i < count; ++i) {
      if (!bodyCanonFull(canons[i])) ok = bodyCanonUpdate(&canons[i], block.data(), block.size());
    }
    if (!ok) break;
  }
  for (size_t i = 0; i < count; ++i) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    ok = ok && bodyCanonFinish(&canons[i], md, &mdLength);
    jobs[i].hashed = canons[i].count;
    if (!ok) continue;
    const size_t size = (mdLength + 2) / 3 * 4 + 1;
    jobs[i].digest.reset(static_cast<char*>(std::malloc(size)));
    ok = jobs[i].digest != nullptr && utilB64Enc(static_cast<int>(mdLength), md, size, jobs[i].digest.get()) >= 0;
  }
  if (ok) return true;
  for (size_t i = 0; i < count; ++i) jobs[i].digest.reset();
  return false;
}

char* bodyHash(MessageReader* reader, uint32_t flags, int64_t* length) {
  BodyHashJob job;
  job.flags = flags;
  job.limit = *length;
  job.hashed = *length;  // left as it is when the canonicalizer cannot start
  const bool ok = bodyHashAll(reader, &job, 1);
  *length = job.hashed;
  return ok ? job.digest.release() : nullptr;
}

size_t bodyRelaxLine(char* text) {
  char* out = text;
  bool pendingRun = false;
  for (const char* in = text; *in != '\0'; ++in) {
    const char c = *in;
    if (c == ' ' || c == '\t') {
      pendingRun = true;
      continue;
    }
    if (pendingRun && c != '\r' && c != '\n') *out++ = ' ';
    pendingRun = false;
    *out++ = c;
  }
  *out = '\0';
  return static_cast<size_t>(out - text);
}

}  // namespace dkim
