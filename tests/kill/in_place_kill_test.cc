// A signer killed (SIGKILL) at a random moment of signing a 20 MB message in place: the message is
// always the original byte for byte or the whole signed copy that the library verifies, and the
// only thing ever left beside it is the killed signer's hidden temporary file,
// ".msg.dkim-<its pid>-XXXXXX". The delays are spread over the signer's own duration, measured
// here first, so the kills land before the copy, during it, around the rename and after the end.
// DKIM_KILL_SEED=<n> repeats a run's delays.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dkim.h"
#include "dkim/sign_fixture.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 200;
constexpr size_t kMessageBytes = 20u << 20;

// A plain message of about 20 MB in lines of 76 characters.
std::string largeMessage() {
  std::string message =
      "From: Ann <ann@example.com>\r\n"
      "To: Bob <bob@example.org>\r\n"
      "Subject: a large message\r\n"
      "\r\n";
  message.reserve(kMessageBytes + 128);
  std::string line(76, 'x');
  line += "\r\n";
  for (size_t n = 0; message.size() < kMessageBytes; ++n) {
    line[n % 76] = static_cast<char>('a' + n % 26);
    message += line;
  }
  return message;
}

// The signer started on `message`; -1 when it cannot be started.
pid_t startSigner(const std::string& keyPath, const std::string& message) {
  std::string program = DKIM_KILL_SIGNER;
  std::vector<char*> argv = {program.data(), const_cast<char*>(keyPath.c_str()),
                             const_cast<char*>(message.c_str()), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The entries of `directory` other than `keep`, one per element.
std::vector<std::string> othersIn(const std::string& directory, const std::string& keep) {
  std::vector<std::string> others;
  std::istringstream names(dkim_test::listDirectory(directory));
  for (std::string name; names >> name;) {
    if (name != keep) others.push_back(name);
  }
  return others;
}

// Whether `name` is the hidden temporary file of the signer `pid` for the message "msg".
bool isTemporaryOf(const std::string& name, pid_t pid) {
  const std::string prefix = ".msg.dkim-" + std::to_string(pid) + "-";
  return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
}

TEST(InPlaceKillTest, TheMessageIsTheOriginalOrTheWholeSignedCopy) {
  const std::string keyPath = dkim_test::dataPath("keys/rsa2048.pem");
  dkim_test::FakeKeyLookup lookup;
  {
    const auto publicKey = dkim_test::fixturePublicKey("rsa2048.pub.pem");
    ASSERT_TRUE(publicKey);
    lookup.records["sel"] = dkim_test::keyRecordOf(publicKey.get());
  }
  const std::string original = largeMessage();
  dkim_test::TempDir dir;
  const std::string msg = dir.write("msg", original);

  // The signer's duration, unkilled: the median of three runs (each signs the original).
  std::vector<double> durations;
  for (int run = 0; run < 3; ++run) {
    dkim_test::writeFile(msg, original);
    const auto begin = Clock::now();
    const pid_t pid = startSigner(keyPath, msg);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    durations.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == DKIM_OK) << "status " << status;
  }
  std::sort(durations.begin(), durations.end());
  const double duration = durations[1];

  uint64_t seed = std::random_device{}();
  if (const char* given = std::getenv("DKIM_KILL_SEED")) seed = std::strtoull(given, nullptr, 10);
  std::mt19937_64 random(seed);
  // A little past the usual end, so that some signers finish before the kill.
  std::uniform_real_distribution<double> delays(0.0, duration * 1.1);

  int unchanged = 0, signedCopies = 0, finished = 0, temporaryLeft = 0;
  bool messageIsOriginal = false;  // the last calibration run signed it
  for (int round = 0; round < kRounds; ++round) {
    const double delay = delays(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed) + ", delay " +
                 std::to_string(delay) + " s");
    if (!messageIsOriginal) dkim_test::writeFile(msg, original);
    const pid_t pid = startSigner(keyPath, msg);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    // Not yet reaped, so the pid is still this signer's even when it has ended.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == DKIM_OK)) << "status " << status;
    if (!killed) ++finished;

    for (const std::string& name : othersIn(dir.path(), "msg")) {
      EXPECT_TRUE(killed && isTemporaryOf(name, pid)) << "left beside the message: " << name;
      ++temporaryLeft;
      ASSERT_EQ(::unlink(dir.file(name).c_str()), 0) << name;
    }

    const std::string now = dkim_test::readFile(msg);
    messageIsOriginal = now == original;
    if (messageIsOriginal) {
      EXPECT_TRUE(killed) << "the signer ended well and the message is unsigned";
      ++unchanged;
      continue;
    }
    ++signedCopies;
    // One field on top of the original bytes, and the library accepts it.
    const std::vector<std::string> fields = dkim_test::signatureFields(now);
    ASSERT_EQ(fields.size(), 1u) << "neither the original nor one signed copy: " << now.size() << " bytes";
    EXPECT_EQ(now.compare(0, fields[0].size(), fields[0]), 0);
    EXPECT_TRUE(now.size() == fields[0].size() + original.size() &&
                now.compare(fields[0].size(), std::string::npos, original) == 0)
        << "the signed copy is not the original below its field";
    EXPECT_EQ(dkimSignatureValidate(msg.c_str(), 0, dkim_test::FakeKeyLookup::lookup, &lookup), DKIM_OK);
  }

  std::cout << "signer duration " << durations[1] << " s (runs " << durations[0] << ", " << durations[2]
            << "); seed " << seed << "; " << kRounds << " rounds: " << unchanged << " original, " << signedCopies
            << " signed (" << finished << " signers ended before the kill), " << temporaryLeft
            << " hidden temporary files left by killed signers (removed)\n";
  RecordProperty("temporary_files_left", temporaryLeft);
  // Over 200 rounds spread across the signer's duration, some kills land during the copy and
  // some after the rename; none of these would show a fault by itself.
  EXPECT_GT(temporaryLeft, 0) << "no kill landed during the copy";
  EXPECT_GT(signedCopies, 0) << "no kill came after the rename";
}

}  // namespace
