// Output of a signed message: to a named file, or in place through a hidden temporary file beside
// the message and a rename; the header block in few gathered writes, the body copied in large
// blocks; a failed output removed on every path.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "dkim.h"
#include "dkim/internal.h"
#include "utils/internal.h"
#include "utils/ossl_ptr.h"

namespace dkim {

namespace {

// ---- Writing ----

// fdWriteAll for a gather list; `iov` is consumed.
[[nodiscard]] bool writeVectorAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return true;
}

// The header fields and the empty line, in as few writes as the gather limit allows.
[[nodiscard]] bool writeHeaderBlock(int fd, const HeaderList& list, std::string_view emptyLine) {
  constexpr int kBatch = 256;
  iovec iov[kBatch];
  uint32_t next = 0;
  for (;;) {
    int n = 0;
    for (; n < kBatch && next < list.count; ++n, ++next) {
      iov[n].iov_base = list.fields[next]->text;
      iov[n].iov_len = list.fields[next]->length;
    }
    const bool last = next == list.count && n < kBatch;
    if (last) {
      iov[n].iov_base = const_cast<char*>(emptyLine.data());
      iov[n].iov_len = emptyLine.size();
      ++n;
    }
    if (!writeVectorAll(fd, iov, n)) return false;
    if (last) return true;
  }
}

// ---- Copying the body ----

// Bytes asked of one sendfile call; the kernel copies in its own steps.
constexpr size_t kSendRequest = size_t{1} << 30;

// The largest block of a copy through memory. Large writes let the file system keep the output in
// few large page-cache folios, which also makes its writeback and a later truncation cheaper:
// copy_file_range and sendfile move a regular file in 64 KiB steps, and signing a 1 MiB message
// on ext4 took about 10% longer with them than with 1 MiB writes.
constexpr size_t kCopyBlockMax = size_t{1} << 20;

enum class CopyStep {
  kEnd,          // the call reported nothing more to copy
  kUnsupported,  // the kernel cannot copy between these descriptors: try the next way
  kError,        // a read or a write failed
};

// The errors of sendfile that mean "not between these two". A real read or write error shows
// again on the next way.
[[nodiscard]] bool sendUnsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// Copies inside the kernel from `*offset` on, without moving the input's file position; for
// outputs that are not regular files (a pipe, a socket).
[[nodiscard]] CopyStep copyBySendfile(int in, int64_t* offset, int out) {
  for (;;) {
    off_t from = *offset;
    const ssize_t n = ::sendfile(out, in, &from, kSendRequest);
    if (n > 0) {
      *offset = from;
      continue;
    }
    if (n == 0) return CopyStep::kEnd;
    if (errno == EINTR) continue;
    return sendUnsupported(errno) ? CopyStep::kUnsupported : CopyStep::kError;
  }
}

// Reads blocks from `offset` until a read returns nothing, and writes each.
[[nodiscard]] bool copyByRead(int in, int64_t offset, int out, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::pread(in, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!fdWriteAll(out, buffer, static_cast<size_t>(n))) return false;
    offset += n;
  }
}

// ---- Output files ----

// What a failure does with the output.
enum class OutputRemoval {
  kNone,     // the caller's file (a pipe, a device): left as it is
  kByName,   // created by this call under its name (exclusively, or by mkstemp): unlinked
  kIfNamed,  // a regular file this call truncated: unlinked when its name is the file itself
};

// The file being written. Unless committed, a failure closes it and removes it as `removal` says,
// on every path, exceptions included.
struct OutputFile {
  int fd = -1;
  const char* path = nullptr;
  OutputRemoval removal = OutputRemoval::kNone;
  dev_t device = 0;  // of the file opened, for kIfNamed
  ino_t inode = 0;

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();
};

// Removes a failed output. A name that leads elsewhere, a symbolic link such as /dev/stdout to a
// file the shell opened, is never unlinked; the content written through it is dropped instead,
// so that no partial message is left either way.
OutputFile::~OutputFile() {
  if (removal == OutputRemoval::kByName) ::unlink(path);
  if (removal == OutputRemoval::kIfNamed) {
    struct stat named;
    if (::lstat(path, &named) == 0 && S_ISREG(named.st_mode) && named.st_dev == device && named.st_ino == inode) {
      ::unlink(path);
    } else if (fd >= 0) {
      [[maybe_unused]] const int dropped = ::ftruncate(fd, 0);  // nothing more can be done
    }
  }
  if (fd >= 0) ::close(fd);
}

// Closes the output, checking the close: a failed close may mean lost data.
[[nodiscard]] bool outputClose(OutputFile* output) {
  const int fd = output->fd;
  output->fd = -1;
  return ::close(fd) == 0;
}

// Opens the named output without truncating it, so that a path naming the message itself (also
// through a link) is found by its device and inode before anything is written. Sets `*isMessage`
// for that case, with no file open. Returns DKIM_OK, DKIM_ERR_EXISTS or DKIM_ERR_WRITE.
[[nodiscard]] int outputOpenNamed(OutputFile* output, const char* outPath, uint32_t flags,
                                  const struct stat& message, bool* isMessage) {
  const bool exclusive = (flags & DKIM_FL_OVERWRITE) == 0;
  const int openFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (exclusive ? O_EXCL : 0);
  int fd;
  do {
    fd = ::open(outPath, openFlags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == EEXIST ? DKIM_ERR_EXISTS : DKIM_ERR_WRITE;
  output->fd = fd;
  output->path = outPath;

  // An exclusive open creates a regular file under that very name (it does not follow a
  // symbolic link); anything else that is not a regular file is the caller's.
  if (exclusive) output->removal = OutputRemoval::kByName;
  struct stat st;
  if (::fstat(fd, &st) != 0) return DKIM_ERR_WRITE;
  if (st.st_dev == message.st_dev && st.st_ino == message.st_ino) {
    if (!outputClose(output)) return DKIM_ERR_WRITE;
    *isMessage = true;
    return DKIM_OK;
  }
  if (!S_ISREG(st.st_mode)) return DKIM_OK;
  if (!exclusive) {
    output->removal = OutputRemoval::kIfNamed;
    output->device = st.st_dev;
    output->inode = st.st_ino;
  }
  return ::ftruncate(fd, 0) == 0 ? DKIM_OK : DKIM_ERR_WRITE;
}

// The longest file name the usual file systems take (NAME_MAX).
constexpr size_t kNameMax = 255;

// Creates the temporary file beside the message, in the directory part of `msgPath` (up to its
// last "/" or "\\"): ".<name>.dkim-<pid>-XXXXXX", hidden and named after the message, so that
// one a killed signer leaves is told from mail at a glance, and unique per process and call
// (mkostemp creates it exclusively, so no other signer's file is ever taken or removed). The
// message's name is cut to keep the file name within kNameMax bytes, never inside a UTF-8
// sequence. The file gets the message's permission bits instead of mkostemp's 0600.
// Returns DKIM_OK, DKIM_ERR_WRITE or DKIM_ERR_FAILED (no memory for the name).
[[nodiscard]] int outputOpenTemporary(OutputFile* output, TextBuilder* name, const char* msgPath,
                                      mode_t messageMode) {
  const std::string_view path(msgPath);
  const size_t separator = path.find_last_of("/\\");
  const size_t directoryLength = separator == std::string_view::npos ? 0 : separator + 1;
  const std::string_view directory = path.substr(0, directoryLength);
  std::string_view base = path.substr(directoryLength);
  // A "\\" in the directory part stays in the name the file system sees.
  const size_t slash = directory.find_last_of('/');
  const size_t inName = directory.size() - (slash == std::string_view::npos ? 0 : slash + 1);

  char suffix[48];
  const int suffixLength =
      std::snprintf(suffix, sizeof suffix, ".dkim-%lld-XXXXXX", static_cast<long long>(::getpid()));
  if (suffixLength < 0 || static_cast<size_t>(suffixLength) >= sizeof suffix) return DKIM_ERR_FAILED;
  const size_t fixed = inName + 1 + static_cast<size_t>(suffixLength);
  const size_t room = fixed < kNameMax ? kNameMax - fixed : 0;
  if (base.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base = base.substr(0, cut);
  }
  textClear(name);
  if (!textAppend(name, directory) || !textAppendChar(name, '.') || !textAppend(name, base) ||
      !textAppend(name, std::string_view(suffix, static_cast<size_t>(suffixLength)))) {
    return DKIM_ERR_FAILED;
  }
  const int fd = ::mkostemp(name->data, O_CLOEXEC);
  if (fd < 0) return DKIM_ERR_WRITE;
  output->fd = fd;
  output->path = name->data;
  output->removal = OutputRemoval::kByName;
  // Only the permission bits: set-id bits on a file that may now belong to another owner would
  // grant what the message never granted.
  if (::fchmod(fd, messageMode & 0777) != 0) return DKIM_ERR_WRITE;
  return DKIM_OK;
}

}  // namespace

int signedMessageOutput(MessageReader* reader, const HeaderList& list, std::string_view emptyLine,
                        const char* msgPath, const char* outPath, uint32_t flags, const struct stat& message) {
  TextBuilder temporaryName;  // outlives `output`, which removes the file by this name
  OutputFile output;
  bool inPlace = outPath == nullptr || outPath[0] == '\0';
  if (!inPlace) {
    const int opened = outputOpenNamed(&output, outPath, flags, message, &inPlace);
    if (opened != DKIM_OK) return opened;
  }
  if (inPlace) {
    const int opened = outputOpenTemporary(&output, &temporaryName, msgPath, message.st_mode);
    if (opened != DKIM_OK) return opened;
  }
  if (writeSignedMessage(output.fd, reader, &list, emptyLine) != 0) return DKIM_ERR_WRITE;
  // In place the message is replaced, so the new content must be on disk before the rename: a
  // crash then leaves either message whole. A named output's durability is the caller's.
  if (inPlace && ::fsync(output.fd) != 0) return DKIM_ERR_WRITE;
  if (!outputClose(&output)) return DKIM_ERR_WRITE;
  if (inPlace && ::rename(output.path, msgPath) != 0) return DKIM_ERR_WRITE;
  output.removal = OutputRemoval::kNone;
  return DKIM_OK;
}

int writeSignedMessage(int fd, MessageReader* reader, const HeaderList* list, std::string_view emptyLine) {
  if (!writeHeaderBlock(fd, *list, emptyLine)) return DKIM_ERR_WRITE;
  // What the reader holds already comes first; the rest is copied from the file.
  if (reader->begin < reader->end &&
      !fdWriteAll(fd, reader->buffer + reader->begin, reader->end - reader->begin)) {
    return DKIM_ERR_WRITE;
  }
  reader->begin = reader->end;
  int64_t offset = reader->fileOffset;

  struct stat out;
  const bool regularOutput = ::fstat(fd, &out) == 0 && S_ISREG(out.st_mode);
  if (!regularOutput && copyBySendfile(reader->fd, &offset, fd) == CopyStep::kError) return DKIM_ERR_WRITE;

  // The rest through memory, in blocks as large as the body up to kCopyBlockMax; the reader's
  // buffer serves a small body, and any body when there is no memory for more. sendfile also
  // reports nothing for files whose size the kernel does not know (some pseudo files), so only
  // a read that returns nothing ends the body.
  char* buffer = reader->buffer;
  size_t size = reader->bufferSize;
  UniqueChars block;
  struct stat in;
  if (::fstat(reader->fd, &in) == 0 && in.st_size > offset && static_cast<uint64_t>(in.st_size - offset) > size) {
    const uint64_t rest = static_cast<uint64_t>(in.st_size - offset);
    const size_t want = rest < kCopyBlockMax ? static_cast<size_t>(rest) : kCopyBlockMax;
    block.reset(static_cast<char*>(std::malloc(want)));
    if (block != nullptr) {
      buffer = block.get();
      size = want;
    }
  }
  if (!copyByRead(reader->fd, offset, fd, buffer, size)) return DKIM_ERR_WRITE;
  return 0;
}

}  // namespace dkim
