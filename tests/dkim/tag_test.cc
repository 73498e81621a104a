// Reading the tags of a received DKIM-Signature field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dkim/internal.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using dkim_test::escapeBytes;

// Results from 0 upwards are the length of the value, so both failures are negative and an empty
// value, length 0, stays distinct from an absent tag.
constexpr int kAbsent = -1;
constexpr int kTooLong = -2;

// The result is the length after unfolding, without the closing NUL, while the buffer size
// includes it: "abc" fits in 4 bytes and "abcd" does not.
TEST(TagGetValueTest, ReadsUnfoldedValues) {
  struct Case {
    const char* name;
    const char* field;
    const char* tag;
    size_t bufSize;
    int result;
    const char* value;  // checked when result >= 0
  };
  const char* example = "DKIM-Signature: v=1; a=rsa-sha256; bh=xyz; b=abc\r\n def\r\n";
  // A name runs up to the next "=", across any ";" on the way. In "X: x; v=1" the name read is
  // therefore "x; v", which hides v, and "a; b" can be found as a tag. A fold goes together with
  // the whitespace around it: "ab\r\n cd" becomes "abcd", which needs 5 bytes, while spaces inside
  // a line stay.
  const Case cases[] = {
      {"folded b", example, "b", 64, 6, "abcdef"},
      {"bh is not b", example, "bh", 64, 3, "xyz"},
      {"a", example, "a", 64, 10, "rsa-sha256"},
      {"absent tag", example, "c", 64, kAbsent, nullptr},
      {"b after bh", "X: bh=xyz; b=abc", "b", 64, 3, "abc"},
      {"bh after b", "X: b=abc; bh=xyz", "bh", 64, 3, "xyz"},
      {"whitespace around name and value", "X: v = 1 ;", "v", 64, 1, "1"},
      {"names are case-sensitive", "X: V=1", "v", 64, kAbsent, nullptr},
      {"first of two wins", "X: s=one; s=two", "s", 64, 3, "one"},
      {"too long for the buffer", "X: x=abcd", "x", 4, kTooLong, nullptr},
      {"longest that fits", "X: x=abc", "x", 4, 3, "abc"},
      {"empty value", "X: h=;", "h", 64, 0, ""},
      {"empty value at the end", "X: a=1; h=", "h", 64, 0, ""},
      {"empty value with a one-byte buffer", "X: h=;", "h", 1, 0, ""},
      {"empty value with no buffer", "X: h=;", "h", 0, kTooLong, nullptr},
      {"found tag with no buffer", "X: x=abc", "x", 0, kTooLong, nullptr},
      {"element without = hides the next tag", "X: x; v=1", "v", 64, kAbsent, nullptr},
      {"no = after the last element", "X: a=1; junk", "b", 64, kAbsent, nullptr},
      {"end after the last ;", "X: a=1;", "b", 64, kAbsent, nullptr},
      {"empty tag list", "X:", "a", 64, kAbsent, nullptr},
      {"only whitespace", "X: \r\n \r\n", "a", 64, kAbsent, nullptr},
      {"colons in a value", "X: h=From:To: Cc", "h", 64, 11, "From:To: Cc"},
      {"whitespace within a line stays", "X: z=a b \r\n\t c d", "z", 64, 6, "a bc d"},
      {"fold with nothing around it", "X: b=ab\r\n cd", "b", 5, 4, "abcd"},
      {"fold counted once unfolded", "X: b=ab\r\n cd", "b", 4, kTooLong, nullptr},
      {"several folds and blank lines", "X: b = ab \r\n \r\n\tcd\r\n ef \r\n; c=x", "b", 64, 6, "abcdef"},
      {"bare LF folds too", "X: b=ab\n cd", "b", 64, 4, "abcd"},
      {"trailing CR LF removed", "X: s=sel  \r\n", "s", 64, 3, "sel"},
      {"fold before the =", "X: v=1;\r\n s\r\n =sel", "s", 64, 3, "sel"},
      {"name spans a ; to the next =", "X: a; b=1", "a; b", 64, 1, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte more than the function is told about serves as a guard. It also gives the rows with
    // size 0 a real pointer.
    std::vector<char> buf(c.bufSize + 1, '#');
    const int result = tagGetValue(c.field, c.tag, c.bufSize, buf.data());
    EXPECT_EQ(result, c.result);
    // After kTooLong the content is unspecified and may lack a closing NUL, so the buffer is read
    // as a string only on success.
    if (c.result >= 0) {
      EXPECT_EQ(escapeBytes(buf.data()), escapeBytes(c.value));
    }
    EXPECT_EQ(buf[c.bufSize], '#') << "nothing written past bufSize";
  }
}

// The two kinds of absence differ in their effect on the buffer: text without a colon is not a
// field and leaves it untouched, while a field that lacks the tag leaves an empty string.
TEST(TagGetValueTest, NoColonLeavesTheBufferAlone) {
  char buf[8] = "keep";
  EXPECT_EQ(tagGetValue("v=1; a=rsa-sha256", "v", sizeof buf, buf), kAbsent);
  EXPECT_STREQ(buf, "keep");
  // A tag that is absent empties the buffer.
  EXPECT_EQ(tagGetValue("X: v=1", "a", sizeof buf, buf), kAbsent);
  EXPECT_STREQ(buf, "");
}

// tagListGetValue gives what tagGetValue gives on the same field, for every tag and buffer size.
void expectListReadsAsTagGetValue(const std::string& field, const std::vector<std::string>& tags) {
  // Only the first 200 bytes go into the trace, which keeps failure messages for the long
  // generated fields readable.
  SCOPED_TRACE(escapeBytes(field.substr(0, 200)));
  TagList list;
  // The field is read once and the same list then answers every tag and size, so a lookup that
  // altered the list would show up in later ones.
  tagListRead(field.c_str(), &list);
  for (const auto& tag : tags) {
    // Size 0 has no room even for the NUL and 1 only for an empty value. Sizes 3 and 4 lie on
    // either side of what a three-byte value needs.
    for (size_t bufSize : {0u, 1u, 3u, 4u, 64u, 1024u}) {
      SCOPED_TRACE(testing::Message() << "tag \"" << tag << "\", bufSize " << bufSize);
      std::vector<char> expected(bufSize + 1, '#');
      std::vector<char> actual(bufSize + 1, '#');
      const int result = tagGetValue(field.c_str(), tag.c_str(), bufSize, expected.data());
      EXPECT_EQ(tagListGetValue(list, tag.c_str(), bufSize, actual.data()), result);
      if (result == kTooLong) continue;  // the buffer's content is unspecified then
      // Compares the whole buffers, including the bytes behind the NUL and the guard, so the two
      // functions must agree on every byte they write and on those they leave as "#".
      EXPECT_EQ(escapeBytes(std::string(actual.begin(), actual.end())),
                escapeBytes(std::string(expected.begin(), expected.end())));
    }
  }
}

// The tags include an empty name, matched by "=empty name", and "a; b", which exists only because
// a name may span a ";".
TEST(TagListTest, ReadsAsTagGetValueDoes) {
  const std::vector<std::string> tags = {"a", "b", "bh", "v", "V", "s", "x", "h", "", "a; b", "t31", "t32", "t40"};
  // Builds 45 tags, t0=0 to t44=44, so that t31, t32 and t40 lie deep in the list. The last two
  // fields add tags behind all of these, one of them hidden by an element without "=".
  std::string many = "DKIM-Signature: ";
  for (int i = 0; i < 45; ++i) many += "t" + std::to_string(i) + "=" + std::to_string(i) + "; ";
  const std::string fields[] = {
      "DKIM-Signature: v=1; a=rsa-sha256; bh=xyz; b=abc\r\n def\r\n",
      "X: v = 1 ;",
      "X: s=one; s=two",
      "X: x; v=1",
      "X: a=1; junk",
      "X:",
      "X: \r\n \r\n",
      "v=1; a=rsa-sha256",
      "X: a; b=1",
      "X: =empty name; b=2",
      "X: b = ab \r\n \r\n\tcd\r\n ef \r\n; c=x",
      many,
      many + "a=late; b=late",
      many + "x; a=hidden",
  };
  for (const auto& field : fields) expectListReadsAsTagGetValue(field, tags);
}

TEST(TagListTest, ReadsRandomFieldsAsTagGetValueDoes) {
  const std::vector<std::string> tags = {"a", "b", "bh", "v", "s", "x", "t33", ""};
  const char* const kNames[] = {"a", "b", "bh", "v", "s", "x", "", "t33"};
  const char* const kSpace[] = {"", " ", "\t", "\r\n ", "\r\n"};
  const char* const kValues[] = {"1", "abc", "a b", "ab\r\n cd", "", "x=y", "a:b"};
  // The seed is fixed, so each run produces the same fields and a failure can be repeated. It must
  // not be zero, because the shifts and XORs below would then yield zero for ever.
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto pick = [&state](size_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Gives a number from 0 to n - 1, so n must be at least 1. The slight bias of the remainder
    // does not matter here.
    return static_cast<size_t>(state % n);
  };
  for (int round = 0; round < 400; ++round) {
    // About one field in eight lacks the prefix. It then has a colon only if the value "a:b"
    // brings one, which covers both the text without a colon and the odd place for it.
    std::string field = pick(8) == 0 ? "" : "DKIM-Signature:";
    // From 0 to 44 elements; with none, the field is just the prefix or an empty string.
    const size_t elements = pick(45);
    for (size_t i = 0; i < elements; ++i) {
      field += kSpace[pick(5)];
      field += pick(12) == 0 ? "t33" : kNames[pick(7)];
      field += kSpace[pick(5)];
      if (pick(20) != 0) field += "=";  // now and then an element without "="
      field += kSpace[pick(5)];
      field += kValues[pick(7)];
      field += kSpace[pick(5)];
      // Elements in the middle always get their ";", while the last one gets it half of the time,
      // so lists end both ways.
      if (i + 1 < elements || pick(2) == 0) field += ";";
    }
    expectListReadsAsTagGetValue(field, tags);
  }
}

// The bytes of a HeaderNameList, its closing empty name included.
std::string listBytes(const char* list) {
  // Steps from name to name until it stands on the empty one. For "From\0To\0\0" it moves 5 and
  // then 3 bytes, and the result is 8 + 1 = 9 bytes long.
  const char* end = list;
  while (*end != '\0') end += std::strlen(end) + 1;
  return std::string(list, static_cast<size_t>(end - list) + 1);
}

// Names are trimmed and empty ones dropped, so a value of nothing but colons and spaces gives the
// same single NUL as an empty value.
TEST(TagSplitHeaderNamesTest, SplitsAtColons) {
  struct Case {
    const char* name;
    std::string value;
    size_t length;  // npos: the whole value
    std::string names;
  };
  const size_t all = std::string::npos;
  // The expected lists need explicit lengths, as they contain NULs. "From\0To\0Subject\0\0" is 5 +
  // 3 + 8 bytes plus the closing empty name, 17 in all.
  const Case cases[] = {
      {"spaces and empty names", "From : To::Subject ", all, std::string("From\0To\0Subject\0\0", 17)},
      {"empty value", "", all, std::string("\0", 1)},
      {"colons only", ":: :", all, std::string("\0", 1)},
      {"leading whitespace and colons", " \t::From", all, std::string("From\0\0", 6)},
      {"whitespace inside a name stays", "X Y:z", all, std::string("X Y\0z\0\0", 7)},
      {"case kept", "from:TO", all, std::string("from\0TO\0\0", 9)},
      {"folds between names", "From:\r\n To", all, std::string("From\0To\0\0", 9)},
      {"only length bytes are read", "From:To", 4, std::string("From\0\0", 6)},
      {"length ends inside a name", "From:To", 6, std::string("From\0T\0\0", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t length = c.length == all ? c.value.size() : c.length;
    // An exact-size copy without a NUL, so reading past `length` shows under ASan.
    std::vector<char> value(c.value.begin(), c.value.begin() + static_cast<std::ptrdiff_t>(length));
    // The returned list belongs to the caller, and UniqueChars releases it. The null check must
    // come before listBytes, which reads through the pointer.
    const UniqueChars names(tagSplitHeaderNames(length, value.data()));
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(escapeBytes(listBytes(names.get())), escapeBytes(c.names));
  }
}

TEST(SigBlankBTest, RemovesTheValueOfEveryBTag) {
  struct Case {
    const char* name;
    const char* field;
    const char* blanked;
  };
  // The value goes together with the whitespace on both sides of it, up to the ";" or the end, but
  // the text before the "=" is kept as written: "b =abc" becomes "b =". At the end of the field
  // one CR LF is dropped, and no more than one.
  const Case cases[] = {
      {"folded b= last", "DKIM-Signature: v=1; bh=xyz;\r\n b=abc\r\n def\r\n", "DKIM-Signature: v=1; bh=xyz;\r\n b="},
      {"b= not last", "DKIM-Signature: a=1; b=abc; bh=xyz\r\n", "DKIM-Signature: a=1; b=; bh=xyz"},
      {"space before =", "DKIM-Signature: b =abc", "DKIM-Signature: b ="},
      {"whitespace around the value", "DKIM-Signature: b= \r\n abc \r\n ; c=x", "DKIM-Signature: b=; c=x"},
      {"empty value before b=", "DKIM-Signature: x=; b=abc", "DKIM-Signature: x=; b="},
      {"empty b=", "DKIM-Signature: b=; a=1\r\n", "DKIM-Signature: b=; a=1"},
      {"B= is another tag", "DKIM-Signature: B=abc\r\n", "DKIM-Signature: B=abc"},
      {"bh= is another tag", "DKIM-Signature: bh=abc\r\n", "DKIM-Signature: bh=abc"},
      {"ab= is another tag", "DKIM-Signature: ab=1; b=2", "DKIM-Signature: ab=1; b="},
      {"every b tag", "DKIM-Signature: b=1; a=2; b=3", "DKIM-Signature: b=; a=2; b="},
      {"no space after the colon", "DKIM-Signature:b=abc", "DKIM-Signature:b="},
      {"a colon in the value", "DKIM-Signature: h=From:b; b=x:y", "DKIM-Signature: h=From:b; b="},
      {"no colon: copied, CR LF dropped", "b=abc\r\n", "b=abc"},
      {"only the final CR LF goes", "X: a=1\r\n\r\n", "X: a=1\r\n"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UniqueChars blanked(sigBlankB(c.field));
    ASSERT_NE(blanked, nullptr);
    EXPECT_EQ(escapeBytes(blanked.get()), escapeBytes(c.blanked));
  }
}

// The b values hold 700 and, with a fold in between, over 1400 bytes, and must vanish completely.
// The equally long bh and x values must come through unchanged, including the fold that stands
// between x and the next ";".
TEST(SigBlankBTest, LongValuesPassWholeOrGoWhole) {
  const std::string value(700, 'Q');
  const std::string field = "DKIM-Signature: bh=" + value + "=; b=" + value + "\r\n " + value + ";x=" + value +
                            "\r\n\t; b = " + value;
  const UniqueChars blanked(sigBlankB(field.c_str()));
  ASSERT_NE(blanked, nullptr);
  EXPECT_EQ(std::string(blanked.get()), "DKIM-Signature: bh=" + value + "=; b=;x=" + value + "\r\n\t; b =");
}

// The result is a plain yes or no, 1 or 0, and says nothing about which name is repeated.
TEST(TagListHasDuplicateTest, FindsATagNamedTwice) {
  struct Case {
    const char* name;
    const char* field;
    int duplicate;
  };
  // Unlike tagGetValue, this check splits at every ";". Names are compared without surrounding
  // whitespace or folds and with their case, and end at the first "=", so "bh=x=y=" names only bh.
  // Elements without "=" have no name to compare, but two empty names before "=" do count as a
  // repeat.
  const Case cases[] = {
      {"usual field",
       "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=sel;\r\n"
       " h=From:To; bh=abc=; b=de\r\n f==\r\n",
       0},
      {"s twice", "DKIM-Signature: s=one; s=two", 1},
      {"case differs", "DKIM-Signature: d=a; D=b", 0},
      {"b and bh", "DKIM-Signature: b=x; bh=y", 0},
      {"whitespace around the names", "DKIM-Signature:  d =a;\td= b", 1},
      {"folded name", "DKIM-Signature: d\r\n =a;\r\n d=b", 1},
      {"b twice, one blanked by sigBlankB", "DKIM-Signature: b=abc; b =def", 1},
      {"hidden behind an element without =", "DKIM-Signature: d=good; x; d=evil", 1},
      {"first one hidden", "DKIM-Signature: x; d=evil; d=good", 1},
      {"element without = alone", "DKIM-Signature: v=1; x; d=a", 0},
      {"empty elements", "DKIM-Signature: ;; v=1;;  ; d=a;", 0},
      {"values with =", "DKIM-Signature: b=abc==; bh=x=y=", 0},
      {"no colon", "d=a; d=b", 0},
      {"empty tag list", "DKIM-Signature:", 0},
      {"colon in h=", "DKIM-Signature: h=a:b; h=c", 1},
      {"empty names", "DKIM-Signature: =a; =b", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tagListHasDuplicate(c.field), c.duplicate);
  }
}

// A d= hidden from tagGetValue by an element without "=" is still seen by readers that split at
// every ";", so the two would read different domains: the check must catch it.
TEST(TagListHasDuplicateTest, CatchesWhatTagGetValueDoesNotSee) {
  const char* field = "DKIM-Signature: v=1; d=good.example; x; d=evil.example";
  char value[64];
  // The 12 is the length of "good.example": the first d is found before x is reached, and the
  // second is swallowed into the name "x; d".
  ASSERT_EQ(tagGetValue(field, "d", sizeof value, value), 12);
  EXPECT_STREQ(value, "good.example");
  EXPECT_EQ(tagListHasDuplicate(field), 1);

  // With a single d there is no repeat to report, so the answer is 0, while tagGetValue finds no d
  // at all.
  const char* hidden = "DKIM-Signature: v=1; x; d=evil.example";
  EXPECT_EQ(tagGetValue(hidden, "d", sizeof value, value), kAbsent);
  EXPECT_EQ(tagListHasDuplicate(hidden), 0);
}

// Short lists are checked pair by pair, long ones by sorting: a name repeated anywhere is found,
// on either side of where the one check gives way to the other.
TEST(TagListHasDuplicateTest, RepeatsAtEveryPlaceOfListsOfEveryLength) {
  // Each count tries every pair of positions, count * (count - 1) / 2 lists: 1 for two names and
  // 780 for forty. Lengths 15 to 18 follow one another without a gap.
  for (size_t count : {2u, 15u, 16u, 17u, 18u, 40u}) {
    std::vector<std::string> names;
    // Names of one and of several bytes, so that both the first-byte and the full comparison count.
    for (size_t i = 0; i < count; ++i)
      names.push_back(i < 10 ? std::string(1, static_cast<char>('a' + i)) : "t" + std::to_string(i));
    // Gives for example "DKIM-Signature: a=1; b=1;". All values are alike, so only the names can
    // tell the elements apart.
    auto listOf = [](const std::vector<std::string>& list) {
      std::string field = "DKIM-Signature:";
      for (const auto& name : list) field += " " + name + "=1;";
      return field;
    };
    SCOPED_TRACE(count);
    // The unchanged list must pass first. It shows that the names are distinct, so a 1 in the
    // loops below can only come from the copied name.
    EXPECT_EQ(tagListHasDuplicate(listOf(names).c_str()), 0);
    for (size_t first = 0; first < count; ++first) {
      for (size_t second = first + 1; second < count; ++second) {
        std::vector<std::string> repeated = names;
        // Overwrites the later name with the earlier one, which leaves exactly one repeated pair
        // and the same number of elements.
        repeated[second] = repeated[first];
        SCOPED_TRACE(testing::Message() << "positions " << first << " and " << second);
        EXPECT_EQ(tagListHasDuplicate(listOf(repeated).c_str()), 1);
      }
    }
  }
}

// Comparing 20000 names pair by pair would take about 200 million comparisons, so this list also
// exercises the check on a size where its cost matters.
TEST(TagListHasDuplicateTest, LongListsOfDistinctNames) {
  std::string field = "DKIM-Signature: ";
  for (int i = 0; i < 20000; ++i) field += "t" + std::to_string(i) + "=v;";
  EXPECT_EQ(tagListHasDuplicate(field.c_str()), 0);
  // The repeat joins the first and the last element, as far apart as they can be, and has spaces
  // around the name that must be trimmed before comparing.
  field += " t0 = again";
  EXPECT_EQ(tagListHasDuplicate(field.c_str()), 1);
}

}  // namespace
}  // namespace dkim
