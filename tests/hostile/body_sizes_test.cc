// Hostile bodies: 10^7 lines, one line far longer than any buffer, millions of empty lines and of
// lines of spaces, and an l= beyond 64 bits. Each call runs in a child whose address space may
// grow by 32 MiB, less than each body: the body is streamed, never held, and every signature
// passes (with the body hash computed here independently), so the whole body was read.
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

constexpr size_t kBudget = 32 * 1024 * 1024;

class BodySizesTest : public HostileTest {};

TEST_F(BodySizesTest, LongBodiesAreStreamed) {
  // A line of 256 MiB shows what one of 1 GiB would (bench/hostile_bench.cc runs that one): the
  // reader and the canonicalizer hold one 64 KiB block each, whatever the line's length.
  const struct {
    const char* name;
    BodyShape shape;
    uint64_t n;
    bool relaxed;
  } cases[] = {
      {"10^7 lines, simple", BodyShape::kLines, 10000000, false},
      {"10^7 lines, relaxed", BodyShape::kLines, 10000000, true},
      {"one line of 256 MiB, simple", BodyShape::kLongLine, 256u << 20, false},
      {"one line of 256 MiB, relaxed", BodyShape::kLongLine, 256u << 20, true},
      {"10^7 empty lines inside, simple", BodyShape::kEmptyLinesInside, 10000000, false},
      {"10^7 empty lines inside, relaxed", BodyShape::kEmptyLinesInside, 10000000, true},
      {"10^7 empty lines at the end, simple", BodyShape::kEmptyLinesAtEnd, 10000000, false},
      {"10^7 empty lines at the end, relaxed", BodyShape::kEmptyLinesAtEnd, 10000000, true},
      {"10^7 lines of spaces, simple", BodyShape::kSpaceLines, 10000000, false},
      {"10^7 lines of spaces, relaxed (empty lines)", BodyShape::kSpaceLines, 10000000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostileMessage message = hostileBody(keys_, c.shape, c.n, c.relaxed);
    const Outcome outcome =
        runOnPipe(message.whole(), kBudget, [](const char* path) { return callFirstSignature(path, keys_); });
    ASSERT_TRUE(outcome.completed) << outcome.failure;
    EXPECT_EQ(outcome.values, (std::vector<int64_t>{DKIM_OK, 1}));
  }
}

// Signing streams the body too, and every signature of the every-signature call shares one pass.
TEST_F(BodySizesTest, SigningAndEverySignatureStreamTheBody) {
  const HostileMessage message = hostileBody(keys_, BodyShape::kLines, 10000000, true);
  Outcome outcome =
      runOnPipe(message.whole(), kBudget, [](const char* path) { return callSignFields(path, keys_.main); });
  ASSERT_TRUE(outcome.completed) << outcome.failure;
  EXPECT_EQ(outcome.values, (std::vector<int64_t>{DKIM_OK}));
  outcome = runOnPipe(message.whole(), kBudget, [](const char* path) { return callEverySignature(path, keys_, 0); });
  ASSERT_TRUE(outcome.completed) << outcome.failure;
  EXPECT_EQ(outcome.values, (std::vector<int64_t>{DKIM_OK, 1, 1, 1, DKIM_OK, 0}));
}

// l=18446744073709551626 is 2^64 + 10: read as 10 (wrapped), the bh= of the first 10 body bytes
// would pass under a body that anyone extended. It is beyond every body (no limit), so the
// whole body is hashed and the signature fails with a body hash mismatch, in both calls.
TEST_F(BodySizesTest, LengthBeyondSixtyFourBitsNeverWraps) {
  const HostileMessage message = wrappingLength(keys_, 1000000);
  Outcome outcome =
      runOnPipe(message.whole(), kBudget, [](const char* path) { return callFirstSignature(path, keys_); });
  ASSERT_TRUE(outcome.completed) << outcome.failure;
  EXPECT_EQ(outcome.values, (std::vector<int64_t>{DKIM_ERR_BODY_HASH, 0}));
  outcome = runOnPipe(message.whole(), kBudget, [](const char* path) { return callEverySignature(path, keys_, 0); });
  ASSERT_TRUE(outcome.completed) << outcome.failure;
  EXPECT_EQ(outcome.values, (std::vector<int64_t>{DKIM_OK, 0, 1, 1, DKIM_ERR_BODY_HASH, 0}));
}

}  // namespace
}  // namespace dkim_hostile
