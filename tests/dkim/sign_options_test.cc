// Signing with the options struct: t= and x= from the signing time and expiry, the clock when no
// time is given, bad options refused before any file is touched, and a struct from a newer
// header signing as the old call does.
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

// ---- The options struct ----

TEST(SignOptionsTest, WritesTAndXFromTheSigningTimeAndExpiry) {
  // Each row gives the options that vary and the end of the field they should produce. The start
  // of the field is the same for all rows and is built in the loop.
  struct Case {
    const char* name;
    uint32_t flags;
    int64_t now;
    int64_t expiry;
    const char* tail;  // the field from s= up to b=
  };
  // An expiry brings both tags even without DKIM_FL_TIMESTAMP, and x= is the sum: 1700000000 +
  // 3600 gives 1700003600. The last row reaches 999999999999, the largest twelve-digit value; one
  // second more is a refused case in RefusesBadOptionsBeforeTouchingAnyFile.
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
  // The hash covers what follows the blank line of kShortMessage. Simple canonicalization leaves
  // those bytes as they are, so one value serves every row.
  const std::string bh = dkim_test::opensslDigestBase64("body\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string msg = dir.write("msg", kShortMessage);
    DkimSignOptions options = optionsFor(key.get(), c.flags, "From");
    options.now = c.now;
    options.expiry = c.expiry;
    ASSERT_EQ(dkimSignMessage(msg.c_str(), dir.file("out").c_str(), &options), DKIM_OK);
    // at(0) throws when the output has no signature field, so the row fails there instead of
    // reading past an empty vector.
    const std::string field = dkim_test::signatureFields(readFile(dir.file("out"))).at(0);
    const std::string expected = "DKIM-Signature: v=1; q=dns/txt; c=simple/simple; a=rsa-sha256;\r\n bh=" + bh +
                                 "; d=example.com; h=From;\r\n" + c.tail;
    // Only the part up to b= is compared, since the signature value follows it. ownVerdict then
    // covers that value by verifying the whole file.
    EXPECT_EQ(escapeBytes(field.substr(0, expected.size())), escapeBytes(expected));
    EXPECT_EQ(ownVerdict(dir.file("out"), dkim_test::keyRecordOf(pub.get())), DKIM_OK);
  }
}

TEST(SignOptionsTest, TheClockGivesTheTimeWhenNowIsZero) {
  const auto key = dkim_test::fixturePrivateKey("rsa1024.pem");
  TempDir dir;
  const std::string msg = dir.write("msg", kShortMessage);
  // optionsFor never sets the time, so now keeps what dkimSignOptionsInit gave it.
  DkimSignOptions options = optionsFor(key.get());
  options.expiry = 600;
  // Two clock readings bracket the call, because the second may change while it signs. t= must lie
  // between them, both ends included.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  ASSERT_EQ(dkimSignMessage(msg.c_str(), dir.file("out").c_str(), &options), DKIM_OK);
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  const std::string field = dkim_test::signatureFields(readFile(dir.file("out"))).at(0);
  char t[64], x[64];
  // These must be ASSERTs: without a value in the buffers, the std::stoll calls below would parse
  // uninitialized bytes.
  ASSERT_GT(tagGetValue(field.c_str(), "t", sizeof t, t), 0);
  ASSERT_GT(tagGetValue(field.c_str(), "x", sizeof x, x), 0);
  EXPECT_GE(std::stoll(t), before);
  EXPECT_LE(std::stoll(t), after);
  // Measured from t= and not from before, so the difference is exactly 600 even if the clock
  // ticked during the call.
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
  // The limits are tested just past the edge: 999999999999 + 1 needs thirteen digits in x=, and
  // 1700000000 + INT64_MAX does not fit in an int64_t at all. A negative time is refused even when
  // no t= would be written.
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
    // The key is valid in every row, so a refusal comes from the row's own values and not from
    // DKIM_ERR_NO_KEY.
    DkimSignOptions options = optionsFor(key.get(), c.flags);
    if (c.size != 0) options.size = c.size == 1 ? 0 : c.size;
    options.now = c.now;
    options.expiry = c.expiry;
    const DkimSignOptions* given = c.nullOptions ? nullptr : &options;
    // The same options go through three calls: to a separate output, in place (null output), and
    // with no paths at all. Each must give the same error.
    EXPECT_EQ(dkimSignMessage(msg.c_str(), dir.file("out").c_str(), given), DKIM_ERR_FAILED);
    EXPECT_EQ(dkimSignMessage(msg.c_str(), nullptr, given), DKIM_ERR_FAILED);
    EXPECT_EQ(dkimSignMessage(nullptr, nullptr, given), DKIM_ERR_FAILED);
    // Neither an output nor a leftover temporary file may appear beside the message. The next
    // check shows that the in-place call left its bytes alone.
    EXPECT_EQ(listDirectory(dir.path()), "msg");
    EXPECT_EQ(readFile(msg), kShortMessage);
  }
  // Without a key: DKIM_ERR_NO_KEY, as dkimSignatureSet gives it.
  DkimSignOptions noKey = optionsFor(nullptr);
  EXPECT_EQ(dkimSignMessage(nullptr, nullptr, &noKey), DKIM_ERR_NO_KEY);
}

// Whole files can be compared because nothing in them varies between runs: no timestamp or expiry
// is requested, and rsa-sha256 signatures in DKIM are deterministic.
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
    // Must stay the first member, so that the pointer passed to the library is also the start of
    // the larger struct that size describes.
    DkimSignOptions options;
    int64_t unknown[4];
  } later;
  // The fill comes before dkimSignOptionsInit, which then overwrites the known part. The unknown
  // fields keep nonzero bytes, so the test also covers a caller that has set them.
  std::memset(&later, 0x5A, sizeof later);
  dkimSignOptionsInit(&later.options);
  // Set after dkimSignOptionsInit, which would otherwise replace it with its own size.
  later.options.size = sizeof later;
  later.options.key = key.get();
  later.options.flags = flags;
  later.options.headerSpec = "From:To";
  later.options.domain = "football.example.com";
  later.options.identity = "joe@football.example.com";
  later.options.selector = "brisbane";
  ASSERT_EQ(dkimSignMessage(msg.c_str(), dir.file("new").c_str(), &later.options), DKIM_OK);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both messages in full.
  EXPECT_TRUE(readFile(dir.file("old")) == readFile(dir.file("new")));
}

}  // namespace
}  // namespace dkim
