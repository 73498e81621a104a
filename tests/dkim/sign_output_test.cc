// In-place signing's temporary file: its hidden name derived from the message's (cut to the name
// limit), other signers' files left alone, eight processes signing one file at once, and what a
// signer killed midway leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/sign_fixture.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using dkim_test::listDirectory;
using dkim_test::readFile;
using dkim_test::TempDir;

const char kMessage[] =
    "From: Joe SixPack <joe@football.example.com>\r\n"
    "To: Suzie Q <suzie@shopping.example.net>\r\n"
    "Subject: Is dinner ready?\r\n"
    "\r\n"
    "Hi.\r\n";

int signInPlace(const std::string& path, EVP_PKEY* key) {
  return dkimSignatureSet(path.c_str(), nullptr, key, 0, nullptr, DKIM_NO_LIMIT, "football.example.com", nullptr,
                          "brisbane");
}

// The names created in a watched directory since the last call.
std::vector<std::string> createdNames(int watch) {
  std::vector<std::string> created;
  alignas(inotify_event) char events[8192];
  for (;;) {
    const ssize_t n = ::read(watch, events, sizeof events);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & IN_CREATE) != 0) created.push_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return created;
}

bool isValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

TEST(TemporaryFileTest, IsHiddenAndNamedAfterTheMessageWithinTheNameLimit) {
  const std::string pid = std::to_string(::getpid());
  const size_t suffix = std::strlen(".dkim-") + pid.size() + 1 + 6;
  std::string accents;  // 127 two-byte characters and one byte: 255 bytes
  for (int i = 0; i < 127; ++i) accents += "\xc3\xa9";
  accents += "m";
  struct Case {
    const char* name;
    std::string message;  // its file name
    std::string base;     // the part of it in the temporary name
  };
  const Case cases[] = {
      {"a short name", "msg", "msg"},
      {"a hidden name", ".msg", ".msg"},
      {"a name that just fits", std::string(255 - 1 - suffix, 'n'), std::string(255 - 1 - suffix, 'n')},
      {"a name of 255 bytes, cut", std::string(255, 'n'), std::string(255 - 1 - suffix, 'n')},
      // 255 - 1 - suffix is odd or even by the process id's length: the cut never splits "é".
      {"a UTF-8 name of 255 bytes, cut between characters", accents,
       accents.substr(0, (255 - 1 - suffix) / 2 * 2)},
  };
  const auto key = dkim_test::fixturePrivateKey("rsa1024.pem");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string msg = dir.write(c.message, kMessage);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    ASSERT_EQ(signInPlace(msg, key.get()), DKIM_OK);
    const std::vector<std::string> created = createdNames(watch);
    ::close(watch);
    ASSERT_EQ(created.size(), 1u);
    const std::string& name = created[0];
    const std::string expected = "." + c.base + ".dkim-" + pid + "-";
    EXPECT_EQ(name.size(), expected.size() + 6) << name;
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.compare(0, expected.size(), expected), 0) << name;
    EXPECT_TRUE(isValidUtf8(name)) << name;
    EXPECT_EQ(listDirectory(dir.path()), c.message);
    EXPECT_EQ(dkim_test::signatureFields(readFile(msg)).size(), 1u);
  }
}

TEST(TemporaryFileTest, OtherSignersFilesAreLeftAlone) {
  const auto key = dkim_test::fixturePrivateKey("rsa1024.pem");
  TempDir dir;
  const std::string msg = dir.write("msg", kMessage);
  // What a killed signer left, one of another process and one of this process: all look like the
  // file this call makes, and none is this call's.
  const std::string other = ".msg.dkim-1-AAAAAA";
  const std::string own = ".msg.dkim-" + std::to_string(::getpid()) + "-BBBBBB";
  dir.write(other, "another signer's copy");
  dir.write(own, "an earlier call's copy");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(signInPlace(msg, key.get()), DKIM_OK);
  std::vector<std::string> names = {own, other, "msg"};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listDirectory(dir.path()), names[0] + " " + names[1] + " " + names[2]);
  EXPECT_EQ(readFile(dir.file(other)), "another signer's copy");
  EXPECT_EQ(readFile(dir.file(own)), "an earlier call's copy");
  EXPECT_EQ(dkim_test::signatureFields(readFile(msg)).size(), 5u);
}

TEST(TemporaryFileTest, EightProcessesSignOneFileInPlaceAtOnce) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 5;
  const auto key = dkim_test::fixturePrivateKey("rsa1024.pem");
  const auto pub = dkim_test::fixturePublicKey("rsa1024.pub.pem");
  TempDir dir;
  const std::string msg = dir.write("msg", kMessage);
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char go;
      if (::read(start[0], &go, 1) != 0) ::_exit(100);  // all start when the pipe closes
      for (int round = 0; round < kRounds; ++round) {
        const int result = signInPlace(msg, key.get());
        if (result != DKIM_OK) ::_exit(result);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  // Whenever it is read meanwhile, the file is whole: the original below whole fields.
  size_t reads = 0;
  for (std::vector<pid_t> running = children; !running.empty(); ++reads) {
    const std::string now = readFile(msg);
    size_t above = 0;
    for (const std::string& field : dkim_test::signatureFields(now)) above += field.size();
    ASSERT_TRUE(now.size() == above + std::strlen(kMessage) && now.ends_with(kMessage))
        << "read " << reads << ": " << dkim_test::escapeBytes(now);
    std::erase_if(running, [](pid_t pid) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != pid) return false;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      return true;
    });
  }
  // One complete signed message: every signing took a whole message (the original or one signed
  // before), so the signatures form one chain on top of the original bytes. Its length depends
  // on the order of the renames: a copy made from an older chain may replace a longer one.
  EXPECT_EQ(listDirectory(dir.path()), "msg");
  const std::string signedMessage = readFile(msg);
  const size_t fields = dkim_test::signatureFields(signedMessage).size();
  EXPECT_GE(fields, 1u);
  EXPECT_LE(fields, static_cast<size_t>(kProcesses * kRounds));
  EXPECT_EQ(signedMessage.substr(signedMessage.size() - std::strlen(kMessage)), kMessage);
  dkim_test::FakeKeyLookup lookup;
  lookup.anySelector = dkim_test::keyRecordOf(pub.get());
  EXPECT_EQ(dkimSignatureValidate(msg.c_str(), 0, dkim_test::FakeKeyLookup::lookup, &lookup), DKIM_OK);
  // Every signature of the chain verifies, not only the top one.
  DkimVerifyOptions options;
  dkimVerifyOptionsInit(&options);
  options.maxSignatures = kProcesses * kRounds;
  options.lookup = [](const char*, const char*, const char*, DkimKeyAnswer* answer, void* user) {
    const std::string& record = *static_cast<const std::string*>(user);
    return dkimKeyAnswerAddRecord(answer, record.data(), record.size()) == 1 ? DKIM_LOOKUP_FOUND
                                                                             : DKIM_LOOKUP_TRY_LATER;
  };
  options.user = &lookup.anySelector;
  DkimVerifyResults* results = nullptr;
  ASSERT_EQ(dkimVerifyMessage(msg.c_str(), &options, &results), DKIM_OK);
  EXPECT_EQ(results->count, fields);
  for (size_t i = 0; i < results->count; ++i) EXPECT_EQ(results->signatures[i].result, DKIM_OK) << "signature " << i;
  dkimFree(results);
}

TEST(TemporaryFileTest, ASignerKilledMidwayLeavesTheMessageAndAFileNamedAfterIt) {
  const auto key = dkim_test::fixturePrivateKey("rsa1024.pem");
  const std::string message = std::string(kMessage) + std::string(20 << 20, 'x') + "\r\n";
  // The kill may come too late, once the copy is done; a few tries see one land midway.
  bool leftOne = false;
  for (int attempt = 0; attempt < 8 && !leftOne; ++attempt) {
    TempDir dir;
    const std::string msg = dir.write("msg", message);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(signInPlace(msg, key.get()));
    alignas(inotify_event) char event[sizeof(inotify_event) + 256];
    const ssize_t got = ::read(watch, event, sizeof event);  // blocks until the file is created
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(watch);
    ASSERT_GT(got, 0);
    const std::string listing = listDirectory(dir.path());
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), DKIM_OK);
    }
    if (listing == "msg") {
      // Too late: the signed copy is in place, whole.
      EXPECT_EQ(dkim_test::signatureFields(readFile(msg)).size(), 1u);
      continue;
    }
    // The message is whole and unchanged; beside it lies one hidden file named after it and the
    // signer that was killed.
    EXPECT_TRUE(readFile(msg) == message);
    const std::string prefix = ".msg.dkim-" + std::to_string(child) + "-";
    const size_t space = listing.find(' ');
    ASSERT_NE(space, std::string::npos) << listing;
    EXPECT_EQ(listing.substr(0, prefix.size()), prefix) << listing;
    EXPECT_EQ(listing.substr(space), " msg");
    leftOne = true;
  }
  EXPECT_TRUE(leftOne) << "no kill landed during the copy";
}

}  // namespace
}  // namespace dkim
