// The keys of the hostile tests, read once per binary from the committed fixtures, with OpenSSL
// warmed up before any child runs under its address-space limit.
#ifndef DKIM_TESTS_HOSTILE_HOSTILE_FIXTURE_H_
#define DKIM_TESTS_HOSTILE_HOSTILE_FIXTURE_H_

#include <gtest/gtest.h>

#include "hostile/hostile_messages.h"

namespace dkim_hostile {

class HostileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static HostileKeys keys_;
};

}  // namespace dkim_hostile

#endif  // DKIM_TESTS_HOSTILE_HOSTILE_FIXTURE_H_
