// Hostile sizes: time and memory of each call on the messages of tests/hostile/hostile_messages.h
// at the sizes of the README's table ("Hostile input"). Every row runs twice, at its full size and
// at half of it: the ratio of the two CPU times shows how the cost grows (2.0 is linear). Each
// call runs in a child process of its own (no address-space limit here) and reads its message
// from a generator through a pipe, so that no file of that size is ever written.
//
//   build-bench/bench/dkim_hostile_bench                # the whole table (a few minutes)
//   build-bench/bench/dkim_hostile_bench --filter line  # rows whose input names "line"
//   build-bench/bench/dkim_hostile_bench --scale 0.1    # every size a tenth
//
// Columns: the result; the header block and the bytes the generator got into the pipe (the
// call read no further, give or take the pipe's and the reader's buffers); the call's CPU time
// (user + system) and elapsed time; its peak resident set above what it held before the call.
#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dkim.h"
#include "hostile/hostile_calls.h"
#include "hostile/hostile_messages.h"
#include "hostile/hostile_support.h"

namespace {

using dkim_hostile::BodyShape;
using dkim_hostile::EndlessShape;
using dkim_hostile::Generator;
using dkim_hostile::HostileKeys;
using dkim_hostile::HostileMessage;

using Call = std::function<std::vector<int64_t>(const char* path)>;

HostileKeys gKeys;

const char* codeName(int64_t code) {
  static const char* const kNames[] = {"DKIM_OK", "FAILED", "OPEN", "?", "WRITE", "?", "?", "?", "EXISTS",
                                       "MESSAGE", "NO_KEY", "SIGNATURE", "BODY_HASH", "VERIFY", "VERSION",
                                       "TRY_LATER", "EXPIRED", "FUTURE"};
  return code >= 0 && code < 18 ? kNames[code] : "?";
}

std::vector<int64_t> firstSignature(const char* path) { return dkim_hostile::callFirstSignature(path, gKeys); }

std::vector<int64_t> everySignature(const char* path, unsigned int cap) {
  return dkim_hostile::callEverySignature(path, gKeys, cap);
}

std::vector<int64_t> signFields(const char* path) { return dkim_hostile::callSignFields(path, gKeys.main); }

std::string describe(const std::string& callName, const std::vector<int64_t>& values) {
  if (values.empty()) return "?";
  std::string text = codeName(values[0]);
  if (callName.rfind("dkimVerifyMessage", 0) == 0 && values.size() >= 5 && values[0] == DKIM_OK) {
    text = std::to_string(values[dkim_hostile::kCount]) + " of " + std::to_string(values[dkim_hostile::kFound]) +
           " checked, first " + codeName(values[dkim_hostile::kFirstResult]);
  }
  if (values.size() >= 2 && callName.rfind("dkimSign", 0) != 0) text += ", " + std::to_string(values[1]) + " lookups";
  return text;
}

std::string mib(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, bytes < 10 * 1048576.0 ? "%.2f" : "%.0f", bytes / 1048576.0);
  return text;
}

struct Row {
  std::string input;
  std::string call;
  std::function<HostileMessage(double)> message;  // the message at a fraction of the full size
  Call run;
  bool scales = true;
};

void runRow(const Row& row, double scale) {
  const HostileMessage full = row.message(scale);
  const dkim_hostile::Outcome outcome = dkim_hostile::runOnPipe(full.whole(), size_t{1} << 40, row.run);
  if (!outcome.completed) {
    std::printf("| %s | %s | %s | | | | | | |\n", row.input.c_str(), row.call.c_str(), outcome.failure.c_str());
    return;
  }
  std::string ratio = "-";
  std::string half = "-";
  if (row.scales) {
    const dkim_hostile::Outcome halved =
        dkim_hostile::runOnPipe(row.message(scale / 2).whole(), size_t{1} << 40, row.run);
    if (halved.completed) {
      char text[32];
      std::snprintf(text, sizeof text, "%.2f", halved.cpuSeconds);
      half = text;
      // Times under 5 ms make no ratio.
      if (halved.cpuSeconds > 0.005) {
        std::snprintf(text, sizeof text, "%.2f", outcome.cpuSeconds / halved.cpuSeconds);
        ratio = text;
      }
    }
  }
  // An endless header block has no size of its own.
  const std::string header = row.scales ? mib(static_cast<double>(full.headerBytes())) : "endless";
  std::printf("| %s | %s | %s | %s | %s | %.2f | %.2f | %s | %s | %s |\n", row.input.c_str(), row.call.c_str(),
              describe(row.call, outcome.values).c_str(), header.c_str(),
              mib(static_cast<double>(outcome.written)).c_str(), outcome.cpuSeconds, outcome.wallSeconds,
              mib(static_cast<double>(outcome.peakGrowthKiB) * 1024).c_str(), half.c_str(), ratio.c_str());
  std::fflush(stdout);
}

uint64_t scaled(double scale, double n) { return static_cast<uint64_t>(std::llround(n * scale)); }

std::vector<Row> rows() {
  const Call first = firstSignature;
  const Call every8 = [](const char* path) { return everySignature(path, 0); };
  const Call everyAll = [](const char* path) { return everySignature(path, 1000000); };
  const Call sign = signFields;
  auto sigs = [](double s) { return dkim_hostile::manySignatures(gKeys, scaled(s, 100000)); };
  auto sigsOwnLengths = [](double s) { return dkim_hostile::manySignatures(gKeys, scaled(s, 100000), true); };
  auto tags = [](double s) { return dkim_hostile::manyTags(gKeys, scaled(s, 100000)); };
  auto absent = [](double s) { return dkim_hostile::manyFieldsAbsentNames(gKeys, scaled(s, 100000), 8, 505); };
  auto body = [](BodyShape shape, double n, bool relaxed) {
    return [=](double s) { return dkim_hostile::hostileBody(gKeys, shape, scaled(s, n), relaxed); };
  };
  auto endless = [](EndlessShape shape) {
    return [=](double) { return HostileMessage{dkim_hostile::endlessHeader(shape), Generator()}; };
  };
  auto wrap = [](double s) { return dkim_hostile::wrappingLength(gKeys, scaled(s, 1e7)); };
  const char* k100 = "100k DKIM-Signature fields";
  const char* tags100 = "100k tags in one signature";
  const char* absent100 = "100k fields, 8 signatures with h= of 505 absent names";
  const char* lines = "10^7 body lines";
  const char* line = "1 GiB body line";
  const char* empty = "10^7 empty lines inside the body";
  const char* emptyEnd = "10^7 empty lines at the end";
  const char* spaces = "10^7 lines of spaces (relaxed: empty)";
  const double gib = 1024.0 * 1024 * 1024;
  return {
      {k100, "dkimSignatureValidate", sigs, first},
      {k100, "dkimVerifyMessage, cap 8", sigs, every8},
      {k100, "dkimVerifyMessage, cap 10^6", sigs, everyAll},
      {"100k DKIM-Signature fields, each its own l=", "dkimVerifyMessage, cap 8", sigsOwnLengths, every8},
      {"100k DKIM-Signature fields, each its own l=", "dkimVerifyMessage, cap 10^6", sigsOwnLengths, everyAll},
      {tags100, "dkimSignatureValidate", tags, first},
      {tags100, "dkimVerifyMessage, cap 8", tags, every8},
      {absent100, "dkimSignatureValidate", absent, first},
      {absent100, "dkimVerifyMessage, cap 8", absent, every8},
      {absent100, "dkimSignFields", absent, sign},
      {lines, "dkimSignatureValidate (simple)", body(BodyShape::kLines, 1e7, false), first},
      {lines, "dkimSignatureValidate (relaxed)", body(BodyShape::kLines, 1e7, true), first},
      {lines, "dkimSignFields (relaxed)", body(BodyShape::kLines, 1e7, true), sign},
      {line, "dkimSignatureValidate (simple)", body(BodyShape::kLongLine, gib, false), first},
      {line, "dkimSignatureValidate (relaxed)", body(BodyShape::kLongLine, gib, true), first},
      {line, "dkimSignFields (relaxed)", body(BodyShape::kLongLine, gib, true), sign},
      {empty, "dkimSignatureValidate (simple)", body(BodyShape::kEmptyLinesInside, 1e7, false), first},
      {emptyEnd, "dkimSignatureValidate (relaxed)", body(BodyShape::kEmptyLinesAtEnd, 1e7, true), first},
      {spaces, "dkimSignatureValidate (relaxed)", body(BodyShape::kSpaceLines, 1e7, true), first},
      {"l=2^64+10, bh= of 10 bytes, 10^7 lines", "dkimSignatureValidate", wrap, first},
      {"l=2^64+10, bh= of 10 bytes, 10^7 lines", "dkimVerifyMessage, cap 8", wrap, every8},
      {"endless header: 100-byte fields", "dkimSignatureValidate", endless(EndlessShape::kFields), first, false},
      {"endless header: 100-byte fields", "dkimVerifyMessage, cap 8", endless(EndlessShape::kFields), every8, false},
      {"endless header: 100-byte fields", "dkimSignFields", endless(EndlessShape::kFields), sign, false},
      {"endless header: 4-byte fields", "dkimSignatureValidate", endless(EndlessShape::kTinyFields), first, false},
      {"endless header: one line", "dkimSignatureValidate", endless(EndlessShape::kOneLine), first, false},
      {"endless header: continuation lines", "dkimSignatureValidate", endless(EndlessShape::kContinuations), first,
       false},
  };
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1.0;
  std::string filter;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
      scale = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--filter") == 0 && i + 1 < argc) {
      filter = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--scale F] [--filter TEXT]\n", argv[0]);
      return 64;
    }
  }
  gKeys.main = dkimGenerateKey(DKIM_KEY_RSA, 2048);
  gKeys.junk = dkimGenerateKey(DKIM_KEY_RSA, 1024);
  if (gKeys.main == nullptr || gKeys.junk == nullptr) return 1;
  std::printf("| Input | Call | Result | Header block MiB | Read MiB | CPU s | Wall s | Peak RSS growth MiB | "
              "CPU s at half size | Ratio |\n|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Row& row : rows()) {
    if (!filter.empty() && (row.input + " " + row.call).find(filter) == std::string::npos) continue;
    runRow(row, scale);
  }
  dkimFreeKey(gKeys.main);
  dkimFreeKey(gKeys.junk);
  return 0;
}
