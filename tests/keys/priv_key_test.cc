// Private keys: generation, PEM files, release.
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
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

const char kPassPhrase[] = "dkim test pass";  // of the encrypted fixtures

std::string fixturePath(std::string_view name) {
  return std::string(DKIM_TEST_DATA_DIR) + "/keys/" + std::string(name);
}

UniquePtr<EVP_PKEY> fixturePrivateKey(std::string_view name) {
  const std::string pem = dkim_test::readFile(fixturePath(name));
  UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return UniquePtr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

UniquePtr<EVP_PKEY> fixturePublicKey(std::string_view name) {
  const std::string pem = dkim_test::readFile(fixturePath(name));
  UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return UniquePtr<EVP_PKEY>(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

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

// ---- dkimGeneratePrivKey ----

TEST(GeneratePrivKeyTest, MakesSoundRsaKeysOfTheAskedSize) {
  struct Case {
    int large;
    int bits;
  };
  const Case cases[] = {{0, 1024}, {1, 2048}, {-1, 2048}, {4096, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.large);
    UniquePtr<EVP_PKEY> key(dkimGeneratePrivKey(c.large));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), c.bits);
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &exponent), 1);
    EXPECT_TRUE(BN_is_word(exponent, 65537));
    BN_free(exponent);
    // The private half is there and consistent with the public one.
    UniquePtr<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new(key.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_private_check(check.get()), 1);
    EXPECT_EQ(EVP_PKEY_pairwise_check(check.get()), 1);
  }
}

// ---- dkimGenerateKey ----

// Signs a short text with `key` and verifies it with the public half alone, as a signer and a
// verifier would (Ed25519 one-shot, RSA with SHA-256).
bool signsAndVerifies(EVP_PKEY* key) {
  const std::string text = "a header hash";
  const EVP_MD* digest = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  UniquePtr<EVP_MD_CTX> sign(EVP_MD_CTX_new());
  size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (EVP_DigestSignInit(sign.get(), nullptr, digest, nullptr, key) != 1) return false;
  if (EVP_DigestSign(sign.get(), nullptr, &length, bytes, text.size()) != 1) return false;
  std::string signature(length, '\0');
  auto* out = reinterpret_cast<unsigned char*>(signature.data());
  if (EVP_DigestSign(sign.get(), out, &length, bytes, text.size()) != 1) return false;
  unsigned char* der = nullptr;
  const int derLength = i2d_PUBKEY(key, &der);
  if (derLength <= 0) return false;
  const unsigned char* next = der;
  UniquePtr<EVP_PKEY> publicKey(d2i_PUBKEY(nullptr, &next, derLength));
  OPENSSL_free(der);
  UniquePtr<EVP_MD_CTX> verify(EVP_MD_CTX_new());
  if (!publicKey || EVP_DigestVerifyInit(verify.get(), nullptr, digest, nullptr, publicKey.get()) != 1) return false;
  return EVP_DigestVerify(verify.get(), out, length, bytes, text.size()) == 1;
}

struct GenerateCase {
  int type;
  unsigned bits;
  int id;
  int madeBits;
};

void expectGeneratedKeys(const std::vector<GenerateCase>& cases) {
  for (const GenerateCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.bits));
    UniquePtr<EVP_PKEY> key(dkimGenerateKey(c.type, c.bits));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_id(key.get()), c.id);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), c.madeBits);
    EXPECT_TRUE(privKeyIsSound(key.get(), c.type, static_cast<unsigned>(c.madeBits)));
    UniquePtr<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new(key.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_pairwise_check(check.get()), 1);
    EXPECT_TRUE(signsAndVerifies(key.get()));
  }
}

TEST(GenerateKeyTest, MakesKeysOfEveryTypeAndSize) {
  expectGeneratedKeys({
      {DKIM_KEY_RSA, 1024, EVP_PKEY_RSA, 1024},
      {DKIM_KEY_RSA, 2048, EVP_PKEY_RSA, 2048},
      {DKIM_KEY_ED25519, 0, EVP_PKEY_ED25519, 256},
      {DKIM_KEY_ED25519, 256, EVP_PKEY_ED25519, 256},
  });
  // Two keys are two keys.
  UniquePtr<EVP_PKEY> first(dkimGenerateKey(DKIM_KEY_ED25519, 0));
  UniquePtr<EVP_PKEY> second(dkimGenerateKey(DKIM_KEY_ED25519, 0));
  ASSERT_TRUE(first && second);
  EXPECT_NE(EVP_PKEY_eq(first.get(), second.get()), 1);
}

// The sizes that take seconds to make, in a test of their own so that they run beside the others.
TEST(GenerateKeyTest, MakesLargeRsaKeys) {
  expectGeneratedKeys({
      {DKIM_KEY_RSA, 3072, EVP_PKEY_RSA, 3072},
      {DKIM_KEY_RSA, 4096, EVP_PKEY_RSA, 4096},
  });
}

TEST(GenerateKeyTest, RefusesOtherTypesAndSizes) {
  struct Case {
    int type;
    unsigned bits;
  };
  const Case cases[] = {
      {DKIM_KEY_RSA, 0},       {DKIM_KEY_RSA, 512},      {DKIM_KEY_RSA, 1023},     {DKIM_KEY_RSA, 1536},
      {DKIM_KEY_RSA, 8192},    {DKIM_KEY_RSA, 256},      {DKIM_KEY_ED25519, 255},  {DKIM_KEY_ED25519, 257},
      {DKIM_KEY_ED25519, 448}, {DKIM_KEY_ED25519, 2048}, {0, 2048},                {3, 256},
      {-1, 1024},              {DKIM_KEY_RSA, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.bits));
    UniquePtr<EVP_PKEY> key(dkimGenerateKey(c.type, c.bits));
    EXPECT_FALSE(key);
  }
}

// What generation made is checked before it leaves: a key that OpenSSL reports as made but that
// lacks its size (an allocation failing late inside OpenSSL's generation leaves 0 bits), is of
// another type or size, has another exponent or lacks its private half is no key.
TEST(GeneratePrivKeyTest, OnlyAKeyOfTheAskedKindPassesTheCheck) {
  UniquePtr<EVP_PKEY> empty(EVP_PKEY_new());
  UniquePtr<EVP_PKEY> rsa1024 = fixturePrivateKey("rsa1024.pem");
  UniquePtr<EVP_PKEY> rsa2048 = fixturePrivateKey("rsa2048.pem");
  UniquePtr<EVP_PKEY> ed25519 = fixturePrivateKey("ed25519.pem");
  UniquePtr<EVP_PKEY> rsaPublic = fixturePublicKey("rsa1024.pub.pem");
  UniquePtr<EVP_PKEY> ed25519Public = fixturePublicKey("ed25519.pub.pem");
  UniquePtr<EVP_PKEY> exponent3;
  {
    UniquePtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    UniquePtr<BIGNUM> three(BN_new());
    ASSERT_TRUE(context && three && BN_set_word(three.get(), 3) == 1);
    ASSERT_EQ(EVP_PKEY_keygen_init(context.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 1024), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), three.get()), 1);
    EVP_PKEY* made = nullptr;
    ASSERT_EQ(EVP_PKEY_generate(context.get(), &made), 1);
    exponent3.reset(made);
  }
  ASSERT_TRUE(empty && rsa1024 && rsa2048 && ed25519 && rsaPublic && ed25519Public);
  ASSERT_EQ(EVP_PKEY_get_bits(empty.get()), 0);
  struct Case {
    const char* name;
    EVP_PKEY* key;
    int type;
    unsigned bits;
    bool sound;
  };
  const Case cases[] = {
      {"RSA 1024", rsa1024.get(), DKIM_KEY_RSA, 1024, true},
      {"RSA 2048", rsa2048.get(), DKIM_KEY_RSA, 2048, true},
      {"Ed25519", ed25519.get(), DKIM_KEY_ED25519, 256, true},
      {"an empty key as RSA", empty.get(), DKIM_KEY_RSA, 1024, false},
      {"an empty key as Ed25519", empty.get(), DKIM_KEY_ED25519, 256, false},
      {"no key", nullptr, DKIM_KEY_RSA, 1024, false},
      {"RSA 1024 for 2048", rsa1024.get(), DKIM_KEY_RSA, 2048, false},
      {"RSA 2048 for 1024", rsa2048.get(), DKIM_KEY_RSA, 1024, false},
      {"RSA with exponent 3", exponent3.get(), DKIM_KEY_RSA, 1024, false},
      {"an RSA public key", rsaPublic.get(), DKIM_KEY_RSA, 1024, false},
      {"Ed25519 as RSA", ed25519.get(), DKIM_KEY_RSA, 256, false},
      {"RSA as Ed25519", rsa1024.get(), DKIM_KEY_ED25519, 1024, false},
      {"an Ed25519 public key", ed25519Public.get(), DKIM_KEY_ED25519, 256, false},
      {"Ed25519 of another size", ed25519.get(), DKIM_KEY_ED25519, 255, false},
      {"an unknown type", rsa1024.get(), 0, 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(privKeyIsSound(c.key, c.type, c.bits), c.sound);
  }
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

TEST(LoadPrivKeyTest, ReadsEveryPrivateKeyPemForm) {
  char passPhrase[sizeof kPassPhrase];
  std::memcpy(passPhrase, kPassPhrase, sizeof kPassPhrase);
  struct Case {
    const char* file;
    void* passArg;
    const char* plainFile;  // the same key, unencrypted PKCS#8
  };
  const Case cases[] = {
      {"rsa1024.pem", nullptr, "rsa1024.pem"},             // PKCS#8
      {"rsa1024.rsa.pem", nullptr, "rsa1024.pem"},         // traditional RSA
      {"rsa1024.rsa-enc.pem", passPhrase, "rsa1024.pem"},  // traditional RSA, encrypted
      {"rsa2048.enc.pem", passPhrase, "rsa2048.pem"},      // encrypted PKCS#8
      {"rsa4096.pem", passPhrase, "rsa4096.pem"},          // a pass phrase for a plain file is unused
      {"ed25519.pem", nullptr, "ed25519.pem"},
      {"ed25519.enc.pem", passPhrase, "ed25519.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    UniquePtr<EVP_PKEY> expected = fixturePrivateKey(c.plainFile);
    ASSERT_TRUE(expected);
    UniquePtr<EVP_PKEY> loaded(dkimLoadPrivKey(fixturePath(c.file).c_str(), c.passArg));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(EVP_PKEY_eq(loaded.get(), expected.get()), 1);
  }
}

TEST(LoadPrivKeyTest, WrongPassPhraseOrNoPrivateKeyGivesNone) {
  dkim_test::TempDir dir;
  char wrong[] = "not the pass phrase";
  struct Case {
    std::string path;
    void* passArg;  // never null for an encrypted file: OpenSSL would ask on the terminal
  };
  const Case cases[] = {
      {fixturePath("rsa2048.enc.pem"), wrong},
      {fixturePath("rsa1024.rsa-enc.pem"), wrong},
      {fixturePath("ed25519.enc.pem"), wrong},
      {fixturePath("ed25519.pub.pem"), nullptr},
      {fixturePath("rsa2048.pub.pem"), nullptr},
      {dir.write("empty.pem", ""), nullptr},
      {dir.write("garbage.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), nullptr},
      {dir.file("missing.pem"), nullptr},
      {dir.path(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    UniquePtr<EVP_PKEY> loaded(dkimLoadPrivKey(c.path.c_str(), c.passArg));
    EXPECT_FALSE(loaded);
  }
  EXPECT_EQ(dkimLoadPrivKey(nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace dkim
