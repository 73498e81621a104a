// Private keys loaded from PEM files (dkimLoadPrivKey): every private key PEM form, and none for
// a wrong pass phrase or a file without a private key.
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

const char kPassPhrase[] = "dkim test pass";  // of the encrypted fixtures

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
