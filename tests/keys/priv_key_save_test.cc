// Private keys saved to PEM files (dkimSavePrivKey): an unencrypted PKCS#8 file that reads back,
// readable by its owner only, and nothing at the path touched when saving fails.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dkim.h"
#include "keys/internal.h"
#include "keys/key_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using namespace dkim_test::key_fixture;  // NOLINT: the fixture's names

// Mode bits of `path`, or -1 when it cannot be examined.
int modeOf(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return -1;
  return static_cast<int>(status.st_mode & 07777);
}

// Sets the process umask for one test and puts the old one back.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

// Runs the openssl command line with arguments that never ask for a pass phrase on the terminal.
std::string openssl(const std::string& arguments, int* status) {
  return dkim_test::runCommand("openssl " + arguments + " -passin pass:not-the-pass-phrase 2>/dev/null </dev/null",
                               status);
}

// ---- dkimSavePrivKey and dkimLoadPrivKey ----

TEST(SavePrivKeyTest, WritesAnUnencryptedPkcs8FileThatReadsBack) {
  for (const char* name : {"rsa2048", "ed25519"}) {
    dkim_test::TempDir dir;
    UniquePtr<EVP_PKEY> key = fixturePrivateKey(std::string(name) + ".pem");
    ASSERT_TRUE(key);
    char passPhrase[] = "ignored";
    void* const passArgs[] = {nullptr, passPhrase};
    for (void* passArg : passArgs) {
      SCOPED_TRACE(std::string(name) + (passArg == nullptr ? ", no passArg" : ", a passArg"));
      const std::string path = dir.file(passArg == nullptr ? "plain.pem" : "with-pass.pem");
      ASSERT_NE(dkimSavePrivKey(path.c_str(), key.get(), passArg), 0);

      const std::string text = dkim_test::readFile(path);
      ASSERT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "unencrypted PKCS#8";
      EXPECT_EQ(text.find("ENCRYPTED"), std::string::npos);
      EXPECT_EQ(modeOf(path), 0600);

      // openssl reads it with a wrong pass phrase (so it is not encrypted) as the same key.
      int status = -1;
      const std::string publicText = openssl("pkey -in '" + path + "' -pubout", &status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(publicText, dkim_test::readFile(fixturePath(std::string(name) + ".pub.pem")));
      EXPECT_EQ(text, dkim_test::readFile(fixturePath(std::string(name) + ".pem")));

      UniquePtr<EVP_PKEY> loaded(dkimLoadPrivKey(path.c_str(), nullptr));  // not encrypted: no prompt
      ASSERT_TRUE(loaded);
      EXPECT_EQ(EVP_PKEY_eq(loaded.get(), key.get()), 1);
    }
  }
}

TEST(SavePrivKeyTest, GeneratedKeyRoundTrips) {
  dkim_test::TempDir dir;
  UniquePtr<EVP_PKEY> keys[] = {UniquePtr<EVP_PKEY>(dkimGeneratePrivKey(0)),
                                UniquePtr<EVP_PKEY>(dkimGenerateKey(DKIM_KEY_ED25519, 0))};
  for (const UniquePtr<EVP_PKEY>& key : keys) {
    ASSERT_TRUE(key);
    SCOPED_TRACE(EVP_PKEY_get0_type_name(key.get()));
    const std::string path = dir.file("new.pem");
    ASSERT_NE(dkimSavePrivKey(path.c_str(), key.get(), nullptr), 0);
    ASSERT_EQ(dkim_test::readFile(path).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(modeOf(path), 0600);
    UniquePtr<EVP_PKEY> loaded(dkimLoadPrivKey(path.c_str(), nullptr));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(EVP_PKEY_eq(loaded.get(), key.get()), 1);
  }
}

TEST(SavePrivKeyTest, LeavesTheFileReadableByItsOwnerOnly) {
  struct Case {
    const char* name;
    int existingMode;  // -1: no file yet
    mode_t umask;
  };
  const Case cases[] = {
      {"new file, umask 0", -1, 0},
      {"new file, umask 077", -1, 077},
      {"new file, umask 0277", -1, 0277},
      {"existing 0644", 0644, 022},
      {"existing 0666", 0666, 0},
      {"existing 0755", 0755, 022},
      {"existing 0400", 0400, 022},
      {"existing 0600", 0600, 022},
  };
  UniquePtr<EVP_PKEY> key = fixturePrivateKey("rsa1024.pem");
  ASSERT_TRUE(key);
  const std::string expected = dkim_test::readFile(fixturePath("rsa1024.pem"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.existingMode == 0400 && ::geteuid() != 0) continue;  // only root may write it
    dkim_test::TempDir dir;
    const std::string path = dir.file("key.pem");
    if (c.existingMode >= 0) {
      dkim_test::writeFile(path, std::string(5000, 'x'));  // longer than the key: it must all go
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existingMode)), 0);
    }
    UmaskScope mask(c.umask);
    ASSERT_NE(dkimSavePrivKey(path.c_str(), key.get(), nullptr), 0);
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(dkim_test::readFile(path), expected) << "the PKCS#8 text openssl wrote for the fixture";
  }
}

TEST(SavePrivKeyTest, FailsWithoutTouchingAnything) {
  dkim_test::TempDir dir;
  UniquePtr<EVP_PKEY> key = fixturePrivateKey("rsa1024.pem");
  ASSERT_TRUE(key);

  EXPECT_EQ(dkimSavePrivKey(dir.file("missing/key.pem").c_str(), key.get(), nullptr), 0);
  EXPECT_EQ(dkimSavePrivKey(dir.file("no-key.pem").c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(dkimSavePrivKey(nullptr, key.get(), nullptr), 0);
  EXPECT_EQ(dkimSavePrivKey(dir.path().c_str(), key.get(), nullptr), 0);
  EXPECT_EQ(dkim_test::listDirectory(dir.path()), "");

  // A key without a private half cannot be written; an existing file keeps what it held.
  const std::string pub = dkim_test::readFile(fixturePath("rsa1024.pub.pem"));
  UniquePtr<BIO> bio(BIO_new_mem_buf(pub.data(), static_cast<int>(pub.size())));
  UniquePtr<EVP_PKEY> publicKey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(publicKey);
  const std::string path = dir.write("old.pem", "the old key\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_EQ(dkimSavePrivKey(path.c_str(), publicKey.get(), nullptr), 0);
  EXPECT_EQ(dkim_test::readFile(path), "the old key\n");
  EXPECT_EQ(modeOf(path), 0640);
  EXPECT_EQ(dkimSavePrivKey(dir.file("new.pem").c_str(), publicKey.get(), nullptr), 0);
  EXPECT_FALSE(dkim_test::fileExists(dir.file("new.pem")));
}

// What lstat tells of a path: its type, owner, mode and device numbers.
struct Entry {
  bool exists = false;
  mode_t type = 0;
  uid_t owner = 0;
  int mode = 0;
  dev_t device = 0;
};

Entry entryOf(const std::string& path) {
  Entry entry;
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return entry;
  entry.exists = true;
  entry.type = status.st_mode & S_IFMT;
  entry.owner = status.st_uid;
  entry.mode = static_cast<int>(status.st_mode & 07777);
  entry.device = status.st_rdev;
  return entry;
}

// The names in a directory and the contents of its regular files.
std::string directorySnapshot(const dkim_test::TempDir& dir) {
  std::string snapshot;
  const std::string names = dkim_test::listDirectory(dir.path());
  for (size_t at = 0; at < names.size();) {
    size_t end = names.find(' ', at);
    if (end == std::string::npos) end = names.size();
    const std::string name = names.substr(at, end - at);
    snapshot += name;
    if (entryOf(dir.file(name)).type == S_IFREG) snapshot += "=" + dkim_test::readFile(dir.file(name));
    snapshot += "\n";
    at = end + 1;
  }
  return snapshot;
}

// Whatever another user or program put at the path, the key reaches no one else: a regular file
// or a link is replaced by a new file of the caller's, 0600 (the link's target is left as it
// was); anything else is refused without being opened. Nothing is left beside it.
TEST(SavePrivKeyTest, WhatIsAtThePathNeverReceivesTheKey) {
  const bool root = ::geteuid() == 0;
  const uid_t kNobody = 65534;
  UniquePtr<EVP_PKEY> key = fixturePrivateKey("rsa1024.pem");
  ASSERT_TRUE(key);
  const std::string expected = dkim_test::readFile(fixturePath("rsa1024.pem"));
  enum Planted { kOtherUsersFile, kLinkToAFile, kDanglingLink, kNullDevice, kFifo, kDirectory, kLongName };
  struct Case {
    const char* name;
    Planted planted;
    bool saved;
  };
  const Case cases[] = {
      {"a file of another user", kOtherUsersFile, true},
      {"a link to another file", kLinkToAFile, true},
      {"a link to nothing", kDanglingLink, true},
      {"a null device", kNullDevice, false},
      {"a FIFO", kFifo, false},
      {"a directory", kDirectory, false},
      {"a file whose name fills the name limit", kLongName, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dkim_test::TempDir dir;
    std::string path = dir.file("key.pem");
    int fifoReader = -1;
    switch (c.planted) {
      case kOtherUsersFile:
        if (!root) {
          std::printf("skipped (needs root to give a file to nobody): %s\n", c.name);
          continue;
        }
        dkim_test::writeFile(path, "nobody's text\n");
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        break;
      case kLinkToAFile:
        dkim_test::writeFile(dir.file("target"), "the target's text\n");
        ASSERT_EQ(::symlink("target", path.c_str()), 0);
        break;
      case kDanglingLink:
        ASSERT_EQ(::symlink("missing", path.c_str()), 0);
        break;
      case kNullDevice:
        // As root a device of the test's own (a faulty save could replace /dev/null itself);
        // otherwise /dev/null, which nobody else may replace.
        if (!root || ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) path = "/dev/null";
        break;
      case kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Held open for reading, so a save that opened it would not block but would be seen.
        fifoReader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fifoReader, 0);
        break;
      case kDirectory:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        break;
      case kLongName:
        path = dir.file(std::string(255, 'k'));
        break;
    }
    const Entry before = entryOf(path);
    const std::string others = directorySnapshot(dir);

    EXPECT_EQ(dkimSavePrivKey(path.c_str(), key.get(), nullptr) != 0, c.saved);

    const Entry after = entryOf(path);
    if (c.saved) {
      EXPECT_EQ(after.type, static_cast<mode_t>(S_IFREG));
      EXPECT_EQ(after.owner, ::geteuid());
      EXPECT_EQ(after.mode, 0600);
      EXPECT_EQ(dkim_test::readFile(path), expected);
      if (c.planted == kLinkToAFile) {
        EXPECT_EQ(dkim_test::readFile(dir.file("target")), "the target's text\n");
      }
      if (c.planted == kDanglingLink) {
        EXPECT_FALSE(dkim_test::fileExists(dir.file("missing")));
      }
      // Nothing else appeared or changed.
      const std::string name = path.substr(path.rfind('/') + 1);
      EXPECT_EQ(dkim_test::listDirectory(dir.path()), c.planted == kLinkToAFile ? "key.pem target" : name);
    } else {
      EXPECT_TRUE(after.exists);
      EXPECT_EQ(after.type, before.type);
      EXPECT_EQ(after.mode, before.mode);
      EXPECT_EQ(after.device, before.device);
      EXPECT_EQ(directorySnapshot(dir), others);
    }
    if (fifoReader >= 0) {
      char byte = 0;
      EXPECT_LE(::read(fifoReader, &byte, 1), 0) << "nothing was written into the FIFO";
      ::close(fifoReader);
    }
  }
}

// A write that fails partway (the file size limit here; a full disk alike) leaves the old key
// byte for byte and no temporary file.
TEST(SavePrivKeyTest, AFailedWriteKeepsTheOldKey) {
  dkim_test::TempDir dir;
  UniquePtr<EVP_PKEY> key = fixturePrivateKey("rsa2048.pem");
  ASSERT_TRUE(key);
  const std::string old = dkim_test::readFile(fixturePath("rsa1024.pem"));
  const std::string path = dir.write("key.pem", old);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_GT(dkim_test::readFile(fixturePath("rsa2048.pem")).size(), 1000u);

  // In a child, so that the limit binds nothing else; SIGXFSZ ignored, so write fails with EFBIG.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    ::_exit(dkimSavePrivKey(path.c_str(), key.get(), nullptr) != 0 ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the save succeeded, 2: no limit set";
  EXPECT_EQ(dkim_test::readFile(path), old);
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(dkim_test::listDirectory(dir.path()), "key.pem");
}

TEST(SavePrivKeyTest, AWriteErrorIsAFailureAndADeviceKeepsItsMode) {
  const std::string device = "/dev/full";  // every write fails with ENOSPC
  const int mode = modeOf(device);
  if (mode < 0) GTEST_SKIP() << "no /dev/full";
  UniquePtr<EVP_PKEY> key = fixturePrivateKey("rsa1024.pem");
  ASSERT_TRUE(key);
  EXPECT_EQ(dkimSavePrivKey(device.c_str(), key.get(), nullptr), 0);
  EXPECT_EQ(modeOf(device), mode);
}

}  // namespace
}  // namespace dkim
