// Sign, then verify: every combination of canonicalizations, digests, key sizes, dot-stuffing,
// body length limits and identity; and what a change to the signed message does to the result.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "dkim.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using dkim_test::escapeBytes;
using dkim_test::FakeKeyLookup;
using dkim_test::TempDir;

// Folded and repeated fields, runs of whitespace, a line longer than one read of the header
// reader, lines starting with ".", trailing empty lines. `stuffed` writes the body dot-stuffed.
std::string sampleMessage(bool stuffed) {
  const std::string dot = stuffed ? ".." : ".";
  return "Return-Path: <joe@example.com>\r\n"
         "Received: from a.example.org by b.example.com;\r\n\tTue, 2 Jan 2024 10:00:00 +0000\r\n"
         "From: Joe Sender <joe@example.com>\r\n"
         "To: Ann <ann@example.org>,\r\n  Bob <bob@example.org>\r\n"
         "Subject:  Round  trip\t test \r\n"
         "Date: Tue, 2 Jan 2024 10:00:00 +0000\r\n"
         "X-Long: " + std::string(3000, 'x') + "\r\n"
         "\r\n"
         "Hello  Ann, \r\n"
         "\r\n" +
         dot + "a line with a leading dot\r\n" + dot + "\r\n" +
         "tabs\tand  spaces   \r\n" + std::string(5000, 'b') + "\r\n\r\n\r\n";
}

struct KeyParam {
  const char* file;
  bool sha1;
};

class RoundTripTest : public ::testing::TestWithParam<KeyParam> {
 protected:
  void SetUp() override {
    key = dkim_test::fixturePrivateKey(GetParam().file);
    ASSERT_TRUE(key);
    lookup.records["sel"] = dkim_test::keyRecordOf(key.get());
  }

  int verify(const std::string& text, uint32_t flags) {
    const std::string path = dir.write("check.eml", text);
    return dkimSignatureValidate(path.c_str(), flags, FakeKeyLookup::lookup, &lookup);
  }

  TempDir dir;
  UniquePtr<EVP_PKEY> key;
  FakeKeyLookup lookup;
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_P(RoundTripTest, SignsThenVerifies) {
  const uint64_t kLimited = 40;  // canonical body bytes: cuts the body after its leading-dot line
  for (const uint32_t canon : {0u, DKIM_FL_RELAXED_HEADER, DKIM_FL_RELAXED_BODY,
                               DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY}) {
    for (const bool stuffed : {false, true}) {
      for (const int lengthMode : {0, 1, 2}) {  // whole body; l= from a limit; l= with KEEP_LENGTH
        for (const char* identity : {static_cast<const char*>(nullptr), "joe@mail.example.com"}) {
          const uint32_t flags = canon | (GetParam().sha1 ? DKIM_FL_SHA1 : 0) |
                                 (stuffed ? DKIM_FL_DOT_STUFFED : 0) | (lengthMode == 2 ? DKIM_FL_KEEP_LENGTH : 0);
          const uint64_t limit = lengthMode == 1 ? kLimited : DKIM_NO_LIMIT;
          SCOPED_TRACE("flags " + std::to_string(flags) + ", length mode " + std::to_string(lengthMode) +
                       ", identity " + (identity ? identity : "none"));
          const std::string in = dir.write("in.eml", sampleMessage(stuffed));
          const std::string out = dir.file("out.eml");
          ASSERT_EQ(dkimSignatureSet(in.c_str(), out.c_str(), key.get(), flags | DKIM_FL_OVERWRITE, nullptr, limit,
                                     "example.com", identity, "sel"),
                    DKIM_OK);
          const std::string text = dkim_test::readFile(out);
          const uint32_t verifyFlags = stuffed ? DKIM_FL_DOT_STUFFED : 0;
          ASSERT_EQ(verify(text, verifyFlags), DKIM_OK) << escapeBytes(text.substr(0, 900));
          EXPECT_EQ(text.find(" l=") != std::string::npos, lengthMode != 0);
          EXPECT_EQ(text.find(" i=") != std::string::npos, identity != nullptr);
          EXPECT_EQ(text.find(GetParam().sha1 ? "a=rsa-sha1;" : "a=rsa-sha256;") != std::string::npos, true);

          // A signed field or the hashed body changed: 13 or 12.
          EXPECT_EQ(verify(replaced(text, "Round  trip", "Round  trap"), verifyFlags), DKIM_ERR_VERIFY);
          EXPECT_EQ(verify(replaced(text, "From: Joe", "From: Eve"), verifyFlags), DKIM_ERR_VERIFY);
          EXPECT_EQ(verify(replaced(text, "Hello  Ann", "Hello  Bob"), verifyFlags), DKIM_ERR_BODY_HASH);
          // Fields the signature does not cover, and a body added behind l=, change nothing.
          EXPECT_EQ(verify(replaced(text, "X-Long: xxx", "X-Long: yyy"), verifyFlags), DKIM_OK);
          EXPECT_EQ(verify(replaced(text, "Received:", "X-Added: 1\r\nReceived:"), verifyFlags), DKIM_OK);
          EXPECT_EQ(verify(replaced(text, std::string(5000, 'b'), std::string(5000, 'c')), verifyFlags),
                    lengthMode == 1 ? DKIM_OK : DKIM_ERR_BODY_HASH);
          // Whitespace changes pass only where the canonicalization is relaxed.
          const bool relaxedHeader = (canon & DKIM_FL_RELAXED_HEADER) != 0;
          const bool relaxedBody = (canon & DKIM_FL_RELAXED_BODY) != 0;
          EXPECT_EQ(verify(replaced(text, "Subject:  Round  trip", "Subject: Round \t trip"), verifyFlags),
                    relaxedHeader ? DKIM_OK : DKIM_ERR_VERIFY);
          EXPECT_EQ(verify(replaced(text, "Hello  Ann, \r\n", "Hello Ann,\r\n"), verifyFlags),
                    relaxedBody ? DKIM_OK : DKIM_ERR_BODY_HASH);
          // A dot-stuffed signature checked on the unstuffed body, and the other way round.
          EXPECT_EQ(verify(text, verifyFlags ^ DKIM_FL_DOT_STUFFED), DKIM_ERR_BODY_HASH);
        }
      }
    }
  }
  EXPECT_EQ(lookup.keysReleased, lookup.keysMade);
}

INSTANTIATE_TEST_SUITE_P(Keys, RoundTripTest,
                         ::testing::Values(KeyParam{"rsa1024.pem", false}, KeyParam{"rsa1024.pem", true},
                                           KeyParam{"rsa2048.pem", false}, KeyParam{"rsa2048.pem", true}),
                         [](const ::testing::TestParamInfo<KeyParam>& info) {
                           return std::string(info.param.file[3] == '1' ? "Rsa1024" : "Rsa2048") +
                                  (info.param.sha1 ? "Sha1" : "Sha256");
                         });

}  // namespace
}  // namespace dkim
