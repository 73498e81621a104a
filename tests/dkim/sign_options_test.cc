// Signing with options: what the signer refuses to write (values its own verifier cannot read,
// selection names no verifier reads back), the options struct (t=, x=, its size), and Ed25519
// signatures checked independently of the library.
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
#include "dkim/verify_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using dkim_test::escapeBytes;
using dkim_test::listDirectory;
using dkim_test::readFile;
using dkim_test::TempDir;

const char kShortMessage[] = "From: a@example.com\r\n\r\nbody\r\n";

const char kJoeMessage[] =
    "From: Joe SixPack <joe@football.example.com>\r\n"
    "To: Suzie Q <suzie@shopping.example.net>\r\n"
    "Subject: Is dinner ready?\r\n"
    "Date: Fri, 11 Jul 2003 21:00:37 -0700 (PDT)\r\n"
    "\r\n"
    "Hi.\r\n"
    "\r\n"
    "We lost the game. Are you hungry yet?\r\n";

DkimSignOptions optionsFor(EVP_PKEY* key, uint32_t flags = 0, const char* headerSpec = nullptr) {
  DkimSignOptions options;
  dkimSignOptionsInit(&options);
  options.key = key;
  options.flags = flags;
  options.headerSpec = headerSpec;
  options.domain = "example.com";
  options.selector = "sel";
  return options;
}

// The library's own verdict on the first signature of `path`, the key built from `record`.
int ownVerdict(const std::string& path, const std::string& record, uint32_t flags = 0) {
  dkim_test::FakeKeyLookup lookup;
  lookup.anySelector = record;
  return dkimSignatureValidate(path.c_str(), flags, dkim_test::FakeKeyLookup::lookup, &lookup);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// ---- What the signer refuses to write ----

TEST(SignLimitsTest, WritesOnlyFieldsItsOwnVerifierReadsBack) {
  struct Case {
    const char* name;
    const char* key;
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
    const auto pub = dkim_test::fixturePublicKey(std::string(c.key, std::strlen(c.key) - 4) + ".pub.pem");
    TempDir dir;
    const std::string msg = dir.write("msg", kShortMessage);
    const std::string out = dir.file("out");
    const char* headerSpec = c.headerSpec.empty() ? nullptr : c.headerSpec.c_str();
    const char* identity = c.identity.empty() ? nullptr : c.identity.c_str();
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
    EXPECT_EQ(sign(nullptr, out.c_str()), c.upFront ? DKIM_ERR_FAILED : DKIM_ERR_OPEN);
    EXPECT_EQ(listDirectory(dir.path()), "msg");
    EXPECT_EQ(readFile(msg), kShortMessage);
  }
}

TEST(SignLimitsTest, RefusesSelectionNamesOutsidePrintableAsciiBeforeTouchingAnyFile) {
  struct Case {
    const char* name;
    std::string headerSpec;
  };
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
  const std::string spec = "+From:" + oddName + ";To,\tSubject";
  DkimSignOptions options = optionsFor(key.get(), DKIM_FL_RELAXED_HEADER, spec.c_str());
  ASSERT_EQ(dkimSignMessage(msg.c_str(), dir.file("out").c_str(), &options), DKIM_OK);
  const std::string field = dkim_test::signatureFields(readFile(dir.file("out"))).at(0);
  char h[1024];
  ASSERT_GT(tagGetValue(field.c_str(), "h", sizeof h, h), 0);
  EXPECT_EQ(std::string(h), "From:" + oddName + ":To:Subject");
  EXPECT_EQ(ownVerdict(dir.file("out"), dkim_test::keyRecordOf(pub.get())), DKIM_OK);
  // The odd field is signed: changing it breaks the signature.
  dkim_test::writeFile(dir.file("changed"), replaceAll(readFile(dir.file("out")), ": odd", ": odD"));
  EXPECT_EQ(ownVerdict(dir.file("changed"), dkim_test::keyRecordOf(pub.get())), DKIM_ERR_VERIFY);
}

// ---- The options struct ----

TEST(SignOptionsTest, WritesTAndXFromTheSigningTimeAndExpiry) {
  struct Case {
    const char* name;
    uint32_t flags;
    int64_t now;
    int64_t expiry;
    const char* tail;  // the field from s= up to b=
  };
  const Case cases[] = {
      {"no time", 0, 1700000000, 0, " s=sel;\r\n b="},
      {"t= from now", DKIM_FL_TIMESTAMP, 1700000000, 0, " s=sel; t=1700000000;\r\n b="},
      {"an expiry writes t= and x=", 0, 1700000000, 3600, " s=sel; t=1700000000; x=1700003600;\r\n b="},
      {"an expiry with the timestamp flag", DKIM_FL_TIMESTAMP, 1700000000, 86400,
       " s=sel; t=1700000000; x=1700086400;\r\n b="},
      {"twelve digits", 0, 999999999998, 1, " s=sel; t=999999999998; x=999999999999;\r\n b="},
  };
  const auto key = dkim_test::fixturePrivateKey("rsa1024.pem");
  const auto pub = dkim_test::fixturePublicKey("rsa1024.pub.pem");
  const std::string bh = dkim_test::opensslDigestBase64("body\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string msg = dir.write("msg", kShortMessage);
    DkimSignOptions options = optionsFor(key.get(), c.flags, "From");
    options.now = c.now;
    options.expiry = c.expiry;
    ASSERT_EQ(dkimSignMessage(msg.c_str(), dir.file("out").c_str(), &options), DKIM_OK);
    const std::string field = dkim_test::signatureFields(readFile(dir.file("out"))).at(0);
    const std::string expected = "DKIM-Signature: v=1; q=dns/txt; c=simple/simple; a=rsa-sha256;\r\n bh=" + bh +
                                 "; d=example.com; h=From;\r\n" + c.tail;
    EXPECT_EQ(escapeBytes(field.substr(0, expected.size())), escapeBytes(expected));
    EXPECT_EQ(ownVerdict(dir.file("out"), dkim_test::keyRecordOf(pub.get())), DKIM_OK);
  }
}

TEST(SignOptionsTest, TheClockGivesTheTimeWhenNowIsZero) {
  const auto key = dkim_test::fixturePrivateKey("rsa1024.pem");
  TempDir dir;
  const std::string msg = dir.write("msg", kShortMessage);
  DkimSignOptions options = optionsFor(key.get());
  options.expiry = 600;
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(dkimSignMessage(msg.c_str(), dir.file("out").c_str(), &options), DKIM_OK);
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  const std::string field = dkim_test::signatureFields(readFile(dir.file("out"))).at(0);
  char t[64], x[64];
  ASSERT_GT(tagGetValue(field.c_str(), "t", sizeof t, t), 0);
  ASSERT_GT(tagGetValue(field.c_str(), "x", sizeof x, x), 0);
  EXPECT_GE(std::stoll(t), before);
  EXPECT_LE(std::stoll(t), after);
  EXPECT_EQ(std::stoll(x), std::stoll(t) + 600);
  // A peer that reads x= against its own clock accepts the signature: it has not expired.
  const auto pub = dkim_test::fixturePublicKey("rsa1024.pub.pem");
  EXPECT_EQ(dkim_test::pythonVerdicts(dir.file("out"), {{"sel", dkim_test::keyRecordOf(pub.get())}}), "pass");
}

TEST(SignOptionsTest, RefusesBadOptionsBeforeTouchingAnyFile) {
  const auto key = dkim_test::fixturePrivateKey("rsa1024.pem");
  struct Case {
    const char* name;
    size_t size;  // 0: as dkimSignOptionsInit sets it
    int64_t now;
    int64_t expiry;
    uint32_t flags;
    bool nullOptions;
  };
  const Case cases[] = {
      {"no options", 0, 0, 0, 0, true},
      {"size 0", 1, 0, 0, 0, false},  // 1 stands for 0 below
      {"smaller than the first version", sizeof(DkimSignOptions) - sizeof(int64_t), 0, 0, 0, false},
      {"a negative expiry", 0, 1700000000, -1, 0, false},
      {"a negative time", 0, -5, 0, DKIM_FL_TIMESTAMP, false},
      {"a negative time, no t=", 0, -5, 0, 0, false},
      {"x= past twelve digits", 0, 999999999999, 1, 0, false},
      {"t= past twelve digits", 0, 1000000000000, 0, DKIM_FL_TIMESTAMP, false},
      {"an expiry that overflows", 0, 1700000000, INT64_MAX, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string msg = dir.write("msg", kShortMessage);
    DkimSignOptions options = optionsFor(key.get(), c.flags);
    if (c.size != 0) options.size = c.size == 1 ? 0 : c.size;
    options.now = c.now;
    options.expiry = c.expiry;
    const DkimSignOptions* given = c.nullOptions ? nullptr : &options;
    EXPECT_EQ(dkimSignMessage(msg.c_str(), dir.file("out").c_str(), given), DKIM_ERR_FAILED);
    EXPECT_EQ(dkimSignMessage(msg.c_str(), nullptr, given), DKIM_ERR_FAILED);
    EXPECT_EQ(dkimSignMessage(nullptr, nullptr, given), DKIM_ERR_FAILED);
    EXPECT_EQ(listDirectory(dir.path()), "msg");
    EXPECT_EQ(readFile(msg), kShortMessage);
  }
  // Without a key: DKIM_ERR_NO_KEY, as dkimSignatureSet gives it.
  DkimSignOptions noKey = optionsFor(nullptr);
  EXPECT_EQ(dkimSignMessage(nullptr, nullptr, &noKey), DKIM_ERR_NO_KEY);
}

TEST(SignOptionsTest, AStructFromANewerHeaderAndTheOldCallSignAlike) {
  const auto key = dkim_test::fixturePrivateKey("rsa2048.pem");
  TempDir dir;
  const std::string msg = dir.write("msg", kJoeMessage);
  const uint32_t flags = DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY;
  ASSERT_EQ(dkimSignatureSet(msg.c_str(), dir.file("old").c_str(), key.get(), flags, "From:To", DKIM_NO_LIMIT,
                             "football.example.com", "joe@football.example.com", "brisbane"),
            DKIM_OK);
  // A caller built against a later header: a larger struct, fields this library does not know.
  struct Later {
    DkimSignOptions options;
    int64_t unknown[4];
  } later;
  std::memset(&later, 0x5A, sizeof later);
  dkimSignOptionsInit(&later.options);
  later.options.size = sizeof later;
  later.options.key = key.get();
  later.options.flags = flags;
  later.options.headerSpec = "From:To";
  later.options.domain = "football.example.com";
  later.options.identity = "joe@football.example.com";
  later.options.selector = "brisbane";
  ASSERT_EQ(dkimSignMessage(msg.c_str(), dir.file("new").c_str(), &later.options), DKIM_OK);
  EXPECT_TRUE(readFile(dir.file("old")) == readFile(dir.file("new")));
}

// ---- Ed25519 ----

TEST(Ed25519SignTest, WritesTheExactSignedMessage) {
  struct Case {
    const char* name;
    uint32_t flags;
    const char* headerSpec;
    int64_t expiry;
    std::string field;           // up to "b=", "{bh}" for the body hash
    std::string hashedHeaders;   // the header hash input, by hand
    std::string hashedBody;      // the canonical body, by hand
  };
  const Case cases[] = {
      {"simple/simple",
       0,
       "From:Subject",
       0,
       "DKIM-Signature: v=1; q=dns/txt; c=simple/simple; a=ed25519-sha256;\r\n"
       " bh={bh}; d=example.com;\r\n"
       " h=From:Subject; s=sel; t=1700000000;\r\n"
       " b=",
       "From: Joe SixPack <joe@football.example.com>\r\n"
       "Subject: Is dinner ready?\r\n"
       "DKIM-Signature: v=1; q=dns/txt; c=simple/simple; a=ed25519-sha256;\r\n"
       " bh={bh}; d=example.com;\r\n"
       " h=From:Subject; s=sel; t=1700000000;\r\n"
       " b=",
       "Hi.\r\n\r\nWe lost the game. Are you hungry yet?\r\n"},
      {"relaxed/relaxed with x=",
       DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY,
       "From:To",
       3600,
       "DKIM-Signature: v=1; q=dns/txt; c=relaxed/relaxed; a=ed25519-sha256;\r\n"
       " bh={bh}; d=example.com; h=From:To;\r\n"
       " s=sel; t=1700000000; x=1700003600;\r\n"
       " b=",
       "from:Joe SixPack <joe@football.example.com>\r\n"
       "to:Suzie Q <suzie@shopping.example.net>\r\n"
       "dkim-signature:v=1; q=dns/txt; c=relaxed/relaxed; a=ed25519-sha256; bh={bh}; d=example.com; "
       "h=From:To; s=sel; t=1700000000; x=1700003600; b=",
       "Hi.\r\n\r\nWe lost the game. Are you hungry yet?\r\n"},
  };
  const auto key = dkim_test::ed25519FromSeed(dkim_test::kRfc8463Seed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bh = dkim_test::opensslDigestBase64(c.hashedBody);
    const std::string headerInput = replaceAll(c.hashedHeaders, "{bh}", bh);
    // RFC 8463 3: the SHA-256 digest of the header hash input is what Ed25519 signs.
    const std::string digest = dkim_test::sha256Of(headerInput);
    const std::string b = dkim_test::ed25519SignBase64(key.get(), digest);
    ASSERT_EQ(b.size(), 88u);
    const std::string expectedField = replaceAll(c.field, "{bh}", bh) + b.substr(0, 72) + "\r\n " + b.substr(72) + "\r\n";

    TempDir dir;
    const std::string msg = dir.write("msg", kJoeMessage);
    DkimSignOptions options = optionsFor(key.get(), c.flags | DKIM_FL_TIMESTAMP, c.headerSpec);
    options.now = 1700000000;
    options.expiry = c.expiry;
    ASSERT_EQ(dkimSignMessage(msg.c_str(), dir.file("out").c_str(), &options), DKIM_OK);
    const std::string output = readFile(dir.file("out"));
    EXPECT_EQ(escapeBytes(output), escapeBytes(expectedField + kJoeMessage));

    // The b= written verifies with the public key over the digest computed here.
    char written[1024];
    ASSERT_GT(tagGetValue(dkim_test::signatureFields(output).at(0).c_str(), "b", sizeof written, written), 0);
    EXPECT_TRUE(dkim_test::ed25519Verifies(key.get(), digest, written));
    EXPECT_FALSE(dkim_test::ed25519Verifies(key.get(), dkim_test::sha256Of(headerInput + " "), written));
    // python3-dkim reads x= against its clock: the fixed expiry lies in the past for it.
    if (c.expiry == 0) {
      EXPECT_EQ(dkim_test::pythonVerdicts(dir.file("out"), {{"sel", dkim_test::ed25519Record(key.get())}}), "pass");
    }
  }
}

TEST(Ed25519SignTest, SignsTheRfc8463MessageSoThatItsPublishedRecordVerifiesIt) {
  // The message of RFC 8463 A.3 without its two signatures.
  const std::string vector = readFile(dkim_test::dataPath("vectors/rfc8463-a3-signed.eml"));
  const size_t from = vector.find("From: Joe SixPack");
  ASSERT_NE(from, std::string::npos);
  const std::string message = vector.substr(from);
  std::string record = readFile(dkim_test::dataPath("vectors/rfc8463-brisbane-key-record.txt"));
  while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) record.pop_back();

  const auto key = dkim_test::ed25519FromSeed(dkim_test::kRfc8463Seed);
  EXPECT_EQ(dkim_test::ed25519Record(key.get()), record) << "the A.2 key is the published brisbane key";
  TempDir dir;
  const std::string msg = dir.write("msg", message);
  DkimSignOptions options = optionsFor(key.get(), DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY | DKIM_FL_TIMESTAMP,
                                       "from:to:subject:date:message-id:from:subject:date");
  options.domain = "football.example.com";
  options.identity = "@football.example.com";
  options.selector = "brisbane";
  options.now = 1528637909;
  ASSERT_EQ(dkimSignMessage(msg.c_str(), nullptr, &options), DKIM_OK);
  const std::string output = readFile(msg);
  const std::vector<std::string> fields = dkim_test::signatureFields(output);
  ASSERT_EQ(fields.size(), 1u);
  char bh[128];
  ASSERT_GT(tagGetValue(fields[0].c_str(), "bh", sizeof bh, bh), 0);
  EXPECT_STREQ(bh, "2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=") << "the body hash of RFC 8463 A.3";
  EXPECT_EQ(dkim_test::pythonVerdicts(msg, {{"brisbane", record}}), "pass");
  // A changed body fails.
  dkim_test::writeFile(dir.file("changed"), replaceAll(output, "Joe.", "Jim."));
  EXPECT_EQ(dkim_test::pythonVerdicts(dir.file("changed"), {{"brisbane", record}}), "fail");
}

TEST(Ed25519SignTest, KeysThatCannotSignAreRefusedAndTouchNothing) {
  struct Case {
    const char* name;
    dkim::UniquePtr<EVP_PKEY> key;
    uint32_t flags;
    bool upFront;  // refused before the message is opened
  };
  unsigned char publicKey[32];
  size_t publicLength = sizeof publicKey;
  {
    const auto full = dkim_test::ed25519FromSeed(dkim_test::kOtherSeed);
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(full.get(), publicKey, &publicLength), 1);
  }
  UniquePtr<EVP_PKEY_CTX> pss(EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr));
  EVP_PKEY* pssKey = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(pss.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(pss.get(), 1024), 1);
  ASSERT_EQ(EVP_PKEY_generate(pss.get(), &pssKey), 1);
  Case cases[] = {
      {"Ed25519 with SHA-1", dkim_test::ed25519FromSeed(dkim_test::kOtherSeed), DKIM_FL_SHA1, true},
      {"EC P-256", UniquePtr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), 0, true},
      {"X25519", UniquePtr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")), 0, true},
      {"RSA-PSS", UniquePtr<EVP_PKEY>(pssKey), 0, true},
      {"an Ed25519 public key only",
       UniquePtr<EVP_PKEY>(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey, publicLength)), 0,
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.key, nullptr);
    TempDir dir;
    const std::string msg = dir.write("msg", kJoeMessage);
    DkimSignOptions options = optionsFor(c.key.get(), c.flags);
    EXPECT_EQ(dkimSignMessage(msg.c_str(), dir.file("out").c_str(), &options), DKIM_ERR_FAILED);
    EXPECT_EQ(dkimSignMessage(msg.c_str(), nullptr, &options), DKIM_ERR_FAILED);
    EXPECT_EQ(dkimSignMessage(nullptr, nullptr, &options), c.upFront ? DKIM_ERR_FAILED : DKIM_ERR_OPEN);
    EXPECT_EQ(dkimSignatureSet(msg.c_str(), dir.file("out").c_str(), c.key.get(), c.flags, nullptr, DKIM_NO_LIMIT,
                               "example.com", nullptr, "sel"),
              DKIM_ERR_FAILED);
    EXPECT_EQ(listDirectory(dir.path()), "msg");
    EXPECT_EQ(readFile(msg), kJoeMessage);
  }
}

}  // namespace
}  // namespace dkim
