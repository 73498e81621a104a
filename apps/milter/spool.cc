// The spool directory and its message files.
#include "milter/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/internal.h"

namespace dkim::milter {

namespace {

// create() names files with this prefix and open() deletes by it, so both must use the same one.
constexpr char kFilePrefix[] = "msg.";
constexpr size_t kBufferSize = 64 * 1024;

// Reads errno, so call it right after the failed call, before anything else can change it.
[[nodiscard]] std::string reason(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// The steps build on each other: create, hand over, then inspect what is really there. An existing
// directory passes the same checks as a new one, and leftovers are deleted only after all of them
// have passed.
std::unique_ptr<SpoolDirectory> SpoolDirectory::open(const std::string& path, uid_t owner, gid_t group, bool chown,
                                                     std::string* error) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = reason("cannot create the spool directory \"" + path + "\"");
    return nullptr;
  }
  // Comes before lstat, so that the owner check below sees the new owner. lchown does not follow a
  // symbolic link.
  if (chown && ::lchown(path.c_str(), owner, group) != 0) {
    *error = reason("cannot give the spool directory \"" + path + "\" to its user");
    return nullptr;
  }
  struct stat info {};
  // lstat describes a symbolic link itself, so a link to a directory fails the S_ISDIR test.
  if (::lstat(path.c_str(), &info) != 0) {
    *error = reason("cannot read the spool directory \"" + path + "\"");
    return nullptr;
  }
  if (!S_ISDIR(info.st_mode)) {
    *error = "the spool directory \"" + path + "\" is not a directory";
    return nullptr;
  }
  if (info.st_uid != owner) {
    *error = "the spool directory \"" + path + "\" belongs to another user (uid " + std::to_string(info.st_uid) +
             ", the daemon runs as " + std::to_string(owner) + ")";
    return nullptr;
  }
  // mkdir's mode does not touch a directory that already existed. One with mode 0750 is refused
  // here, with "750" in the message.
  if ((info.st_mode & 0077) != 0) {
    *error = "the spool directory \"" + path + "\" may be read by others (mode " +
             std::to_string((info.st_mode >> 6) & 7) + std::to_string((info.st_mode >> 3) & 7) +
             std::to_string(info.st_mode & 7) + "): it must be 0700";
    return nullptr;
  }

  // Files a killed daemon left: regular files with the spool's prefix.
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strncmp(entry->d_name, kFilePrefix, sizeof kFilePrefix - 1) != 0) continue;
      struct stat file {};
      if (::fstatat(::dirfd(dir), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(file.st_mode)) {
        (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
      }
    }
    ::closedir(dir);
  }
  return std::unique_ptr<SpoolDirectory>(new SpoolDirectory(path));
}

// Unlinking takes away only the names: a session's descriptor stays valid until its own remove().
// closed_ is never reset, so create() fails from then on.
void SpoolDirectory::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  for (const std::string& file : files_) (void)::unlink(file.c_str());
  files_.clear();
}

size_t SpoolDirectory::openFiles() {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_.size();
}

SpoolFile::~SpoolFile() { remove(); }

bool SpoolFile::create(SpoolDirectory* directory, std::string* error) {
  // Must run before the lock is taken, because remove() locks the same kind of mutex, which is not
  // recursive.
  remove();
  std::string name = directory->path() + "/" + kFilePrefix + "XXXXXX";
  // Held from the closed_ test until the name is in files_, so that close() cannot run in between
  // and miss the new file.
  std::lock_guard<std::mutex> lock(directory->mutex_);
  if (directory->closed_) {
    *error = "the daemon is stopping";
    return false;
  }
  // mkostemp makes the file exclusively with mode 0600.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = reason("cannot create a spool file in \"" + directory->path() + "\"");
    return false;
  }
  // An exception here would leave a file that nobody tracks. fd_ is set only after this block, so
  // on failure the object still counts as not open.
  try {
    buffer_ = std::make_unique<char[]>(kBufferSize);
    directory->files_.insert(name);
  } catch (...) {
    ::close(fd);
    (void)::unlink(name.c_str());
    *error = "memory exhausted";
    return false;
  }
  directory_ = directory;
  path_ = std::move(name);
  fd_ = fd;
  buffered_ = 0;
  size_ = 0;
  lastWasCr_ = false;
  failed_ = false;
  error_.clear();
  return true;
}

bool SpoolFile::flush() {
  if (failed_) return false;
  // Setting failed_ makes the error lasting: append() and finish() then fail without writing
  // again, until create() starts a new file.
  if (buffered_ > 0 && !fdWriteAll(fd_, buffer_.get(), buffered_)) {
    error_ = reason("cannot write the spool file \"" + path_ + "\"");
    failed_ = true;
    return false;
  }
  buffered_ = 0;
  return true;
}

// Flushes only when the buffer is full and more bytes wait. Into an empty buffer, 100,000 bytes
// fill 65,536, flush, and leave 34,464 behind for a later flush, so the file is complete only
// after finish().
bool SpoolFile::append(std::string_view bytes) {
  if (failed_ || fd_ < 0) return false;
  // An empty append keeps the flag; appendWithCrlf relies on that when a chunk begins with LF.
  if (!bytes.empty()) lastWasCr_ = bytes.back() == '\r';
  while (!bytes.empty()) {
    if (buffered_ == kBufferSize && !flush()) return false;
    const size_t n = bytes.size() < kBufferSize - buffered_ ? bytes.size() : kBufferSize - buffered_;
    std::memcpy(buffer_.get() + buffered_, bytes.data(), n);
    buffered_ += n;
    size_ += n;
    bytes.remove_prefix(n);
  }
  return true;
}

bool SpoolFile::appendWithCrlf(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) return append(bytes);
    // If one chunk ends in "a\r" and the next begins with "\n", lf is 0 and lastWasCr_ tells that
    // the CR is already written, so only LF follows.
    const bool crBefore = lf > 0 ? bytes[lf - 1] == '\r' : lastWasCr_;
    if (!append(bytes.substr(0, lf))) return false;
    if (!append(crBefore ? std::string_view("\n") : std::string_view("\r\n"))) return false;
    bytes.remove_prefix(lf + 1);
  }
  return true;
}

bool SpoolFile::addHeader(std::string_view name, std::string_view value) {
  return append(name) && append(":") && appendWithCrlf(value) && append("\r\n");
}

bool SpoolFile::endHeader() { return append("\r\n"); }

bool SpoolFile::addBody(std::string_view bytes) { return appendWithCrlf(bytes); }

bool SpoolFile::finish() { return fd_ >= 0 && flush(); }

void SpoolFile::remove() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  {
    // The set decides who unlinks: whichever of this and close() takes the path out first deletes
    // the file.
    std::lock_guard<std::mutex> lock(directory_->mutex_);
    // A stopping daemon has removed it already.
    if (directory_->files_.erase(path_) != 0) (void)::unlink(path_.c_str());
  }
  buffer_.reset();
  directory_ = nullptr;
}

}  // namespace dkim::milter
