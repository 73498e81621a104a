// What the signer refuses to write: values its own verifier cannot read, selection names no
// verifier reads back, and names of every printable byte that sign and verify.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "dkim/sign_fixture.h"
#include "dkim/sign_options_fixture.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using namespace dkim_test::sign_options;  // NOLINT: the fixture's names
using dkim_test::escapeBytes;
using dkim_test::listDirectory;
using dkim_test::readFile;
using dkim_test::TempDir;

// ---- What the signer refuses to write ----

TEST(SignLimitsTest, WritesOnlyFieldsItsOwnVerifierReadsBack) {
  // The pairs sit on both sides of a limit, and the lengths count the value as written. For i=,
  // 1011 letters and the 12 bytes of @example.com make 1023; 337 semicolons take 3 bytes each,
  // also 1011, and one more makes 1026. For b=, 6120 bits are 765 bytes or 1020 base64 characters,
  // while 6128 bits are 766 bytes, padded to 1024.
  struct Case {
    const char* name;
    const char* key;
    // In the h= cases, five bytes for From and its colon are added to the names given. The joined
    // case is 4 times 200 plus 215, 4 colons and these 5, so 1024.
    std::string headerSpec;  // empty: the default
    std::string domain;
    std::string identity;
    std::string selector;
    bool signs;
    bool upFront;  // refused before the message is opened (else after the header block is read)
  };
  const std::string semicolons337(337, ';');  // each written "=3B" in i=
  const Case cases[] = {
      {"h= of 1023 bytes", "rsa1024.pem", "+" + std::string(1018, 'X'), "example.com", "", "sel", true, false},
      {"h= of 1024 bytes", "rsa1024.pem", "+" + std::string(1019, 'X'), "example.com", "", "sel", false, false},
      {"h= of many names, 1024 bytes once joined", "rsa1024.pem",
       "+" + std::string(200, 'A') + ",+" + std::string(200, 'B') + ",+" + std::string(200, 'C') + ",+" +
           std::string(200, 'D') + ",+" + std::string(215, 'E'),
       "example.com", "", "sel", false, false},
      {"d= of 511 bytes", "rsa1024.pem", "", std::string(511, 'd'), "", "sel", true, false},
      {"d= of 512 bytes", "rsa1024.pem", "", std::string(512, 'd'), "", "sel", false, true},
      {"s= of 255 bytes", "rsa1024.pem", "", "example.com", "", std::string(255, 's'), true, false},
      {"s= of 256 bytes", "rsa1024.pem", "", "example.com", "", std::string(256, 's'), false, true},
      {"i= of 1023 bytes", "rsa1024.pem", "", "example.com", std::string(1011, 'i') + "@example.com", "sel", true,
       false},
      {"i= of 1024 bytes", "rsa1024.pem", "", "example.com", std::string(1012, 'i') + "@example.com", "sel", false,
       true},
      {"i= of 1023 bytes as written quoted-printable", "rsa1024.pem", "", "example.com",
       semicolons337 + "@example.com", "sel", true, false},
      {"i= of 1026 bytes as written quoted-printable", "rsa1024.pem", "", "example.com",
       semicolons337 + ";@example.com", "sel", false, true},
      {"b= of 1020 bytes (6120-bit key)", "rsa6120.pem", "", "example.com", "", "sel", true, false},
      {"b= of 1024 bytes (6128-bit key)", "rsa6128.pem", "", "example.com", "", "sel", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = dkim_test::fixturePrivateKey(c.key);
    // Swaps the ending: rsa1024.pem without its last 4 characters, then .pub.pem.
    const auto pub = dkim_test::fixturePublicKey(std::string(c.key, std::strlen(c.key) - 4) + ".pub.pem");
    TempDir dir;
    const std::string msg = dir.write("msg", kShortMessage);
    const std::string out = dir.file("out");
    const char* headerSpec = c.headerSpec.empty() ? nullptr : c.headerSpec.c_str();
    const char* identity = c.identity.empty() ? nullptr : c.identity.c_str();
    // One lambda serves a named output, in place and a null message path, so the arguments under
    // test stay the same in each call.
    auto sign = [&](const char* msgPath, const char* outPath) {
      return dkimSignatureSet(msgPath, outPath, key.get(), DKIM_FL_OVERWRITE, headerSpec, DKIM_NO_LIMIT,
                              c.domain.c_str(), identity, c.selector.c_str());
    };
    if (c.signs) {
      ASSERT_EQ(sign(msg.c_str(), out.c_str()), DKIM_OK);
      EXPECT_EQ(ownVerdict(out, dkim_test::keyRecordOf(pub.get())), DKIM_OK);
      continue;
    }
    EXPECT_EQ(sign(msg.c_str(), out.c_str()), DKIM_ERR_FAILED);
    EXPECT_EQ(sign(msg.c_str(), nullptr), DKIM_ERR_FAILED);
    // A null message path shows when the refusal happens. The domain, identity, selector and key
    // size are checked first and give DKIM_ERR_FAILED; the length of h= is known only once the
    // header fields are read, so there the failed open is reported first.
    EXPECT_EQ(sign(nullptr, out.c_str()), c.upFront ? DKIM_ERR_FAILED : DKIM_ERR_OPEN);
    EXPECT_EQ(listDirectory(dir.path()), "msg");
    EXPECT_EQ(readFile(msg), kShortMessage);
  }
}

// The call with a null message path would be an open error if the message came first;
// DKIM_ERR_FAILED proves that the names are checked before it.
TEST(SignLimitsTest, RefusesSelectionNamesOutsidePrintableAsciiBeforeTouchingAnyFile) {
  struct Case {
    const char* name;
    std::string headerSpec;
  };
  // A \x escape in C++ takes in every hex digit that follows. The o and t here are none; a letter
  // from a to f in their place would become part of the byte.
  const Case cases[] = {
      {"form feed after the name", "+To\f"},
      {"vertical tab after the name", "+To\v,From"},
      {"form feed before the name", "\fTo"},
      {"a control inside the name", "+T\x01o"},
      {"DEL", "From,X\x7f"},
      {"an 8-bit byte", "From,Subj\xc3\xa9t"},
      {"CR", "From\r"},
      {"LF between names", "From\nTo"},
  };
  const auto key = dkim_test::fixturePrivateKey("rsa1024.pem");
  for (const auto& c : cases) {
    SCOPED_TRACE(escapeBytes(c.headerSpec));
    TempDir dir;
    const std::string msg = dir.write("msg", kJoeMessage);
    DkimSignOptions options = optionsFor(key.get(), 0, c.headerSpec.c_str());
    EXPECT_EQ(dkimSignMessage(msg.c_str(), dir.file("out").c_str(), &options), DKIM_ERR_FAILED);
    EXPECT_EQ(dkimSignMessage(msg.c_str(), nullptr, &options), DKIM_ERR_FAILED);
    EXPECT_EQ(dkimSignMessage(nullptr, nullptr, &options), DKIM_ERR_FAILED);
    EXPECT_EQ(listDirectory(dir.path()), "msg");
    EXPECT_EQ(readFile(msg), kJoeMessage);
  }
}

TEST(SignLimitsTest, NamesOfEveryPrintableByteSignAndVerify) {
  // Every byte RFC 5322 allows in a field name, the selection's separators aside.
  const std::string oddName = "X-!\"#$%&'()*+-./0123456789<=>?@[\\]^_`{|}~";
  const std::string message = oddName + ": odd\r\n" + kJoeMessage;
  const auto key = dkim_test::fixturePrivateKey("rsa1024.pem");
  const auto pub = dkim_test::fixturePublicKey("rsa1024.pub.pem");
  TempDir dir;
  const std::string msg = dir.write("msg", message);
  // All three separators appear, one with a tab behind it, and h= must come out joined by colons
  // alone. The leading + is a mark and is not written, while the + inside the odd name is an
  // ordinary byte of it.
  const std::string selection = "+From:" + oddName + ";To,\tSubject";
  DkimSignOptions options = optionsFor(key.get(), DKIM_FL_RELAXED_HEADER, selection.c_str());
  ASSERT_EQ(dkimSignMessage(msg.c_str(), dir.file("out").c_str(), &options), DKIM_OK);
  // at(0) throws when no field is found, which ends the test as failed instead of reading past an
  // empty vector.
  const std::string field = dkim_test::signatureFields(readFile(dir.file("out"))).at(0);
  char h[1024];
  ASSERT_GT(tagGetValue(field.c_str(), "h", sizeof h, h), 0);
  EXPECT_EQ(std::string(h), "From:" + oddName + ":To:Subject");
  EXPECT_EQ(ownVerdict(dir.file("out"), dkim_test::keyRecordOf(pub.get())), DKIM_OK);
  // The odd field is signed: changing it breaks the signature.
  dkim_test::writeFile(dir.file("changed"), replaceAll(readFile(dir.file("out")), ": odd", ": odD"));
  // Relaxed canonicalization lowers the case of field names but not of values, so one changed
  // letter in the value is enough to fail the signature.
  EXPECT_EQ(ownVerdict(dir.file("changed"), dkim_test::keyRecordOf(pub.get())), DKIM_ERR_VERIFY);
}

}  // namespace
}  // namespace dkim
