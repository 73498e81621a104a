// The scan for the bytes of a body block that need the state machine, and the AVX2 reduction of
// "relaxed" (see body_scan.h).
#include "dkim/body_scan.h"

#include <cstring>

#if DKIM_BODY_X86
#include <immintrin.h>
#endif

namespace dkim {

namespace {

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

}  // namespace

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


#if DKIM_BODY_X86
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

#endif

}  // namespace dkim
