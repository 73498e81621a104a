/*
 * Checks the base64, canonicalization-name and quoted-printable functions against tables of inputs
 * and exact results, and the base64 decoder also against libcrypto. For that comparison
 * expectDecodesAsTheBioChain() sends one text through bioB64Dec() and through utilB64Dec(), each
 * into its own prefilled buffer, and compares return values and whole buffers. A fixed list of
 * texts aims at padding, whitespace and chunk boundaries, and a seeded generator then mixes these
 * at random. Buffers are often filled with a marker byte first, so that a write past the given
 * size shows.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "dkim.h"
#include "support/test_util.h"
#include "utils/internal.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using dkim_test::escapeBytes;

struct B64Vector {
  std::string bytes;
  std::string text;
};

// RFC 4648 section 10, and bytes above 0x7F.
const B64Vector kB64Vectors[] = {
    {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
};

TEST(B64Test, EncodesAndDecodesVectors) {
  for (const auto& v : kB64Vectors) {
    SCOPED_TRACE(escapeBytes(v.bytes));
    char text[64];
    EXPECT_EQ(utilB64Enc(static_cast<int>(v.bytes.size()), v.bytes.data(), sizeof text, text),
              static_cast<int>(v.text.size()));
    EXPECT_EQ(std::string(text), v.text);

    unsigned char bytes[64];
    EXPECT_EQ(utilB64Dec(static_cast<int>(v.text.size()), v.text.data(), sizeof bytes, bytes),
              static_cast<int>(v.bytes.size()));
    // The length is passed because the last vector holds a zero byte, where a C string would stop.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), v.bytes.size()), v.bytes);
    EXPECT_EQ(bytes[v.bytes.size()], 0) << "decoded bytes are NUL-terminated when there is room";
  }
}

// outSize counts the NUL: with 3 bytes of room the text is cut to "YW" plus its NUL, yet the
// result is 4, the length of the whole "YWJj". A caller can tell from a result of outSize or more
// that the text was cut.
TEST(B64Test, EncodeCutsToTheBufferAndReportsTheWholeLength) {
  struct Case {
    size_t outSize;
    std::string written;
  };
  const Case cases[] = {{5, "YWJj"}, {4, "YWJ"}, {3, "YW"}, {1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outSize);
    char out[8];
    // The largest outSize is 5, so out[outSize] lies inside the 8 bytes and keeps its 'x' unless
    // the encoder writes too far.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(utilB64Enc(3, "abc", c.outSize, out), 4);
    EXPECT_EQ(std::string(out), c.written);
    EXPECT_EQ(out[c.outSize], 'x') << "nothing is written beyond outSize";
  }
}

// With outSize 0 there is no place even for the NUL, so the buffer must stay as it was while the
// full length is still returned.
TEST(B64Test, EncodeWithNoRoomWritesNothing) {
  char out[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(utilB64Enc(3, "abc", 0, out), 4);
  EXPECT_EQ(std::string(out, 4), "xxxx");
}

TEST(B64Test, EncodeTakesStrlenForNegativeLengthAndBreaksNoLines) {
  // Eight characters for "foob" and the NUL fill this exactly.
  char out[9];
  EXPECT_EQ(utilB64Enc(-1, "foob", sizeof out, out), 8);
  EXPECT_STREQ(out, "Zm9vYg==");

  std::string hundred(100, '\x5a');
  char text[200];
  // 100 bytes make 34 groups of three, the last one padded, so 34 * 4 = 136 characters. That is
  // longer than the 64 or 76 columns at which base64 is commonly wrapped, so a line break would
  // show up here.
  ASSERT_EQ(utilB64Enc(100, hundred.data(), sizeof text, text), 136);
  EXPECT_EQ(std::strlen(text), 136u);
  EXPECT_EQ(std::strpbrk(text, "\r\n"), nullptr);
}

// The NUL is written only if a byte is left over. Three decoded bytes fill outSize 3, so out[3]
// keeps its 0xAA; with outSize 4 the same text leaves room and out[3] becomes 0.
TEST(B64Test, DecodeFillingTheBufferExactlyWritesNoNul) {
  unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(utilB64Dec(-1, "Zm9v", 3, out), 3);
  EXPECT_EQ(std::memcmp(out, "foo", 3), 0);
  EXPECT_EQ(out[3], 0xAA);
  EXPECT_EQ(utilB64Dec(-1, "Zm9v", 4, out), 3);
  EXPECT_EQ(out[3], 0);
}

TEST(B64Test, DecodeOfEmptyOrGarbageGivesNothing) {
  unsigned char out[16];
  out[0] = 0xAA;
  EXPECT_EQ(utilB64Dec(0, "", sizeof out, out), 0);
  // An empty result is still terminated, so the 0xAA set above is replaced.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(utilB64Dec(-1, "!!!!", sizeof out, out), 0);
  EXPECT_EQ(utilB64Dec(-1, "Zm9v", 0, out), 0);
}

TEST(B64Test, DecodeLeavesItsInputUnchanged) {
  const std::string text = "Zm9vYmFy";
  std::string copy = text;
  unsigned char out[16];
  EXPECT_EQ(utilB64Dec(-1, copy.c_str(), sizeof out, out), 6);
  EXPECT_EQ(copy, text);
}

TEST(B64Test, RoundTripsSignatureSizedData) {
  // The sizes cover each kind of ending: 384 is a multiple of three and needs no padding, 20
  // leaves two bytes and gets one '=', 256 leaves one byte and gets two.
  for (size_t n : {20u, 32u, 128u, 256u, 384u, 512u, 550u}) {
    SCOPED_TRACE(n);
    std::string bytes(n, '\0');
    // As 37 is odd, the pattern runs through all 256 byte values before it repeats, zero included,
    // when n is large enough.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 37 + 11);
    std::string text((n + 2) / 3 * 4 + 1, '\0');
    ASSERT_EQ(utilB64Enc(static_cast<int>(n), bytes.data(), text.size(), text.data()),
              static_cast<int>(text.size() - 1));
    std::string decoded(n + 8, '\0');
    ASSERT_EQ(utilB64Dec(-1, text.c_str(), decoded.size(), reinterpret_cast<unsigned char*>(decoded.data())),
              static_cast<int>(n));
    EXPECT_EQ(decoded.substr(0, n), bytes);
  }
}

// The decoder as libcrypto's base64 BIO chain reads it, one BIO_read of up to `outSize` bytes:
// utilB64Dec decodes the same way without the chain, and must give the same bytes and result.
int bioB64Dec(const std::string& text, size_t outSize, unsigned char* out) {
  UniquePtr<BIO> chain(BIO_new(BIO_f_base64()));
  // The memory BIO reads `text` in place without a copy, so `text` must outlive the chain. The
  // explicit size lets it contain zero bytes.
  BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!chain || source == nullptr) {
    // The source has not been pushed yet, so the chain would not release it. BIO_free() accepts
    // null, which covers the case where the source itself failed.
    BIO_free(source);
    return -1;
  }
  BIO_push(chain.get(), source);
  // Without this flag the base64 BIO expects its input broken into lines.
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  int got = outSize == 0 ? 0 : BIO_read(chain.get(), out, static_cast<int>(outSize));
  // BIO_read() may report "nothing decoded" as 0 or as a negative number. Both become 0 here,
  // which leaves -1 to mean that the chain could not be built.
  if (got < 0) got = 0;
  if (static_cast<size_t>(got) < outSize) out[got] = '\0';
  return got;
}

void expectDecodesAsTheBioChain(const std::string& text, size_t outSize) {
  SCOPED_TRACE(testing::Message() << "text " << escapeBytes(text.substr(0, 80)) << " (" << text.size()
                                  << " bytes), outSize " << outSize);
  // Both buffers are one byte longer than outSize and start with the same filler. Comparing them
  // whole therefore checks the decoded bytes, the NUL if there is one, and that the byte past
  // outSize was left alone.
  std::string expected(outSize + 1, '\xAA');
  std::string actual(outSize + 1, '\xAA');
  const int expectedLength = bioB64Dec(text, outSize, reinterpret_cast<unsigned char*>(expected.data()));
  ASSERT_GE(expectedLength, 0);
  EXPECT_EQ(utilB64Dec(static_cast<int>(text.size()), text.data(), outSize,
                       reinterpret_cast<unsigned char*>(actual.data())),
            expectedLength);
  EXPECT_EQ(escapeBytes(actual), escapeBytes(expected)) << "the same bytes written, nothing beyond outSize";
}

TEST(B64Test, DecodesAsTheBioChainDoes) {
  const std::string chunk(1024, 'Q');  // the BIO reads its source 1024 characters at a time
  // The texts built from `chunk` place padding, spaces and garbage around character 1024. For
  // example, chunk.substr(0, 1020) + "Zg==QUJD" ends the first 1024 characters exactly with the
  // padding, and QUJD starts the next read.
  const std::string kTexts[] = {
      "", "Zg==", "Zg=", "Zg", "Z", "Zm9vYg", "Zm9vYmE", "Zm9vYg==Zm9v", "====", "=", "Zm9v====",
      // Whitespace: at the start and the end of the run it is passed over, inside it it is garbage.
      " Zm9v", "\tZm9v", "\r\nZm9v", "Zm9v ", "Zm9v\r\n", "Zm9v  \t", "Zm9v YmFy", "Zm9v\r\nYmFy", "QQ==    ",
      "    ", "Zm9v-", "Zm9v-YmFy", "!!!!", "Zm9v!!!!", std::string("Zm\0v", 4),
      chunk, chunk + "Zg==", chunk.substr(0, 1023) + "=", chunk.substr(0, 1022) + "==", chunk.substr(0, 1021),
      chunk.substr(0, 1023) + " QUJD", chunk + "Q", chunk + "QU", chunk + "QUJ", chunk + " QUJD", chunk + "QU JD",
      chunk + "!QUJD", chunk + chunk + "QUI=", std::string(1024, ' ') + "QUJD", chunk.substr(0, 1020) + "Zg==QUJD",
  };
  for (const auto& text : kTexts) {
    // 1024 characters decode to 768 bytes, so 767, 768 and 769 lie around the output of one chunk,
    // and 1536 is that of two.
    for (size_t outSize : {0u, 1u, 2u, 3u, 4u, 767u, 768u, 769u, 1536u, 4096u})
      expectDecodesAsTheBioChain(text, outSize);
  }
}

TEST(B64Test, DecodesRandomTextsAsTheBioChainDoes) {
  // Mostly the base64 alphabet, now and then whitespace, padding, the BIO's "-" and garbage.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kOdd[] = " \t\r\n=-!\x80";
  // A fixed seed gives the same texts on each run, so a failure can be repeated. It must not be
  // zero, because the shifts and XORs below would then yield zero for ever.
  uint64_t state = 0x2545F4914F6CDD1Du;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 3000; ++round) {
    // Up to 2599 characters, enough to cross the 1024-character boundary twice.
    std::string text(next() % 2600, '\0');
    const uint64_t oddness = next() % 4;  // 0: clean text, else one odd byte in 16^oddness
    uint64_t oddEvery = 1;
    for (uint64_t i = 0; i < oddness; ++i) oddEvery *= 16;
    // An oddness of 2 gives about one odd byte in 256, or ten in the longest texts. `sizeof kOdd -
    // 1` leaves out the literal's NUL.
    for (char& c : text)
      c = oddness != 0 && next() % oddEvery == 0 ? kOdd[next() % (sizeof kOdd - 1)] : kAlphabet[next() % 64];
    // Random letters would seldom end in valid padding, so about half of the texts get a padded
    // ending.
    if (next() % 2 == 0 && text.size() >= 2) text.replace(text.size() - 2, 2, next() % 2 ? "==" : "A=");
    // The longest text decodes to fewer than 1950 bytes, so 4096 holds any result, while the
    // smaller sizes often cut it.
    const size_t outSize = next() % 3 == 0 ? next() % 2000 : 4096;
    expectDecodesAsTheBioChain(text, outSize);
  }
}

TEST(CanonFlagsTest, ParsesCanonicalizationNames) {
  struct Case {
    const char* text;
    int result;
    uint32_t flags;
  };
  const Case cases[] = {
      {"relaxed/relaxed", 1, DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY},
      {"simple/simple", 1, 0},
      {"relaxed/simple", 1, DKIM_FL_RELAXED_HEADER},
      {"simple/relaxed", 1, DKIM_FL_RELAXED_BODY},
      {"Relaxed/SIMPLE", 1, DKIM_FL_RELAXED_HEADER},
      // One name alone names the header canonicalization; the body is then simple.
      {"relaxed", 1, DKIM_FL_RELAXED_HEADER},
      {"RELAXED", 1, DKIM_FL_RELAXED_HEADER},
      {"simple", 1, 0},
      // Refused; a "relaxed/" prefix stays set, as the caller discards the flags on 0.
      {"relaxed/", 0, DKIM_FL_RELAXED_HEADER},
      {"relaxed/simple ", 0, DKIM_FL_RELAXED_HEADER},
      {"relaxed ", 0, 0},
      {" relaxed/relaxed", 0, 0},
      {"simple/", 0, 0},
      {"relaxed/ relaxed", 0, DKIM_FL_RELAXED_HEADER},
      {"nofws/simple", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from zero for each case makes the comparison show exactly which bits the call set.
    uint32_t flags = 0;
    EXPECT_EQ(utilStrToCanonFlags(c.text, &flags), c.result);
    EXPECT_EQ(flags, c.flags);
  }
}

// "simple" adds no bit and clears none: the body bit set beforehand survives "simple/simple". A
// caller that wants only the parsed flags must start from zero.
TEST(CanonFlagsTest, OnlySetsBits) {
  uint32_t flags = DKIM_FL_RELAXED_BODY | DKIM_FL_SHA1;
  EXPECT_EQ(utilStrToCanonFlags("simple/simple", &flags), 1);
  EXPECT_EQ(flags, DKIM_FL_RELAXED_BODY | DKIM_FL_SHA1);
}

TEST(QuotedPrintableTest, EncodesWhatIsNotDkimSafe) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  // The last row walks the edges of the unencoded ranges: 0x21 to 0x3A, 0x3C, and 0x3E to 0x7E
  // pass through, while space, ';', '=', control bytes and bytes from 0x7F up become '=' and two
  // uppercase hex digits.
  const Case cases[] = {
      {"a b;c=d", "a=20b=3Bc=3Dd"},
      {"\xe9", "=E9"},
      {"\x7f", "=7F"},
      {"\t", "=09"},
      {":<>~!", ":<>~!"},
      {"user@example.com", "user@example.com"},
      {"", ""},
      {"\x01\x1f\x20\x21\x3a\x3b\x3c\x3d\x3e\x7e\x80\xff", "=01=1F=20!:=3B<=3D>~=80=FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escapeBytes(c.text));
    UniqueChars encoded(utilQuotedPrintableEncNew(c.text.c_str()));
    ASSERT_NE(encoded, nullptr);
    EXPECT_EQ(std::string(encoded.get()), c.encoded);
  }
}

// Ordinary quoted-printable text is folded with a trailing '=' at 76 columns. Here 1000 spaces
// must give 3000 characters in one piece.
TEST(QuotedPrintableTest, EncodesLongTextsWithoutLineBreaks) {
  const std::string text(1000, ' ');
  UniqueChars encoded(utilQuotedPrintableEncNew(text.c_str()));
  ASSERT_NE(encoded, nullptr);
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += "=20";
  EXPECT_EQ(std::string(encoded.get()), expected);
}

}  // namespace
}  // namespace dkim
