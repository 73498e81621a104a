// Signatures made by other software: the published RFC 8463 vectors, forged, swapped and
// respaced.
#include <gtest/gtest.h>

#include <string>

#include "dkim.h"
#include "dkim/internal.h"
#include "dkim/hand_made_fixture.h"
#include "dkim/signature_check.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using namespace dkim_test::hand_made;  // NOLINT: the fixture's names
using dkim_test::base64Of;
using dkim_test::digestOf;
using dkim_test::replaceFirst;
using dkim_test::escapeBytes;
using dkim_test::FakeKeyLookup;
using dkim_test::TempDir;

// ---- Signatures made by other software: RFC 8463 Appendix A.3 ----

TEST_F(VerifyTest, Rfc8463Vectors) {
  FakeKeyLookup lookup;
  lookup.records["test"] = dkim_test::readFile(dkim_test::dataPath("vectors/rfc8463-test-key-record.txt"));
  lookup.records["brisbane"] = dkim_test::readFile(dkim_test::dataPath("vectors/rfc8463-brisbane-key-record.txt"));
  const std::string rsaOnly = dkim_test::dataPath("vectors/rfc8463-a3-rsa-only.eml");
  EXPECT_EQ(dkimSignatureValidate(rsaOnly.c_str(), 0, FakeKeyLookup::lookup, &lookup), DKIM_OK);
  EXPECT_EQ(lookup.calls, 1);
  EXPECT_EQ(lookup.lastQuery, "dns/txt");
  EXPECT_EQ(lookup.lastDomain, "football.example.com");
  EXPECT_EQ(lookup.lastSelector, "test");

  // The top signature of the full message is ed25519-sha256, checked with the brisbane record.
  const std::string both = dkim_test::dataPath("vectors/rfc8463-a3-signed.eml");
  EXPECT_EQ(dkimSignatureValidate(both.c_str(), 0, FakeKeyLookup::lookup, &lookup), DKIM_OK);
  EXPECT_EQ(lookup.calls, 2);
  EXPECT_EQ(lookup.lastSelector, "brisbane");
  const std::string forged =
      dir.write("forged.eml", replaceFirst(dkim_test::readFile(both), "dinner ready?", "dinner ready!"));
  EXPECT_EQ(dkimSignatureValidate(forged.c_str(), 0, FakeKeyLookup::lookup, &lookup), DKIM_ERR_VERIFY);
  // Each record's key is of the other type than the other signature's a= asks for.
  FakeKeyLookup swapped;
  swapped.records["test"] = lookup.records["brisbane"];
  swapped.records["brisbane"] = lookup.records["test"];
  EXPECT_EQ(dkimSignatureValidate(both.c_str(), 0, FakeKeyLookup::lookup, &swapped), DKIM_ERR_NO_KEY);
  EXPECT_EQ(dkimSignatureValidate(rsaOnly.c_str(), 0, FakeKeyLookup::lookup, &swapped), DKIM_ERR_NO_KEY);
  EXPECT_EQ(swapped.keysReleased, swapped.keysMade);

  const std::string message = dkim_test::readFile(rsaOnly);
  const std::string subject = dir.write("subject.eml", replaceFirst(message, "dinner ready?", "dinner ready!"));
  EXPECT_EQ(dkimSignatureValidate(subject.c_str(), 0, FakeKeyLookup::lookup, &lookup), DKIM_ERR_VERIFY);
  const std::string body = dir.write("body.eml", replaceFirst(message, "We lost", "We won"));
  EXPECT_EQ(dkimSignatureValidate(body.c_str(), 0, FakeKeyLookup::lookup, &lookup), DKIM_ERR_BODY_HASH);
  // Relaxed canonicalization absorbs changed whitespace in the header fields and the body.
  const std::string spaced = dir.write(
      "spaced.eml", replaceFirst(replaceFirst(message, "Subject: Is dinner", "Subject:   Is \t dinner"),
                                 "the game.  Are", "the game. \t Are"));
  EXPECT_EQ(dkimSignatureValidate(spaced.c_str(), 0, FakeKeyLookup::lookup, &lookup), DKIM_OK);
  EXPECT_EQ(lookup.keysReleased, lookup.keysMade);
}

}  // namespace
}  // namespace dkim
