// Messages signed by other DKIM software verify: Debian's python3-dkim and Mail::DKIM sign here at
// run time, with their own key file handling, and the library checks what they wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/verify_fixture.h"
#include "utils/ossl_ptr.h"
#include "support/test_util.h"

namespace dkim {
namespace {

using dkim_test::escapeBytes;
using dkim_test::FakeKeyLookup;
using dkim_test::TempDir;

// Folded and repeated fields, odd whitespace, trailing empty lines: the two canonicalizations differ.
constexpr char kMessage[] =
    "Received: from mx.example.org by mail.example.com; Tue, 2 Jan 2024 10:00:00 +0000\r\n"
    "From: Joe Sender <joe@example.com>\r\n"
    "To: Ann Reader <ann@example.org>,\r\n"
    "\tBob Reader <bob@example.org>\r\n"
    "Subject:   A  message\t signed by a peer  \r\n"
    "Date: Tue, 2 Jan 2024 10:00:00 +0000\r\n"
    "Message-ID: <peer-1@example.com>\r\n"
    "\r\n"
    "Hello  Ann and Bob, \r\n"
    "\r\n"
    "a tab\there, spaces at the end   \r\n"
    ".a line starting with a dot\r\n"
    "\r\n"
    "\r\n";

struct Variant {
  const char* canon;  // header/body
  const char* algorithm;
};
constexpr Variant kVariants[] = {
    {"simple/simple", "rsa-sha256"},  {"simple/relaxed", "rsa-sha256"}, {"relaxed/simple", "rsa-sha256"},
    {"relaxed/relaxed", "rsa-sha256"}, {"simple/simple", "rsa-sha1"},    {"simple/relaxed", "rsa-sha1"},
    {"relaxed/simple", "rsa-sha1"},   {"relaxed/relaxed", "rsa-sha1"},
};

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    messagePath = dir.write("message.eml", kMessage);
    lookup.records["peer"] = dkim_test::keyRecordOf(dkim_test::fixturePublicKey("rsa2048.pub.pem").get());
  }

  // Runs `script` written to `name` with `interpreter`; it writes one signature field per
  // variant to sig-<index>.txt. Fails the test when the peer cannot run.
  void runPeer(const std::string& interpreter, const std::string& name, const std::string& script,
               const std::string& probe) {
    int status = -1;
    dkim_test::runCommand(probe + " >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0) << "the peer is missing (scripts/install-deps.sh test installs it): " << probe;
    const std::string path = dir.write(name, script);
    const std::string output = dkim_test::runCommand(
        "cd '" + dir.path() + "' && " + interpreter + " '" + path + "' '" + dkim_test::dataPath("keys/rsa2048.pem") +
            "' 2>&1",
        &status);
    ASSERT_EQ(status, 0) << output;
  }

  // The message with the peer's field `index` on top, as a file; `bodyExtra` is appended.
  std::string signedCopy(size_t index, const std::string& bodyExtra = "") {
    const std::string signature = dkim_test::readFile(dir.file("sig-" + std::to_string(index) + ".txt"));
    EXPECT_EQ(signature.rfind("DKIM-Signature:", 0), 0u) << escapeBytes(signature);
    return dir.write("signed-" + std::to_string(index) + ".eml", signature + kMessage + bodyExtra);
  }

  int verify(const std::string& path) {
    return dkimSignatureValidate(path.c_str(), 0, FakeKeyLookup::lookup, &lookup);
  }

  // Every variant verifies; a changed signed field or body does not.
  void checkVariants() {
    for (size_t i = 0; i < std::size(kVariants); ++i) {
      SCOPED_TRACE(std::string(kVariants[i].canon) + " " + kVariants[i].algorithm);
      const std::string path = signedCopy(i);
      const std::string text = dkim_test::readFile(path);
      EXPECT_NE(text.find(std::string("c=") + kVariants[i].canon + ";"), std::string::npos) << escapeBytes(text);
      EXPECT_NE(text.find(std::string("a=") + kVariants[i].algorithm + ";"), std::string::npos) << escapeBytes(text);
      EXPECT_EQ(verify(path), DKIM_OK) << escapeBytes(text.substr(0, 600));
      std::string forged = text;
      forged.replace(forged.find("Joe Sender"), 10, "Eve Sender");
      EXPECT_EQ(verify(dir.write("forged.eml", forged)), DKIM_ERR_VERIFY);
      std::string changedBody = text;
      changedBody.replace(changedBody.find("a tab"), 5, "a TAB");
      EXPECT_EQ(verify(dir.write("body.eml", changedBody)), DKIM_ERR_BODY_HASH);
    }
    EXPECT_EQ(lookup.keysReleased, lookup.keysMade);
  }

  TempDir dir;
  std::string messagePath;
  FakeKeyLookup lookup;
};

std::string variantList(const char* format) {
  std::string list;
  for (const auto& v : kVariants) {
    char item[128];
    std::snprintf(item, sizeof item, format, v.canon, v.algorithm);
    list += item;
  }
  return list;
}

TEST_F(PeerTest, PythonDkimSignatures) {
  // dkim.sign takes the PEM text of the key; the last variant also writes l= for the whole body.
  const std::string script =
      "import sys, dkim\n"
      "key = open(sys.argv[1], 'rb').read()\n"
      "message = open('message.eml', 'rb').read()\n"
      "variants = [" +
      variantList("('%s', '%s'), ") +
      "]\n"
      "for i, (canon, algorithm) in enumerate(variants):\n"
      "    header, body = canon.encode().split(b'/')\n"
      "    signature = dkim.sign(message, b'peer', b'example.com', key, canonicalize=(header, body),\n"
      "                          signature_algorithm=algorithm.encode(),\n"
      "                          include_headers=[b'From', b'To', b'Subject', b'Date', b'Message-ID'])\n"
      "    open('sig-%d.txt' % i, 'wb').write(signature)\n"
      "signature = dkim.sign(message, b'peer', b'example.com', key, length=True,\n"
      "                      identity=b'joe@mail.example.com')\n"
      "open('sig-length.txt', 'wb').write(signature)\n";
  ASSERT_NO_FATAL_FAILURE(runPeer("/usr/bin/python3", "sign.py", script, "/usr/bin/python3 -c 'import dkim'"));
  checkVariants();

  // l= covers the body as signed: a footer added later leaves the signature valid.
  const std::string withLength = dkim_test::readFile(dir.file("sig-length.txt"));
  EXPECT_NE(withLength.find(" l="), std::string::npos) << escapeBytes(withLength);
  EXPECT_EQ(verify(dir.write("length.eml", withLength + kMessage + "-- \r\nA list footer\r\n")), DKIM_OK);
}

int recordsBySelector(const char*, const char*, const char* selector, DkimKeyAnswer* answer, void* user) {
  const auto& records = static_cast<FakeKeyLookup*>(user)->records;
  const auto found = records.find(selector);
  if (found == records.end()) return DKIM_LOOKUP_NO_KEY;
  return dkimKeyAnswerAddRecord(answer, found->second.data(), found->second.size()) == 1 ? DKIM_LOOKUP_FOUND
                                                                                       : DKIM_LOOKUP_TRY_LATER;
}

// python3-dkim signs with RSA and then with Ed25519 (its key is the base64 of the 32-byte seed):
// every signature passes, and the Ed25519 one on top passes the first-signature call too.
TEST_F(PeerTest, PythonDkimDualSigned) {
  UniquePtr<EVP_PKEY> ed = dkim_test::fixturePrivateKey("ed25519.pem");
  unsigned char seed[32];
  size_t seedLength = sizeof seed;
  ASSERT_EQ(EVP_PKEY_get_raw_private_key(ed.get(), seed, &seedLength), 1);
  dir.write("ed25519.seed", dkim_test::base64Of(std::string_view(reinterpret_cast<char*>(seed), seedLength)));
  lookup.records["ed"] = dkim_test::keyRecordOf(ed.get());
  const std::string script =
      "import sys, dkim\n"
      "rsa = open(sys.argv[1], 'rb').read()\n"
      "seed = open('ed25519.seed', 'rb').read()\n"
      "message = open('message.eml', 'rb').read()\n"
      "for canon in [(b'relaxed', b'relaxed'), (b'simple', b'simple')]:\n"
      "    first = dkim.sign(message, b'peer', b'example.com', rsa, canonicalize=canon)\n"
      "    second = dkim.sign(first + message, b'ed', b'example.com', seed, canonicalize=canon,\n"
      "                       signature_algorithm=b'ed25519-sha256')\n"
      "    open('dual-%s.eml' % canon[0].decode(), 'wb').write(second + first + message)\n";
  ASSERT_NO_FATAL_FAILURE(runPeer("/usr/bin/python3", "dual.py", script,
                                  "/usr/bin/python3 -c 'import dkim, nacl.signing'"));
  for (const char* canon : {"relaxed", "simple"}) {
    SCOPED_TRACE(canon);
    const std::string path = dir.file(std::string("dual-") + canon + ".eml");
    DkimVerifyOptions options;
    dkimVerifyOptionsInit(&options);
    options.lookup = recordsBySelector;
    options.user = &lookup;
    DkimVerifyResults* results = nullptr;
    ASSERT_EQ(dkimVerifyMessage(path.c_str(), &options, &results), DKIM_OK);
    ASSERT_EQ(results->count, 2u);
    EXPECT_STREQ(results->signatures[0].algorithm, "ed25519-sha256");
    EXPECT_EQ(results->signatures[0].result, DKIM_OK);
    EXPECT_STREQ(results->signatures[1].algorithm, "rsa-sha256");
    EXPECT_EQ(results->signatures[1].result, DKIM_OK);
    dkimFree(results);
    EXPECT_EQ(verify(path), DKIM_OK);
  }
}

TEST_F(PeerTest, MailDkimSignatures) {
  // Mail::DKIM::PrivateKey reads the key file; the signer is fed the message as it stands (CR LF).
  const std::string script =
      "use strict; use warnings;\n"
      "use Mail::DKIM::Signer; use Mail::DKIM::PrivateKey;\n"
      "my $key = Mail::DKIM::PrivateKey->load(File => $ARGV[0]);\n"
      "open(my $in, '<:raw', 'message.eml') or die; my $message = do { local $/; <$in> }; close $in;\n"
      "my @variants = (" +
      variantList("['%s', '%s'], ") +
      ");\n"
      "for my $i (0 .. $#variants) {\n"
      "  my ($canon, $algorithm) = @{$variants[$i]};\n"
      "  my $signer = Mail::DKIM::Signer->new(Algorithm => $algorithm, Method => $canon,\n"
      "    Domain => 'example.com', Selector => 'peer', Key => $key,\n"
      "    Headers => 'from:to:subject:date:message-id');\n"
      "  $signer->PRINT($message); $signer->CLOSE;\n"
      "  open(my $out, '>:raw', \"sig-$i.txt\") or die;\n"
      "  print $out $signer->signature->as_string . \"\\r\\n\";\n"
      "  close $out;\n"
      "}\n";
  ASSERT_NO_FATAL_FAILURE(runPeer("perl", "sign.pl", script, "perl -MMail::DKIM::Signer -e 1"));
  checkVariants();
}

}  // namespace
}  // namespace dkim
