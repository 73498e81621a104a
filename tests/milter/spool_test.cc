/*
 * Tests the spool on real files in a temporary directory: how the directory is created, checked
 * and swept, and how a message is written to a file in it. A SpoolFile goes through create,
 * addHeader, endHeader, addBody and finish in that order. Its file goes away through remove(), the
 * destructor, a second create() or close() on the SpoolDirectory, which also counts the open
 * files.
 */
#include "milter/spool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace dkim::milter {
namespace {

using dkim_test::TempDir;

// lstat looks at the path itself and does not follow a link. The mask drops the file type and
// keeps the permission, set-id and sticky bits.
[[nodiscard]] mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// For directories that must open. On failure it records the reason and returns null, so callers
// assert on the result.
std::unique_ptr<SpoolDirectory> openSpool(const std::string& path) {
  std::string error;
  auto spool = SpoolDirectory::open(path, ::geteuid(), ::getegid(), false, &error);
  EXPECT_NE(spool, nullptr) << error;
  return spool;
}

TEST(SpoolDirectoryTest, CreatedPrivateAndSweptOfLeftovers) {
  TempDir dir;
  const std::string path = dir.file("spool");
  {
    // The scope ends this SpoolDirectory before the leftovers are written, so the second open
    // finds them as a restarted daemon would.
    auto spool = openSpool(path);
    ASSERT_NE(spool, nullptr);
    EXPECT_EQ(modeOf(path), 0700u);
  }
  // A killed daemon's message files go; anything else stays.
  dkim_test::writeFile(path + "/msg.abc123", "left behind");
  dkim_test::writeFile(path + "/keep.txt", "not ours");
  // Named like a message file but a directory, so the sweep must leave it.
  ASSERT_EQ(::mkdir((path + "/msg.dir").c_str(), 0700), 0);
  auto spool = openSpool(path);
  ASSERT_NE(spool, nullptr);
  EXPECT_EQ(dkim_test::listDirectory(path), "keep.txt msg.dir");
}

TEST(SpoolDirectoryTest, RefusesWhatOthersCouldReadOrIsNoDirectory) {
  TempDir dir;
  const std::string open = dir.file("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  // The umask may take bits from the mode given to mkdir; chmod makes it exactly the 755 that the
  // error text quotes.
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  const std::string file = dir.write("file", "x");
  const std::string link = dir.file("link");
  // The link leads to a real directory and is refused all the same, because the link itself is
  // judged and not its target.
  ASSERT_EQ(::symlink(dir.path().c_str(), link.c_str()), 0);
  struct Case {
    const char* what;
    std::string path;
    std::string error;
  };
  const Case kCases[] = {
      {"mode 0755", open, "the spool directory \"" + open + "\" may be read by others (mode 755): it must be 0700"},
      {"a file", file, "the spool directory \"" + file + "\" is not a directory"},
      {"a symbolic link", link, "the spool directory \"" + link + "\" is not a directory"},
      {"no parent", dir.file("none/spool"),
       "cannot create the spool directory \"" + dir.file("none/spool") + "\": No such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_EQ(SpoolDirectory::open(c.path, ::geteuid(), ::getegid(), false, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  // With the mode put right, the owner is the only thing left to refuse.
  ASSERT_EQ(::chmod(open.c_str(), 0700), 0);
  EXPECT_EQ(SpoolDirectory::open(open, ::geteuid() + 1, ::getegid(), false, &error), nullptr);
  EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
}

// Header fields arrive as name and value, folded lines ending in bare LF (Postfix); the body in
// chunks that may split a CR LF pair. The file holds the message with CR LF everywhere, and every
// other byte as it came, whatever the chunk size.
TEST(SpoolFileTest, WritesTheMessageWithCrlfAtEveryChunkSize) {
  TempDir dir;
  auto spool = openSpool(dir.file("spool"));
  ASSERT_NE(spool, nullptr);
  // Holds CR LF, bare LF, a bare CR inside a line, empty lines and a CR as the very last byte.
  // Only a bare LF changes, by getting a CR in front.
  const std::string body = "line 1\r\nline 2\nbare\rcr\r\n\r\n\nend\r";
  const std::string expectedBody = "line 1\r\nline 2\r\nbare\rcr\r\n\r\n\r\nend\r";
  const std::string expected =
      "From: Alice <a@example.com>\r\n"
      "Subject:  two  spaces\r\n\tfolded\r\n"
      "X-Empty:\r\n"
      "X-Crlf:\tvalue\r\n next\r\n"
      "\r\n" +
      expectedBody;
  for (size_t chunk = 1; chunk <= body.size(); ++chunk) {
    SCOPED_TRACE("chunk size " + std::to_string(chunk));
    SpoolFile file;
    std::string error;
    ASSERT_TRUE(file.create(spool.get(), &error)) << error;
    EXPECT_EQ(modeOf(file.path()), 0600u);
    ASSERT_TRUE(file.addHeader("From", " Alice <a@example.com>"));
    ASSERT_TRUE(file.addHeader("Subject", "  two  spaces\n\tfolded"));
    ASSERT_TRUE(file.addHeader("X-Empty", ""));
    ASSERT_TRUE(file.addHeader("X-Crlf", "\tvalue\r\n next"));
    ASSERT_TRUE(file.endHeader());
    for (size_t at = 0; at < body.size(); at += chunk) ASSERT_TRUE(file.addBody(body.substr(at, chunk)));
    ASSERT_TRUE(file.finish());
    EXPECT_EQ(dkim_test::escapeBytes(dkim_test::readFile(file.path())), dkim_test::escapeBytes(expected));
    // The size counts the bytes as written, including the CRs that were added.
    EXPECT_EQ(file.size(), expected.size());
  }
}

TEST(SpoolFileTest, LargeBodyPassesThroughTheBuffer) {
  TempDir dir;
  auto spool = openSpool(dir.file("spool"));
  ASSERT_NE(spool, nullptr);
  SpoolFile file;
  std::string error;
  ASSERT_TRUE(file.create(spool.get(), &error)) << error;
  ASSERT_TRUE(file.endHeader());
  // No header field is added, so the file begins with the empty line that ends the header.
  std::string expected = "\r\n";
  for (int i = 0; i < 5000; ++i) {
    // The padding runs from 0 to 299 bytes, so lines end at ever different offsets. In all about
    // 790 kB are written.
    const std::string line = "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 300), 'x');
    ASSERT_TRUE(file.addBody(line + "\n"));
    expected += line + "\r\n";
  }
  ASSERT_TRUE(file.finish());
  EXPECT_EQ(dkim_test::readFile(file.path()), expected);
}

TEST(SpoolFileTest, RemovedInEveryOutcome) {
  TempDir dir;
  const std::string path = dir.file("spool");
  auto spool = openSpool(path);
  ASSERT_NE(spool, nullptr);
  std::string error;

  {  // the message ends: remove()
    SpoolFile file;
    ASSERT_TRUE(file.create(spool.get(), &error)) << error;
    EXPECT_EQ(spool->openFiles(), 1u);
    file.remove();
    EXPECT_FALSE(file.isOpen());
    file.remove();  // twice is harmless
    EXPECT_EQ(dkim_test::listDirectory(path), "");
  }
  {  // the session goes away (abort, lost connection): the destructor
    SpoolFile file;
    ASSERT_TRUE(file.create(spool.get(), &error)) << error;
    ASSERT_TRUE(file.addHeader("From", " a@example.com"));
  }
  EXPECT_EQ(dkim_test::listDirectory(path), "");
  {  // a second message of the session replaces the first file
    SpoolFile file;
    ASSERT_TRUE(file.create(spool.get(), &error)) << error;
    // A copy, as the second create() gives the object a new path.
    const std::string first = file.path();
    ASSERT_TRUE(file.create(spool.get(), &error)) << error;
    EXPECT_NE(file.path(), first);
    EXPECT_FALSE(dkim_test::fileExists(first));
    EXPECT_EQ(spool->openFiles(), 1u);
  }
  // The daemon stops while sessions still hold files: they all go, and no new one is made.
  SpoolFile a;
  SpoolFile b;
  ASSERT_TRUE(a.create(spool.get(), &error)) << error;
  ASSERT_TRUE(b.create(spool.get(), &error)) << error;
  ASSERT_TRUE(a.addBody("partial"));
  // close() removes the files of a and b although both objects still exist and neither is
  // finished.
  spool->close();
  EXPECT_EQ(dkim_test::listDirectory(path), "");
  SpoolFile c;
  EXPECT_FALSE(c.create(spool.get(), &error));
  EXPECT_EQ(error, "the daemon is stopping");
  a.remove();  // the sessions end later: nothing left to remove, nothing else touched
  // b still reports its old path after close() but no longer owns a file there, so its remove()
  // must leave this new one alone.
  dkim_test::writeFile(b.path(), "a file of the same name made since");
  b.remove();
  EXPECT_TRUE(dkim_test::fileExists(b.path()));
}

// A write that fails (here: the file size limit) fails the message with the reason; the spool
// does not pretend the message is whole.
TEST(SpoolFileTest, WriteErrorIsReported) {
  TempDir dir;
  auto spool = openSpool(dir.file("spool"));
  ASSERT_NE(spool, nullptr);
  SpoolFile file;
  std::string error;
  ASSERT_TRUE(file.create(spool.get(), &error)) << error;

  struct sigaction ignore {};
  struct sigaction previous {};
  // By default SIGXFSZ ends the process when a write passes the limit. When it is ignored, write
  // fails with EFBIG, which is the error under test.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered; with the hard limit unchanged it can be raised again without
  // privileges.
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  bool ok = file.endHeader();
  // 100 chunks of 4096 bytes are 409600, far beyond the limit of 100000, which the 25th chunk
  // passes. Data may wait in the buffer, so the failure can show in a later addBody or only in
  // finish().
  for (int i = 0; ok && i < 100; ++i) ok = file.addBody(std::string(4096, 'x'));
  ok = ok && file.finish();

  // Limit and signal action hold for the whole process, so both are put back before the checks and
  // before later tests write files.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);
  EXPECT_FALSE(ok);
  EXPECT_NE(file.error().find("cannot write the spool file"), std::string::npos) << file.error();
  EXPECT_NE(file.error().find("File too large"), std::string::npos) << file.error();
  EXPECT_FALSE(file.addBody("more")) << "a failed file stays failed";
  EXPECT_FALSE(file.finish());
}

}  // namespace
}  // namespace dkim::milter
