// The bounded cursor and the text builder.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "utils/internal.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

// A failed read must leave the cursor where it was, so that a parser can try another form at the
// same place. The text has 7 bytes, which makes 8 one too many, and it contains neither '=' nor
// '!'.
TEST(CursorTest, ReadersLeaveTheCursorUnchangedOnFailure) {
  const std::string text = "abc;def";
  Cursor cursor = cursorOf(text);
  std::string_view out;
  unsigned char byte;

  EXPECT_FALSE(cursorSkip(&cursor, 8));
  EXPECT_FALSE(cursorGetBytes(&cursor, 8, &out));
  EXPECT_FALSE(cursorGetUntil(&cursor, '=', &out));
  EXPECT_FALSE(cursorGetUntilFirstOf(&cursor, "=!", &out));
  // The text starts with a letter, so there is no digit to read, and the 7 shows that the output
  // is left alone as well.
  uint64_t value = 7;
  EXPECT_FALSE(cursorGetDecimal(&cursor, UINT64_MAX, &value));
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(cursorView(cursor), text);

  ASSERT_TRUE(cursorGetUntil(&cursor, ';', &out));
  EXPECT_EQ(out, "abc");
  // The delimiter stays in the cursor; the caller has to take it with a separate read, as the next
  // step does.
  EXPECT_EQ(cursorView(cursor), ";def");
  ASSERT_TRUE(cursorGetByte(&cursor, &byte));
  EXPECT_EQ(byte, ';');
  ASSERT_TRUE(cursorGetBytes(&cursor, 3, &out));
  EXPECT_EQ(out, "def");
  EXPECT_FALSE(cursorGetByte(&cursor, &byte));
  EXPECT_FALSE(cursorGetUntil(&cursor, ';', &out));
  // Skipping nothing succeeds even at the end.
  EXPECT_TRUE(cursorSkip(&cursor, 0));
}

// A number above the maximum gives the maximum, but all of its digits are still consumed: "15"
// with a limit of 9 yields 9 and leaves nothing. In the row ending in 616 the value is 2^64, which
// would wrap to 0 in plain 64-bit arithmetic.
TEST(CursorTest, DecimalsClampInsteadOfOverflowing) {
  struct Case {
    const char* text;
    uint64_t maximum;
    uint64_t value;
    const char* rest;
  };
  const Case cases[] = {
      {"0", INT64_MAX, 0, ""},
      {"123abc", INT64_MAX, 123, "abc"},
      {"9223372036854775807", INT64_MAX, INT64_MAX, ""},
      {"9223372036854775808", INT64_MAX, INT64_MAX, ""},
      {"99999999999999999999999999;", INT64_MAX, INT64_MAX, ";"},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, ""},
      {"18446744073709551616", UINT64_MAX, UINT64_MAX, ""},
      {"15", 9, 9, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Cursor cursor = cursorOf(c.text);
    uint64_t value = 0;
    ASSERT_TRUE(cursorGetDecimal(&cursor, c.maximum, &value));
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(cursorView(cursor), c.rest);
  }
}

TEST(CursorTest, SkipsAndFindsZeroBytes) {
  // The explicit length keeps the zero byte and the 'y' after it: four blanks, then three bytes.
  const std::string text("  \t x\0y", 7);
  Cursor cursor = cursorOf(text);
  EXPECT_EQ(cursorSkipWhile(&cursor, asciiIsSpace), 4u);
  EXPECT_EQ(cursorView(cursor), std::string_view("x\0y", 3));
  EXPECT_TRUE(cursorContainsZeroByte(cursor));
  EXPECT_FALSE(cursorContainsZeroByte(cursorOf("xy")));
  EXPECT_FALSE(cursorContainsZeroByte(cursorOf("")));
}

TEST(AsciiTest, ComparesAndTrimsInThePosixLocale) {
  EXPECT_TRUE(asciiEqualsIgnoreCase("DKIM-Signature", "dkim-signature"));
  EXPECT_FALSE(asciiEqualsIgnoreCase("From", "Fro"));
  // The two bytes differ by 0x20, just as 'A' and 'a' do, so folding by that bit alone would
  // wrongly match them.
  EXPECT_FALSE(asciiEqualsIgnoreCase("\xc9", "\xe9")) << "only ASCII letters fold";
  EXPECT_EQ(asciiTrimTrailingSpace("Subject \t\r\n\v\f"), "Subject");
  EXPECT_EQ(asciiTrimTrailingSpace(" \t"), "");
}

TEST(TextBuilderTest, GrowsByDoublingAndStaysTerminated) {
  TextBuilder text;
  EXPECT_EQ(textView(text), "");
  ASSERT_TRUE(textAppend(&text, "abc"));
  EXPECT_EQ(text.capacity, 16u);
  EXPECT_STREQ(text.data, "abc");
  const std::string long_text(40, 'x');
  ASSERT_TRUE(textAppend(&text, long_text));
  // 3 + 40 characters and the NUL need 44 bytes, so the capacity doubles from 16 to 32 to 64.
  EXPECT_EQ(text.capacity, 64u);
  EXPECT_EQ(text.length, 43u);
  EXPECT_EQ(text.data[text.length], '\0');
  ASSERT_TRUE(textAppendFormat(&text, "|%d|%s", 42, "z"));
  ASSERT_TRUE(textAppendChar(&text, '!'));
  EXPECT_EQ(textView(text), "abc" + long_text + "|42|z!");
  textClear(&text);
  EXPECT_EQ(textView(text), "");
  // Clearing keeps the block, so the builder can be refilled without a new allocation.
  EXPECT_EQ(text.capacity, 64u);
}

TEST(TextBuilderTest, ReleaseHandsUpAMallocBlock) {
  TextBuilder empty;
  // A builder that was never written to still gives an allocated empty string, not null.
  UniqueChars released(textRelease(&empty));
  ASSERT_NE(released, nullptr);
  EXPECT_STREQ(released.get(), "");

  TextBuilder text;
  ASSERT_TRUE(textAppend(&text, std::string_view("a\0b", 3)));
  UniqueChars block(textRelease(&text));
  EXPECT_EQ(std::string(block.get(), 3), std::string("a\0b", 3));
  // The block now belongs to `block` alone; the emptied builder must not keep a pointer to it.
  EXPECT_EQ(text.data, nullptr);
  EXPECT_EQ(text.length, 0u);
}

TEST(TextBuilderTest, RefusesImpossibleSizesAndKeepsTheText) {
  TextBuilder text;
  ASSERT_TRUE(textAppend(&text, "keep"));
  // Adding even the NUL to SIZE_MAX wraps to 0, which would look like a tiny request. A refusal
  // must leave the old block and its text in place.
  EXPECT_FALSE(textReserve(&text, SIZE_MAX));
  EXPECT_FALSE(textReserve(&text, SIZE_MAX / 2));
  EXPECT_EQ(textView(text), "keep");
}

}  // namespace
}  // namespace dkim
