// Helpers shared by the fuzz targets: the input as a file the library can open, a scratch
// directory, the fixed test keys, a reference body canonicalization, and the check that turns a
// broken property into a crash libFuzzer records.
#ifndef DKIM_FUZZ_FUZZ_SUPPORT_H_
#define DKIM_FUZZ_FUZZ_SUPPORT_H_

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dkim_fuzz {

// Prints `what` and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void fail(const char* file, int line, const std::string& what);
#define FUZZ_CHECK(condition, what)                                      \
  do {                                                                   \
    if (!(condition)) ::dkim_fuzz::fail(__FILE__, __LINE__, (what));     \
  } while (0)

// Bytes held by an anonymous in-memory file (memfd) and its path "/proc/self/fd/<n>", which the
// library opens like any file. The file is rewritten for each input.
class MemFile {
 public:
  MemFile();
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  // Replaces the content; returns the path.
  const char* set(std::string_view bytes);
  const char* path() const { return path_.c_str(); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// A directory of this process for the files a target writes, under /dev/shm when there is one
// (else $TMPDIR or /tmp); removed with its content when the process exits normally.
const std::string& scratchDir();
std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view bytes);
bool fileExists(const std::string& path);
// Entries of a directory (names only, sorted, one per line).
std::string listDirectory(const std::string& path);

// Keys of tests/data/keys (read straight through OpenSSL, not through the library), loaded once
// and kept for the life of the process. Null when the file cannot be read.
EVP_PKEY* fixedPrivateKey(const char* name);  // e.g. "rsa1024.pem"
EVP_PKEY* fixedPublicKey(const char* name);   // e.g. "rsa1024.pub.pem"
// The whole text of a file of tests/data, e.g. "vectors/rfc8463-test-key-record.txt".
std::string fixedData(const char* relative);

// The canonical body as the header of src/dkim/internal.h describes it, written plainly, line by
// line: DKIM_FL_RELAXED_BODY and DKIM_FL_DOT_STUFFED of `flags`, cut at `limit` bytes.
std::string referenceBodyCanon(std::string_view body, uint32_t flags, uint64_t limit);

// Base64 of the SHA-256 (or, with `sha1`, SHA-1) digest of `bytes`, by OpenSSL directly.
std::string digestBase64(std::string_view bytes, bool sha1);

}  // namespace dkim_fuzz

#endif  // DKIM_FUZZ_FUZZ_SUPPORT_H_
