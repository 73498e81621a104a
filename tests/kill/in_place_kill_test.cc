// A signer killed (SIGKILL) at a random moment of signing a 20 MB message in place: the message is
// always the original byte for byte or the whole signed copy that the library verifies, and the
// only thing ever left beside it is the killed signer's hidden temporary file,
// ".msg.dkim-<its pid>-XXXXXX". The same for a key saved over another: the old key file or the
// new one, and at most the hidden ".key.dkim-key-XXXXXX". The delays are spread over the
// program's own duration, measured here first, so the kills land before the copy, during it,
// around the rename and after the end. DKIM_KILL_SEED=<n> repeats a run's delays.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// The signer program started with `args`; -1 when it cannot be started.
pid_t startSigner(std::vector<std::string> args) {
  std::string program = DKIM_KILL_SIGNER;
  std::vector<char*> argv = {program.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The program's wall-clock duration unkilled: the median of three runs, each after `prepare`.
// Fails the test when a run does not end with status 0.
double medianDuration(const std::vector<std::string>& args, const std::function<void()>& prepare) {
  std::vector<double> durations;
  for (int run = 0; run < 3; ++run) {
    prepare();
    const auto begin = Clock::now();
    const pid_t pid = startSigner(args);
    EXPECT_GT(pid, 0);
    int status = -1;
    if (pid > 0) {
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    }
    durations.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  std::sort(durations.begin(), durations.end());
  return durations[1];
}

// The seed of the delays: DKIM_KILL_SEED, else a random one (printed by the tests).
uint64_t killSeed() {
  if (const char* given = std::getenv("DKIM_KILL_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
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

// Whether `name` is `prefix` and six more characters (mkostemp's).
bool isTemporary(const std::string& name, const std::string& prefix) {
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

  const std::vector<std::string> args = {"sign", keyPath, msg};
  const double duration = medianDuration(args, [&] { dkim_test::writeFile(msg, original); });
  ASSERT_FALSE(HasFailure());
  const uint64_t seed = killSeed();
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
    const pid_t pid = startSigner(args);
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
      EXPECT_TRUE(killed && isTemporary(name, ".msg.dkim-" + std::to_string(pid) + "-"))
          << "left beside the message: " << name;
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

  std::cout << "signer duration " << duration << " s; seed " << seed << "; " << kRounds << " rounds: " << unchanged
            << " original, " << signedCopies << " signed (" << finished << " signers ended before the kill), "
            << temporaryLeft << " hidden temporary files left by killed signers (removed)\n";
  RecordProperty("temporary_files_left", temporaryLeft);
  // Over 200 rounds spread across the signer's duration, some kills land during the copy and
  // some after the rename; none of these would show a fault by itself.
  EXPECT_GT(temporaryLeft, 0) << "no kill landed during the copy";
  EXPECT_GT(signedCopies, 0) << "no kill came after the rename";
}

TEST(InPlaceKillTest, AKeySavedOverAnotherIsTheOldFileOrTheWholeNewOne) {
  dkim_test::TempDir dir;
  // The key file holds an RSA key; the saver puts an Ed25519 key over it.
  const std::string oldText = dkim_test::readFile(dkim_test::dataPath("keys/rsa1024.pem"));
  const std::string keyFile = dir.file("key");
  const auto restore = [&] {
    dkim_test::writeFile(keyFile, oldText);
    ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
  };
  const std::vector<std::string> args = {"save", dkim_test::dataPath("keys/ed25519.pem"), keyFile};
  const double duration = medianDuration(args, restore);
  ASSERT_FALSE(HasFailure());
  // What a whole save writes.
  const std::string newText = dkim_test::readFile(keyFile);
  const auto newKey = dkim_test::fixturePrivateKey("ed25519.pem");
  {
    EVP_PKEY* saved = dkimLoadPrivKey(keyFile.c_str(), const_cast<char*>(""));
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(saved, newKey.get()), 1);
    dkimFreeKey(saved);
  }
  const uint64_t seed = killSeed();
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> delays(0.0, duration * 1.1);

  int oldKeys = 0, newKeys = 0, finished = 0, temporaryLeft = 0;
  bool isOld = false;  // the last calibration run saved the new key
  for (int round = 0; round < kRounds; ++round) {
    const double delay = delays(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed) + ", delay " +
                 std::to_string(delay) + " s");
    if (!isOld) restore();
    const pid_t pid = startSigner(args);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);  // not yet reaped: still this saver's pid
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
    if (!killed) ++finished;

    for (const std::string& name : othersIn(dir.path(), "key")) {
      EXPECT_TRUE(killed && isTemporary(name, ".key.dkim-key-")) << "left beside the key: " << name;
      ++temporaryLeft;
      ASSERT_EQ(::unlink(dir.file(name).c_str()), 0) << name;
    }
    // The old file or the whole new one, readable by its owner only.
    const std::string now = dkim_test::readFile(keyFile);
    isOld = now == oldText;
    EXPECT_TRUE(isOld || now == newText) << now;
    EXPECT_FALSE(isOld && !killed) << "the saver ended well and the old key is in place";
    struct stat st;
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ++(isOld ? oldKeys : newKeys);
  }
  std::cout << "saver duration " << duration << " s; seed " << seed << "; " << kRounds << " rounds: " << oldKeys
            << " old key, " << newKeys << " new key (" << finished << " savers ended before the kill), "
            << temporaryLeft << " hidden temporary files left by killed savers (removed)\n";
  RecordProperty("temporary_files_left", temporaryLeft);
  EXPECT_GT(newKeys, 0) << "no kill came after the rename";
}

}  // namespace
