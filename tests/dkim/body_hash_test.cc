#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "support/test_util.h"

namespace dkim {
namespace {

using dkim_test::escapeBytes;
using dkim_test::opensslDigestBase64;
using dkim_test::TempDir;

constexpr uint32_t kSimple = 0;
constexpr uint32_t kRelaxed = DKIM_FL_RELAXED_BODY;
constexpr uint32_t kDots = DKIM_FL_DOT_STUFFED;
constexpr int64_t kNoLimit = static_cast<int64_t>(DKIM_NO_LIMIT);

struct Hashed {
  std::string hash;  // empty when no result
  int64_t count;
};

std::string base64(const unsigned char* md, unsigned int mdLength) {
  char text[128];
  EXPECT_GE(utilB64Enc(static_cast<int>(mdLength), md, sizeof text, text), 0);
  return text;
}

// bodyHash over a file that holds only the body.
Hashed hashFile(const std::string& body, uint32_t flags, int64_t limit = kNoLimit,
                size_t bufferSize = kReadBlockSize) {
  TempDir dir;
  const std::string path = dir.write("body", body);
  MessageReader reader;
  EXPECT_EQ(messageReaderOpen(&reader, path.c_str(), bufferSize), DKIM_OK);
  int64_t length = limit;
  UniqueChars hash(bodyHash(&reader, flags, &length));
  return Hashed{hash ? std::string(hash.get()) : std::string(), length};
}

Hashed hashBlocksWith(std::string_view body, uint32_t flags, const std::vector<size_t>& cuts, int64_t limit,
                      bool vectors) {
  BodyCanon canon;
  EXPECT_TRUE(bodyCanonInit(&canon, flags, limit));
  canon.vectors = vectors;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : body.size();
    EXPECT_TRUE(bodyCanonUpdate(&canon, body.data() + from, to - from));
    from = to;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  EXPECT_TRUE(bodyCanonFinish(&canon, md, &mdLength));
  return Hashed{base64(md, mdLength), canon.count};
}

// The streaming canonicalizer fed `body` in the blocks that `cuts` (ascending offsets) make: with
// the vector code (where the CPU has it) and with the portable code, which must agree.
Hashed hashBlocks(std::string_view body, uint32_t flags, const std::vector<size_t>& cuts,
                  int64_t limit = kNoLimit) {
  const Hashed vectors = hashBlocksWith(body, flags, cuts, limit, true);
  const Hashed portable = hashBlocksWith(body, flags, cuts, limit, false);
  EXPECT_EQ(portable.hash, vectors.hash) << "the portable code differs";
  EXPECT_EQ(portable.count, vectors.count) << "the portable code differs";
  return vectors;
}

// Checks that `body` hashes like its hand-canonicalized form `canonical` (digest by the openssl
// command line): through bodyHash, and through the canonicalizer split at every offset, at every
// pair of offsets for short bodies, and one byte at a time.
void expectCanonical(const std::string& body, uint32_t flags, const std::string& canonical,
                     int64_t limit = kNoLimit) {
  const std::string expected = opensslDigestBase64(canonical, (flags & DKIM_FL_SHA1) != 0);
  const int64_t count = static_cast<int64_t>(canonical.size());
  const Hashed whole = hashFile(body, flags, limit);
  EXPECT_EQ(whole.hash, expected) << "canonical: " << escapeBytes(canonical);
  EXPECT_EQ(whole.count, count);
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    const Hashed split = hashBlocks(body, flags, {cut}, limit);
    ASSERT_EQ(split.hash, expected) << "split at " << cut;
    ASSERT_EQ(split.count, count) << "split at " << cut;
  }
  if (body.size() <= 64) {
    for (size_t a = 1; a < body.size(); ++a) {
      for (size_t b = a + 1; b < body.size(); ++b) {
        ASSERT_EQ(hashBlocks(body, flags, {a, b}, limit).hash, expected) << "split at " << a << ", " << b;
      }
    }
  }
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < body.size(); ++i) everyByte.push_back(i);
  const Hashed bytes = hashBlocks(body, flags, everyByte, limit);
  EXPECT_EQ(bytes.hash, expected) << "byte by byte";
  EXPECT_EQ(bytes.count, count) << "byte by byte";
}

struct Case {
  const char* name;
  std::string body;
  uint32_t flags;
  std::string canonical;
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + escapeBytes(c.body));
    expectCanonical(c.body, c.flags, c.canonical);
  }
}

std::string repeat(size_t n, char c) { return std::string(n, c); }

TEST(BodyHashTest, PublishedEmptyBodyValues) {
  EXPECT_EQ(hashFile("", kSimple).hash, "frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=");
  EXPECT_EQ(hashFile("", kSimple).count, 2);
  EXPECT_EQ(hashFile("", kRelaxed).hash, "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(hashFile("", kRelaxed).count, 0);
}

TEST(BodyHashTest, SimpleCanonicalization) {
  const std::string nul("a\0b\r\n\0\r\n", 8);
  runCases({
      {"empty body", "", kSimple, "\r\n"},
      {"only empty lines", "\r\n\r\n\r\n", kSimple, "\r\n"},
      {"empty lines at the end drop out", "text\r\n\r\n\r\n\r\n", kSimple, "text\r\n"},
      {"empty lines between text lines stay", "a\r\n\r\n\r\nb\r\n", kSimple, "a\r\n\r\n\r\nb\r\n"},
      {"empty lines at the start stay", "\r\n\r\na\r\n", kSimple, "\r\n\r\na\r\n"},
      {"no final line ending", "a\r\nb", kSimple, "a\r\nb\r\n"},
      {"whitespace line is text", "a\r\n \t \r\n", kSimple, "a\r\n \t \r\n"},
      {"whitespace is kept", "a  \t b \r\n", kSimple, "a  \t b \r\n"},
      {"NUL bytes are hashed", nul, kSimple, nul},
      {"dots without the flag", ".\r\n..a\r\n", kSimple, ".\r\n..a\r\n"},
      {"CR at a line start", "\rx\r\n\r\r\n", kSimple, "\rx\r\n\r\r\n"},
      {"lone CR at the end", "a\r\n\r\n\r", kSimple, "a\r\n\r\n\r\r\n"},
      {"bare LF line is text", "a\n\r\nb\r\n", kSimple, "a\n\r\nb\r\n"},
      {"bare LF at the end", "a\n", kSimple, "a\n\r\n"},
  });
}

// Text lines apart by one to nine empty lines, long enough for the vector paths.
const std::string kParagraphs = [] {
  std::string text;
  for (int gap = 1; gap <= 9; ++gap) {
    text += "paragraph " + std::to_string(gap) + " of some length, long enough\r\n";
    for (int i = 0; i < gap; ++i) text += "\r\n";
  }
  return text + "end\r\n";
}();

TEST(BodyHashTest, RelaxedCanonicalization) {
  runCases({
      {"empty body", "", kRelaxed, ""},
      {"only empty lines", "\r\n\r\n", kRelaxed, ""},
      {"runs become one SP", "a  \t b\tc\r\n", kRelaxed, "a b c\r\n"},
      {"whitespace before the line end goes", "a \t \r\nb\t\r\n", kRelaxed, "a\r\nb\r\n"},
      {"leading run becomes one SP", " \t a\r\n", kRelaxed, " a\r\n"},
      {"whitespace line is an empty line", "a\r\n \t\r\n\r\n", kRelaxed, "a\r\n"},
      {"whitespace line between text stays", "a\r\n  \r\nb\r\n", kRelaxed, "a\r\n\r\nb\r\n"},
      {"paragraph breaks", kParagraphs, kRelaxed, kParagraphs},
      {"no final line ending", "a  b", kRelaxed, "a b\r\n"},
      {"trailing run without line ending", "abc \t", kRelaxed, "abc\r\n"},
      {"last line only whitespace", "a\r\n \t", kRelaxed, "a\r\n"},
      {"whitespace alone", " \t ", kRelaxed, ""},
      // Such a last line adds nothing, not even the empty lines before it.
      {"whitespace last line after empty lines", "a\r\n\r\n\r\n \t", kRelaxed, "a\r\n"},
      {"run before a lone CR goes", "a \rb\r\n", kRelaxed, "a\rb\r\n"},
      {"run after a CR at a line start", "\r \n\r\nx\r\n", kRelaxed, "\r\n\r\nx\r\n"},
      {"bare LF at the end", "a \n", kRelaxed, "a\n\r\n"},
      {"NUL bytes are hashed", std::string("a\0 \0 \r\n", 7), kRelaxed, std::string("a\0 \0\r\n", 6)},
      {"SHA-1", "a  b\r\n\r\n", kRelaxed | DKIM_FL_SHA1, "a b\r\n"},
  });
}

TEST(BodyHashTest, DotStuffing) {
  runCases({
      {"double dot", "..a\r\n", kSimple | kDots, ".a\r\n"},
      {"single leading dot", ".a\r\n", kSimple | kDots, "a\r\n"},
      {"final dot line adds nothing", "a\r\n.\r\n", kSimple | kDots, "a\r\n"},
      {"dot lines between text are empty lines", "a\r\n.\r\n.\r\nb\r\n", kSimple | kDots,
       "a\r\n\r\n\r\nb\r\n"},
      {"dots inside a line stay", "a.b\r\n.\r\n", kSimple | kDots, "a.b\r\n"},
      {"dot at the body start", ".\r\n..\r\n", kSimple | kDots, "\r\n.\r\n"},
      {"dot alone without line ending", "a\r\n.", kSimple | kDots, "a\r\n"},
      {"only a dot line", ".\r\n", kSimple | kDots, "\r\n"},
      {"relaxed dot line with whitespace", "a\r\n. \r\n", kRelaxed | kDots, "a\r\n"},
      {"relaxed run behind the dot", ".  a\r\n", kRelaxed | kDots, " a\r\n"},
      {"relaxed double dot", "..  \r\n", kRelaxed | kDots, ".\r\n"},
  });
}

// Lines of any length are one line: the dot rule, the whitespace runs and the empty-line test do
// not depend on where a reader or a buffer cuts them.
TEST(BodyHashTest, LongLinesAreOneLine) {
  const std::string x2046 = repeat(2046, 'x');
  const std::string x3000 = repeat(3000, 'x');
  runCases({
      {"3000 bytes and CR LF", x3000 + "\r\n\r\n", kSimple, x3000 + "\r\n"},
      {"3000 bytes without line ending", x3000, kRelaxed, x3000 + "\r\n"},
      // Read in 2046-byte pieces, the CR LF would be a piece of its own.
      {"2046 bytes and CR LF at the end", x2046 + "\r\n", kSimple, x2046 + "\r\n"},
      {"2046 bytes and CR LF, relaxed", "a\r\n" + x2046 + "\r\n\r\n", kRelaxed, "a\r\n" + x2046 + "\r\n"},
      {"dot at byte 2046 is not a line start", x2046 + ".y\r\n", kSimple | kDots, x2046 + ".y\r\n"},
      {"run across byte 2046", repeat(2040, 'x') + repeat(20, ' ') + "y \r\n", kRelaxed,
       repeat(2040, 'x') + " y\r\n"},
      {"long whitespace line is empty", "a\r\n" + repeat(5000, ' ') + "\r\n", kRelaxed, "a\r\n"},
      {"long whitespace line between text", "a\r\n" + repeat(5000, '\t') + "\r\nb\r\n", kRelaxed,
       "a\r\n\r\nb\r\n"},
  });
}

TEST(BodyHashTest, LimitCutsTheCanonicalBody) {
  struct LimitCase {
    const char* name;
    std::string body;
    uint32_t flags;
    int64_t limit;
    std::string hashed;
  };
  const LimitCase cases[] = {
      {"zero, simple", "abc\r\n", kSimple, 0, ""},
      {"zero, empty body", "", kSimple, 0, ""},
      {"negative", "abc\r\n", kRelaxed, -7, ""},
      {"inside a line", "hello world\r\n", kSimple, 5, "hello"},
      {"inside a reduced line", "a  \t b\r\n", kRelaxed, 3, "a b"},
      {"CR of a held-back empty line", "a\r\n\r\nb\r\n", kSimple, 4, "a\r\n\r"},
      {"CR of the final CR LF", "abc", kSimple, 4, "abc\r"},
      {"CR of the empty body's CR LF", "", kSimple, 1, "\r"},
      {"exactly the canonical length", "a  b \r\n\r\n", kRelaxed, 5, "a b\r\n"},
      {"larger than the body", "a\r\n\r\n", kSimple, 1000, "a\r\n"},
      {"CR of a line held at its start", "a\r\n\rb\r\n", kSimple, 4, "a\r\n\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + escapeBytes(c.body));
    expectCanonical(c.body, c.flags, c.hashed, c.limit);
  }
}

TEST(BodyHashTest, ResultHasTheDigestsLength) {
  const Hashed sha256 = hashFile("abc\r\n", kSimple);
  const Hashed sha1 = hashFile("abc\r\n", kSimple | DKIM_FL_SHA1);
  EXPECT_EQ(sha256.hash.size(), 44u);
  EXPECT_EQ(sha256.hash.back(), '=');
  EXPECT_EQ(sha1.hash.size(), 28u);
  EXPECT_EQ(sha1.hash.back(), '=');
}

// The body behind a header block, read with buffers of several sizes: the first block is what the
// header reader left over.
TEST(BodyHashTest, StartsWhereTheHeaderReaderStopped) {
  const std::string message = "From: a\r\nSubject: b\r\n\r\n..line  one \r\n\r\nline two\r\n\r\n";
  const std::string expected = opensslDigestBase64(".line one\r\n\r\nline two\r\n");
  TempDir dir;
  const std::string path = dir.write("message", message);
  for (size_t bufferSize : {size_t{3}, size_t{16}, size_t{40}, kReadBlockSize}) {
    SCOPED_TRACE(bufferSize);
    MessageReader reader;
    ASSERT_EQ(messageReaderOpen(&reader, path.c_str(), bufferSize), DKIM_OK);
    HeaderListOwner headers;
    ASSERT_EQ(headerListRead(&reader, &headers.list), DKIM_OK);
    int64_t length = kNoLimit;
    UniqueChars hash(bodyHash(&reader, kRelaxed | kDots, &length));
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(std::string(hash.get()), expected);
    EXPECT_EQ(length, 23);
  }
}

// A body of many blocks: staging blocks fill up, long unchanged runs go to the digest directly,
// and block boundaries fall everywhere.
TEST(BodyHashTest, LargeBodyAcrossManyBlocks) {
  std::string body, simple, relaxed;
  std::mt19937 random(7);
  for (int line = 0; line < 12000; ++line) {
    const int kind = static_cast<int>(random() % 8);
    std::string word = "line" + std::to_string(line);
    if (kind == 0) {
      body += word + "  \t" + word + " \r\n";
      relaxed += word + " " + word + "\r\n";
    } else if (kind == 1) {
      body += "\r\n";
      relaxed += "\r\n";
    } else {
      const std::string text = word + " " + repeat(60, 'a' + static_cast<char>(kind)) + "\r\n";
      body += text;
      relaxed += text;
    }
  }
  body += "\r\n\r\n";
  simple = body;
  // Empty lines at the end drop out.
  while (simple.size() >= 4 && simple.compare(simple.size() - 4, 4, "\r\n\r\n") == 0)
    simple.resize(simple.size() - 2);
  while (relaxed.size() >= 4 && relaxed.compare(relaxed.size() - 4, 4, "\r\n\r\n") == 0)
    relaxed.resize(relaxed.size() - 2);
  // A long run without anything to change, as in an attachment.
  const std::string attachment = repeat(100000, 'Q') + "\r\n";
  const std::string expectedSimple = opensslDigestBase64(attachment + simple);
  const std::string expectedRelaxed = opensslDigestBase64(attachment + relaxed);
  for (size_t bufferSize : {size_t{1000}, size_t{4099}, kReadBlockSize}) {
    SCOPED_TRACE(bufferSize);
    const Hashed s = hashFile(attachment + body, kSimple, kNoLimit, bufferSize);
    EXPECT_EQ(s.hash, expectedSimple);
    EXPECT_EQ(s.count, static_cast<int64_t>(attachment.size() + simple.size()));
    const Hashed r = hashFile(attachment + body, kRelaxed, kNoLimit, bufferSize);
    EXPECT_EQ(r.hash, expectedRelaxed);
    EXPECT_EQ(r.count, static_cast<int64_t>(attachment.size() + relaxed.size()));
  }
  // A limit deep inside the body.
  const int64_t limit = 345678;
  const Hashed cut = hashFile(attachment + body, kRelaxed, limit);
  EXPECT_EQ(cut.hash, opensslDigestBase64((attachment + relaxed).substr(0, limit)));
  EXPECT_EQ(cut.count, limit);
}

// SHA-256 of a hand-canonicalized text, for the loops below that need too many values for the
// openssl command line.
std::string sha256Base64(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &mdLength, EVP_sha256(), nullptr), 1);
  return base64(md, mdLength);
}

// The staging block fills up at every offset of a stretch of bytes that need work, and at every
// phase of the vector code's 32-byte steps: the output on both sides of the hand-over to the
// digest stays in order.
TEST(BodyHashTest, StagingBoundaryFallsAnywhere) {
  const std::string line = "the quick brown fox jumps over the lazy dog 0123456789 abcdefghij\r\n";
  const std::string pattern = "x  y\t\r\n\r\n\r\nz \r\n.\r\n  \r\nw\r\n";
  struct Mode {
    uint32_t flags;
    std::string canonical;
  };
  const Mode modes[] = {
      {kRelaxed, "x y\r\n\r\n\r\nz\r\n.\r\n\r\nw\r\n"},
      {kRelaxed | kDots, "x y\r\n\r\n\r\nz\r\n\r\n\r\nw\r\n"},
      {kSimple | kDots, "x  y\t\r\n\r\n\r\nz \r\n\r\n  \r\nw\r\n"},
      {kSimple, pattern},
  };
  EXPECT_EQ(sha256Base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  for (size_t phase = 0; phase < 32; ++phase) {
    // A paragraph break near the start shifts where the 16-byte steps fall.
    std::string filler = std::string(phase + 1, 'p') + "\r\n\r\n";
    while (filler.size() < kBodyStageSize) filler += line;
    for (size_t before = 0; before <= 72; ++before) {
      const std::string head = filler.substr(0, kBodyStageSize - before);
      for (const auto& mode : modes) {
        SCOPED_TRACE("flags " + std::to_string(mode.flags) + ", phase " + std::to_string(phase) +
                     ", pattern at " + std::to_string(head.size()));
        ASSERT_EQ(hashBlocksWith(head + pattern + pattern + pattern, mode.flags, {}, kNoLimit, true).hash,
                  sha256Base64(head + mode.canonical + mode.canonical + mode.canonical));
      }
    }
  }
}

// The body as lines, the way the rules are stated: the streaming canonicalizer must agree with it
// on random bodies cut into random blocks.
std::string canonicalByLines(const std::string& body, uint32_t flags) {
  const bool relaxed = (flags & DKIM_FL_RELAXED_BODY) != 0;
  std::vector<std::string> lines;
  for (size_t start = 0; start < body.size();) {
    const size_t lf = body.find('\n', start);
    const size_t end = lf == std::string::npos ? body.size() : lf + 1;
    lines.push_back(body.substr(start, end - start));
    start = end;
  }
  std::string out;
  size_t held = 0;
  bool lastCrLf = false, any = false;
  for (auto& line : lines) {
    if ((flags & DKIM_FL_DOT_STUFFED) != 0 && !line.empty() && line[0] == '.') line.erase(0, 1);
    if (relaxed) line.resize(bodyRelaxLine(line.data()));
    if (line.empty()) continue;  // only an unterminated last line
    any = true;
    lastCrLf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
    if (line == "\r\n") {
      held += 1;
      continue;
    }
    for (; held > 0; --held) out += "\r\n";
    out += line;
  }
  if (relaxed ? any && !lastCrLf : !lastCrLf || out.empty()) out += "\r\n";
  return out;
}

TEST(BodyHashTest, RandomBodiesInRandomBlocksMatchTheLineRules) {
  std::mt19937 random(20240601);
  // Three mixes: dense in the bytes that matter; mostly text with those bytes now and then; and
  // long lines full of whitespace runs. The last two make bodies long enough for the vector code.
  struct Mix {
    std::string alphabet;
    size_t maxLength;
  };
  const Mix mixes[] = {
      {"aab  \t\r\n\r\n.", 80},
      {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789,;  \t\r\n\r\n\r\n.", 400},
      {"abcdefghijklmnopqrstuvwxyz.,   \t \t    \t", 600},
  };
  const uint32_t modes[] = {kSimple, kRelaxed, kSimple | kDots, kRelaxed | kDots};
  for (int round = 0; round < 6000; ++round) {
    const Mix& mix = mixes[round % 3];
    std::string body(random() % mix.maxLength, 'x');
    for (char& c : body) c = mix.alphabet[random() % mix.alphabet.size()];
    // Lines of the third mix end now and then, some in whitespace.
    if (round % 3 == 2) {
      for (size_t at = random() % 200; at + 2 < body.size(); at += 1 + random() % 200) body.replace(at, 2, "\r\n");
    }
    const uint32_t flags = modes[round % 4];
    std::vector<size_t> cuts;
    for (size_t i = 1; i < body.size(); ++i)
      if (random() % (round % 2 == 0 ? 3 : 100) == 0) cuts.push_back(i);
    const std::string canonical = canonicalByLines(body, flags);
    // Digest of the line-rule output, computed directly.
    UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), canonical.data(), canonical.size()), 1);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    ASSERT_EQ(EVP_DigestFinal_ex(ctx.get(), md, &mdLength), 1);
    const Hashed streamed = hashBlocks(body, flags, cuts);
    ASSERT_EQ(streamed.hash, base64(md, mdLength))
        << "flags " << flags << " body " << escapeBytes(body) << " canonical " << escapeBytes(canonical);
    ASSERT_EQ(streamed.count, static_cast<int64_t>(canonical.size()));
  }
}

TEST(BodyHashTest, ReadErrorFailsTheHash) {
  TempDir dir;
  {
    // A directory opens but cannot be read.
    MessageReader reader;
    ASSERT_EQ(messageReaderOpen(&reader, dir.path().c_str()), DKIM_OK);
    int64_t length = kNoLimit;
    EXPECT_EQ(bodyHash(&reader, kSimple, &length), nullptr);
  }
  {
    // Data first, then an error: an empty non-blocking pipe whose writer is still open.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abc\r\n", 5), 5);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    MessageReader reader;
    ASSERT_EQ(messageReaderAttach(&reader, fds[0]), DKIM_OK);
    int64_t length = kNoLimit;
    EXPECT_EQ(bodyHash(&reader, kRelaxed, &length), nullptr);
    ::close(fds[1]);
  }
}

// Once the limit is reached nothing more is read.
TEST(BodyHashTest, StopsReadingAtTheLimit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abcdef\r\n", 8), 8);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  MessageReader reader;
  ASSERT_EQ(messageReaderAttach(&reader, fds[0]), DKIM_OK);
  int64_t length = 3;
  UniqueChars hash(bodyHash(&reader, kSimple, &length));
  ASSERT_NE(hash, nullptr) << "a further read would have failed";
  EXPECT_EQ(std::string(hash.get()), opensslDigestBase64("abc"));
  EXPECT_EQ(length, 3);
  ::close(fds[1]);
}

// With DKIM_FL_BARE_LF each LF without a CR before it is read as CR LF before canonicalization,
// also where a block ends between the CR and the LF, or between two LFs.
TEST(BodyHashTest, BareLfIsReadAsCrLf) {
  constexpr uint32_t kBareLf = DKIM_FL_BARE_LF;
  const std::vector<Case> cases = {
      {"simple", "Hi.\n\nWe lost.\n", kSimple | kBareLf, "Hi.\r\n\r\nWe lost.\r\n"},
      {"simple, empty lines at the end", "a\n\n\n\n", kSimple | kBareLf, "a\r\n"},
      {"simple, only LFs", "\n\n\n", kSimple | kBareLf, "\r\n"},
      {"simple, no final line end", "a\nb", kSimple | kBareLf, "a\r\nb\r\n"},
      {"mixed line ends", "a\r\nb\nc\r\n\n\r\n", kSimple | kBareLf, "a\r\nb\r\nc\r\n"},
      {"a lone CR stays", "a\rb\n\r\n", kSimple | kBareLf, "a\rb\r\n"},
      {"CR CR LF", "a\r\r\nb\n", kSimple | kBareLf, "a\r\r\nb\r\n"},
      {"relaxed", "a  b \t\n\n c\t\n\n\n", kRelaxed | kBareLf, "a b\r\n\r\n c\r\n"},
      {"relaxed, whitespace-only lines", " \n\t\n", kRelaxed | kBareLf, ""},
      {"dot-stuffed", "..a\n.\n..\n", kSimple | kDots | kBareLf, ".a\r\n\r\n.\r\n"},
      {"SHA-1", "x\ny\n", kSimple | kBareLf | DKIM_FL_SHA1, "x\r\ny\r\n"},
  };
  runCases(cases);
  // A CR LF body reads the same with and without the flag.
  const std::string crlf = "a b\r\n\r\nc  \r\n";
  for (const uint32_t flags : {kSimple, kRelaxed}) {
    EXPECT_EQ(hashFile(crlf, flags | kBareLf).hash, hashFile(crlf, flags).hash);
  }
  // Many blocks: the LF body of 1 MB gives the CR LF twin's digest through small buffers too.
  std::string lf;
  while (lf.size() < 1000000) lf += "line  with  spaces \t\n\n";
  std::string twin;
  for (char c : lf) twin += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const uint32_t flags : {kSimple, kRelaxed}) {
    for (const size_t buffer : {size_t{1000}, size_t{4099}, kReadBlockSize}) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << " buffer " << buffer);
      EXPECT_EQ(hashFile(lf, flags | kBareLf, kNoLimit, buffer).hash, hashFile(twin, flags).hash);
      EXPECT_EQ(hashFile(lf, flags | kBareLf, 777777, buffer).hash, hashFile(twin, flags, 777777).hash);
    }
  }
}

TEST(BodyRelaxLineTest, ReducesWhitespaceInPlace) {
  struct LineCase {
    std::string in;
    std::string out;
  };
  const LineCase cases[] = {
      {"", ""},
      {"abc\r\n", "abc\r\n"},
      {"a  \t b\r\n", "a b\r\n"},
      {" \t a", " a"},
      {"a \t", "a"},
      {"a \t\r\n", "a\r\n"},
      {" \t\r\n", "\r\n"},
      {"a \rb \n", "a\rb\n"},
      {"a\tb\tc", "a b c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escapeBytes(c.in));
    std::string text = c.in;
    const size_t length = bodyRelaxLine(text.data());
    EXPECT_EQ(length, c.out.size());
    EXPECT_EQ(escapeBytes(std::string(text.c_str())), escapeBytes(c.out));
  }
}

}  // namespace
}  // namespace dkim
