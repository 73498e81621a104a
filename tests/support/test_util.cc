/*
 * Makes the files, child processes and encodings that tests use as input or as reference values. A
 * TempDir creates its directory when built, hands out paths under it, writes through writeFile()
 * and removes the tree when it dies. opensslDigestBase64() joins the two halves: it puts the bytes
 * into a TempDir and reads the digest back through runCommand(). TempDir, writeFile() and
 * readFile() record a failure in the running test and then return normally, so a caller goes on
 * with whatever value it got.
 */
#include "support/test_util.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace dkim_test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both fall back to /tmp.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/dkim-test-XXXXXX";
  // mkdtemp() overwrites the six X in place, so it needs a writable copy that ends in NUL.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
    // path_ stays empty, which tells the destructor that there is nothing to remove.
    return;
  }
  path_ = name.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The quotes keep a path with spaces in it as one argument.
  const std::string command = "rm -rf '" + path_ + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << path_;
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view contents) const {
  std::string path = file(name);
  writeFile(path, contents);
  return path;
}

void writeFile(const std::string& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // One check covers both steps: a failed open leaves the stream failed, and write() then does
  // nothing.
  if (!out) ADD_FAILURE() << "could not write " << path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "could not read " << path;
    return {};
  }
  std::ostringstream contents;
  // An empty file makes this insertion set failbit on `contents`, but str() still returns the
  // empty string.
  contents << in.rdbuf();
  return contents.str();
}

bool fileExists(const std::string& path) {
  struct stat st;
  // lstat() does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string listDirectory(const std::string& path) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives the same empty string as an empty one.
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  // readdir() promises no order; sorting lets tests compare with a fixed string.
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : " ") + name;
  return joined;
}

std::string escapeBytes(std::string_view bytes) {
  std::string out;
  // As signed chars, bytes from 0x80 up would be negative and pass the `c < 0x20` test below.
  for (unsigned char c : bytes) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string runCommand(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return output;
  }
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int rc = ::pclose(pipe);
  // A command that a signal ended has no exit status and gives -1, as a failed popen() does.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return output;
}

std::string base64Of(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 4 bytes need 4 * 2 + 1 = 9.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string pemBase64(const std::string& pem) {
  std::string joined;
  size_t at = 0;
  while (at < pem.size()) {
    size_t end = pem.find('\n', at);
    if (end == std::string::npos) end = pem.size();
    const std::string line = pem.substr(at, end - at);
    // rfind() from position 0 can match only at the start, so this drops the BEGIN and END lines.
    if (line.rfind("-----", 0) != 0) joined += line;
    at = end + 1;
  }
  return joined;
}

std::string pemDer(const std::string& pem) {
  const std::string text = pemBase64(pem);
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) {
    ADD_FAILURE() << "no base64 in the PEM text";
    return {};
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t padding = 0;
  // "Zg==" decodes to a length of 3; its two '=' bring that down to the 1 real byte.
  for (size_t at = text.size(); at > 0 && text[at - 1] == '='; --at) ++padding;
  bytes.resize(static_cast<size_t>(length) - padding);
  return bytes;
}

std::string opensslDigestBase64(std::string_view bytes, bool sha1) {
  TempDir dir;
  const std::string input = dir.write("input", bytes);
  int status = 0;
  std::string out = runCommand(std::string("openssl dgst -") + (sha1 ? "sha1" : "sha256") +
                                   " -binary '" + input + "' | openssl base64 -A",
                               &status);
  EXPECT_EQ(status, 0) << "openssl dgst failed";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace dkim_test
