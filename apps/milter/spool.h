// The spool: each message in progress is written, as it arrives, to a private file that the
// signing and verifying calls then read; the file goes away in every outcome.
#ifndef DKIM_APPS_MILTER_SPOOL_H_
#define DKIM_APPS_MILTER_SPOOL_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace dkim::milter {

// The directory of the message files. It knows every file in it that is still open, so that a
// daemon that stops removes them all, whatever its sessions are doing at that moment.
class SpoolDirectory {
 public:
  // Makes `path` ready: creates it (mode 0700) when missing; when `chown` is set (a daemon started
  // as root that runs as another user), gives it to `owner`:`group`. Refuses a directory that
  // belongs to another user than `owner` or that others may enter, and anything that is not a
  // directory. Removes the message files a daemon that was killed left behind. Null with the
  // reason in `error` on failure.
  [[nodiscard]] static std::unique_ptr<SpoolDirectory> open(const std::string& path, uid_t owner, gid_t group,
                                                            bool chown, std::string* error);

  // Removes every message file still open and refuses new ones (the daemon is stopping).
  void close();

  [[nodiscard]] const std::string& path() const { return path_; }
  // The number of message files open now.
  [[nodiscard]] size_t openFiles();

 private:
  friend class SpoolFile;
  explicit SpoolDirectory(std::string path) : path_(std::move(path)) {}

  std::string path_;
  std::mutex mutex_;
  std::set<std::string> files_;  // paths of the files open now
  bool closed_ = false;
};

// One message file (mode 0600). The header fields are written as the mail server passed them,
// name ":" value, each line ended by CR LF (a line ending in LF alone gets its CR: mail servers
// pass folded values with bare LF); then the empty line and the body, whose bare LFs become CR LF
// too. Writes are buffered; the file is removed by remove() or the destructor.
class SpoolFile {
 public:
  SpoolFile() = default;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();

  // Creates a new file in `directory`. False with the reason in `error`.
  [[nodiscard]] bool create(SpoolDirectory* directory, std::string* error);
  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }

  // Each returns false on a write error (the reason in error()); later writes then fail too.
  [[nodiscard]] bool addHeader(std::string_view name, std::string_view value);
  [[nodiscard]] bool endHeader();
  [[nodiscard]] bool addBody(std::string_view bytes);
  // Writes out what is buffered; the file then holds the whole message.
  [[nodiscard]] bool finish();

  // Closes and removes the file (nothing when none is open).
  void remove();

  [[nodiscard]] const std::string& path() const { return path_; }
  // Bytes written so far (CR added included).
  [[nodiscard]] uint64_t size() const { return size_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  [[nodiscard]] bool append(std::string_view bytes);
  [[nodiscard]] bool appendWithCrlf(std::string_view bytes);
  [[nodiscard]] bool flush();

  SpoolDirectory* directory_ = nullptr;
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  size_t buffered_ = 0;
  uint64_t size_ = 0;
  bool lastWasCr_ = false;  // the last byte written was CR (a chunk may end between CR and LF)
  bool failed_ = false;
  std::string error_;
};

}  // namespace dkim::milter

#endif  // DKIM_APPS_MILTER_SPOOL_H_
