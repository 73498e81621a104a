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

#include "dkim.h"
#include "dkim/body_scan.h"
#include "dkim/internal.h"

#if DKIM_BODY_X86
#include <immintrin.h>
#endif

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
  if (!bodyDigestFeed(canon->digest.get(), canon->cuts, canon->stage.get(), canon->staged)) canon->healthy = false;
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
  if (!bodyDigestFeed(canon->digest.get(), canon->cuts, bytes, n)) canon->healthy = false;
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
  if (!canon->healthy || !bodyCutsFinish(canon->digest.get(), canon->cuts)) return false;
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
