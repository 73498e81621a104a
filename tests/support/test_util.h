// Helpers shared by the tests: a per-test temporary directory, file contents, readable CR LF,
// and running the openssl command line for independent reference values.
#ifndef DKIM_TESTS_SUPPORT_TEST_UTIL_H_
#define DKIM_TESTS_SUPPORT_TEST_UTIL_H_

#include <string>
#include <string_view>

namespace dkim_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string file(std::string_view name) const;
  // Writes `contents` to `name` inside the directory and returns its path.
  std::string write(std::string_view name, std::string_view contents) const;

 private:
  std::string path_;
};

void writeFile(const std::string& path, std::string_view contents);
// The whole file; fails the current test when it cannot be read.
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
// Names of the entries of a directory, sorted, without "." and "..".
std::string listDirectory(const std::string& path);

// CR, LF, TAB, NUL and other control bytes as \r \n \t \0 \xNN, so failures print readably.
std::string escapeBytes(std::string_view bytes);

// Runs `command` with /bin/sh and returns its standard output; `status` gets the exit status.
std::string runCommand(const std::string& command, int* status = nullptr);

// Standard base64 of `bytes`, computed by libcrypto directly (not through the library).
std::string base64Of(std::string_view bytes);
// The base64 lines of a PEM text joined without line breaks: the p= value of a key record.
std::string pemBase64(const std::string& pem);
// The bytes of the base64 lines of a PEM text (the DER of a key).
std::string pemDer(const std::string& pem);

// Base64 of the SHA-256 or SHA-1 digest of `bytes`, computed by the openssl command line.
std::string opensslDigestBase64(std::string_view bytes, bool sha1 = false);

}  // namespace dkim_test

#endif  // DKIM_TESTS_SUPPORT_TEST_UTIL_H_
