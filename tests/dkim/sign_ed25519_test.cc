// Ed25519 signatures (RFC 8463) checked independently of the library: the exact signed message,
// the published message verified by its published record, and keys that cannot sign.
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

// ---- Ed25519 ----

TEST(Ed25519SignTest, WritesTheExactSignedMessage) {
  // The field and both hash inputs are written out by hand so that a mistake shared by signer and
  // verifier still shows. Only the body hash is left as {bh}, because the test computes it from
  // hashedBody with OpenSSL.
  struct Case {
    const char* name;
    uint32_t flags;
    const char* headerSpec;
    // Seconds after options.now, with 0 for no x= tag: 1700000000 + 3600 gives the x=1700003600 in
    // the second case.
    int64_t expiry;
    std::string field;           // up to "b=", "{bh}" for the body hash
    // The signature field comes last, with b= empty and no CR LF after it, as DKIM hashes it. The
    // relaxed case also has lowercase names and the folds collapsed to single spaces.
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
  // Ed25519 signatures are deterministic, so a fixed key and a fixed time allow the whole output
  // to be compared byte for byte.
  const auto key = dkim_test::ed25519FromSeed(dkim_test::kRfc8463Seed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bh = dkim_test::opensslDigestBase64(c.hashedBody);
    // The same bh goes into the hash input and, below, into the expected field. If they differed,
    // the signature would not cover the field that is written.
    const std::string headerInput = replaceAll(c.hashedHeaders, "{bh}", bh);
    // RFC 8463 3: the SHA-256 digest of the header hash input is what Ed25519 signs.
    const std::string digest = dkim_test::sha256Of(headerInput);
    const std::string b = dkim_test::ed25519SignBase64(key.get(), digest);
    // A 64-byte signature takes 22 base64 groups of 4 characters, padding included, which makes
    // 88. The split at 72 below relies on this length.
    ASSERT_EQ(b.size(), 88u);
    // The signer folds b= after 72 characters, leaving 16 for the continuation line. With the
    // leading " b=" the first line is 75 characters long.
    const std::string expectedField = replaceAll(c.field, "{bh}", bh) + b.substr(0, 72) + "\r\n " + b.substr(72) + "\r\n";

    TempDir dir;
    const std::string msg = dir.write("msg", kJoeMessage);
    DkimSignOptions options = optionsFor(key.get(), c.flags | DKIM_FL_TIMESTAMP, c.headerSpec);
    // A fixed clock makes t= predictable; with the real time the expected field could not be
    // written down.
    options.now = 1700000000;
    options.expiry = c.expiry;
    ASSERT_EQ(dkimSignMessage(msg.c_str(), dir.file("out").c_str(), &options), DKIM_OK);
    const std::string output = readFile(dir.file("out"));
    // The new field stands on top and the message follows unchanged.
    EXPECT_EQ(escapeBytes(output), escapeBytes(expectedField + kJoeMessage));

    // The b= written verifies with the public key over the digest computed here.
    char written[1024];
    // The value is read back out of the written file, so the checks below cover what a receiver
    // would get and not the b computed above.
    ASSERT_GT(tagGetValue(dkim_test::signatureFields(output).at(0).c_str(), "b", sizeof written, written), 0);
    EXPECT_TRUE(dkim_test::ed25519Verifies(key.get(), digest, written));
    // One added space changes the digest, so this must fail. It shows that the helper does not
    // accept just any signature.
    EXPECT_FALSE(dkim_test::ed25519Verifies(key.get(), dkim_test::sha256Of(headerInput + " "), written));
    // The library's verifier, at a time within the expiry.
    EXPECT_EQ(dkim_test::ownVerdicts(dir.file("out"), {{"sel", dkim_test::ed25519Record(key.get())}}, 0, 1700000100),
              "0");
    // python3-dkim reads x= against its clock: the fixed expiry lies in the past for it.
    if (c.expiry == 0) {
      EXPECT_EQ(dkim_test::pythonVerdicts(dir.file("out"), {{"sel", dkim_test::ed25519Record(key.get())}}), "pass");
    }
  }
}

TEST(Ed25519SignTest, SignsTheRfc8463MessageSoThatItsPublishedRecordVerifiesIt) {
  // The message of RFC 8463 A.3 without its two signatures.
  const std::string vector = readFile(dkim_test::dataPath("vectors/rfc8463-a3-signed.eml"));
  // Everything ahead of the From field is cut off, which takes the two published signatures with
  // it. The ASSERT matters because substr throws when given npos.
  const size_t from = vector.find("From: Joe SixPack");
  ASSERT_NE(from, std::string::npos);
  const std::string message = vector.substr(from);
  std::string record = readFile(dkim_test::dataPath("vectors/rfc8463-brisbane-key-record.txt"));
  while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) record.pop_back();

  const auto key = dkim_test::ed25519FromSeed(dkim_test::kRfc8463Seed);
  EXPECT_EQ(dkim_test::ed25519Record(key.get()), record) << "the A.2 key is the published brisbane key";
  TempDir dir;
  const std::string msg = dir.write("msg", message);
  // From, subject and date are named twice. Where the message has only one of them, the second
  // mention signs its absence, so adding another such field later breaks the signature.
  DkimSignOptions options = optionsFor(key.get(), DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY | DKIM_FL_TIMESTAMP,
                                       "from:to:subject:date:message-id:from:subject:date");
  options.domain = "football.example.com";
  options.identity = "@football.example.com";
  options.selector = "brisbane";
  options.now = 1528637909;
  // With no output path the message is signed in place, so the result is read back from msg.
  ASSERT_EQ(dkimSignMessage(msg.c_str(), nullptr, &options), DKIM_OK);
  const std::string output = readFile(msg);
  const std::vector<std::string> fields = dkim_test::signatureFields(output);
  // Exactly one field also proves that the published signatures were really cut off above.
  ASSERT_EQ(fields.size(), 1u);
  char bh[128];
  ASSERT_GT(tagGetValue(fields[0].c_str(), "bh", sizeof bh, bh), 0);
  EXPECT_STREQ(bh, "2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=") << "the body hash of RFC 8463 A.3";
  EXPECT_EQ(dkim_test::pythonVerdicts(msg, {{"brisbane", record}}), "pass");
  EXPECT_EQ(dkim_test::ownVerdicts(msg, {{"brisbane", record}}), "0");
  dkim_test::FakeKeyLookup lookup;
  lookup.records["brisbane"] = record;
  EXPECT_EQ(dkimSignatureValidate(msg.c_str(), 0, dkim_test::FakeKeyLookup::lookup, &lookup), DKIM_OK);
  // A changed body fails.
  dkim_test::writeFile(dir.file("changed"), replaceAll(output, "Joe.", "Jim."));
  // "Joe." with its full stop does not match "Joe SixPack" in From, so the signed header stays as
  // it was and the body hash is what fails.
  EXPECT_EQ(dkim_test::pythonVerdicts(dir.file("changed"), {{"brisbane", record}}), "fail");
  EXPECT_EQ(dkim_test::ownVerdicts(dir.file("changed"), {{"brisbane", record}}), "12");
}

TEST(Ed25519SignTest, KeysThatCannotSignAreRefusedAndTouchNothing) {
  struct Case {
    const char* name;
    dkim::UniquePtr<EVP_PKEY> key;
    uint32_t flags;
    // True when the key type or the key and hash pairing is enough to refuse. It is false when the
    // fault shows only once signing is tried.
    bool upFront;  // refused before the message is opened
  };
  unsigned char publicKey[32];
  size_t publicLength = sizeof publicKey;
  {
    // The full key lives only in this block. The 32 raw public bytes outlast it and later build a
    // key of the right type that has no private half.
    const auto full = dkim_test::ed25519FromSeed(dkim_test::kOtherSeed);
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(full.get(), publicKey, &publicLength), 1);
  }
  UniquePtr<EVP_PKEY_CTX> pss(EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr));
  // Must start as null so that EVP_PKEY_generate allocates the key. The table below then takes
  // ownership of it.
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
    // A failed key generation would leave null here, and the calls below would then test a missing
    // key instead of an unsuitable one.
    ASSERT_NE(c.key, nullptr);
    TempDir dir;
    const std::string msg = dir.write("msg", kJoeMessage);
    DkimSignOptions options = optionsFor(c.key.get(), c.flags);
    EXPECT_EQ(dkimSignMessage(msg.c_str(), dir.file("out").c_str(), &options), DKIM_ERR_FAILED);
    EXPECT_EQ(dkimSignMessage(msg.c_str(), nullptr, &options), DKIM_ERR_FAILED);
    // A null path reveals the order of the checks. A key refused up front gives DKIM_ERR_FAILED
    // before the path matters, while the public-only key gets as far as opening and gives
    // DKIM_ERR_OPEN.
    EXPECT_EQ(dkimSignMessage(nullptr, nullptr, &options), c.upFront ? DKIM_ERR_FAILED : DKIM_ERR_OPEN);
    // The call that takes its settings as separate arguments must refuse the same keys.
    EXPECT_EQ(dkimSignatureSet(msg.c_str(), dir.file("out").c_str(), c.key.get(), c.flags, nullptr, DKIM_NO_LIMIT,
                               "example.com", nullptr, "sel"),
              DKIM_ERR_FAILED);
    // Neither an output nor a temporary file may remain after any of the four calls.
    EXPECT_EQ(listDirectory(dir.path()), "msg");
    EXPECT_EQ(readFile(msg), kJoeMessage);
  }
}

}  // namespace
}  // namespace dkim
