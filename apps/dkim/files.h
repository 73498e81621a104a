// Files of the dkim command: input checks, the line ending of a message's first line, standard
// input spooled to an unnamed private file, and small text files (key records).
#ifndef DKIM_APPS_DKIM_FILES_H_
#define DKIM_APPS_DKIM_FILES_H_

#include <string>

#include "cli.h"

namespace dkim_cli {

// An open file with no name (O_TMPFILE, or a temporary file unlinked at once), mode 0600: it
// vanishes when the process ends, however it ends. The library reaches it through path().
class UnnamedFile {
 public:
  UnnamedFile() = default;
  ~UnnamedFile();
  UnnamedFile(const UnnamedFile&) = delete;
  UnnamedFile& operator=(const UnnamedFile&) = delete;

  // Creates the file in $TMPDIR (or /tmp).
  [[nodiscard]] bool create(Failure* failure);
  int fd() const { return fd_; }
  // A name that opens this very file ("/proc/self/fd/N").
  std::string path() const;

 private:
  int fd_ = -1;
};

// Copies standard input into `spool` to its end; `bareLf` tells whether its first line ends in
// LF alone. Standard input is never held in memory.
[[nodiscard]] bool spoolStandardInput(UnnamedFile* spool, bool* bareLf, Failure* failure);

// Checks that `path` names a readable file, not a directory (66 otherwise).
[[nodiscard]] bool inputReadable(const std::string& path, Failure* failure);

// Whether the first line of the file at `path` ends in LF alone (not CR LF); reads only as far as
// that first line. Fails like inputReadable() for a file that is missing, unreadable or a
// directory (66), and with 74 for a read error.
[[nodiscard]] bool firstLineEndsInBareLf(const std::string& path, bool* bareLf, Failure* failure);

// Copies the whole content of `fd` (from its start) to standard output.
[[nodiscard]] bool copyToStandardOutput(int fd, Failure* failure);

// Reads a small text file (at most `limit` bytes) whole. `what` names it in errors.
[[nodiscard]] bool readSmallFile(const std::string& path, size_t limit, std::string* text, Failure* failure);

// Whether anything (a file, a link, a directory) exists at `path`.
[[nodiscard]] bool pathExists(const std::string& path);

// Writes `text` to the new file `path` (mode `mode`): through a temporary file beside it that is
// linked into place (fails with 73 when `path` exists) or, with `replace`, renamed over it.
[[nodiscard]] bool writeFileAtomically(const std::string& path, const std::string& text, unsigned int mode,
                                       bool replace, Failure* failure);

// errno as words.
std::string errnoText(int error);

}  // namespace dkim_cli

#endif  // DKIM_APPS_DKIM_FILES_H_
