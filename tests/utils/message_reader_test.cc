/*
 * Exercises the message reader on temporary files, a directory and a pipe. The usual path is to
 * open it, take header lines with messageReaderLine(), note the body's offset with
 * messageReaderTell(), read the rest with messageReaderBlock(), and return to that offset with
 * messageReaderSeek(). Lines and blocks share one position, so the two calls can follow each
 * other. Small buffer sizes are passed to force cut lines and repeated reads.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dkim.h"
#include "support/test_util.h"
#include "utils/internal.h"

namespace dkim {
namespace {

using dkim_test::escapeBytes;
using dkim_test::TempDir;

// One result of messageReaderLine(), copied out of the reader. `lineEnds` is false for a part of a
// line that continues in the next piece.
struct Piece {
  std::string bytes;
  bool lineEnds;
};

std::vector<Piece> readPieces(MessageReader* reader) {
  std::vector<Piece> pieces;
  std::string_view piece;
  bool lineEnds = false;
  ReadStatus status;
  // Each piece is copied before the next call, because the view may point into a buffer that the
  // next read overwrites. A read error also leaves the loop, and the check below then fails.
  while ((status = messageReaderLine(reader, &piece, &lineEnds)) == ReadStatus::kData)
    pieces.push_back({std::string(piece), lineEnds});
  EXPECT_EQ(status, ReadStatus::kEnd);
  return pieces;
}

TEST(MessageReaderTest, HandsOutWholeLinesThatFitTheBuffer) {
  TempDir dir;
  const std::string path = dir.write("m", "a: b\r\n\r\nline\r\nlast");
  MessageReader reader;
  ASSERT_EQ(messageReaderOpen(&reader, path.c_str()), DKIM_OK);
  const auto pieces = readPieces(&reader);
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].bytes, "a: b\r\n");
  EXPECT_EQ(pieces[1].bytes, "\r\n");
  EXPECT_EQ(pieces[2].bytes, "line\r\n");
  EXPECT_EQ(pieces[3].bytes, "last");
  // The last piece has no LF, but the end of the file ends its line too.
  for (const auto& p : pieces) EXPECT_TRUE(p.lineEnds) << escapeBytes(p.bytes);
}

// Whatever the buffer size, the pieces put together are the file, a piece ends a line exactly
// when it ends in LF (or the file), and only lines longer than the buffer are cut.
TEST(MessageReaderTest, CutsOnlyLinesLongerThanTheBuffer) {
  // 87 bytes in all, holding a short line, a 52-byte line, an empty line and an ending without LF.
  // With a 20-byte buffer the 52-byte line arrives as 20, 20 and 12 bytes, and only the last of
  // these has lineEnds set.
  const std::string text = "x\r\n" + std::string(50, 'a') + "\r\n\r\nshort\r\n" + std::string(23, 'b');
  TempDir dir;
  const std::string path = dir.write("m", text);
  // From one byte up to one more than the whole text, so each possible cut position is met, as is
  // a buffer that is never filled.
  for (size_t size = 1; size <= text.size() + 1; ++size) {
    SCOPED_TRACE(size);
    MessageReader reader;
    ASSERT_EQ(messageReaderOpen(&reader, path.c_str(), size), DKIM_OK);
    std::string joined;
    for (const auto& p : readPieces(&reader)) {
      joined += p.bytes;
      EXPECT_LE(p.bytes.size(), size);
      if (!p.lineEnds) {
        EXPECT_EQ(p.bytes.size(), size) << "a line is cut only when it fills the buffer";
        EXPECT_NE(p.bytes.back(), '\n');
        continue;
      }
      // A piece without LF may claim to end its line only if it completes the file.
      EXPECT_TRUE(p.bytes.back() == '\n' || joined.size() == text.size());
    }
    EXPECT_EQ(joined, text);
    EXPECT_EQ(messageReaderTell(reader), static_cast<int64_t>(text.size()));
  }
}

TEST(MessageReaderTest, BlocksFollowLinesAndSeekRewinds) {
  const std::string text = "h: v\r\n\r\n" + std::string(300, 'z');
  TempDir dir;
  const std::string path = dir.write("m", text);
  MessageReader reader;
  ASSERT_EQ(messageReaderOpen(&reader, path.c_str(), 64), DKIM_OK);
  std::string_view piece;
  bool lineEnds;
  ASSERT_EQ(messageReaderLine(&reader, &piece, &lineEnds), ReadStatus::kData);
  ASSERT_EQ(messageReaderLine(&reader, &piece, &lineEnds), ReadStatus::kData);
  const int64_t bodyStart = messageReaderTell(reader);
  EXPECT_EQ(bodyStart, 8);

  auto readRest = [&reader]() {
    std::string rest;
    std::string_view block;
    ReadStatus status;
    while ((status = messageReaderBlock(&reader, &block)) == ReadStatus::kData) {
      EXPECT_LE(block.size(), 64u);
      rest += block;
    }
    EXPECT_EQ(status, ReadStatus::kEnd);
    return rest;
  };
  EXPECT_EQ(readRest(), text.substr(8));
  ASSERT_TRUE(messageReaderSeek(&reader, bodyStart));
  EXPECT_EQ(messageReaderTell(reader), bodyStart);
  // The 300-byte body is several buffers long, so this second pass has to fetch it from the file
  // again.
  EXPECT_EQ(readRest(), text.substr(8));
}

// A known size ends the file there, and a seek back to a byte the buffer still holds serves it
// from the buffer: bytes changed on disk meanwhile are not read again.
TEST(MessageReaderTest, AKnownSizeEndsTheFileAndASeekBackInsideTheBufferReadsNothingAgain) {
  TempDir dir;
  const std::string text = "From: a\r\n\r\nbody line\r\n";
  const std::string path = dir.write("m", text);
  MessageReader reader;
  ASSERT_EQ(messageReaderOpen(&reader, path.c_str()), DKIM_OK);
  // Set before the first read, so that no read can go past byte 22, the size of `text`.
  reader.knownSize = static_cast<int64_t>(text.size());
  // The file grows after its size was taken.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // These ten bytes start at offset 22, right where the known size ends, so the reader must never
  // return them.
  ASSERT_EQ(::pwrite(fd, "appended\r\n", 10, static_cast<off_t>(text.size())), 10);
  std::string_view view;
  bool lineEnds = false;
  ASSERT_EQ(messageReaderLine(&reader, &view, &lineEnds), ReadStatus::kData);
  ASSERT_EQ(messageReaderLine(&reader, &view, &lineEnds), ReadStatus::kData);
  const int64_t bodyStart = messageReaderTell(reader);
  ASSERT_EQ(messageReaderBlock(&reader, &view), ReadStatus::kData);
  EXPECT_EQ(view, "body line\r\n");
  // The end comes from the known size, although the file on disk now has 32 bytes.
  EXPECT_EQ(messageReaderBlock(&reader, &view), ReadStatus::kEnd);
  // The body changes on disk; the seek back serves what was read.
  ASSERT_EQ(::pwrite(fd, "BODY", 4, bodyStart), 4);
  ::close(fd);
  ASSERT_TRUE(messageReaderSeek(&reader, bodyStart));
  EXPECT_EQ(messageReaderTell(reader), bodyStart);
  ASSERT_EQ(messageReaderBlock(&reader, &view), ReadStatus::kData);
  EXPECT_EQ(view, "body line\r\n");
  EXPECT_EQ(messageReaderBlock(&reader, &view), ReadStatus::kEnd);
  // Outside the buffer the file is read again, up to the known size.
  MessageReader small;
  // Four bytes cannot hold the 22-byte message, so this reader has to go to the disk and sees the
  // changed "BODY".
  ASSERT_EQ(messageReaderOpen(&small, path.c_str(), 4), DKIM_OK);
  small.knownSize = static_cast<int64_t>(text.size());
  std::string all;
  while (messageReaderBlock(&small, &view) == ReadStatus::kData) all += view;
  EXPECT_EQ(all, "From: a\r\n\r\nBODY line\r\n");
  ASSERT_TRUE(messageReaderSeek(&small, 0));
  all.clear();
  while (messageReaderBlock(&small, &view) == ReadStatus::kData) all += view;
  // The known size still applies after a rewind: 22 bytes again, without the appended ones.
  EXPECT_EQ(all.size(), text.size());
}

TEST(MessageReaderTest, EmptyFileEndsAtOnce) {
  TempDir dir;
  const std::string path = dir.write("m", "");
  MessageReader reader;
  ASSERT_EQ(messageReaderOpen(&reader, path.c_str()), DKIM_OK);
  std::string_view view;
  bool lineEnds;
  EXPECT_EQ(messageReaderLine(&reader, &view, &lineEnds), ReadStatus::kEnd);
  // Asking again after the end gives the end again, also through the other call.
  EXPECT_EQ(messageReaderBlock(&reader, &view), ReadStatus::kEnd);
}

TEST(MessageReaderTest, ReportsAReadErrorAsSuchNotAsTheEnd) {
  TempDir dir;
  MessageReader reader;
  // A directory opens for reading but cannot be read.
  ASSERT_EQ(messageReaderOpen(&reader, dir.path().c_str()), DKIM_OK);
  std::string_view view;
  bool lineEnds;
  // Opening succeeds, so the failure first appears here. If it were reported as kEnd, a caller
  // would take a partly read message for a complete one.
  EXPECT_EQ(messageReaderLine(&reader, &view, &lineEnds), ReadStatus::kError);
  EXPECT_EQ(messageReaderBlock(&reader, &view), ReadStatus::kError);
}

TEST(MessageReaderTest, MissingFileDoesNotOpen) {
  TempDir dir;
  MessageReader reader;
  EXPECT_EQ(messageReaderOpen(&reader, dir.file("missing").c_str()), DKIM_ERR_OPEN);
  // A null path gives the same error as a missing file.
  EXPECT_EQ(messageReaderOpen(&reader, nullptr), DKIM_ERR_OPEN);
}

TEST(MessageReaderTest, PipesCannotSeek) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Four bytes fit into the pipe's own buffer, so this write returns although nobody is reading
  // yet.
  ASSERT_EQ(::write(fds[1], "ab\r\n", 4), 4);
  ::close(fds[1]);
  MessageReader reader;
  ASSERT_EQ(messageReaderAttach(&reader, fds[0]), DKIM_OK);
  std::string_view view;
  ASSERT_EQ(messageReaderBlock(&reader, &view), ReadStatus::kData);
  EXPECT_EQ(view, "ab\r\n");
  // The refusal comes as a return value, even though byte 0 was handed out just before.
  EXPECT_FALSE(messageReaderSeek(&reader, 0));
}

}  // namespace
}  // namespace dkim
