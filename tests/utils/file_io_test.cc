/*
 * Drives fdWriteAll() over pipes, once with a thread draining the other end and once with no
 * reader left.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "utils/internal.h"

namespace dkim {
namespace {

// A pipe takes 64 KiB at a time: a large write arrives in pieces and is resumed until whole.
TEST(FdWriteAllTest, ResumesShortWritesUntilEverythingIsWritten) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(1 << 20, '\0');
  // The i / 4096 term shifts the pattern from block to block; without it a lost or repeated
  // 4096-byte block would go unnoticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 4096);
  std::string received;
  std::thread reader([&] {
    char buffer[10000];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
  });
  EXPECT_TRUE(fdWriteAll(fds[1], data.data(), data.size()));
  ::close(fds[1]);
  // The write end must be closed before this, or the reader never sees the end.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, data);
}

TEST(FdWriteAllTest, FailsWhenTheWriteFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  struct sigaction ignore {};
  struct sigaction previous {};
  // By default SIGPIPE would kill the test process before write() could return its error.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  EXPECT_FALSE(fdWriteAll(fds[1], "x", 1));
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(fds[1]);
  EXPECT_TRUE(fdWriteAll(-1, "", 0)) << "nothing to write is no failure";
  EXPECT_FALSE(fdWriteAll(-1, "x", 1));
}

}  // namespace
}  // namespace dkim
