/*
 * Does the command's input and output on plain file descriptors; a function that can fail fills
 * the caller's Failure with an exit status and a message, then returns false. Standard input goes
 * through spoolStandardInput() into an UnnamedFile, whose path() can then be opened by name and
 * whose descriptor suits copyToStandardOutput(). Path arguments are checked with stat and access,
 * or by the first open and read. New text is completed under a temporary name before it gets its
 * final one, so nobody opening the final name sees half of it.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dkim_cli {

namespace {

constexpr size_t kBlock = 64 * 1024;

// Writes all of `size` bytes, resuming after short writes and interruptions.
[[nodiscard]] bool writeAll(int fd, const char* data, size_t size) {
  while (size != 0) {
    // A write may take only part: of 100 bytes with 60 taken, data moves on by 60 and 40 remain. A
    // result of 0 counts as failure, since retrying it could loop forever.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Returns 0 at the end of the input and a negative value with errno set on error; a signal's
// interruption is retried here, so callers never handle it.
[[nodiscard]] ssize_t readSome(int fd, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// An empty TMPDIR counts as unset; otherwise the names built from it would point into the root
// directory.
std::string temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

// The directory part of `path` with its final "/", or "" for a name in the current directory.
std::string directoryOf(const std::string& path) {
  // "a/b/s1.txt" gives "a/b/" and "/s1.txt" gives "/", so a temporary name can be appended
  // directly.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::string errnoText(int error) { return std::strerror(error); }

// Also covers a create() that opened the file but failed its later check: fd_ is still set then
// and is closed here.
UnnamedFile::~UnnamedFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool UnnamedFile::create(Failure* failure) {
  const std::string dir = temporaryDirectory();
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // A file system without O_TMPFILE: a named file, unlinked before anything is written to it.
    std::string name = dir + "/dkim-spool-XXXXXX";
    // mkostemp replaces the X's in `name` itself, so the unlink below removes the name really
    // used. The open descriptor keeps the file alive without it.
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
      *failure = {kExitCantCreat, "cannot create a temporary file in " + dir + ": " + errnoText(errno)};
      return false;
    }
    ::unlink(name.c_str());
  }
  // Tested now, while the cause is still clear: without /proc the descriptor works but path()
  // leads nowhere.
  if (::access(path().c_str(), R_OK) != 0) {
    *failure = {kExitIoErr, "cannot reach a temporary file through /proc/self/fd (is /proc mounted?)"};
    return false;
  }
  return true;
}

std::string UnnamedFile::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

bool spoolStandardInput(UnnamedFile* spool, bool* bareLf, Failure* failure) {
  if (!spool->create(failure)) return false;
  std::vector<char> buffer(kBlock);
  bool lineSeen = false;
  bool lastWasCr = false;
  *bareLf = false;
  while (true) {
    const ssize_t n = readSome(0, buffer.data(), buffer.size());
    if (n < 0) {
      *failure = {kExitIoErr, "cannot read standard input: " + errnoText(errno)};
      return false;
    }
    if (n == 0) break;
    // Only the first line decides, so scanning ends at the first LF while copying goes on.
    // lastWasCr outlives each read because CR and LF can arrive in separate ones. Input without
    // any LF leaves bareLf false.
    if (!lineSeen) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n') {
          *bareLf = !lastWasCr;
          lineSeen = true;
          break;
        }
        lastWasCr = buffer[i] == '\r';
      }
    }
    if (!writeAll(spool->fd(), buffer.data(), static_cast<size_t>(n))) {
      *failure = {kExitIoErr, "cannot spool standard input to a temporary file: " + errnoText(errno)};
      return false;
    }
  }
  return true;
}

// stat follows symbolic links, so a link to a directory is refused too. Nothing is opened, and
// callers that open the file afterwards still need their own error check.
bool inputReadable(const std::string& path, Failure* failure) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    *failure = {kExitNoInput, path + ": " + errnoText(errno)};
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    *failure = {kExitNoInput, path + ": is a directory"};
    return false;
  }
  if (::access(path.c_str(), R_OK) != 0) {
    *failure = {kExitNoInput, path + ": " + errnoText(errno)};
    return false;
  }
  return true;
}

bool firstLineEndsInBareLf(const std::string& path, bool* bareLf, Failure* failure) {
  // One open serves as the check that the file is there and readable: each message costs the
  // library an open of its own already.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *failure = {kExitNoInput, path + ": " + errnoText(errno)};
    return false;
  }
  // A first line is short: small reads copy little of a large message.
  char buffer[512];
  bool lastWasCr = false;
  *bareLf = false;
  while (true) {
    const ssize_t n = readSome(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A directory opens, and its first read tells what it is.
      *failure = errno == EISDIR ? Failure{kExitNoInput, path + ": is a directory"}
                                 : Failure{kExitIoErr, path + ": " + errnoText(errno)};
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    // An LF at index 0 has its predecessor in the previous read: if byte 512 is CR and byte 513 is
    // LF, `at` is 0 and lastWasCr supplies the answer. For a file that begins with LF, lastWasCr
    // is still false, so bareLf becomes true.
    const void* lf = std::memchr(buffer, '\n', static_cast<size_t>(n));
    if (lf != nullptr) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - buffer);
      *bareLf = at == 0 ? !lastWasCr : buffer[at - 1] != '\r';
      break;
    }
    lastWasCr = buffer[static_cast<size_t>(n) - 1] == '\r';
  }
  ::close(fd);
  return true;
}

bool copyToStandardOutput(int fd, Failure* failure) {
  std::vector<char> buffer(kBlock);
  off_t offset = 0;
  while (true) {
    ssize_t n;
    do {
      // pread takes its own offset, so the copy starts at byte 0 even when earlier writes left the
      // descriptor's position at the end.
      n = ::pread(fd, buffer.data(), buffer.size(), offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      *failure = {kExitIoErr, "cannot read the signed message back: " + errnoText(errno)};
      return false;
    }
    if (n == 0) return true;
    if (!writeAll(1, buffer.data(), static_cast<size_t>(n))) {
      *failure = {kExitIoErr, "cannot write to standard output: " + errnoText(errno)};
      return false;
    }
    offset += n;
  }
}

bool readSmallFile(const std::string& path, size_t limit, std::string* text, Failure* failure) {
  if (!inputReadable(path, failure)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *failure = {kExitNoInput, path + ": " + errnoText(errno)};
    return false;
  }
  std::string content;
  std::vector<char> buffer(4096);
  while (true) {
    const ssize_t n = readSome(fd, buffer.data(), buffer.size());
    if (n < 0) {
      *failure = {kExitIoErr, path + ": " + errnoText(errno)};
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<size_t>(n));
    // Checked after each read, so at most 4096 bytes beyond the limit are ever held. A file of
    // exactly `limit` bytes passes, and *text is untouched on failure.
    if (content.size() > limit) {
      *failure = {kExitDataErr, path + ": larger than " + std::to_string(limit) + " bytes"};
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  *text = std::move(content);
  return true;
}

bool pathExists(const std::string& path) {
  struct stat info;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &info) == 0;
}

bool writeFileAtomically(const std::string& path, const std::string& text, unsigned int mode, bool replace,
                         Failure* failure) {
  // The temporary file shares the target's directory because rename and link cannot cross file
  // systems.
  std::string temporary = directoryOf(path) + ".dkim-new-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *failure = {kExitCantCreat, "cannot create " + path + ": " + errnoText(errno)};
    return false;
  }
  // mkostemp creates the file with mode 0600, hence the fchmod to the wanted mode. fsync comes
  // before the file gets its final name, so that name is not given to data still unwritten.
  const bool written = writeAll(fd, text.data(), text.size()) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  const int writeError = errno;
  // close stands first so that it runs even when writing failed; its own error counts as a failed
  // write.
  if (::close(fd) != 0 || !written) {
    ::unlink(temporary.c_str());
    *failure = {kExitIoErr, "cannot write " + path + ": " + errnoText(written ? errno : writeError)};
    return false;
  }
  // link fails when the target exists, in one step with no gap between check and creation; rename
  // replaces the target.
  const bool placed = replace ? ::rename(temporary.c_str(), path.c_str()) == 0
                              : ::link(temporary.c_str(), path.c_str()) == 0;
  const int placeError = errno;
  // After a successful link the file has two names and the temporary one must go. Only a
  // successful rename has already used it up.
  if (!replace || !placed) ::unlink(temporary.c_str());
  if (!placed) {
    *failure = {kExitCantCreat, "cannot create " + path + ": " + errnoText(placeError)};
    return false;
  }
  return true;
}

}  // namespace dkim_cli
