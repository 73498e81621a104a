// Writing the signed copy (writeSignedMessage): a read error while copying, the reader's position
// whatever the output takes, and writes that signals cut short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "dkim/sign_set_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using namespace dkim_test::sign_set;  // NOLINT: the fixture's names

using dkim_test::escapeBytes;
using dkim_test::listDirectory;
using dkim_test::readFile;
using dkim_test::runCommand;
using dkim_test::TempDir;
using namespace std::string_literals;

// ---- The pieces ----

TEST(WriteSignedMessageTest, AReadErrorWhileCopyingIsAWriteError) {
  struct Case {
    const char* name;
    bool directory;  // the reader's descriptor: a directory, else a file open for writing only
    bool pipe;       // the output: a pipe, else a regular file
  };
  const Case cases[] = {
      {"write-only descriptor, to a file", false, false},
      {"write-only descriptor, to a pipe", false, true},
      {"directory, to a file", true, false},
      {"directory, to a pipe", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HeaderListOwner headers;
    ASSERT_EQ(headerListInsert(&headers.list, kHeaderListEnd, 9, "From: a\r\n"), 1);
    MessageReader reader;
    const int in = c.directory ? ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                               : ::open(dir.write("body", "body bytes\r\n").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_EQ(messageReaderAttach(&reader, in), DKIM_OK);
    if (c.pipe) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      Drain drain(fds[0]);
      EXPECT_EQ(writeSignedMessage(fds[1], &reader, &headers.list), DKIM_ERR_WRITE);
      ::close(fds[1]);
      EXPECT_EQ(escapeBytes(drain.wait()), "From: a\\r\\n\\r\\n");
    } else {
      const int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(out, 0);
      EXPECT_EQ(writeSignedMessage(out, &reader, &headers.list), DKIM_ERR_WRITE);
      ::close(out);
    }
  }
}

TEST(WriteSignedMessageTest, CopiesFromTheReaderPositionWhateverTheOutputTakes) {
  TempDir dir;
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + "\r\n";
  const std::string msg = dir.write("msg", "From: a\r\n\r\n" + body);
  HeaderListOwner headers;
  ASSERT_EQ(headerListInsert(&headers.list, kHeaderListEnd, 9, "From: a\r\n"), 1);
  ASSERT_EQ(headerListInsert(&headers.list, kHeaderListEnd, 9, "To: bb\r\n\t"), 1);
  const std::string expected = std::string("From: a\r\nTo: bb\r\n\t\r\n") + body;

  // Outputs: a file; a pipe, which the kernel fills from the file itself; a file in append mode.
  for (const int kind : {0, 1, 2}) {
    SCOPED_TRACE(kind);
    MessageReader reader;
    ASSERT_EQ(messageReaderOpen(&reader, msg.c_str(), 4096), DKIM_OK);
    // The reader holds part of the body in its buffer already.
    std::string_view piece;
    bool lineEnds = false;
    ASSERT_EQ(messageReaderLine(&reader, &piece, &lineEnds), ReadStatus::kData);
    ASSERT_EQ(messageReaderLine(&reader, &piece, &lineEnds), ReadStatus::kData);
    ASSERT_EQ(piece, "\r\n");
    if (kind == 1) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      Drain drain(fds[0]);
      EXPECT_EQ(writeSignedMessage(fds[1], &reader, &headers.list), 0);
      ::close(fds[1]);
      EXPECT_TRUE(drain.wait() == expected);
      continue;
    }
    const std::string outPath = dir.file("out" + std::to_string(kind));
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | (kind == 2 ? O_APPEND : 0),
                           0600);
    ASSERT_GE(out, 0);
    EXPECT_EQ(writeSignedMessage(out, &reader, &headers.list), 0);
    EXPECT_EQ(::close(out), 0);
    EXPECT_TRUE(readFile(outPath) == expected);
  }
}

void ignoreSignal(int) {}

TEST(WriteSignedMessageTest, ResumesWritesThatSignalsCutShort) {
  TempDir dir;
  std::string header;
  for (int i = 0; i < 20000; ++i) header += "X-Field-" + std::to_string(i) + ": some value\r\n";
  std::string body;
  for (int i = 0; i < 40000; ++i) body += "body line " + std::to_string(i) + "\r\n";
  const std::string msg = dir.write("msg", "From: a\r\n\r\n" + body);
  HeaderListOwner headers;
  size_t at = 0;
  while (at < header.size()) {
    const size_t end = header.find("\r\n", at) + 2;
    ASSERT_EQ(headerListInsert(&headers.list, kHeaderListEnd, end - at, header.data() + at), 1);
    at = end;
  }
  MessageReader reader;
  // A large buffer: after the first line, most of the body is written from it, the rest by the
  // kernel's copy.
  ASSERT_EQ(messageReaderOpen(&reader, msg.c_str(), 256 * 1024), DKIM_OK);
  std::string_view piece;
  bool lineEnds = false;
  ASSERT_EQ(messageReaderLine(&reader, &piece, &lineEnds), ReadStatus::kData);
  ASSERT_EQ(messageReaderLine(&reader, &piece, &lineEnds), ReadStatus::kData);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // A slow reader that never sees the alarms, so that the writer keeps waiting on a full pipe.
  sigset_t alarm, saved;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &alarm, &saved), 0);
  std::string received;
  std::thread slowReader([&] {
    char buffer[4096];
    for (int reads = 0;; ++reads) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
      if (reads % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::close(fds[0]);
  });
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &saved, nullptr), 0);

  // Alarms without SA_RESTART: a blocked write returns what it wrote so far, or EINTR.
  struct sigaction onAlarm = {}, savedAction = {};
  onAlarm.sa_handler = ignoreSignal;
  ASSERT_EQ(::sigaction(SIGALRM, &onAlarm, &savedAction), 0);
  const itimerval every{{0, 300}, {0, 300}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
  const int result = writeSignedMessage(fds[1], &reader, &headers.list);
  const itimerval stop{};
  ::setitimer(ITIMER_REAL, &stop, nullptr);
  ::sigaction(SIGALRM, &savedAction, nullptr);
  ::close(fds[1]);
  slowReader.join();

  EXPECT_EQ(result, 0);
  EXPECT_TRUE(received == header + "\r\n" + body) << received.size() << " bytes";
}

}  // namespace
}  // namespace dkim
