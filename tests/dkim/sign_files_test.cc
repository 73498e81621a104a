// The files signing leaves on disk: an existing output kept unless overwritten, signing in place,
// the permission bits, the temporary file beside the message, and failed writes to files and
// pipes that remove the output and keep the message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Signing is repeatable: the RSA signature and the field depend on nothing but the message, the
// key and the arguments. So ref, made by a first run, holds the exact bytes the overwriting run
// must produce. The refused run comes before it, while out still has its old bytes and mode to
// compare.
TEST(SignatureSetTest, AnExistingOutputIsLeftAloneUnlessOverwriteIsSet) {
  const auto key = loadKey("rsa1024.pem");
  TempDir dir;
  const std::string msg = dir.write("msg", kJoeMessage);
  const std::string ref = dir.file("ref");
  ASSERT_EQ(sign(msg.c_str(), ref.c_str(), key.get()), DKIM_OK);
  // Longer than the signed message, so that a replacement which is not truncated shows.
  const std::string old(10000, 'o');
  const std::string out = dir.write("out", old);
  // A file created afresh under umask 022 would get 0644, so 0604 afterwards shows that the
  // refused call did not replace the file.
  ASSERT_EQ(::chmod(out.c_str(), 0604), 0);

  EXPECT_EQ(sign(msg.c_str(), out.c_str(), key.get()), DKIM_ERR_EXISTS);
  EXPECT_TRUE(readFile(out) == old);
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  SignArgs overwrite;
  overwrite.flags = DKIM_FL_OVERWRITE;
  EXPECT_EQ(sign(msg.c_str(), out.c_str(), key.get(), overwrite), DKIM_OK);
  EXPECT_TRUE(readFile(out) == readFile(ref));
  EXPECT_EQ(readFile(msg), kJoeMessage);
  EXPECT_EQ(listDirectory(dir.path()), "msg out ref");
}

// With overwrite, a hard or symbolic link to the message counts as the message itself: the result
// lands at the message path and not at the alias. Treated as an ordinary output, the alias would
// be truncated, and with it the message still being read.
TEST(SignatureSetTest, AnOutputPathNamingTheMessageSignsInPlaceOnlyWithOverwrite) {
  struct Case {
    const char* name;
    const char* link;  // "same", "hard", "symbolic"
    bool overwrite;
    int expected;
    const char* listing;
  };
  const Case cases[] = {
      {"the same path", "same", false, DKIM_ERR_EXISTS, "msg ref"},
      {"the same path, overwrite", "same", true, DKIM_OK, "msg ref"},
      {"a hard link", "hard", false, DKIM_ERR_EXISTS, "alias msg ref"},
      {"a hard link, overwrite", "hard", true, DKIM_OK, "alias msg ref"},
      {"a symbolic link", "symbolic", false, DKIM_ERR_EXISTS, "alias msg ref"},
      {"a symbolic link, overwrite", "symbolic", true, DKIM_OK, "alias msg ref"},
  };
  const auto key = loadKey("rsa1024.pem");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string msg = dir.write("msg", kJoeMessage);
    ASSERT_EQ(::chmod(msg.c_str(), 0640), 0);
    // The expected bytes are made before the call under test, since signing in place leaves no
    // unsigned message to sign again.
    const std::string ref = dir.file("ref");
    ASSERT_EQ(sign(msg.c_str(), ref.c_str(), key.get()), DKIM_OK);
    std::string outPath = msg;
    if (std::strcmp(c.link, "hard") == 0) {
      outPath = dir.file("alias");
      ASSERT_EQ(::link(msg.c_str(), outPath.c_str()), 0);
    } else if (std::strcmp(c.link, "symbolic") == 0) {
      outPath = dir.file("alias");
      ASSERT_EQ(::symlink("msg", outPath.c_str()), 0);
    }
    SignArgs args;
    args.flags = c.overwrite ? DKIM_FL_OVERWRITE : 0;
    EXPECT_EQ(sign(msg.c_str(), outPath.c_str(), key.get(), args), c.expected);
    EXPECT_EQ(listDirectory(dir.path()), c.listing);
    const std::string signedMessage = readFile(ref);
    if (c.expected != DKIM_OK) {
      EXPECT_EQ(readFile(msg), kJoeMessage);
      continue;
    }
    // Signed in place: the message path holds the signed message, with its permission bits.
    EXPECT_TRUE(readFile(msg) == signedMessage);
    struct stat st;
    ASSERT_EQ(::lstat(msg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Another hard link keeps the old content; a symbolic link still leads to the message.
    if (std::strcmp(c.link, "hard") == 0) {
      // This holds only if the signed copy takes over the name msg as a new file. Rewriting the
      // old file's bytes would change both names at once, as they share one inode.
      EXPECT_EQ(readFile(outPath), kJoeMessage);
    }
    if (std::strcmp(c.link, "symbolic") == 0) {
      ASSERT_EQ(::lstat(outPath.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_TRUE(readFile(outPath) == signedMessage);
    }
  }
}

// A named output gets what a plain create gives, 0666 without the umask bits: 0644 under 022 and
// 0600 under 077. In place the low nine bits of the message are carried over, so 0444 stays 0444
// under 022 where a created file would be 0644, and 04755 becomes 0755.
TEST(SignatureSetTest, InPlaceKeepsThePermissionBitsAndANamedOutputFollowsTheUmask) {
  struct Case {
    mode_t message;
    mode_t umask;
    mode_t inPlace;
    mode_t named;
  };
  const Case cases[] = {
      {0640, 022, 0640, 0644},
      {0600, 077, 0600, 0600},
      {0664, 0, 0664, 0666},
      {0444, 022, 0444, 0644},
      // Set-id bits are not carried over to a file that may belong to someone else.
      {04755, 022, 0755, 0644},
  };
  const auto key = loadKey("rsa1024.pem");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "mode " << c.message << " umask " << c.umask);
    TempDir dir;
    const std::string msg = dir.write("msg", kJoeMessage);
    ASSERT_EQ(::chmod(msg.c_str(), c.message), 0);
    // The umask belongs to the whole process. Both results are held in variables and the old umask
    // is put back before the first ASSERT, which could otherwise return with the changed one in
    // force.
    const mode_t saved = ::umask(c.umask);
    const int named = sign(msg.c_str(), dir.file("out").c_str(), key.get());
    const int inPlace = sign(msg.c_str(), nullptr, key.get());
    ::umask(saved);
    ASSERT_EQ(named, DKIM_OK);
    ASSERT_EQ(inPlace, DKIM_OK);
    struct stat st;
    ASSERT_EQ(::stat(msg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.inPlace);
    ASSERT_EQ(::stat(dir.file("out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.named);
  }
}

// An inotify watch records the names created during signing, which the final listing cannot show
// because the temporary file is gone by then. The message is written before the watch starts, and
// a rename is reported as a move and not as IN_CREATE, so exactly one event is expected.
TEST(SignatureSetTest, TheTemporaryFileLiesBesideTheMessage) {
  struct Case {
    const char* name;
    const char* msgName;  // inside the directory
    bool relative;        // passed without a directory, from the directory as working directory
    // A backslash is an ordinary byte in a POSIX file name, so a\msg is one file directly in the
    // directory. The signer still takes it for a separator and puts its own prefix behind the last
    // one.
    const char* prefix;   // of the temporary file's name
  };
  const Case cases[] = {
      {"a path with /", "msg", false, ""},
      {"a last separator \\", "a\\msg", false, "a\\"},
      {"two \\ separators", "a\\b\\msg", false, "a\\b\\"},
      {"no separator: the working directory", "msg", true, ""},
  };
  const auto key = loadKey("rsa1024.pem");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string msg = dir.write(c.msgName, kJoeMessage);
    // Non-blocking, so that with no event the read below returns -1 at once and the size check
    // fails, where a blocking read would hang the test.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    if (c.relative) {
      ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    }
    const int result = sign(c.relative ? c.msgName : msg.c_str(), nullptr, key.get());
    if (c.relative) {
      ASSERT_EQ(::chdir(cwd), 0);
    }
    EXPECT_EQ(result, DKIM_OK);

    std::vector<std::string> created;
    alignas(inotify_event) char events[8192];
    const ssize_t n = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      created.push_back(event->name);
      // Events vary in length: len counts the name with its NUL and padding bytes, so the next
      // event starts that far behind the fixed part.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    ::close(watch);
    ASSERT_EQ(created.size(), 1u);
    // Hidden, named after the message, the process and six random characters.
    const std::string named = std::string(c.prefix) + ".msg.dkim-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(created[0].size(), named.size() + 6) << created[0];
    EXPECT_EQ(created[0].compare(0, named.size(), named), 0) << created[0];
    EXPECT_EQ(listDirectory(dir.path()), c.msgName);
    EXPECT_EQ(signatureField(readFile(msg)).empty(), false);
  }
}

// A body large enough that a write limit or a closed pipe falls inside it.
std::string largeMessage() { return std::string(kJoeMessage) + std::string(200000, 'x') + "\r\n"; }

// The failure is forced with a file size limit: the output grows to that many bytes and the next
// write fails. An existing output is removed even though it was there before the call, since
// overwriting has already cost its old content; a link is kept.
TEST(SignatureSetTest, AFailedWriteRemovesTheOutputAndKeepsTheMessage) {
  enum class Output { kInPlace, kNew, kExisting, kSymlink };
  struct Case {
    const char* name;
    Output output;
    // The first 10 bytes lie in the new field on top, while 100000 falls inside the 200000 x bytes
    // of the body.
    rlim_t limit;  // the file size limit: inside the header block or inside the body
    const char* listing;
  };
  const Case cases[] = {
      {"named, within the header", Output::kNew, 10, "msg"},
      {"named, within the body", Output::kNew, 100000, "msg"},
      {"named and existing, within the header", Output::kExisting, 10, "msg"},
      {"named and existing, within the body", Output::kExisting, 100000, "msg"},
      // The link is the caller's (think of /dev/stdout): it stays, and the file it leads to is
      // emptied of the partial message.
      {"a symbolic link to a file, within the body", Output::kSymlink, 100000, "link msg target"},
      {"in place, within the header", Output::kInPlace, 10, "msg"},
      {"in place, within the body", Output::kInPlace, 100000, "msg"},
  };
  const auto key = loadKey("rsa1024.pem");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string message = largeMessage();
    const std::string msg = dir.write("msg", message);
    std::string out = dir.file("out");
    if (c.output == Output::kExisting) dkim_test::writeFile(out, "old");
    if (c.output == Output::kSymlink) {
      dkim_test::writeFile(dir.file("target"), "old");
      out = dir.file("link");
      ASSERT_EQ(::symlink("target", out.c_str()), 0);
    }
    // A child process takes the limit, because an unprivileged process cannot raise a hard limit
    // again and the later cases must write their large messages. SIGXFSZ kills a process by
    // default; ignored, it lets write fail with EFBIG, which the signer can report.
    const int result = runInChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{c.limit, c.limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
      SignArgs args;
      args.flags = DKIM_FL_OVERWRITE;
      return sign(msg.c_str(), c.output == Output::kInPlace ? nullptr : out.c_str(), key.get(), args);
    });
    EXPECT_EQ(result, DKIM_ERR_WRITE);
    EXPECT_EQ(listDirectory(dir.path()), c.listing);
    EXPECT_TRUE(readFile(msg) == message);
    if (c.output == Output::kSymlink) {
      struct stat st;
      ASSERT_EQ(::lstat(out.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(readFile(dir.file("target")), "");
    }
  }
}

TEST(SignatureSetTest, AnOutputThatCannotBeCreatedLeavesNothing) {
  const auto key = loadKey("rsa1024.pem");
  TempDir dir;
  const std::string msg = dir.write("msg", kJoeMessage);
  EXPECT_EQ(sign(msg.c_str(), dir.file("missing/out").c_str(), key.get()), DKIM_ERR_WRITE);
  EXPECT_EQ(listDirectory(dir.path()), "msg");

  // No descriptor left for the output or the temporary file, whoever runs the test.
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "named");
    const int result = runInChild([&] {
      // A first signature sets up whatever OpenSSL keeps for the process.
      if (sign(msg.c_str(), dir.file("warm").c_str(), key.get()) != DKIM_OK) return 101;
      if (::unlink(dir.file("warm").c_str()) != 0) return 102;
      // Opening gives the lowest free number, and RLIMIT_NOFILE is one more than the highest
      // number allowed. If probe is 3, the limit becomes 4: the message gets 3 and the next open
      // fails with EMFILE. The expected write error, not an open error, shows that the message did
      // open.
      const int probe = ::open(msg.c_str(), O_RDONLY | O_CLOEXEC);  // the lowest free descriptor
      if (probe < 0) return 103;
      ::close(probe);
      const rlimit limit{static_cast<rlim_t>(probe) + 1, static_cast<rlim_t>(probe) + 1};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 104;
      return sign(msg.c_str(), inPlace ? nullptr : dir.file("out").c_str(), key.get());
    });
    EXPECT_EQ(result, DKIM_ERR_WRITE);
    EXPECT_EQ(listDirectory(dir.path()), "msg");
    EXPECT_EQ(readFile(msg), kJoeMessage);
  }
}

TEST(SignatureSetTest, AFailedWriteToAPipeLeavesThePipeInPlace) {
  const auto key = loadKey("rsa1024.pem");
  TempDir dir;
  const std::string message = largeMessage();
  const std::string msg = dir.write("msg", message);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without overwrite the pipe is an existing file.
  EXPECT_EQ(sign(msg.c_str(), fifo.c_str(), key.get()), DKIM_ERR_EXISTS);

  // By default SIGPIPE would end the test process; ignored, it turns the write after the reader
  // has left into an EPIPE error. The old action is saved because the call runs in this process
  // and not in a child.
  struct sigaction ignore = {}, saved = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  int result;
  {
    // The message of over 200000 bytes exceeds the 64 KiB a Linux pipe buffers by default, so the
    // signer cannot finish before the reader leaves.
    Drain reader(fifo, 1000);  // reads a little, then goes away
    SignArgs args;
    args.flags = DKIM_FL_OVERWRITE;
    result = sign(msg.c_str(), fifo.c_str(), key.get(), args);
  }
  ::sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(result, DKIM_ERR_WRITE);
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(listDirectory(dir.path()), "fifo msg");
  EXPECT_TRUE(readFile(msg) == message);
}

TEST(SignatureSetTest, AMessageThatCannotBeRepositionedIsAnOpenError) {
  const auto key = loadKey("rsa1024.pem");
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for reading waits for a writer, so the message must be supplied from a second
  // thread or the call would hang.
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    EXPECT_TRUE(::write(fd, kJoeMessage, std::strlen(kJoeMessage)) > 0);
    ::close(fd);
  });
  EXPECT_EQ(sign(fifo.c_str(), dir.file("out").c_str(), key.get()), DKIM_ERR_OPEN);
  // Nothing between the start of the thread and this join may return early: destroying a joinable
  // std::thread ends the process.
  writer.join();
  EXPECT_EQ(listDirectory(dir.path()), "fifo");
}

}  // namespace
}  // namespace dkim
