/*
 * Gives fuzz targets their surroundings and their expected values. Environment trouble, such as a
 * file that cannot be opened, goes through FUZZ_CHECK into fail() and aborts just like a broken
 * property. Two pieces of state outlast a call: the scratch path, made on first use and removed by
 * an exit handler, and the key cache, filled through fixedData and readFile. The reference
 * canonicalization and digest keep no state, so their results depend on the arguments alone.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "dkim.h"

namespace dkim_fuzz {

void fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "\n%s:%d: property broken: %s\n", file, line, what.c_str());
  std::fflush(stderr);
  // abort() runs no exit handlers, so a scratch directory made earlier stays on disk after a
  // failure.
  std::abort();
}

MemFile::MemFile() {
  fd_ = memfd_create("dkim-fuzz-input", MFD_CLOEXEC);
  FUZZ_CHECK(fd_ >= 0, "memfd_create failed");
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemFile::~MemFile() {
  if (fd_ >= 0) close(fd_);
}

const char* MemFile::set(std::string_view bytes) {
  // Emptied first, so a shorter input keeps no tail of the previous one.
  FUZZ_CHECK(ftruncate(fd_, 0) == 0, "ftruncate of the input file failed");
  size_t done = 0;
  while (done < bytes.size()) {
    // The explicit offset leaves the descriptor's own position alone and lets a short write resume
    // at `done`.
    const ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    FUZZ_CHECK(n > 0, "writing the input file failed");
    done += static_cast<size_t>(n);
  }
  return path_.c_str();
}

namespace {

std::string scratchPath;

void removeScratch() {
  if (scratchPath.empty()) return;
  const std::string command = "rm -rf '" + scratchPath + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", scratchPath.c_str());
}

}  // namespace

const std::string& scratchDir() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct stat st;
    const char* base = std::getenv("TMPDIR");
    std::string root = (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
                           ? "/dev/shm"
                           : (base && *base ? base : "/tmp");
    std::string pattern = root + "/dkim-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    FUZZ_CHECK(mkdtemp(name.data()) != nullptr, "mkdtemp failed under " + root);
    scratchPath = name.data();
    std::atexit(removeScratch);
  });
  return scratchPath;
}

std::string readFile(const std::string& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "rb");
  FUZZ_CHECK(file != nullptr, "cannot read " + path);
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

void writeFile(const std::string& path, std::string_view bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(file != nullptr, "cannot write " + path);
  FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(), "short write to " + path);
  // Buffered bytes may reach the file only here, so a full disk can first show up at the close.
  FUZZ_CHECK(std::fclose(file) == 0, "cannot close " + path);
}

bool fileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links: a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string listDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  FUZZ_CHECK(dir != nullptr, "cannot list " + path);
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  }
  closedir(dir);
  // readdir promises no order; sorting makes two listings comparable as strings.
  std::sort(names.begin(), names.end());
  std::string listing;
  for (const std::string& name : names) listing += name + "\n";
  return listing;
}

std::string fixedData(const char* relative) { return readFile(std::string(DKIM_FUZZ_DATA_DIR) + "/" + relative); }

namespace {

// The cache owns the returned key, so callers must not free it. A file that cannot be opened
// aborts in readFile; null means the PEM did not parse or the BIO was not created, and that null
// is cached too.
EVP_PKEY* loadKey(const char* name, bool isPrivate) {
  // Never destroyed: the keys stay reachable until the process ends.
  static std::mutex* mutex = new std::mutex;
  static auto* keys = new std::map<std::string, EVP_PKEY*>;
  std::lock_guard<std::mutex> lock(*mutex);
  const std::string id = std::string(isPrivate ? "private:" : "public:") + name;
  const auto found = keys->find(id);
  if (found != keys->end()) return found->second;
  const std::string pem = fixedData((std::string("keys/") + name).c_str());
  // The BIO reads `pem` without copying it, so the string must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = nullptr;
  if (bio != nullptr) {
    key = isPrivate ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                    : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  (*keys)[id] = key;
  return key;
}

}  // namespace

EVP_PKEY* fixedPrivateKey(const char* name) { return loadKey(name, true); }
EVP_PKEY* fixedPublicKey(const char* name) { return loadKey(name, false); }

// Example, relaxed: "a \t b \r\n\r\n" gives "a b\r\n"; the inner run shrinks, the one before CR
// goes, and the empty line stays held and is dropped.
std::string referenceBodyCanon(std::string_view body, uint32_t flags, uint64_t limit) {
  const bool relaxed = (flags & DKIM_FL_RELAXED_BODY) != 0;
  const bool dots = (flags & DKIM_FL_DOT_STUFFED) != 0;
  std::string out;
  uint64_t heldEmpty = 0;  // lines that are exactly CR LF, written only when text follows
  bool anyLine = false;
  bool lastLineCrLf = false;
  bool endedInText = false;  // the body ends in a line without LF that has text
  size_t at = 0;
  while (at < body.size()) {
    const size_t lf = body.find('\n', at);
    const bool terminated = lf != std::string_view::npos;
    std::string line(body.substr(at, terminated ? lf - at : std::string_view::npos));
    at = terminated ? lf + 1 : body.size();
    // Done before the empty-line test, so a stuffed ".\r\n" counts as an empty line.
    if (dots && !line.empty() && line[0] == '.') line.erase(0, 1);
    if (relaxed) {
      // A run of SP and TAB becomes one SP; it goes when a CR or the end of the line follows.
      std::string reduced;
      size_t i = 0;
      while (i < line.size()) {
        if (line[i] != ' ' && line[i] != '\t') {
          reduced += line[i++];
          continue;
        }
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i < line.size() && line[i] != '\r') reduced += ' ';
      }
      line = reduced;
    }
    if (terminated) {
      anyLine = true;
      // In relaxed mode a line of only blanks has become "\r" by now. A bare LF line is an empty
      // string here, so it counts as text and releases the held lines.
      if (line == "\r") {
        heldEmpty += 1;
        lastLineCrLf = true;
        continue;
      }
      for (; heldEmpty > 0; --heldEmpty) out += "\r\n";
      out += line;
      out += '\n';
      lastLineCrLf = !line.empty() && line.back() == '\r';
      continue;
    }
    // Lines still held are trailing ones and stay dropped.
    if (line.empty()) break;  // an unterminated last line that reduced to nothing
    for (; heldEmpty > 0; --heldEmpty) out += "\r\n";
    out += line;
    out += "\r\n";
    endedInText = true;
  }
  if (!endedInText) {
    // An empty body gives "\r\n" in simple mode and nothing in relaxed. "\r\n\r\n" does the same,
    // through out.empty(). "a\n" gains a CR LF in both modes, since its last line lacks the CR.
    const bool addCrLf = relaxed ? anyLine && !lastLineCrLf : !lastLineCrLf || out.empty();
    if (addCrLf) out += "\r\n";
  }
  // The cut comes last and may split the final CR LF: "a\r\n" at limit 2 is "a\r".
  if (out.size() > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

std::string digestBase64(std::string_view bytes, bool sha1) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  FUZZ_CHECK(EVP_Digest(bytes.data(), bytes.size(), md, &length, sha1 ? EVP_sha1() : EVP_sha256(), nullptr) == 1,
             "EVP_Digest failed");
  // Base64 takes 4 characters per 3 bytes plus a NUL: a 64-byte digest needs 89 of these 128.
  unsigned char text[2 * EVP_MAX_MD_SIZE];
  const int n = EVP_EncodeBlock(text, md, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

}  // namespace dkim_fuzz
