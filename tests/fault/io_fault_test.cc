// Signing, saving a key and verifying while the file system fails: each I/O call the library
// makes (through a link-time seam around open, read, write, fsync, rename, ...) failing with EIO
// in turn, interrupted (EINTR) or cut short; the file size limit (RLIMIT_FSIZE); a full file
// system (a small tmpfs in a private mount namespace, as root). A failure gives the documented
// code, the message and the old key byte-identical and nothing left behind; interruptions and
// short transfers are resumed and give the very output of an undisturbed run.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "dkim.h"
#include "dkim/verify_fixture.h"
#include "fault/io_seam.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace {

using dkim::UniquePtr;
using dkim_fault::Io;
using dkim_fault::IoPlan;
using dkim_test::listDirectory;
using dkim_test::readFile;
using dkim_test::TempDir;

// Larger than one read block of the message reader, so the body takes several reads and copies.
const std::string kMessage = "Return-Path: <joe@example.com>\r\n"
                             "From: Joe <joe@example.com>\r\n"
                             "To: Ann <ann@example.org>\r\n"
                             "Subject: I/O failures\r\n"
                             "\r\n" +
                             std::string(150 * 1024, 'b') + "\r\n";

enum class Op { kSignNamed, kSignInPlace, kSignToPipe, kSavePrivKey, kValidate, kSignFields, kVerifyMessage };
constexpr Op kEveryOp[] = {Op::kSignNamed, Op::kSignInPlace, Op::kSignToPipe, Op::kSavePrivKey,
                           Op::kValidate,  Op::kSignFields,  Op::kVerifyMessage};

const char* opName(Op op) {
  switch (op) {
    case Op::kSignNamed:
      return "SignNamed";
    case Op::kSignInPlace:
      return "SignInPlace";
    case Op::kSignToPipe:
      return "SignToPipe";
    case Op::kSavePrivKey:
      return "SavePrivKey";
    case Op::kSignFields:
      return "SignFields";
    case Op::kVerifyMessage:
      return "VerifyMessage";
    default:
      return "Validate";
  }
}

EVP_PKEY* cachedKey(const char*, const char*, const char*, void* user) {
  auto* key = static_cast<EVP_PKEY*>(user);
  return EVP_PKEY_up_ref(key) == 1 ? key : nullptr;
}

EVP_PKEY* loadPrivateKeyFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return key;
}

// One directory with the files an operation starts from, and the operation itself.
class IoFixture {
 public:
  IoFixture() {
    key_ = dkim_test::fixturePrivateKey("rsa1024.pem");
    newKey_ = dkim_test::fixturePrivateKey("rsa2048.pem");
    oldKeyText_ = readFile(dkim_test::dataPath("keys/rsa1024.pem"));
    reset();
    // The undisturbed results.
    EXPECT_EQ(sign(dir_.file("reference.eml").c_str()), DKIM_OK);
    reference_ = readFile(dir_.file("reference.eml"));
    EXPECT_EQ(signFields(), DKIM_OK);
    referenceFields_ = fields_;
    reset();
  }

  const std::string& dir() const { return dir_.path(); }
  const std::string& reference() const { return reference_; }

  // Back to the starting files: the message and an old key.
  void reset() {
    const std::string command = "rm -rf '" + dir_.path() + "'/* '" + dir_.path() + "'/.[!.]*";
    ASSERT_EQ(std::system(command.c_str()), 0);
    dkim_test::writeFile(dir_.file("msg.eml"), kMessage);
    dkim_test::writeFile(dir_.file("key.pem"), oldKeyText_);
  }

  int sign(const char* out, uint32_t flags = 0) {
    return dkimSignatureSet(dir_.file("msg.eml").c_str(), out, key_.get(), DKIM_FL_RELAXED_HEADER | flags, nullptr,
                            DKIM_NO_LIMIT, "example.com", nullptr, "sel");
  }

  // The field dkimSignFields makes, as text into fields_ ("" on failure).
  int signFields() {
    DkimSignOptions options;
    dkimSignOptionsInit(&options);
    options.key = key_.get();
    options.flags = DKIM_FL_RELAXED_HEADER;
    options.domain = "example.com";
    options.selector = "sel";
    const DkimSignOptions* const sets[] = {&options};
    DkimField* fields = nullptr;
    const int result = dkimSignFields(dir_.file("msg.eml").c_str(), sets, 1, "\r\n", &fields);
    fields_ = fields != nullptr ? std::string(fields[0].name) + ": " + fields[0].value : "";
    dkimFree(fields);
    return result;
  }

  // dkimVerifyMessage of the signed message: the call's result, or its one signature's.
  int verifyMessage() {
    DkimVerifyOptions options;
    dkimVerifyOptionsInit(&options);
    options.keyLookup = cachedKey;
    options.user = key_.get();
    DkimVerifyResults* results = nullptr;
    int result = dkimVerifyMessage(dir_.file("signed.eml").c_str(), &options, &results);
    if (result == DKIM_OK) result = results->count == 1 ? results->signatures[0].result : -1;
    dkimFree(results);
    return result;
  }

  // Runs `op` and returns its result, the seam armed with `plan` (when given) around the library
  // call alone, so the test's own I/O is never counted; a pipe's output is drained into `piped`.
  int run(Op op, const IoPlan* plan, std::string* piped) {
    const auto armed = [plan](const std::function<int()>& call) {
      if (plan != nullptr) dkim_fault::ioArm(*plan);
      const int result = call();
      dkim_fault::ioDisarm();
      return result;
    };
    switch (op) {
      case Op::kSignNamed:
        return armed([this] { return sign(dir_.file("out.eml").c_str()); });
      case Op::kSignInPlace:
        return armed([this] { return sign(nullptr); });
      case Op::kSignToPipe: {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        // The seam leaves other threads alone: the drain reads undisturbed.
        std::thread drain([fd = fds[0], piped] {
          char buffer[65536];
          ssize_t n;
          while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) piped->append(buffer, static_cast<size_t>(n));
          }
        });
        // The pipe's name exists: the output may be "replaced".
        const std::string out = "/proc/self/fd/" + std::to_string(fds[1]);
        const int result = armed([this, &out] { return sign(out.c_str(), DKIM_FL_OVERWRITE); });
        ::close(fds[1]);
        drain.join();
        ::close(fds[0]);
        return result;
      }
      case Op::kSavePrivKey:
        return armed([this] { return dkimSavePrivKey(dir_.file("key.pem").c_str(), newKey_.get(), nullptr); });
      case Op::kSignFields:
        return armed([this] { return signFields(); });
      case Op::kVerifyMessage:
        return armed([this] { return verifyMessage(); });
      default:
        return armed([this] { return dkimSignatureValidate(dir_.file("signed.eml").c_str(), 0, cachedKey, key_.get()); });
    }
  }

  void prepare(Op op) {
    reset();
    if (op == Op::kValidate || op == Op::kVerifyMessage) dkim_test::writeFile(dir_.file("signed.eml"), reference_);
  }

  // What must hold after `op` gave `result`, whether or not a call failed; "" when all does.
  std::string check(Op op, int result, const std::string& piped) {
    const std::string files = listDirectory(dir_.path());
    const bool messageKept = readFile(dir_.file("msg.eml")) == kMessage;
    const bool keyKept = readFile(dir_.file("key.pem")) == oldKeyText_;
    switch (op) {
      case Op::kSignNamed:
        if (result == DKIM_OK)
          return files == "key.pem msg.eml out.eml" && readFile(dir_.file("out.eml")) == reference_ && messageKept
                     ? ""
                     : "signed, but the files are wrong: " + files;
        return files == "key.pem msg.eml" && messageKept ? "" : "failed, and the files changed: " + files;
      case Op::kSignInPlace:
        if (result == DKIM_OK)
          return files == "key.pem msg.eml" && readFile(dir_.file("msg.eml")) == reference_
                     ? ""
                     : "signed, but the files are wrong: " + files;
        return files == "key.pem msg.eml" && messageKept ? "" : "failed, and the files changed: " + files;
      case Op::kSignToPipe:
        if (result == DKIM_OK) return piped == reference_ ? "" : "signed, but the output differs";
        return files == "key.pem msg.eml" && messageKept ? "" : "failed, and the files changed: " + files;
      case Op::kSavePrivKey: {
        if (files != "key.pem msg.eml") return "files left: " + files;
        if (result == 0) return keyKept ? "" : "not saved, and the old key is gone";
        UniquePtr<EVP_PKEY> saved(loadPrivateKeyFile(dir_.file("key.pem")));
        struct stat st;
        if (saved == nullptr || EVP_PKEY_eq(saved.get(), newKey_.get()) != 1) return "saved, but the file holds no new key";
        if (::stat(dir_.file("key.pem").c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return "not mode 0600";
        return "";
      }
      case Op::kSignFields:
        if (files != "key.pem msg.eml" || !messageKept) return "files changed: " + files;
        return result != DKIM_OK || fields_ == referenceFields_ ? "" : "signed, but another field";
      default:
        return files == "key.pem msg.eml signed.eml" && readFile(dir_.file("signed.eml")) == reference_
                   ? ""
                   : "files changed: " + files;
    }
  }

 private:
  TempDir dir_;
  UniquePtr<EVP_PKEY> key_;
  UniquePtr<EVP_PKEY> newKey_;
  std::string oldKeyText_;
  std::string reference_;
  std::string fields_;
  std::string referenceFields_;
};

// The results a failing call of `io` may give `op`. DKIM_OK (with the right output) is always
// allowed: some calls' failures cost nothing (closing the message after reading it, flushing the
// directory after the rename, a status call with a fallback).
std::set<int> allowedFailures(Op op, Io io) {
  if (op == Op::kSavePrivKey) return {0};
  // Reading only: a read error is never a bad signature (DKIM_ERR_BODY_HASH, DKIM_ERR_VERIFY).
  if (op == Op::kValidate || op == Op::kSignFields || op == Op::kVerifyMessage) return {DKIM_ERR_OPEN, DKIM_ERR_FAILED};
  switch (io) {
    case Io::kOpen:
    case Io::kOpenat:
    case Io::kFstat:
    case Io::kLseek:
      return {DKIM_ERR_OPEN, DKIM_ERR_WRITE};  // the message, or the output
    case Io::kRead:
    case Io::kPread:
      return {DKIM_ERR_FAILED, DKIM_ERR_WRITE};  // a read error hashing, or copying the body
    default:
      return {DKIM_ERR_WRITE};
  }
}

struct IoCase {
  Op op;
  Io io;
};

class IoFailTest : public ::testing::TestWithParam<IoCase> {};

TEST_P(IoFailTest, EachCallFailingInTurn) {
  const IoCase c = GetParam();
  IoFixture fixture;
  long failing = 0;
  for (long k = 1; k < 100000; ++k) {
    SCOPED_TRACE(std::string(dkim_fault::ioName(c.io)) + " call " + std::to_string(k));
    fixture.prepare(c.op);
    std::string piped;
    IoPlan plan;
    plan.failing = c.io;
    plan.failAt = k;
    const int result = fixture.run(c.op, &plan, &piped);
    const bool failed = dkim_fault::ioCalls(c.io) >= k;
    const int success = c.op == Op::kSavePrivKey ? 1 : DKIM_OK;
    if (!failed) {
      EXPECT_EQ(result, success) << "without a failure";
      EXPECT_EQ(fixture.check(c.op, result, piped), "");
      break;
    }
    failing += 1;
    if (result != success) {
      EXPECT_EQ(allowedFailures(c.op, c.io).count(result), 1u) << "result " << result;
    }
    EXPECT_EQ(fixture.check(c.op, result, piped), "") << "result " << result;
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%s, %s failing: %ld runs with a failure\n", opName(c.op), dkim_fault::ioName(c.io), failing);
}

std::vector<IoCase> allCases() {
  std::vector<IoCase> cases;
  for (Op op : kEveryOp) {
    for (int io = 0; io < dkim_fault::kIoCount; ++io) cases.push_back({op, static_cast<Io>(io)});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryCall, IoFailTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<IoCase>& info) {
                           return std::string(opName(info.param.op)) + "_" + dkim_fault::ioName(info.param.io);
                         });

// Interrupted and short transfers: resumed, the output as without them.
TEST(IoResumeTest, InterruptionsAndShortTransfers) {
  IoFixture fixture;
  struct Disturbance {
    const char* name;
    bool interrupt;
    size_t maxTransfer;
  };
  const Disturbance disturbances[] = {
      {"EINTR before every transfer", true, 0},
      {"1 byte per transfer", false, 1},
      {"7 bytes per transfer", false, 7},
      {"65537 bytes per transfer", false, 65537},
      {"EINTR and 3 bytes per transfer", true, 3},
  };
  for (const Disturbance& d : disturbances) {
    for (Op op : kEveryOp) {
      SCOPED_TRACE(std::string(d.name) + ", " + opName(op));
      fixture.prepare(op);
      std::string piped;
      IoPlan plan;
      plan.interrupt = d.interrupt;
      plan.maxTransfer = d.maxTransfer;
      const int result = fixture.run(op, &plan, &piped);
      EXPECT_EQ(result, op == Op::kSavePrivKey ? 1 : DKIM_OK);
      EXPECT_EQ(fixture.check(op, result, piped), "");
    }
  }
}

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
