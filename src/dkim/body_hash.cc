// Body canonicalization ("simple" and "relaxed", optional dot-stuffing) and the body hash.
//
// The body is canonicalized as a byte stream by a small state machine that carries its state
// across blocks. Most of a mail body passes through unchanged, so a vector scan looks for the next
// byte that may need work; the bytes before it are copied to the staging block (or, for long runs,
// handed to the digest straight from the input block), and the state machine handles the byte
// itself. The digest sees few, large updates, which keeps it at its own speed.
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dkim.h"
#include "dkim/internal.h"

namespace dkim {

namespace {

// Runs at least this long go to the digest straight from the input block: below it, copying into
// the staging block costs less than an extra digest update.
constexpr size_t kDirectFeedMin = 4096;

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
  canon->stage.get()[canon->staged++] = c;
  canon->count += 1;
  if (canon->staged == kBodyStageSize) flushStage(canon);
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

// The scans below run in the middle of a line with text and no pending whitespace. They return the
// first byte from which the state machine has to take over; every byte before it is canonical as
// it stands. A byte whose successor lies beyond `end` is unknown and stops the scan when it could
// matter.

[[nodiscard]] inline bool isSpecial(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// "simple": only a line start that may be an empty line or a stuffing dot matters.
[[nodiscard]] const char* scanSimple(const char* p, const char* end, bool dotStuffed) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i dot = _mm_set1_epi8(dotStuffed ? '.' : '\r');
  while (end - p > 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(here, lf),
                                      _mm_or_si128(_mm_cmpeq_epi8(next, cr), _mm_cmpeq_epi8(next, dot)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    if (*p != '\n') continue;
    if (p + 1 == end || p[1] == '\r' || (dotStuffed && p[1] == '.')) return p;
  }
  return end;
}

// "relaxed": also any TAB, an SP followed by whitespace or a line end, and a line start that is
// not plain text.
[[nodiscard]] const char* scanRelaxed(const char* p, const char* end, bool dotStuffed) {
#if defined(__SSE2__)
  const __m128i sp = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i dot = _mm_set1_epi8(dotStuffed ? '.' : '\r');
  while (end - p > 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i nextSpecial =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(next, sp), _mm_cmpeq_epi8(next, tab)),
                     _mm_or_si128(_mm_cmpeq_epi8(next, cr), _mm_cmpeq_epi8(next, lf)));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(here, tab), _mm_and_si128(_mm_cmpeq_epi8(here, sp), nextSpecial)),
        _mm_and_si128(_mm_cmpeq_epi8(here, lf), _mm_or_si128(nextSpecial, _mm_cmpeq_epi8(next, dot))));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\t') return p;
    if (c != ' ' && c != '\n') continue;
    if (p + 1 == end) return p;
    const unsigned char next = static_cast<unsigned char>(p[1]);
    if (isSpecial(next) || (c == '\n' && dotStuffed && next == '.')) return p;
  }
  return end;
}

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
  canon->stage.reset(static_cast<char*>(std::malloc(kBodyStageSize)));
  return canon->stage != nullptr;
}

bool bodyCanonUpdate(BodyCanon* canon, const char* data, size_t size) {
  const char* p = data;
  const char* const end = data + size;
  while (p < end && canon->healthy && canon->count < canon->limit) {
    if (canon->lineKind == BodyLineKind::kText && !canon->pendingWsp && !canon->lineBegin) {
      const char* stop = canon->relaxed ? scanRelaxed(p, end, canon->dotStuffed)
                                        : scanSimple(p, end, canon->dotStuffed);
      if (stop != p) {
        emitRun(canon, p, static_cast<size_t>(stop - p));
        canon->lastByteCr = stop[-1] == '\r';
        p = stop;
        continue;
      }
    }
    stepByte(canon, static_cast<unsigned char>(*p++));
  }
  return canon->healthy;
}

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

char* bodyHash(MessageReader* reader, uint32_t flags, int64_t* length) {
  BodyCanon canon;
  if (!bodyCanonInit(&canon, flags, *length)) return nullptr;
  bool ok = true;
  while (ok && !bodyCanonFull(canon)) {
    std::string_view block;
    const ReadStatus status = messageReaderBlock(reader, &block);
    if (status == ReadStatus::kEnd) break;
    ok = status == ReadStatus::kData && bodyCanonUpdate(&canon, block.data(), block.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  ok = ok && bodyCanonFinish(&canon, md, &mdLength);
  *length = canon.count;
  if (!ok) return nullptr;
  const size_t size = (mdLength + 2) / 3 * 4 + 1;
  UniqueChars result(static_cast<char*>(std::malloc(size)));
  if (!result || utilB64Enc(static_cast<int>(mdLength), md, size, result.get()) < 0) return nullptr;
  return result.release();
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
