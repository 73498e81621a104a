// Buffered reading of a message file: lines (or pieces of very long lines) for the header block,
// large blocks for the body.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dkim.h"
#include "utils/internal.h"

namespace dkim {

MessageReader::~MessageReader() {
  if (fd >= 0) ::close(fd);
  std::free(buffer);
}

int messageReaderAttach(MessageReader* reader, int fd, size_t bufferSize) {
  if (reader->fd >= 0) ::close(reader->fd);
  reader->fd = fd;
  reader->begin = reader->end = 0;
  reader->fileOffset = 0;
  reader->eof = false;
  reader->knownSize = -1;
  if (bufferSize == 0) bufferSize = 1;
  if (reader->buffer == nullptr || reader->bufferSize != bufferSize) {
    std::free(reader->buffer);
    reader->buffer = static_cast<char*>(std::malloc(bufferSize));
    reader->bufferSize = reader->buffer ? bufferSize : 0;
    if (reader->buffer == nullptr) return DKIM_ERR_FAILED;
  }
  return DKIM_OK;
}

int messageReaderOpen(MessageReader* reader, const char* path, size_t bufferSize) {
  if (path == nullptr) return DKIM_ERR_OPEN;
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return DKIM_ERR_OPEN;
  return messageReaderAttach(reader, fd, bufferSize);
}

namespace {

// Reads once into buffer[end, bufferSize). Returns false on a read error; sets eof at the end.
[[nodiscard]] bool readMore(MessageReader* reader) {
  size_t room = reader->bufferSize - reader->end;
  // A known size ends the file: nothing beyond it is read, and no read is needed to find the end.
  if (reader->knownSize >= 0) {
    const int64_t left = reader->knownSize - reader->fileOffset;
    if (left <= 0) {
      reader->eof = true;
      return true;
    }
    if (static_cast<uint64_t>(left) < room) room = static_cast<size_t>(left);
  }
  ssize_t got;
  do {
    got = ::read(reader->fd, reader->buffer + reader->end, room);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return false;
  if (got == 0) reader->eof = true;
  reader->end += static_cast<size_t>(got);
  reader->fileOffset += got;
  if (reader->knownSize >= 0 && reader->fileOffset >= reader->knownSize) reader->eof = true;
  return true;
}

}  // namespace

ReadStatus messageReaderLine(MessageReader* reader, std::string_view* piece, bool* lineEnds) {
  size_t searched = reader->begin;
  for (;;) {
    const char* start = reader->buffer + reader->begin;
    const void* lf = std::memchr(reader->buffer + searched, '\n', reader->end - searched);
    if (lf != nullptr) {
      const size_t n = static_cast<size_t>(static_cast<const char*>(lf) - start) + 1;
      *piece = std::string_view(start, n);
      *lineEnds = true;
      reader->begin += n;
      return ReadStatus::kData;
    }
    const bool full = reader->begin == 0 && reader->end == reader->bufferSize;
    if (reader->eof || full) break;
    // Move the partial line to the front so that the next read can complete it.
    const size_t pending = reader->end - reader->begin;
    if (reader->begin != 0) {
      std::memmove(reader->buffer, start, pending);
      reader->begin = 0;
      reader->end = pending;
    }
    searched = reader->end;
    if (!readMore(reader)) return ReadStatus::kError;
  }
  const size_t n = reader->end - reader->begin;
  if (n == 0) return ReadStatus::kEnd;
  *piece = std::string_view(reader->buffer + reader->begin, n);
  *lineEnds = reader->eof;
  reader->begin = reader->end;
  return ReadStatus::kData;
}

ReadStatus messageReaderBlock(MessageReader* reader, std::string_view* block) {
  if (reader->begin == reader->end) {
    if (reader->eof) return ReadStatus::kEnd;
    // A full buffer starts over; otherwise the read goes behind what it holds, so that a small
    // message stays whole in it (a seek back to its body then reads nothing again).
    if (reader->end == reader->bufferSize) reader->begin = reader->end = 0;
    const size_t held = reader->end;
    if (!readMore(reader)) return ReadStatus::kError;
    if (reader->end == held) return ReadStatus::kEnd;
  }
  *block = std::string_view(reader->buffer + reader->begin, reader->end - reader->begin);
  reader->begin = reader->end;
  return ReadStatus::kData;
}

int64_t messageReaderTell(const MessageReader& reader) {
  return reader.fileOffset - static_cast<int64_t>(reader.end - reader.begin);
}

bool messageReaderSeek(MessageReader* reader, int64_t offset) {
  if (offset < 0) return false;
  // Still in the buffer (a small message, read whole): no need to read it again. The file must be
  // able to seek all the same, so that the result does not depend on the message's size.
  const int64_t bufferStart = reader->fileOffset - static_cast<int64_t>(reader->end);
  if (offset >= bufferStart && offset <= reader->fileOffset) {
    if (reader->knownSize < 0 && ::lseek(reader->fd, 0, SEEK_CUR) < 0) return false;
    reader->begin = static_cast<size_t>(offset - bufferStart);
    return true;
  }
  if (::lseek(reader->fd, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
  reader->begin = reader->end = 0;
  reader->fileOffset = offset;
  reader->eof = reader->knownSize >= 0 && offset >= reader->knownSize;
  return true;
}

}  // namespace dkim
