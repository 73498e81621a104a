// Signing refusals: a missing key first, arguments that would break the field before any file is
// touched, and each failure's result code with the files left as they were.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "dkim/sign_set_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using namespace dkim_test::sign_set;  // NOLINT: the fixture's names

using dkim_test::escapeBytes;
using dkim_test::listDirectory;
using dkim_test::readFile;
using dkim_test::runCommand;
using dkim_test::TempDir;
using namespace std::string_literals;

// ---- Result codes and the files left behind ----

TEST(SignatureSetTest, NoKeyComesFirstAndTouchesNothing) {
  TempDir dir;
  const std::string msg = dir.write("msg", kJoeMessage);
  const std::string out = dir.file("out");
  // Apart from the key, these arguments are usable, so the missing key is the one thing left to
  // refuse.
  EXPECT_EQ(dkimSignatureSet(msg.c_str(), out.c_str(), nullptr, 0, nullptr, DKIM_NO_LIMIT, "example.com", nullptr,
                             "s"),
            DKIM_ERR_NO_KEY);
  EXPECT_EQ(dkimSignatureSet(msg.c_str(), nullptr, nullptr, 0, nullptr, DKIM_NO_LIMIT, "example.com", nullptr, "s"),
            DKIM_ERR_NO_KEY);
  // Null paths, domain and selector are errors of their own elsewhere, yet the answer here is
  // still the missing key: the key check has to stay ahead of the null checks.
  EXPECT_EQ(dkimSignatureSet(nullptr, nullptr, nullptr, 0, nullptr, DKIM_NO_LIMIT, nullptr, nullptr, nullptr),
            DKIM_ERR_NO_KEY);
  // Four more errors at once: a message that does not exist, CR LF in the header selection, ";" in
  // the domain and an identity without "@". DKIM_ERR_NO_KEY must still win over DKIM_ERR_OPEN and
  // DKIM_ERR_FAILED.
  EXPECT_EQ(dkimSignatureSet(dir.file("missing").c_str(), out.c_str(), nullptr, 0, "From\r\n", DKIM_NO_LIMIT,
                             "a;b", "x", "s"),
            DKIM_ERR_NO_KEY);
  // A listing of "msg" alone shows that neither an output nor a temporary file is left after the
  // four calls.
  EXPECT_EQ(listDirectory(dir.path()), "msg");
  EXPECT_EQ(readFile(msg), kJoeMessage);
}

TEST(SignatureSetTest, RefusesArgumentsThatWouldBreakTheFieldBeforeTouchingAnyFile) {
  struct Case {
    const char* name;
    const char* domain;
    const char* selector;
    const char* headerSpec;
    const char* identity;
  };
  const Case cases[] = {
      {"no domain", nullptr, "s", nullptr, nullptr},
      {"no selector", "example.com", nullptr, nullptr, nullptr},
      {"CR LF in the domain", "example.com\r\nX-Injected: 1", "s", nullptr, nullptr},
      {"LF in the domain", "example.com\n", "s", nullptr, nullptr},
      {"CR in the selector", "example.com", "s\r", nullptr, nullptr},
      {"LF in the selector", "example.com", "s\nX: y", nullptr, nullptr},
      {"; in the domain", "example.com; x=y", "s", nullptr, nullptr},
      {"; in the selector", "example.com", "s;t=1", nullptr, nullptr},
      {"CR LF in the header selection", "example.com", "s", "From\r\nX-Injected: 1", nullptr},
      {"LF in the header selection", "example.com", "s", "From,\nTo", nullptr},
      {"identity without @", "example.com", "s", nullptr, "joe.example.com"},
      {"identity of another domain", "example.com", "s", nullptr, "joe@example.org"},
      {"identity of a domain that only ends like d=", "example.com", "s", nullptr, "joe@badexample.com"},
      {"identity of a parent domain", "mail.example.com", "s", nullptr, "joe@example.com"},
      {"identity with an empty domain", "example.com", "s", nullptr, "joe@"},
      {"identity whose last @ is not d=", "example.com", "s", nullptr, "joe@example.com@evil.org"},
      {"identity under an empty d=", "", "s", nullptr, "joe@example.com"},
  };
  // A usable key is needed here, since without one DKIM_ERR_NO_KEY would hide the refusals under
  // test.
  const auto key = loadKey("rsa1024.pem");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string msg = dir.write("msg", kJoeMessage);
    const std::string out = dir.file("out");
    EXPECT_EQ(dkimSignatureSet(msg.c_str(), out.c_str(), key.get(), 0, c.headerSpec, DKIM_NO_LIMIT, c.domain,
                               c.identity, c.selector),
              DKIM_ERR_FAILED);
    EXPECT_EQ(dkimSignatureSet(msg.c_str(), nullptr, key.get(), 0, c.headerSpec, DKIM_NO_LIMIT, c.domain,
                               c.identity, c.selector),
              DKIM_ERR_FAILED);
    // Refused before the message is opened: not even a missing one is noticed.
    EXPECT_EQ(dkimSignatureSet(nullptr, out.c_str(), key.get(), 0, c.headerSpec, DKIM_NO_LIMIT, c.domain,
                               c.identity, c.selector),
              DKIM_ERR_FAILED);
    // Checked once after the three calls, so an output or temporary file left by one of them would
    // show.
    EXPECT_EQ(listDirectory(dir.path()), "msg");
    EXPECT_EQ(readFile(msg), kJoeMessage);
  }
}

TEST(SignatureSetTest, ReportsEachFailureAndLeavesTheFilesAsTheyWere) {
  struct Case {
    const char* name;
    std::string message;  // empty: no message file
    bool directory;       // the message path names a directory
    bool nullPath;
    const char* key;      // a key file, or "ec", "rsa-pss", "public"
    int expected;
  };
  const std::string good = kJoeMessage;
  // A row with no message and no directory has nothing to open and gives DKIM_ERR_OPEN. A
  // directory can be opened but not read, so it fails later, with DKIM_ERR_FAILED. The key rows
  // use the good message, which leaves the key as the sole cause.
  const Case cases[] = {
      {"no message path", "", false, true, "rsa1024.pem", DKIM_ERR_OPEN},
      {"a missing message", "", false, false, "rsa1024.pem", DKIM_ERR_OPEN},
      {"a directory as the message (read error)", "", true, false, "rsa1024.pem", DKIM_ERR_FAILED},
      {"a field line without a colon", "From: a\r\nno colon\r\n\r\nbody\r\n", false, false, "rsa1024.pem",
       DKIM_ERR_MESSAGE},
      {"a continuation line first", " From: a\r\n\r\nbody\r\n", false, false, "rsa1024.pem", DKIM_ERR_MESSAGE},
      {"a NUL byte in the header", "From: a\0b\r\n\r\nbody\r\n"s, false, false, "rsa1024.pem",
       DKIM_ERR_MESSAGE},
      {"LF-only line ends", "From: a\nTo: b\n\nbody\n", false, false, "rsa1024.pem", DKIM_ERR_MESSAGE},
      // The field would be glued to the last line, and its line end would not match the hash.
      {"the file ends inside the last header line", "From: a@example.com\r\nSubject: hi", false, false,
       "rsa1024.pem", DKIM_ERR_MESSAGE},
      {"the file ends inside a Return-Path line", "From: a@example.com\r\nReturn-Path: <a@example.com>", false,
       false, "rsa1024.pem", DKIM_ERR_MESSAGE},
      {"an EC key", good, false, false, "ec", DKIM_ERR_FAILED},
      {"an RSA-PSS key", good, false, false, "rsa-pss", DKIM_ERR_FAILED},
      {"a public key only", good, false, false, "public", DKIM_ERR_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniquePtr<EVP_PKEY> key;
    if (std::strcmp(c.key, "ec") == 0) {
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    } else if (std::strcmp(c.key, "rsa-pss") == 0) {
      key = generateRsaPss();
    } else if (std::strcmp(c.key, "public") == 0) {
      // A public key loads into the same EVP_PKEY type, so signing has to find out by itself that
      // the private half is absent.
      key.reset(dkimLoadPubKey(keyPath("rsa1024.pub.pem").c_str(), nullptr));
    } else {
      key = loadKey(c.key);
    }
    // A key that could not be made must stop the test here, as a null key would give
    // DKIM_ERR_NO_KEY and blur the result.
    ASSERT_NE(key, nullptr);
    TempDir dir;
    const std::string msg = dir.file("msg");
    if (c.directory) {
      ASSERT_EQ(::mkdir(msg.c_str(), 0700), 0);
    }
    if (!c.message.empty()) dkim_test::writeFile(msg, c.message);
    const char* msgPath = c.nullPath ? nullptr : msg.c_str();
    const std::string out = dir.file("out");
    // Taken after the setup because it differs by row: the message is there as a file, as a
    // directory or not at all.
    const std::string before = listDirectory(dir.path());
    EXPECT_EQ(sign(msgPath, out.c_str(), key.get()), c.expected);
    // Null and "" as the output path both ask for signing in place, and must give the same code as
    // the named output.
    EXPECT_EQ(sign(msgPath, nullptr, key.get()), c.expected);
    EXPECT_EQ(sign(msgPath, "", key.get()), c.expected);
    EXPECT_EQ(listDirectory(dir.path()), before);
    // Rows without a message file have nothing to read back.
    if (!c.message.empty()) {
      EXPECT_EQ(readFile(msg), c.message);
    }
  }
}

}  // namespace
}  // namespace dkim
