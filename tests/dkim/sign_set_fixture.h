// The fixture of the dkimSignatureSet tests: fixed test keys, signatures made by the openssl
// command line, the fields of a signed message, python3-dkim's verdict, a child process for
// process-wide limits and a reader that drains a FIFO or pipe on a thread. Shared by
// sign_message_test.cc, sign_refusal_test.cc, sign_files_test.cc and sign_write_test.cc.
#ifndef DKIM_TESTS_DKIM_SIGN_SET_FIXTURE_H_
#define DKIM_TESTS_DKIM_SIGN_SET_FIXTURE_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "dkim.h"
#include "dkim/internal.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim_test::sign_set {

using dkim::UniquePtr;
using dkim_test::readFile;
using dkim_test::runCommand;
using dkim_test::TempDir;

inline std::string keyPath(const char* name) { return std::string(DKIM_TEST_DATA_DIR) + "/keys/" + name; }

inline UniquePtr<EVP_PKEY> loadKey(const char* name) {
  UniquePtr<EVP_PKEY> key(::dkimLoadPrivKey(keyPath(name).c_str(), nullptr));
  EXPECT_NE(key, nullptr) << name;
  return key;
}

inline std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The RSA PKCS#1 v1.5 signature of `bytes` by the openssl command line, in base64.
inline std::string opensslSignBase64(std::string_view bytes, const char* keyName, bool sha1) {
  TempDir dir;
  const std::string input = dir.write("input", bytes);
  int status = 0;
  std::string out = runCommand(std::string("openssl dgst -") + (sha1 ? "sha1" : "sha256") + " -sign '" +
                                   keyPath(keyName) + "' -binary '" + input + "' | openssl base64 -A",
                               &status);
  EXPECT_EQ(status, 0) << "openssl dgst -sign failed";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The b= value as it follows " b=": 72 characters, then lines of a space and 74, then CR LF.
inline std::string foldB(const std::string& b64) {
  std::string out = b64.substr(0, 72);
  for (size_t at = 72; at < b64.size(); at += 74) out += "\r\n " + b64.substr(at, 74);
  return out + "\r\n";
}

// Our DKIM-Signature field in a signed message (the one starting "v=1; q=dns/txt;"), whole.
inline std::string signatureField(const std::string& message, size_t* position = nullptr) {
  const std::string start = "DKIM-Signature: v=1; q=dns/txt;";
  size_t at = 0;
  if (message.compare(0, start.size(), start) != 0) {
    at = message.find("\r\n" + start);
    if (at == std::string::npos) return {};
    at += 2;
  }
  size_t end = at;
  for (;;) {
    end = message.find("\r\n", end);
    if (end == std::string::npos) return {};
    end += 2;
    if (end >= message.size() || (message[end] != ' ' && message[end] != '\t')) break;
  }
  if (position) *position = at;
  return message.substr(at, end - at);
}

inline std::string tagValue(const std::string& field, const char* tag) {
  char value[1024];
  const int n = dkim::tagGetValue(field.c_str(), tag, sizeof value, value);
  return n < 0 ? std::string("(absent)") : std::string(value, static_cast<size_t>(n));
}

struct SignArgs {
  uint32_t flags = 0;
  const char* headerSpec = nullptr;
  uint64_t limit = DKIM_NO_LIMIT;
  const char* domain = "example.com";
  const char* identity = nullptr;
  const char* selector = "brisbane";
};

inline int sign(const char* msgPath, const char* outPath, EVP_PKEY* key, const SignArgs& args = {}) {
  return dkimSignatureSet(msgPath, outPath, key, args.flags, args.headerSpec, args.limit, args.domain,
                          args.identity, args.selector);
}

// Runs `body` in a child process (for process-wide limits) and gives its exit status, -1 when
// it did not exit normally.
inline int runInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads a FIFO or pipe to its end on a thread: `limit` bytes at most, then closes it.
class Drain {
 public:
  explicit Drain(std::string path, size_t limit = SIZE_MAX) : path_(std::move(path)), limit_(limit) {
    thread_ = std::thread([this] { run(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); });
  }
  explicit Drain(int fd, size_t limit = SIZE_MAX) : limit_(limit) {
    thread_ = std::thread([this, fd] { run(fd); });
  }
  ~Drain() { wait(); }
  // For a FIFO that no writer opened (a signing that failed first), opens it once for writing,
  // so that the reader's open returns and sees the end.
  const std::string& wait() {
    while (!path_.empty() && !finished_) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (thread_.joinable()) thread_.join();
    return data_;
  }

 private:
  void run(int fd) {
    char buffer[65536];
    while (fd >= 0 && data_.size() < limit_) {
      const size_t want = std::min(sizeof buffer, limit_ - data_.size());
      const ssize_t n = ::read(fd, buffer, want);
      if (n <= 0) break;
      data_.append(buffer, static_cast<size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    finished_ = true;
  }
  std::string path_;
  size_t limit_;
  std::string data_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// A record a peer verifier accepts for the public half of a test key.
inline std::string keyRecord(const char* pubName) {
  return "v=DKIM1; k=rsa; p=" + dkim_test::pemBase64(readFile(keyPath(pubName)));
}

// Debian's python3-dkim, a verifier of its own, asked whether it accepts the signed message.
inline std::string peerVerdict(const std::string& signedPath, const char* pubName) {
  TempDir dir;
  const std::string record = dir.write("record", keyRecord(pubName));
  const std::string script = dir.write("verify.py",
                                       "import sys, dkim\n"
                                       "msg = open(sys.argv[1], 'rb').read()\n"
                                       "rec = open(sys.argv[2], 'rb').read()\n"
                                       "ok = dkim.verify(msg, dnsfunc=lambda name, timeout=5: rec)\n"
                                       "print('pass' if ok else 'fail')\n");
  int status = 0;
  std::string out =
      runCommand("/usr/bin/python3 '" + script + "' '" + signedPath + "' '" + record + "' 2>&1", &status);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline UniquePtr<EVP_PKEY> generateRsaPss() {
  UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr));
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) != 1 || EVP_PKEY_generate(ctx.get(), &key) != 1) {
    return nullptr;
  }
  return UniquePtr<EVP_PKEY>(key);
}

inline constexpr char kJoeMessage[] =
    "From: Joe SixPack <joe@football.example.com>\r\n"
    "To: Suzie Q <suzie@shopping.example.net>\r\n"
    "Subject: Is dinner ready?\r\n"
    "Date: Fri, 11 Jul 2003 21:00:37 -0700 (PDT)\r\n"
    "Message-ID: <20030712040037.46341.5F8J@football.example.com>\r\n"
    "\r\n"
    "Hi.\r\n"
    "\r\n"
    "We lost the game. Are you hungry yet?\r\n"
    "\r\n"
    "Joe.\r\n";

}  // namespace dkim_test::sign_set

#endif  // DKIM_TESTS_DKIM_SIGN_SET_FIXTURE_H_
