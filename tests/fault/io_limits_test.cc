// Writing when the file system refuses: the file size limit (RLIMIT_FSIZE) and a full file
// system (a small tmpfs in a private mount namespace, as root; skipped otherwise). Each writing
// operation gives the documented code, and the message and the old key stay byte-identical with
// nothing left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "dkim.h"
#include "fault/io_fixture.h"
#include "support/test_util.h"

namespace {

using dkim_io::IoFixture;
using dkim_io::Op;
using dkim_io::opName;
using dkim_test::TempDir;

// Runs `body` in a forked child and returns its text ("" when all held); exit status 77 means
// the child could not set up what it needs ("skip: ..." is returned).
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::string text = body();
    [[maybe_unused]] const ssize_t written = ::write(fds[1], text.data(), text.size());
    _exit(text.rfind("skip", 0) == 0 ? 77 : 0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "the child died: status " + std::to_string(status);
  return text;
}

// Every writing operation once, as it should fail under the condition that `constrain` sets up
// after the operation's files are in place and `lift` removes before they are checked: the
// documented code, nothing changed.
std::string failEveryWrite(IoFixture* fixture, const std::function<void()>& constrain,
                           const std::function<void()>& lift) {
  std::string problems;
  for (Op op : {Op::kSignNamed, Op::kSignInPlace, Op::kSavePrivKey}) {
    fixture->prepare(op);
    std::string piped;
    constrain();
    const int result = fixture->run(op, nullptr, &piped);
    lift();
    const int expected = op == Op::kSavePrivKey ? 0 : DKIM_ERR_WRITE;
    if (result != expected) problems += std::string(opName(op)) + " gave " + std::to_string(result) + "; ";
    const std::string check = fixture->check(op, result, piped);
    if (!check.empty()) problems += std::string(opName(op)) + ": " + check + "; ";
  }
  return problems;
}

TEST(FileSizeLimitTest, WritesPastTheLimitFailCleanly) {
  IoFixture fixture;
  const std::string problems = inChild([&fixture] {
    rlimit original;
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || getrlimit(RLIMIT_FSIZE, &original) != 0)
      return std::string("skip: cannot read RLIMIT_FSIZE");
    // Below the size of the message and of the key text: every output passes the limit.
    rlimit low = original;
    low.rlim_cur = 1000;
    return failEveryWrite(
        &fixture, [&low] { (void)setrlimit(RLIMIT_FSIZE, &low); },
        [&original] { (void)setrlimit(RLIMIT_FSIZE, &original); });
  });
  EXPECT_EQ(problems, "");
}

TEST(FullFileSystemTest, WritesToAFullFileSystemFailCleanly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a small tmpfs in a private mount namespace";
  TempDir outer;
  const std::string mountPoint = outer.file("fs");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  const std::string problems = inChild([&mountPoint] {
    if (unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("skip: private mounts");
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
      return std::string("skip: mount tmpfs: ") + std::strerror(errno);
    // The fixture's directory lives inside the small file system, filled up once its files are
    // in place and emptied again before they are checked.
    setenv("TMPDIR", mountPoint.c_str(), 1);
    IoFixture fixture;
    const std::string filler = mountPoint + "/filler";
    return failEveryWrite(
        &fixture,
        [&filler] {
          const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          const std::string block(4096, 'f');
          while (::write(fd, block.data(), block.size()) > 0) {
          }
          ::close(fd);
        },
        [&filler] { ::unlink(filler.c_str()); });
  });
  if (problems.rfind("skip", 0) == 0) GTEST_SKIP() << problems;
  EXPECT_EQ(problems, "");
}

}  // namespace
