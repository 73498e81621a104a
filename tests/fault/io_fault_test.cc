// Signing, saving a key and verifying while the library's I/O fails: each call it makes (through
// a link-time seam around open, read, write, fsync, rename, ...) failing with EIO in turn,
// interrupted (EINTR) or cut short. A failure gives the documented code, the message and the old
// key byte-identical and nothing left behind; interruptions and short transfers are resumed and
// give the very output of an undisturbed run.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "dkim.h"
#include "fault/io_fixture.h"
#include "fault/io_seam.h"

namespace {

using dkim_fault::Io;
using dkim_fault::IoPlan;
using dkim_io::IoFixture;
using dkim_io::kEveryOp;
using dkim_io::Op;
using dkim_io::opName;

// The results a failing call of `io` may give `op`. DKIM_OK (with the right output) is always
// allowed: some calls' failures cost nothing (closing the message after reading it, flushing the
// directory after the rename, a status call with a fallback).
std::set<int> allowedFailures(Op op, Io io) {
  if (op == Op::kSavePrivKey) return {0};
  // Reading only: a read error is never a bad signature (DKIM_ERR_BODY_HASH, DKIM_ERR_VERIFY).
  if (op == Op::kValidate || op == Op::kSignFields || op == Op::kVerifyMessage) return {DKIM_ERR_OPEN, DKIM_ERR_FAILED};
  switch (io) {
    case Io::kOpen:
    case Io::kOpenat:
    case Io::kFstat:
    case Io::kLseek:
      return {DKIM_ERR_OPEN, DKIM_ERR_WRITE};  // the message, or the output
    case Io::kRead:
    case Io::kPread:
      return {DKIM_ERR_FAILED, DKIM_ERR_WRITE};  // a read error hashing, or copying the body
    default:
      return {DKIM_ERR_WRITE};
  }
}

struct IoCase {
  Op op;
  Io io;
};

class IoFailTest : public ::testing::TestWithParam<IoCase> {};

TEST_P(IoFailTest, EachCallFailingInTurn) {
  const IoCase c = GetParam();
  IoFixture fixture;
  long failing = 0;
  for (long k = 1; k < 100000; ++k) {
    SCOPED_TRACE(std::string(dkim_fault::ioName(c.io)) + " call " + std::to_string(k));
    fixture.prepare(c.op);
    std::string piped;
    IoPlan plan;
    plan.failing = c.io;
    plan.failAt = k;
    const int result = fixture.run(c.op, &plan, &piped);
    const bool failed = dkim_fault::ioCalls(c.io) >= k;
    const int success = c.op == Op::kSavePrivKey ? 1 : DKIM_OK;
    if (!failed) {
      EXPECT_EQ(result, success) << "without a failure";
      EXPECT_EQ(fixture.check(c.op, result, piped), "");
      break;
    }
    failing += 1;
    if (result != success) {
      EXPECT_EQ(allowedFailures(c.op, c.io).count(result), 1u) << "result " << result;
    }
    EXPECT_EQ(fixture.check(c.op, result, piped), "") << "result " << result;
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%s, %s failing: %ld runs with a failure\n", opName(c.op), dkim_fault::ioName(c.io), failing);
}

std::vector<IoCase> allCases() {
  std::vector<IoCase> cases;
  for (Op op : kEveryOp) {
    for (int io = 0; io < dkim_fault::kIoCount; ++io) cases.push_back({op, static_cast<Io>(io)});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryCall, IoFailTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<IoCase>& info) {
                           return std::string(opName(info.param.op)) + "_" + dkim_fault::ioName(info.param.io);
                         });

// Interrupted and short transfers: resumed, the output as without them.
TEST(IoResumeTest, InterruptionsAndShortTransfers) {
  IoFixture fixture;
  struct Disturbance {
    const char* name;
    bool interrupt;
    size_t maxTransfer;
  };
  const Disturbance disturbances[] = {
      {"EINTR before every transfer", true, 0},
      {"1 byte per transfer", false, 1},
      {"7 bytes per transfer", false, 7},
      {"65537 bytes per transfer", false, 65537},
      {"EINTR and 3 bytes per transfer", true, 3},
  };
  for (const Disturbance& d : disturbances) {
    for (Op op : kEveryOp) {
      SCOPED_TRACE(std::string(d.name) + ", " + opName(op));
      fixture.prepare(op);
      std::string piped;
      IoPlan plan;
      plan.interrupt = d.interrupt;
      plan.maxTransfer = d.maxTransfer;
      const int result = fixture.run(op, &plan, &piped);
      EXPECT_EQ(result, op == Op::kSavePrivKey ? 1 : DKIM_OK);
      EXPECT_EQ(fixture.check(op, result, piped), "");
    }
  }
}

}  // namespace
