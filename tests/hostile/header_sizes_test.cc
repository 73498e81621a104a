// Hostile header blocks: one that never ends (from a pipe), one at the cap, 100,000
// DKIM-Signature fields, 100,000 tags in one signature, 100,000 fields under signatures whose h=
// holds hundreds of names the message lacks. Each call runs in a child under an address-space
// limit: what it holds must stay within a small multiple of the header block, and the counts and
// codes must be the documented ones. Times are the benchmark's (bench/hostile_bench.cc), not
// checked here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dkim.h"
#include "hostile/hostile_calls.h"
#include "hostile/hostile_fixture.h"
#include "hostile/hostile_messages.h"
#include "hostile/hostile_support.h"

namespace dkim_hostile {
namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr int64_t kCap = DKIM_MAX_HEADER_BLOCK;
constexpr int64_t kBookkeeping = 48;  // what each field counts against the cap beside its text

using Call = std::function<std::vector<int64_t>(const char*)>;

class HeaderSizesTest : public HostileTest {
 protected:
  Call first() const { return [](const char* path) { return callFirstSignature(path, keys_); }; }
  Call every(unsigned int cap) const {
    return [cap](const char* path) { return callEverySignature(path, keys_, cap); };
  }
  Call sign() const { return [](const char* path) { return callSignFields(path, keys_.main); }; }
};

// A header block that never ends stops every call at the cap, with DKIM_ERR_MESSAGE: 100-byte
// fields, 4-byte fields (whose bookkeeping outweighs their text), one line that never ends, one
// field of continuation lines. The memory held stays within the cap whatever the fields' size.
TEST_F(HeaderSizesTest, EndlessHeaderStopsAtTheCap) {
  const struct {
    const char* name;
    EndlessShape shape;
    int64_t fieldSize;  // 0: one field
  } inputs[] = {{"100-byte fields", EndlessShape::kFields, 100},
                {"4-byte fields", EndlessShape::kTinyFields, 4},
                {"one line", EndlessShape::kOneLine, 0},
                {"one field of continuation lines", EndlessShape::kContinuations, 0}};
  const struct {
    const char* name;
    Call run;
  } calls[] = {{"dkimSignatureValidate", first()}, {"dkimVerifyMessage", every(0)}, {"dkimSignFields", sign()}};
  for (const auto& input : inputs) {
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(input.name) + ", " + call.name);
      // The fields read and their bookkeeping, well within four caps.
      const Outcome outcome = runOnPipe(endlessHeader(input.shape), 4 * kCap, call.run);
      ASSERT_TRUE(outcome.completed) << outcome.failure;
      EXPECT_EQ(outcome.values[0], DKIM_ERR_MESSAGE);
      // Read up to the cap (the fields' bytes and their bookkeeping) and no further than the
      // reader's buffer and what the pipe holds.
      const int64_t bytes = input.fieldSize == 0 ? kCap : kCap / (input.fieldSize + kBookkeeping) * input.fieldSize;
      EXPECT_GT(static_cast<int64_t>(outcome.written), bytes - 1024);
      EXPECT_LT(static_cast<int64_t>(outcome.written), bytes + static_cast<int64_t>(kMiB));
      EXPECT_LT(outcome.peakGrowthKiB * 1024, 3 * kCap / 2);
    }
  }
}

// The cap counts the fields with their line endings and 48 bytes for each: a block of exactly
// the cap is read, one byte more is refused.
TEST_F(HeaderSizesTest, TheCapIsExact) {
  const HostileMessage base = manySignatures(keys_, 0);  // From, Subject, a signature
  const int64_t top = static_cast<int64_t>(base.headerBytes()) + 3 * kBookkeeping;
  const std::string filler = "X-Filler: " + std::string(88, 'x') + "\r\n";
  const int64_t fillerCost = static_cast<int64_t>(filler.size()) + kBookkeeping;
  for (const int64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    const int64_t rest = kCap + extra - top;
    const int64_t fillers = rest / fillerCost - 1;
    // The last field takes what is left, to land on the byte.
    const int64_t lastText = rest - fillers * fillerCost - kBookkeeping - 10;  // "X-Last: " and CR LF
    const std::string last = "X-Last: " + std::string(static_cast<size_t>(lastText), 'y') + "\r\n";
    HostileMessage message = base;
    message.header = [&base, fillers, &filler, &last](Sink& out) {
      base.header(out);
      if (out.repeat(filler, static_cast<uint64_t>(fillers))) (void)out.write(last);
    };
    ASSERT_EQ(static_cast<int64_t>(message.headerBytes()) + (4 + fillers) * kBookkeeping, kCap + extra);
    const Outcome outcome = runOnPipe(message.whole(), 4 * kCap, first());
    ASSERT_TRUE(outcome.completed) << outcome.failure;
    EXPECT_EQ(outcome.values[0], extra == 0 ? DKIM_OK : DKIM_ERR_MESSAGE);
  }
}

// 100,000 signatures (28 MiB): the first-signature call checks the first; the every-signature
// call checks its cap's worth and counts the rest, and with a cap above them all checks each
// (one lookup and one RSA check each), holding a few times the header block, not a 6 KiB check
// per signature.
TEST_F(HeaderSizesTest, OneHundredThousandSignatures) {
  constexpr int64_t kJunk = 100000;
  const HostileMessage message = manySignatures(keys_, kJunk);
  const int64_t header = static_cast<int64_t>(message.headerBytes());

  Outcome outcome = runOnPipe(message.whole(), 2 * header, first());
  ASSERT_TRUE(outcome.completed) << outcome.failure;
  EXPECT_EQ(outcome.values, (std::vector<int64_t>{DKIM_OK, 1}));

  outcome = runOnPipe(message.whole(), 2 * header, every(0));
  ASSERT_TRUE(outcome.completed) << outcome.failure;
  EXPECT_EQ(outcome.values, (std::vector<int64_t>{DKIM_OK, 8, 8, kJunk + 1, DKIM_OK, 7}));

  outcome = runOnPipe(message.whole(), 8 * header, every(1000000));
  ASSERT_TRUE(outcome.completed) << outcome.failure;
  EXPECT_EQ(outcome.values, (std::vector<int64_t>{DKIM_OK, kJunk + 1, kJunk + 1, kJunk + 1, DKIM_OK, kJunk}));
}

// 30,000 signatures each with an l= of its own, under a high cap: they share one canonicalizer
// (a 64 KiB canonicalizer each would take 1.9 GB), and each gets its own body hash.
TEST_F(HeaderSizesTest, SignaturesWithLengthsOfTheirOwn) {
  constexpr int64_t kJunk = 30000;
  const HostileMessage message = manySignatures(keys_, kJunk, true);
  const int64_t header = static_cast<int64_t>(message.headerBytes());
  const Outcome outcome = runOnPipe(message.whole(), 8 * header, every(1000000));
  ASSERT_TRUE(outcome.completed) << outcome.failure;
  EXPECT_EQ(outcome.values, (std::vector<int64_t>{DKIM_OK, kJunk + 1, kJunk + 1, kJunk + 1, DKIM_OK, kJunk}));
}

// One signature with 100,000 tags besides its own (1.1 MiB, on 100,000 folded lines): unknown
// tags are passed over, and the signature passes.
TEST_F(HeaderSizesTest, OneHundredThousandTags) {
  const HostileMessage message = manyTags(keys_, 100000);
  const int64_t header = static_cast<int64_t>(message.headerBytes());
  Outcome outcome = runOnPipe(message.whole(), 16 * kMiB + 4 * header, first());
  ASSERT_TRUE(outcome.completed) << outcome.failure;
  EXPECT_EQ(outcome.values, (std::vector<int64_t>{DKIM_OK, 1}));
  outcome = runOnPipe(message.whole(), 16 * kMiB + 4 * header, every(0));
  ASSERT_TRUE(outcome.completed) << outcome.failure;
  EXPECT_EQ(outcome.values, (std::vector<int64_t>{DKIM_OK, 1, 1, 1, DKIM_OK, 0}));
}

// 100,000 fields under 8 signatures whose h= names From, Subject and then 505 times a name the
// message lacks: each signature costs its names, and the first passes.
TEST_F(HeaderSizesTest, OneHundredThousandFieldsAndAbsentNames) {
  const HostileMessage message = manyFieldsAbsentNames(keys_, 100000, 8, 505);
  const int64_t header = static_cast<int64_t>(message.headerBytes());
  const int64_t budget = 16 * kMiB + 4 * header;
  Outcome outcome = runOnPipe(message.whole(), budget, first());
  ASSERT_TRUE(outcome.completed) << outcome.failure;
  EXPECT_EQ(outcome.values, (std::vector<int64_t>{DKIM_OK, 1}));
  outcome = runOnPipe(message.whole(), budget, every(0));
  ASSERT_TRUE(outcome.completed) << outcome.failure;
  EXPECT_EQ(outcome.values, (std::vector<int64_t>{DKIM_OK, 8, 8, 8, DKIM_OK, 7}));
  outcome = runOnPipe(message.whole(), budget, sign());
  ASSERT_TRUE(outcome.completed) << outcome.failure;
  EXPECT_EQ(outcome.values, (std::vector<int64_t>{DKIM_OK}));
}

}  // namespace
}  // namespace dkim_hostile
