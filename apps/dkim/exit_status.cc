// Exit statuses and error reports shared by every subcommand.
#include <cstdio>
#include <string>

#include "cli.h"

namespace dkim_cli {

namespace {

// Rank of each status when several files give several: errors that stopped the work first.
int exitRank(Exit code) {
  switch (code) {
    case kExitOk:
      return 0;
    case kExitFail:
      return 1;
    case kExitTemporary:
      return 2;
    case kExitDataErr:
      return 3;
    case kExitNoInput:
      return 4;
    case kExitCantCreat:
      return 5;
    case kExitIoErr:
      return 6;
    case kExitSoftware:
      return 7;
    case kExitUsage:
      return 8;
    default:
      return 9;
  }
}

}  // namespace

Exit exitWorst(Exit a, Exit b) { return exitRank(a) >= exitRank(b) ? a : b; }

void reportError(const std::string& message) {
  const std::string line = "dkim: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Exit reportFailure(const Failure& failure) {
  reportError(failure.message);
  return failure.code;
}

}  // namespace dkim_cli
