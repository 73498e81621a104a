#include "milter/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/test_util.h"

namespace dkim::milter {
namespace {

// What logLine writes to standard error while `write` runs.
template <typename Write>
std::string capturedStderr(Write write) {
  dkim_test::TempDir dir;
  const std::string path = dir.file("stderr");
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(file, 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  write();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  return dkim_test::readFile(path);
}

TEST(LogTest, EachEventIsOneLineWhateverBytesTheSenderChose) {
  logOpen(LogTarget::kStderr, LOG_MAIL);
  struct Case {
    int priority;
    std::string text;
    const char* line;
  };
  const Case kCases[] = {
      {LOG_INFO, "QID1: client=192.0.2.1 action=accept", "dkim-milter: QID1: client=192.0.2.1 action=accept\n"},
      {LOG_WARNING, "QID2: action=tempfail", "dkim-milter: warning: QID2: action=tempfail\n"},
      {LOG_ERR, "cannot open", "dkim-milter: error: cannot open\n"},
      // A From domain or a header value with line breaks, a NUL or an escape cannot start a line.
      {LOG_INFO, std::string("d=a\r\nFAKE: line\0x\x1b[1m\x7f\tz", 24), "dkim-milter: d=a??FAKE: line?x?[1m??z\n"},
      {LOG_INFO, "\xc3\xa9t\xc3\xa9", "dkim-milter: \xc3\xa9t\xc3\xa9\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(capturedStderr([&c] { logLine(c.priority, c.text); }), c.line);
  }
  EXPECT_EQ(logSafe(std::string("a\nb\0c", 5)), "a?b?c");
}

}  // namespace
}  // namespace dkim::milter
