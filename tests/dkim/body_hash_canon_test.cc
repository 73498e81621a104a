// The body hash's canonicalization: the published empty-body values, simple and relaxed rules,
// dot-stuffing, long lines, l=, the digest's length, bare LF read as CR LF, and the relaxed
// rule for one line in place. Each body is checked against its hand-canonicalized form, split
// at every offset.
#include <gtest/gtest.h>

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
