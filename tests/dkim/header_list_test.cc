/*
 * Checks the header list from reading a message up to searching and freeing the list. readHeaders
 * writes a message to a temporary file, runs headerListRead over it and copies out the fields, the
 * result code and the reader's position. The HeaderListTest fixture fills a list directly through
 * headerListInsert, without a file, for the tests of placement, growth, search and marks. A field
 * keeps its exact bytes, folds and line end included, and a search skips fields whose used flag is
 * set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "support/test_util.h"

namespace dkim {
namespace {

using dkim_test::escapeBytes;
using dkim_test::TempDir;

// What one read produced. The fields are copies, because the list they come from ends with
// readHeaders.
struct ReadResult {
  int code;
  std::vector<std::string> fields;
  int64_t bodyStart;
};

// A small bufferSize makes the reader cut lines in the middle, which must not change the result.
ReadResult readHeaders(const std::string& message, size_t bufferSize = kReadBlockSize, uint32_t flags = 0) {
  TempDir dir;
  const std::string path = dir.write("message", message);
  MessageReader reader;
  EXPECT_EQ(messageReaderOpen(&reader, path.c_str(), bufferSize), DKIM_OK);
  HeaderListOwner owner;
  ReadResult result;
  result.code = headerListRead(&reader, &owner.list, flags);
  for (uint32_t i = 0; i < owner.list.count; ++i) {
    const HeaderField* field = owner.list.fields[i];
    EXPECT_EQ(field->used, 0);
    // Building a string from the pointer stops at the first NUL, so equal sizes show that the text
    // ends in a NUL right after `length` bytes and has none before it.
    EXPECT_EQ(std::string(field->text).size(), field->length);
    result.fields.emplace_back(field->text, field->length);
  }
  if (result.code != DKIM_OK) {
    EXPECT_EQ(owner.list.count, 0u) << "a failed read leaves the list empty";
  }
  // After a successful read this is the offset of the first body byte, just past the empty line,
  // or the file size if there is no empty line.
  result.bodyStart = messageReaderTell(reader);
  return result;
}

std::vector<std::string> fields(std::initializer_list<const char*> texts) {
  return std::vector<std::string>(texts.begin(), texts.end());
}

// A field starts at a line that doesn't begin with a space or tab, and must have a colon. Without
// DKIM_FL_BARE_LF only CR LF ends a line, so "From: a\n\nbody\n" is rejected. A message that ends
// without an empty line is still accepted. Texts with a NUL are given with their length, as a
// plain literal would be cut at the NUL.
TEST(HeaderListReadTest, ReadsFieldsAndStopsAtTheEmptyLine) {
  struct Case {
    const char* name;
    std::string message;
    int code;
    std::vector<std::string> fields;
    int64_t bodyStart;  // -1: not checked
  };
  // The three lines have 14 + 6 + 8 = 28 bytes, and the empty line makes 30, the body start
  // expected below.
  const std::string folded = "Subject: one\r\n two\r\n\tthree\r\n";
  const Case cases[] = {
      {"empty file", "", DKIM_OK, {}, 0},
      {"header and body", "From: a\r\nTo: b\r\n\r\nbody\r\n", DKIM_OK, fields({"From: a\r\n", "To: b\r\n"}), 18},
      {"no empty line", "From: a\r\nTo: b", DKIM_OK, fields({"From: a\r\n", "To: b"}), 14},
      {"first line empty", "\r\nFrom: a\r\n", DKIM_OK, {}, 2},
      {"folded with SP and TAB", folded + "\r\nx", DKIM_OK, fields({folded.c_str()}), 30},
      {"space before colon", "From \t: a\r\n\r\n", DKIM_OK, fields({"From \t: a\r\n"}), -1},
      {"body is not read", "A: 1\r\n\r\nB: 2\r\n\r\n", DKIM_OK, fields({"A: 1\r\n"}), 8},
      {"lone LF ends nothing", "From: a\n\nbody\n", DKIM_ERR_MESSAGE, {}, -1},
      {"blank line with spaces is a continuation", "From: a\r\n  \r\n\r\n", DKIM_OK, fields({"From: a\r\n  \r\n"}), -1},
      {"continuation first", " From: a\r\n\r\n", DKIM_ERR_MESSAGE, {}, -1},
      {"tab continuation first", "\tFrom: a\r\n\r\n", DKIM_ERR_MESSAGE, {}, -1},
      {"field without colon", "From: a\r\nnocolon\r\n\r\n", DKIM_ERR_MESSAGE, {}, -1},
      {"last line without colon", "From: a\r\nnocolon", DKIM_ERR_MESSAGE, {}, -1},
      {"NUL in a field", std::string("From: a\0b\r\n\r\n", 13), DKIM_ERR_MESSAGE, {}, -1},
      {"NUL at a line start", std::string("From: a\r\n\0: b\r\n\r\n", 17), DKIM_ERR_MESSAGE, {}, -1},
      {"NUL in a continuation", std::string("From: a\r\n \0\r\n\r\n", 15), DKIM_ERR_MESSAGE, {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult result = readHeaders(c.message);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.fields, c.fields);
    if (c.bodyStart >= 0) {
      EXPECT_EQ(result.bodyStart, c.bodyStart);
    }
  }
}

// Both line ends count here, even mixed in one message. In the first case the lines have 8 + 6 + 3
// bytes and the empty line has one, so the body starts at 18. The stored fields keep their bare
// LF.
TEST(HeaderListReadTest, WithBareLfTheLineLfEndsTheBlockToo) {
  struct Case {
    const char* name;
    std::string message;
    int code;
    std::vector<std::string> fields;
    int64_t bodyStart;
  };
  const Case cases[] = {
      {"LF line ends", "From: a\nTo: b\n c\n\nbody\n", DKIM_OK, fields({"From: a\n", "To: b\n c\n"}), 18},
      {"CR LF line ends", "From: a\r\n\r\nbody\r\n", DKIM_OK, fields({"From: a\r\n"}), 11},
      {"LF fields, CR LF empty line", "From: a\n\r\nbody", DKIM_OK, fields({"From: a\n"}), 10},
      {"first line empty", "\nFrom: a\n", DKIM_OK, {}, 1},
      {"a field without colon", "From: a\nnocolon\n\n", DKIM_ERR_MESSAGE, {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult result = readHeaders(c.message, kReadBlockSize, DKIM_FL_BARE_LF);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.fields, c.fields);
    if (c.bodyStart >= 0) {
      EXPECT_EQ(result.bodyStart, c.bodyStart);
    }
  }
  // Other flag bits change nothing: without DKIM_FL_BARE_LF a lone LF ends nothing.
  EXPECT_EQ(readHeaders("From: a\n\nbody\n", kReadBlockSize, ~DKIM_FL_BARE_LF).code, DKIM_ERR_MESSAGE);
}

// Lines of any length are one line: however the reader cuts them, a field is never split, a
// later piece is never judged on its own, and the tail of a long line is never the empty line.
TEST(HeaderListReadTest, LongLinesAreOneLineWhateverTheBuffer) {
  const std::string longField = "X-Long: " + std::string(3000, 'v') + "\r\n";
  // The colon comes after 2500 bytes, so with the smaller buffers the first piece has none. The
  // line may be rejected only once its end is reached.
  const std::string colonLate = std::string(2500, 'N') + ": value\r\n";
  // The fold carries a colon late in the line, so a piece taken for a line of its own would look
  // like a new field.
  const std::string longFold = "X-Fold: a\r\n " + std::string(2000, 'w') + ":not-a-field\r\n";
  // The line has 2046 + 2 = 2048 bytes, one more than the buffer of 2047, so its end can't share
  // one buffer with its start. A piece holding only the end must not be read as the empty line.
  const std::string crlfTail = "X-Tail: " + std::string(2046 - 8, 't') + "\r\n";
  const std::string message = longField + colonLate + longFold + crlfTail + "\r\nbody";
  for (size_t bufferSize : {size_t{7}, size_t{2047}, size_t{4096}, kReadBlockSize}) {
    SCOPED_TRACE(bufferSize);
    const ReadResult result = readHeaders(message, bufferSize);
    ASSERT_EQ(result.code, DKIM_OK);
    EXPECT_EQ(result.fields, (std::vector<std::string>{longField, colonLate, longFold, crlfTail}));
    // The 4 bytes of "body" are all that is left unread.
    EXPECT_EQ(result.bodyStart, static_cast<int64_t>(message.size() - 4));

    // However long the line is, a missing colon is still an error, both with an empty line after
    // it and, below, at the end of the file.
    EXPECT_EQ(readHeaders(std::string(5000, 'n') + "\r\n\r\n", bufferSize).code, DKIM_ERR_MESSAGE);
    EXPECT_EQ(readHeaders("A: b\r\n" + std::string(3000, 'n'), bufferSize).code, DKIM_ERR_MESSAGE);
  }
}

TEST(HeaderListReadTest, ReadErrorFailsTheCall) {
  TempDir dir;
  MessageReader reader;
  // Opening a directory succeeds here and only reading from it fails, so the error comes up inside
  // headerListRead.
  ASSERT_EQ(messageReaderOpen(&reader, dir.path().c_str()), DKIM_OK);
  HeaderListOwner owner;
  EXPECT_EQ(headerListRead(&reader, &owner.list), DKIM_ERR_FAILED);
  EXPECT_EQ(owner.list.count, 0u);
  EXPECT_EQ(owner.list.fields, nullptr);
}

class HeaderListTest : public ::testing::Test {
 protected:
  void add(const std::string& text) {
    // ASSERT_EQ needs a function returning void, and on failure it leaves add only, not the
    // calling test.
    ASSERT_EQ(headerListInsert(&owner_.list, kHeaderListEnd, text.size(), text.data()), 1);
  }
  HeaderList* list() { return &owner_.list; }
  std::string textAt(uint32_t i) { return owner_.list.fields[i]->text; }

  HeaderListOwner owner_;
};

// A position past the end appends, and a position inside moves the later fields down by one.
TEST_F(HeaderListTest, InsertPlacesFieldsAndGrowsByDoubling) {
  // An empty or null text is refused before any memory is taken, so the capacity stays 0.
  EXPECT_EQ(headerListInsert(list(), 0, 0, "x"), 0);
  EXPECT_EQ(headerListInsert(list(), 0, 1, nullptr), 0);
  EXPECT_EQ(list()->capacity, 0u);

  add("B: 2\r\n");
  // Only the 6 bytes given by the length are stored, so "ignored" must not show up in the field.
  ASSERT_EQ(headerListInsert(list(), 0, 6, "A: 1\r\nignored"), 1);
  // The list has two fields here, so position 7 means the end. The insert at 2 that follows then
  // pushes this field to position 3.
  ASSERT_EQ(headerListInsert(list(), 7, 6, "D: 4\r\n"), 1);
  ASSERT_EQ(headerListInsert(list(), 2, 6, "C: 3\r\n"), 1);
  ASSERT_EQ(list()->count, 4u);
  EXPECT_EQ(textAt(0), "A: 1\r\n");
  EXPECT_EQ(textAt(1), "B: 2\r\n");
  EXPECT_EQ(textAt(2), "C: 3\r\n");
  EXPECT_EQ(textAt(3), "D: 4\r\n");
  EXPECT_EQ(list()->capacity, 16u);

  // Fills the first block of 16 exactly. Growth comes with the field that no longer fits: the 17th
  // makes it 32 and the 33rd makes it 64.
  for (int i = 4; i < 16; ++i) add("F: x\r\n");
  EXPECT_EQ(list()->capacity, 16u);
  add("Seventeen: x\r\n");
  EXPECT_EQ(list()->capacity, 32u);
  for (int i = 17; i < 32; ++i) add("F: x\r\n");
  EXPECT_EQ(list()->capacity, 32u);
  add("ThirtyThird: x\r\n");
  EXPECT_EQ(list()->capacity, 64u);
  EXPECT_EQ(list()->count, 33u);
}

// The whole name before the colon must match, without the whitespace around it, so "From" finds
// neither "Fromage" nor a line that has no colon.
TEST_F(HeaderListTest, FindComparesTheBareNameIgnoringCase) {
  add("Received: r1\r\n");
  add("From \t: a\r\n");
  add("Fromage: cheese\r\n");
  add("no colon here\r\n");
  add("Received: r2\r\n");
  add("from: lower case\r\n");
  add(" : no name\r\n");

  struct Case {
    const char* name;
    int32_t length;
    int found;  // position, -1: none
  };
  // A length of -1 means the name runs to its NUL; otherwise only that many bytes count, so
  // "From,To" with 4 searches for "From". The empty name is found only with an explicit length of
  // 0, and then matches " : no name" at position 6.
  const Case cases[] = {
      {"From", -1, 1},        {"FROM", -1, 1},      {"from", -1, 1},  {"Fromage", -1, 2},
      {"Fro", -1, -1},        {"From,To", 4, 1},    {"Fromage", 4, 1}, {"Received", -1, 0},
      {"no colon here", -1, -1}, {"", -1, -1},      {"Frommage", -1, -1},
      {"x", 0, 6},  // a length of 0 is the empty name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index is both the start of the search and its result, and it keeps its value when
    // nothing is found.
    uint32_t index = 0;
    const HeaderField* field = headerListFind(list(), &index, 1, c.length, c.name);
    if (c.found < 0) {
      EXPECT_EQ(field, nullptr);
      EXPECT_EQ(index, 0u);
    } else {
      EXPECT_EQ(field, list()->fields[c.found]);
      EXPECT_EQ(index, static_cast<uint32_t>(c.found));
    }
  }
  // Going backward without an index starts at the last field, so the lower of the two From fields
  // is found. A null name or a null list gives no match.
  EXPECT_EQ(headerListFind(list(), nullptr, 0, -1, "FROM"), list()->fields[5]);
  EXPECT_EQ(headerListFind(list(), nullptr, 1, -1, nullptr), nullptr);
  EXPECT_EQ(headerListFind(nullptr, nullptr, 1, -1, "From"), nullptr);
}

TEST_F(HeaderListTest, FindWalksInBothDirectionsFromAPosition) {
  add("A: top\r\n");
  add("B: x\r\n");
  add("A: bottom\r\n");
  const uint32_t count = list()->count;

  EXPECT_EQ(headerListFind(list(), nullptr, 0, -1, "A"), list()->fields[2]) << "backward starts at the end";
  // The count and kHeaderListEnd are both past the last field, and a backward search from either
  // begins at the last one.
  uint32_t index = count;
  EXPECT_EQ(headerListFind(list(), &index, 0, -1, "A"), list()->fields[2]);
  EXPECT_EQ(index, 2u);
  index = kHeaderListEnd;
  EXPECT_EQ(headerListFind(list(), &index, 0, -1, "A"), list()->fields[2]);
  // The start at 1 is the B field, so the search moves up and finds A at 0.
  index = 1;
  EXPECT_EQ(headerListFind(list(), &index, 0, -1, "A"), list()->fields[0]);
  EXPECT_EQ(index, 0u);

  // The same position that means the last field when going backward leaves nothing to look at when
  // going forward.
  index = count;
  EXPECT_EQ(headerListFind(list(), &index, 1, -1, "A"), nullptr) << "forward from count finds nothing";
  EXPECT_EQ(index, count);
  index = 1;
  EXPECT_EQ(headerListFind(list(), &index, 1, -1, "A"), list()->fields[2]);
  EXPECT_EQ(index, 2u);

  index = 1;
  EXPECT_EQ(headerListFind(list(), &index, 0, -1, "B"), list()->fields[1]) << "the start is examined first";
  // The search has to stop after position 0: the index is unsigned, and one step further would
  // wrap round.
  index = 0;
  EXPECT_EQ(headerListFind(list(), &index, 0, -1, "B"), nullptr);
  EXPECT_EQ(index, 0u) << "a failed search leaves the position";

  // An empty list has no field array, so neither direction may read from it.
  HeaderList empty{};
  index = 0;
  EXPECT_EQ(headerListFind(&empty, &index, 1, -1, "A"), nullptr);
  EXPECT_EQ(headerListFind(&empty, nullptr, 0, -1, "A"), nullptr);
}

// Marks hide a field from searches in both directions without removing it, so its position stays
// valid.
TEST_F(HeaderListTest, MarkedFieldsAreInvisibleUntilUnmarked) {
  add("A: 1\r\n");
  add("A: 2\r\n");
  list()->fields[0]->used = 1;
  list()->fields[1]->used = 1;
  EXPECT_EQ(headerListFind(list(), nullptr, 1, -1, "A"), nullptr);
  EXPECT_EQ(headerListFind(list(), nullptr, 0, -1, "A"), nullptr);
  headerListUnmark(list());
  EXPECT_EQ(list()->fields[0]->used, 0);
  EXPECT_EQ(headerListFind(list(), nullptr, 1, -1, "A"), list()->fields[0]);
  EXPECT_EQ(headerListFind(list(), nullptr, 0, -1, "A"), list()->fields[1]);
}

// Freeing resets the count, the capacity and the pointer, which leaves the second call nothing to
// release.
TEST_F(HeaderListTest, FreeEmptiesTheListAndMayRunTwice) {
  add("A: 1\r\n");
  headerListFree(list());
  EXPECT_EQ(list()->count, 0u);
  EXPECT_EQ(list()->capacity, 0u);
  EXPECT_EQ(list()->fields, nullptr);
  headerListFree(list());
}

}  // namespace
}  // namespace dkim
