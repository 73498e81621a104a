// The body hash reading a message: where the header reader stopped, bodies of many blocks, the
// staging block's boundary anywhere, random bodies cut into random blocks against the line
// rules, read errors, and nothing read past the limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/body_hash_fixture.h"
#include "dkim/internal.h"
#include "support/test_util.h"

namespace dkim {
namespace {

using namespace body_hash_fixture;  // NOLINT: the fixture's names
using dkim_test::escapeBytes;
using dkim_test::opensslDigestBase64;
using dkim_test::TempDir;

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

}  // namespace
}  // namespace dkim
