// Signing end to end: whole signed messages for fixed keys against signatures made by the openssl
// command line, the placement of the field, l=, the message bytes kept, every result code and
// the files left on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using dkim_test::escapeBytes;
using dkim_test::listDirectory;
using dkim_test::readFile;
using dkim_test::runCommand;
using dkim_test::TempDir;
using namespace std::string_literals;

// Signs messages in temporary directories and compares the results byte for byte with fields built
// by hand and signed by the openssl command line, which works because RSA PKCS#1 v1.5 signatures
// are deterministic. Helpers come first: they load keys, compute the expected base64, cut the new
// field out of an output and call the signer through one set of default arguments. The tests then
// go from whole messages and field placement to result codes, leftover files and forced write
// failures, and end with the lower-level writer and signature functions. Process-wide limits are
// set in a forked child, while pipes are drained on a thread, because a writer blocks until
// somebody reads.
std::string keyPath(const char* name) { return std::string(DKIM_TEST_DATA_DIR) + "/keys/" + name; }

UniquePtr<EVP_PKEY> loadKey(const char* name) {
  UniquePtr<EVP_PKEY> key(dkimLoadPrivKey(keyPath(name).c_str(), nullptr));
  EXPECT_NE(key, nullptr) << name;
  return key;
}

// Replaces from left to right and resumes after the inserted text, so a `to` that contains `from`
// is not replaced again. `from` must not be empty, because an empty string is found at each
// position and the loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The RSA PKCS#1 v1.5 signature of `bytes` by the openssl command line, in base64.
std::string opensslSignBase64(std::string_view bytes, const char* keyName, bool sha1) {
  TempDir dir;
  // The bytes go through a file, so CR, LF and quotes in them never meet the shell's quoting.
  const std::string input = dir.write("input", bytes);
  int status = 0;
  // "-binary" gives the raw signature instead of hex, and "-A" keeps the base64 on one line, as
  // foldB does the folding itself.
  std::string out = runCommand(std::string("openssl dgst -") + (sha1 ? "sha1" : "sha256") + " -sign '" +
                                   keyPath(keyName) + "' -binary '" + input + "' | openssl base64 -A",
                               &status);
  EXPECT_EQ(status, 0) << "openssl dgst -sign failed";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The b= value as it follows " b=": 72 characters, then lines of a space and 74, then CR LF.
std::string foldB(const std::string& b64) {
  // With " b=" in front, the first line is 75 characters long, the same as a space and 74. A
  // 1024-bit signature has 128 bytes and 172 base64 characters, which fold into pieces of 72, 74
  // and 26. The loop stops at the end of the text, so a length of exactly 146 adds no empty line.
  std::string out = b64.substr(0, 72);
  for (size_t at = 72; at < b64.size(); at += 74) out += "\r\n " + b64.substr(at, 74);
  return out + "\r\n";
}

// Our DKIM-Signature field in a signed message (the one starting "v=1; q=dns/txt;"), whole.
std::string signatureField(const std::string& message, size_t* position = nullptr) {
  // The tag order right after the name tells the new field from older signatures in the test
  // messages, which have no "q=" after "v=1;".
  const std::string start = "DKIM-Signature: v=1; q=dns/txt;";
  size_t at = 0;
  if (message.compare(0, start.size(), start) != 0) {
    // The CR LF in front ties the match to the start of a line; the 2 added below steps over it to
    // the field name.
    at = message.find("\r\n" + start);
    if (at == std::string::npos) return {};
    at += 2;
  }
  // Finds the end of a folded field: a CR LF followed by a space or tab continues it, and one
  // followed by anything else, or by the end of the message, closes it. The closing CR LF belongs
  // to the result.
  size_t end = at;
  for (;;) {
    end = message.find("\r\n", end);
    if (end == std::string::npos) return {};
    end += 2;
    if (end >= message.size() || (message[end] != ' ' && message[end] != '\t')) break;
  }
  // Written on success alone; when no field is found the caller's value stays as it was.
  if (position) *position = at;
  return message.substr(at, end - at);
}

// A negative result means that the tag is missing. This is kept apart from a tag with an empty
// value, which gives length 0 and "", so that tests can tell "d=" from no d= at all.
std::string tagValue(const std::string& field, const char* tag) {
  char value[1024];
  const int n = tagGetValue(field.c_str(), tag, sizeof value, value);
  return n < 0 ? std::string("(absent)") : std::string(value, static_cast<size_t>(n));
}

// The arguments of one signing with defaults that succeed, so a test names just what it changes.
// The table in WritesTheExactSignedMessage fills this struct by position, so reordering the
// members would change those rows without notice. The pointers are borrowed and must outlive the
// call.
struct SignArgs {
  uint32_t flags = 0;
  // Null selects the default fields; for the joe message that yields h=From:Subject:Date:To.
  const char* headerSpec = nullptr;
  uint64_t limit = DKIM_NO_LIMIT;
  const char* domain = "example.com";
  const char* identity = nullptr;
  const char* selector = "brisbane";
};

// A null or empty outPath signs the message in place. The result is the DKIM_OK or DKIM_ERR_ code,
// unchanged.
int sign(const char* msgPath, const char* outPath, EVP_PKEY* key, const SignArgs& args = {}) {
  return dkimSignatureSet(msgPath, outPath, key, args.flags, args.headerSpec, args.limit, args.domain,
                          args.identity, args.selector);
}

// Runs `body` in a child process (for process-wide limits) and gives its exit status, -1 when
// it did not exit normally.
int runInChild(const std::function<int()>& body) {
  // The child gets a copy of the parent's memory, so a gtest failure recorded there would be lost:
  // `body` has to report through its return value, of which the exit status keeps the low eight
  // bits.
  const pid_t pid = ::fork();
  // _exit skips destructors and exit handlers, so the child does not run the parent's cleanup or
  // flush its copied output buffers a second time.
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads a FIFO or pipe to its end on a thread: `limit` bytes at most, then closes it.
class Drain {
 public:
  // The open happens on the thread because opening a FIFO for reading blocks until a writer comes,
  // and the writer is the code that the constructor's caller runs next. The thread uses `this`, so
  // the object must stay where it is until it is joined.
  explicit Drain(std::string path, size_t limit = SIZE_MAX) : path_(std::move(path)), limit_(limit) {
    thread_ = std::thread([this] { run(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); });
  }
  // Takes over the descriptor, which run() closes. path_ stays empty, so wait() goes straight to
  // the join; the caller must close the write end first, or the reader may wait for more bytes
  // without end.
  explicit Drain(int fd, size_t limit = SIZE_MAX) : limit_(limit) {
    thread_ = std::thread([this, fd] { run(fd); });
  }
  // A std::thread destroyed while still joinable ends the program, so leaving the scope has to
  // join, even after a failed assertion.
  ~Drain() { wait(); }
  // For a FIFO that no writer opened (a signing that failed first), opens it once for writing,
  // so that the reader's open returns and sees the end.
  const std::string& wait() {
    // finished_ turns true at the end of run(), so the loop also covers a reader that has not
    // reached its open yet.
    while (!path_.empty() && !finished_) {
      // With O_NONBLOCK this open fails at once while no reader has the FIFO open, instead of
      // blocking; the loop then tries again after a millisecond.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The check makes a second call harmless, such as the destructor's after an explicit wait().
    // After the join the thread's writes to data_ are visible here, which is why data_ needs no
    // lock.
    if (thread_.joinable()) thread_.join();
    return data_;
  }

 private:
  // A negative descriptor, from a failed open, skips both the reading and the close and still sets
  // finished_, so wait() cannot hang on it.
  void run(int fd) {
    char buffer[65536];
    while (fd >= 0 && data_.size() < limit_) {
      // Caps the read at what is left of the limit: with a limit of 1000 and nothing read yet,
      // 1000 bytes are asked for, not 65536.
      const size_t want = std::min(sizeof buffer, limit_ - data_.size());
      const ssize_t n = ::read(fd, buffer, want);
      // The end of the pipe and a read error both stop the loop, and what was read so far is kept.
      if (n <= 0) break;
      data_.append(buffer, static_cast<size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    // Comes last, after the close, since wait() stops poking the FIFO once it sees this.
    finished_ = true;
  }
  std::string path_;
  size_t limit_;
  std::string data_;
  // Atomic because wait() polls it while the reader thread is still running.
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// A record a peer verifier accepts for the public half of a test key.
std::string keyRecord(const char* pubName) {
  return "v=DKIM1; k=rsa; p=" + dkim_test::pemBase64(readFile(keyPath(pubName)));
}

// Debian's python3-dkim, a verifier of its own, asked whether it accepts the signed message.
std::string peerVerdict(const std::string& signedPath, const char* pubName) {
  TempDir dir;
  const std::string record = dir.write("record", keyRecord(pubName));
  // The lookup function hands back the record file for whatever name is asked, so no DNS query is
  // made and the d= and s= of the message need no published key.
  const std::string script = dir.write("verify.py",
                                       "import sys, dkim\n"
                                       "msg = open(sys.argv[1], 'rb').read()\n"
                                       "rec = open(sys.argv[2], 'rb').read()\n"
                                       "ok = dkim.verify(msg, dnsfunc=lambda name, timeout=5: rec)\n"
                                       "print('pass' if ok else 'fail')\n");
  int status = 0;
  // Standard error is folded into the output, so a Python traceback is returned as the verdict and
  // shows up in the failed comparison with "pass".
  std::string out =
      runCommand("/usr/bin/python3 '" + script + "' '" + signedPath + "' '" + record + "' 2>&1", &status);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Makes a key whose type is restricted to PSS padding, so it cannot give the PKCS#1 v1.5 signature
// that the rsa- algorithms need. A failure at any step returns null, which the caller asserts
// against.
UniquePtr<EVP_PKEY> generateRsaPss() {
  UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr));
  EVP_PKEY* key = nullptr;
  // The order matters: the context must be initialized for key generation before the size can be
  // set, and both come before the generation. `key` starts null so that OpenSSL allocates it; the
  // caller's UniquePtr then owns it.
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) != 1 || EVP_PKEY_generate(ctx.get(), &key) != 1) {
    return nullptr;
  }
  return UniquePtr<EVP_PKEY>(key);
}

// The body ends in a single CR LF, so its "simple" form is the body itself.
const char kJoeMessage[] =
    "From: Joe SixPack <joe@football.example.com>\r\n"
    "To: Suzie Q <suzie@shopping.example.net>\r\n"
    "Subject: Is dinner ready?\r\n"
    "Date: Fri, 11 Jul 2003 21:00:37 -0700 (PDT)\r\n"
    "Message-ID: <20030712040037.46341.5F8J@football.example.com>\r\n"
    "\r\n"
    "Hi.\r\n"
    "\r\n"
    "We lost the game. Are you hungry yet?\r\n"
    "\r\n"
    "Joe.\r\n";

// ---- Whole signed messages ----

TEST(SignatureSetTest, WritesTheExactSignedMessage) {
  // One row holds the message and the three hand-made canonical texts from which the expected
  // signature is computed, so an error in the library's canonicalization cannot hide in the
  // expectation.
  struct Case {
    const char* name;
    const char* key;
    const char* pub;
    SignArgs args;
    // The output with "{sig}" where the field goes; the input is this without "{sig}".
    std::string message;
    // The field up to "b=", written out by hand with "{bh}" for the body hash.
    std::string field;
    // The header hash input (the hashed fields and the field, canonicalized), by hand.
    std::string hashedHeaders;
    // The canonical body (or its first l= bytes), by hand.
    std::string hashedBody;
  };
  const std::string joe = std::string("{sig}") + kJoeMessage;
  // In the second row X-Missing is dropped from h= because the message has no such field, while
  // the "+" keeps X-Forced listed although it adds nothing to the hash. The two Received fields
  // are hashed bottom-up, "from c by d" first. In the third, relaxed "Hello   world" becomes
  // "Hello world" and l=5 leaves "Hello". In the fourth, un-stuffing turns "..Dot line" into ".Dot
  // line", and 11 + 7 bytes give l=18. The field is hashed with an empty b= and without its final
  // CR LF.
  const Case cases[] = {
      {"simple/simple rsa-sha256, default header selection", "rsa1024.pem", "rsa1024.pub.pem", {}, joe,
       "DKIM-Signature: v=1; q=dns/txt; c=simple/simple; a=rsa-sha256;\r\n"
       " bh={bh}; d=example.com;\r\n"
       " h=From:Subject:Date:To; s=brisbane;\r\n"
       " b=",
       "From: Joe SixPack <joe@football.example.com>\r\n"
       "Subject: Is dinner ready?\r\n"
       "Date: Fri, 11 Jul 2003 21:00:37 -0700 (PDT)\r\n"
       "To: Suzie Q <suzie@shopping.example.net>\r\n"
       "DKIM-Signature: v=1; q=dns/txt; c=simple/simple; a=rsa-sha256;\r\n"
       " bh={bh}; d=example.com;\r\n"
       " h=From:Subject:Date:To; s=brisbane;\r\n"
       " b=",
       "Hi.\r\n\r\nWe lost the game. Are you hungry yet?\r\n\r\nJoe.\r\n"},
      {"relaxed/relaxed rsa-sha256, 2048-bit key, repeated names bottom-up, i=",
       "rsa2048.pem",
       "rsa2048.pub.pem",
       {DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY, "From:To:Subject:Received:Received:X-Missing:+X-Forced",
        DKIM_NO_LIMIT, "football.example.com", "joe@football.example.com", "brisbane"},
       "{sig}"
       "Received: from a by b; Fri, 11 Jul 2003\r\n"
       "Received: from c by d;\r\n\tFri, 11 Jul 2003\r\n"
       "From: Joe SixPack <joe@football.example.com>\r\n"
       "To:   Suzie Q  <suzie@shopping.example.net>  \r\n"
       "Subject:Is dinner\r\n  ready?\r\n"
       "\r\n"
       "Hi.  \r\n"
       "\r\n"
       "We  lost\tthe game.\r\n"
       "\r\n"
       "\r\n",
       "DKIM-Signature: v=1; q=dns/txt; c=relaxed/relaxed; a=rsa-sha256;\r\n"
       " bh={bh}; d=football.example.com;\r\n"
       " i=joe@football.example.com; h=From:To:Subject:Received:Received:X-Forced;\r\n"
       " s=brisbane;\r\n"
       " b=",
       "from:Joe SixPack <joe@football.example.com>\r\n"
       "to:Suzie Q <suzie@shopping.example.net>\r\n"
       "subject:Is dinner ready?\r\n"
       "received:from c by d; Fri, 11 Jul 2003\r\n"
       "received:from a by b; Fri, 11 Jul 2003\r\n"
       "dkim-signature:v=1; q=dns/txt; c=relaxed/relaxed; a=rsa-sha256; bh={bh}; d=football.example.com; "
       "i=joe@football.example.com; h=From:To:Subject:Received:Received:X-Forced; s=brisbane; b=",
       "Hi.\r\n\r\nWe lost the game.\r\n"},
      {"simple/relaxed rsa-sha1, l= cutting the body",
       "rsa1024.pem",
       "rsa1024.pub.pem",
       {DKIM_FL_RELAXED_BODY | DKIM_FL_SHA1, "+From,Subject", 5},
       "{sig}From: Joe SixPack <joe@football.example.com>\r\nSubject: Is dinner ready?\r\n\r\nHello   world\r\n",
       "DKIM-Signature: v=1; q=dns/txt; c=simple/relaxed; a=rsa-sha1;\r\n"
       " bh={bh}; d=example.com; h=From:Subject; l=5;\r\n"
       " s=brisbane;\r\n"
       " b=",
       "From: Joe SixPack <joe@football.example.com>\r\n"
       "Subject: Is dinner ready?\r\n"
       "DKIM-Signature: v=1; q=dns/txt; c=simple/relaxed; a=rsa-sha1;\r\n"
       " bh={bh}; d=example.com; h=From:Subject; l=5;\r\n"
       " s=brisbane;\r\n"
       " b=",
       "Hello"},
      {"relaxed/simple rsa-sha1, dot-stuffed, l= kept for the whole body, below Return-Path",
       "rsa2048.pem",
       "rsa2048.pub.pem",
       {DKIM_FL_RELAXED_HEADER | DKIM_FL_SHA1 | DKIM_FL_DOT_STUFFED | DKIM_FL_KEEP_LENGTH, "From", DKIM_NO_LIMIT,
        "example.com", "", "brisbane"},
       "Return-Path: <joe@football.example.com>\r\n{sig}From: Joe SixPack <joe@football.example.com>\r\n"
       "\r\n..Dot line\r\nplain\r\n",
       "DKIM-Signature: v=1; q=dns/txt; c=relaxed/simple; a=rsa-sha1;\r\n"
       " bh={bh}; d=example.com; h=From; l=18; s=brisbane;\r\n"
       " b=",
       "from:Joe SixPack <joe@football.example.com>\r\n"
       "dkim-signature:v=1; q=dns/txt; c=relaxed/simple; a=rsa-sha1; bh={bh}; d=example.com; h=From; l=18; "
       "s=brisbane; b=",
       ".Dot line\r\nplain\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool sha1 = (c.args.flags & DKIM_FL_SHA1) != 0;
    // The expectation is built in the order of the dependencies: the body hash goes into the
    // header text, that text is signed, and the signature is folded behind " b=".
    const std::string bh = dkim_test::opensslDigestBase64(c.hashedBody, sha1);
    const std::string b = opensslSignBase64(replaceAll(c.hashedHeaders, "{bh}", bh), c.key, sha1);
    const std::string expected =
        replaceAll(c.message, "{sig}", replaceAll(c.field, "{bh}", bh) + foldB(b));
    // Removing the marker gives the unsigned message, so input and expected output come from the
    // same text.
    const std::string input = replaceAll(c.message, "{sig}", "");
    const auto key = loadKey(c.key);

    TempDir dir;
    const std::string msg = dir.write("msg", input);
    const std::string out = dir.file("out");
    // The named output is written first, while `msg` still holds the unsigned input that the later
    // signings also need.
    ASSERT_EQ(sign(msg.c_str(), out.c_str(), key.get(), c.args), DKIM_OK);
    EXPECT_EQ(escapeBytes(readFile(out)), escapeBytes(expected));
    EXPECT_EQ(readFile(msg), input);
    // A peer verifier does not undo dot-stuffing.
    if ((c.args.flags & DKIM_FL_DOT_STUFFED) == 0) {
      // This catches what the openssl comparison cannot, namely a mistake made alike in the
      // hand-written texts and in the library.
      EXPECT_EQ(peerVerdict(out, c.pub), "pass");
    }

    // Flag bits beyond the eight have no effect.
    SignArgs unknownBits = c.args;
    // Sets the upper 24 bits and keeps the low eight as the row has them.
    unknownBits.flags |= 0xFFFFFF00u;
    const std::string other = dir.file("other");
    // Needs a new name, because most rows do not ask for overwriting and `out` already exists.
    ASSERT_EQ(sign(msg.c_str(), other.c_str(), key.get(), unknownBits), DKIM_OK);
    EXPECT_TRUE(readFile(other) == expected);

    // In place gives the same bytes.
    ASSERT_EQ(sign(msg.c_str(), nullptr, key.get(), c.args), DKIM_OK);
    EXPECT_EQ(escapeBytes(readFile(msg)), escapeBytes(expected));
    // The two outputs and the message, with no temporary file left from signing in place.
    EXPECT_EQ(listDirectory(dir.path()), "msg other out");
  }
}

TEST(SignatureSetTest, PlacesTheFieldAboveTheFirstSignatureElseBelowReturnPathElseOnTop) {
  struct Case {
    const char* name;
    std::string message;  // "{sig}" where the new field must go
  };
  const std::string body = "\r\nbody\r\n";
  // Only its name matters for the placement. It has no "q=dns/txt" after "v=1;", so signatureField
  // passes over it and finds the new field.
  const std::string oldSig = "DKIM-Signature: v=1; a=rsa-sha256; d=old.example; s=x; h=From; bh=; b=\r\n";
  // An existing signature decides first, even below a Return-Path; without one, the first
  // Return-Path does, wherever it stands. In the second row the field goes to offset 30, the
  // length of the Return-Path line with its CR LF. Names match without regard to case.
  const Case cases[] = {
      {"neither: the first line", "{sig}From: a@example.com\r\nTo: b@example.com\r\n" + body},
      {"Return-Path first: the second line", "Return-Path: <a@example.com>\r\n{sig}From: a@example.com\r\n" + body},
      {"Return-Path further down", "Received: x\r\nReturn-Path: <a@example.com>\r\n{sig}From: a@example.com\r\n" + body},
      {"two Return-Paths: below the first",
       "Return-Path: <a@example.com>\r\n{sig}Return-Path: <b@example.com>\r\nFrom: a@example.com\r\n" + body},
      {"a signature below a Return-Path: right above it",
       "Return-Path: <a@example.com>\r\nReceived: x\r\n{sig}" + oldSig + "From: a@example.com\r\n" + body},
      {"a signature on top", "{sig}" + oldSig + "Return-Path: <a@example.com>\r\nFrom: a@example.com\r\n" + body},
      {"names in other case",
       "return-path: <a@example.com>\r\nX: y\r\n{sig}dkim-signature: v=1; d=old.example; b=\r\nFrom: a\r\n" + body},
      {"two signatures: above the first", "From: a\r\n{sig}" + oldSig + "To: b\r\n" + oldSig + body},
      {"no header fields", "{sig}" + body},
  };
  const auto key = loadKey("rsa1024.pem");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string msg = dir.write("msg", replaceAll(c.message, "{sig}", ""));
    const std::string out = dir.file("out");
    ASSERT_EQ(sign(msg.c_str(), out.c_str(), key.get()), DKIM_OK);
    const std::string output = readFile(out);
    size_t at = 0;
    const std::string field = signatureField(output, &at);
    ASSERT_FALSE(field.empty()) << escapeBytes(output);
    // The field is taken from the output and put back at the marker, so this compares the place
    // and the surrounding bytes while the contents of the field stay out of it.
    EXPECT_EQ(escapeBytes(output), escapeBytes(replaceAll(c.message, "{sig}", field)));
    // Up to the marker the input is unchanged, so the marker's offset in the row is also the
    // field's offset in the output.
    EXPECT_EQ(at, c.message.find("{sig}"));
  }
}

TEST(SignatureSetTest, WritesLengthTagAsTheLimitAndKeepLengthSay) {
  // Canonical "simple" body of 14 bytes.
  const std::string body = "Hello\r\nWorld\r\n";
  struct Case {
    uint64_t limit;
    uint32_t flags;
    const char* l;  // the l= value, or "(absent)"
    size_t hashed;  // body bytes in bh=
  };
  // A limit within the body, the full 14 bytes included, is written as l=. A limit of 100 covers
  // more than there is and counts as none: l= is left out, or is 14 with DKIM_FL_KEEP_LENGTH.
  // Limit 0 is a real limit that hashes nothing.
  const Case cases[] = {
      {DKIM_NO_LIMIT, 0, "(absent)", 14},
      {DKIM_NO_LIMIT, DKIM_FL_KEEP_LENGTH, "14", 14},
      {5, 0, "5", 5},
      {5, DKIM_FL_KEEP_LENGTH, "5", 5},
      {14, 0, "14", 14},
      {0, 0, "0", 0},
      {0, DKIM_FL_KEEP_LENGTH, "0", 0},
      {100, 0, "(absent)", 14},
      {100, DKIM_FL_KEEP_LENGTH, "14", 14},
      // Above the largest limit is no limit, not a negative one that hashes nothing.
      {UINT64_MAX, 0, "(absent)", 14},
      {DKIM_NO_LIMIT + 1, DKIM_FL_KEEP_LENGTH, "14", 14},
  };
  const auto key = loadKey("rsa1024.pem");
  TempDir dir;
  const std::string msg = dir.write("msg", "From: a@example.com\r\n\r\n" + body);
  const std::string out = dir.file("out");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " flags " << c.flags);
    SignArgs args;
    args.limit = c.limit;
    // The rows share one output file, so each signing after the first has to replace it.
    args.flags = c.flags | DKIM_FL_OVERWRITE;
    ASSERT_EQ(sign(msg.c_str(), out.c_str(), key.get(), args), DKIM_OK);
    const std::string field = signatureField(readFile(out));
    EXPECT_EQ(tagValue(field, "l"), c.l);
    // For limit 5 this is the digest of "Hello", and for limit 0 that of the empty string.
    EXPECT_EQ(tagValue(field, "bh"), dkim_test::opensslDigestBase64(body.substr(0, c.hashed)));
    EXPECT_EQ(peerVerdict(out, "rsa1024.pub.pem"), "pass");
  }
}

TEST(SignatureSetTest, TakesIdentityAndDomainAsGiven) {
  struct Case {
    const char* domain;
    const char* identity;
    const char* d;
    const char* i;
  };
  // An empty identity counts as absent, but an empty domain is written as an empty d=. A subdomain
  // of d= is accepted and the comparison ignores case, yet both values are written in the case
  // given. In the local part a space, ";" and "=" become =20, =3B and =3D, since they would
  // otherwise disturb the tag list.
  const Case cases[] = {
      {"example.com", nullptr, "example.com", "(absent)"},
      {"example.com", "", "example.com", "(absent)"},
      {"example.com", "joe@example.com", "example.com", "joe@example.com"},
      {"example.com", "joe@EXAMPLE.Com", "example.com", "joe@EXAMPLE.Com"},
      {"example.com", "joe@mail.example.com", "example.com", "joe@mail.example.com"},
      {"Example.COM", "joe@sub.example.com", "Example.COM", "joe@sub.example.com"},
      {"example.com", "@example.com", "example.com", "@example.com"},
      {"example.com", "a@b@example.com", "example.com", "a@b@example.com"},
      {"example.com", "joe smith;x=@example.com", "example.com", "joe=20smith=3Bx=3D@example.com"},
      {"", nullptr, "", "(absent)"},
      {"", "joe@", "", "joe@"},
  };
  const auto key = loadKey("rsa1024.pem");
  TempDir dir;
  const std::string msg = dir.write("msg", kJoeMessage);
  const std::string out = dir.file("out");
  for (const auto& c : cases) {
    // A null identity is printed as a word, because a null char pointer must not be streamed.
    SCOPED_TRACE(testing::Message() << "d=" << c.domain << " identity " << (c.identity ? c.identity : "null"));
    SignArgs args;
    args.flags = DKIM_FL_OVERWRITE;
    args.domain = c.domain;
    args.identity = c.identity;
    ASSERT_EQ(sign(msg.c_str(), out.c_str(), key.get(), args), DKIM_OK);
    const std::string field = signatureField(readFile(out));
    EXPECT_EQ(tagValue(field, "d"), c.d);
    EXPECT_EQ(tagValue(field, "i"), c.i);
  }
}

// ---- The message bytes are kept ----

TEST(SignatureSetTest, KeepsEveryHeaderAndBodyByteOfTheMessage) {
  struct Case {
    const char* name;
    std::string message;
    uint32_t flags;
    bool peer;  // a peer verifier reads the body as we hashed it
  };
  std::string binary;  // every byte value, bare CR and LF included
  // The pattern is computed, not random, so a failure repeats with the same bytes on the next run.
  for (size_t i = 0; i < (1u << 20); ++i) binary += static_cast<char>((i * 2654435761u) >> 13);
  std::string lines;  // every byte value but CR and LF, in lines of 1000 bytes
  for (size_t i = 0; i < (1u << 20); ++i) {
    const char c = static_cast<char>((i * 2654435761u) >> 13);
    // Position 999 of each thousand becomes CR LF, so a full line has 999 bytes of content. The
    // last piece, 576 bytes, has no line end. CR and LF from the pattern turn into spaces, which
    // keeps stray line ends out.
    lines += i % 1000 == 999 ? std::string("\r\n") : std::string(1, c == '\r' || c == '\n' ? ' ' : c);
  }
  std::string manyFields;
  for (int i = 0; i < 600; ++i) manyFields += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
  const std::string from = "From: a@example.com\r\n";
  // The lengths and contents stress different limits: long lines and fields, NUL bytes, which need
  // the s suffix to stay in the literal, and bodies that lack a line end or are missing
  // altogether. With DKIM_FL_DOT_STUFFED the doubled dots are undone for the hash but stay in the
  // written message.
  const Case cases[] = {
      {"short", from + "\r\nHello\r\n", 0, true},
      {"dot-stuffed body, dots kept", from + "\r\n..leading\r\n.\r\n...\r\nend\r\n", DKIM_FL_DOT_STUFFED, false},
      {"a body line of 2047 bytes", from + "\r\n" + std::string(2045, 'a') + "\r\nnext\r\n", 0, true},
      {"a body line of 3000 bytes", from + "\r\n" + std::string(2998, 'b') + "\r\n", DKIM_FL_RELAXED_BODY, true},
      {"a body line of 70000 bytes", from + "\r\n" + std::string(70000, 'c') + "\r\n", 0, true},
      {"NUL bytes in the body", from + "\r\nA\0B\r\n\0\0\r\n\0"s + std::string(3000, '\0') + "\r\n", 0, true},
      {"NUL bytes, relaxed", from + "\r\n\0 \0\t \r\n"s, DKIM_FL_RELAXED_BODY, true},
      {"a body without a final line end", from + "\r\nno end", 0, true},
      // Bare LF and CR are not mail line ends: a peer verifier reads them otherwise.
      {"LF-only line ends in the body", from + "\r\none\ntwo\n\n", 0, false},
      {"an empty body", from + "\r\n", 0, true},
      {"no empty line", from + "To: b@example.com\r\n", 0, true},
      {"1 MiB of every byte value", from + "\r\n" + binary, 0, false},
      {"1 MiB of every byte value, relaxed", from + "\r\n" + binary, DKIM_FL_RELAXED_BODY, false},
      {"1 MiB in lines", from + "\r\n" + lines, 0, true},
      {"1 MiB in lines, relaxed", from + "\r\n" + lines, DKIM_FL_RELAXED_BODY | DKIM_FL_RELAXED_HEADER, true},
      {"a folded header field of 70000 bytes",
       from + "X-Long: " + std::string(35000, 'x') + "\r\n\t" + std::string(35000, 'y') + "\r\n\r\nbody\r\n", 0, true},
      {"600 header fields", from + manyFields + "\r\nbody\r\n", DKIM_FL_RELAXED_HEADER, true},
  };
  const auto key = loadKey("rsa1024.pem");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, because the named output is made without overwrite and the
    // final listing must match exactly.
    TempDir dir;
    const std::string msg = dir.write("msg", c.message);
    const std::string out = dir.file("out");
    SignArgs args;
    args.flags = c.flags;
    ASSERT_EQ(sign(msg.c_str(), out.c_str(), key.get(), args), DKIM_OK);
    const std::string output = readFile(out);
    const std::string field = signatureField(output);
    ASSERT_FALSE(field.empty());
    // The field on top, then every byte of the input; a message without the empty line gets it.
    const std::string input = c.message.find("\r\n\r\n") == std::string::npos ? c.message + "\r\n" : c.message;
    // No row has a Return-Path or an older signature, so the field belongs on top. EXPECT_TRUE
    // with a cut excerpt keeps a failure from printing a megabyte.
    EXPECT_TRUE(output == field + input) << escapeBytes(output.substr(0, 400));
    if (c.peer) {
      EXPECT_EQ(peerVerdict(out, "rsa1024.pub.pem"), "pass");
    }

    // A pipe takes the same bytes (the kernel copies to it in another way).
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader has to exist before the signing starts, since opening a FIFO for writing blocks
    // until one does.
    Drain drain(fifo);
    // The FIFO is already there, so without this flag it would be refused as an existing output.
    args.flags |= DKIM_FL_OVERWRITE;
    ASSERT_EQ(sign(msg.c_str(), fifo.c_str(), key.get(), args), DKIM_OK);
    // Equal to the file output as a whole, signature included, because the same input and key give
    // the same signature.
    EXPECT_TRUE(drain.wait() == output);

    // In place too.
    ASSERT_EQ(sign(msg.c_str(), nullptr, key.get(), args), DKIM_OK);
    EXPECT_TRUE(readFile(msg) == output);
    EXPECT_EQ(listDirectory(dir.path()), "fifo msg out");
  }
}

// ---- Result codes and the files left behind ----

TEST(SignatureSetTest, NoKeyComesFirstAndTouchesNothing) {
  TempDir dir;
  const std::string msg = dir.write("msg", kJoeMessage);
  const std::string out = dir.file("out");
  // The output path is fresh and the other arguments pass, so nothing but the key can be at fault.
  EXPECT_EQ(dkimSignatureSet(msg.c_str(), out.c_str(), nullptr, 0, nullptr, DKIM_NO_LIMIT, "example.com", nullptr,
                             "s"),
            DKIM_ERR_NO_KEY);
  EXPECT_EQ(dkimSignatureSet(msg.c_str(), nullptr, nullptr, 0, nullptr, DKIM_NO_LIMIT, "example.com", nullptr, "s"),
            DKIM_ERR_NO_KEY);
  // With everything null, both a null message path and a null domain would have errors of their
  // own; the key is reported before either.
  EXPECT_EQ(dkimSignatureSet(nullptr, nullptr, nullptr, 0, nullptr, DKIM_NO_LIMIT, nullptr, nullptr, nullptr),
            DKIM_ERR_NO_KEY);
  // Here the message is missing and the header selection, domain and identity are malformed as
  // well, and the missing key still comes first.
  EXPECT_EQ(dkimSignatureSet(dir.file("missing").c_str(), out.c_str(), nullptr, 0, "From\r\n", DKIM_NO_LIMIT,
                             "a;b", "x", "s"),
            DKIM_ERR_NO_KEY);
  // No output appeared, and no temporary file from the in-place call either.
  EXPECT_EQ(listDirectory(dir.path()), "msg");
  EXPECT_EQ(readFile(msg), kJoeMessage);
}

TEST(SignatureSetTest, RefusesArgumentsThatWouldBreakTheFieldBeforeTouchingAnyFile) {
  struct Case {
    const char* name;
    const char* domain;
    const char* selector;
    const char* headerSpec;
    const char* identity;
  };
  // Line breaks would start a new header field and ";" would start a new tag, so both are refused,
  // not escaped. An identity must lie in d= or below it: "mail.example.com" does not cover
  // example.com, and "badexample.com" has no dot before the matching end.
  const Case cases[] = {
      {"no domain", nullptr, "s", nullptr, nullptr},
      {"no selector", "example.com", nullptr, nullptr, nullptr},
      {"CR LF in the domain", "example.com\r\nX-Injected: 1", "s", nullptr, nullptr},
      {"LF in the domain", "example.com\n", "s", nullptr, nullptr},
      {"CR in the selector", "example.com", "s\r", nullptr, nullptr},
      {"LF in the selector", "example.com", "s\nX: y", nullptr, nullptr},
      {"; in the domain", "example.com; x=y", "s", nullptr, nullptr},
      {"; in the selector", "example.com", "s;t=1", nullptr, nullptr},
      {"CR LF in the header selection", "example.com", "s", "From\r\nX-Injected: 1", nullptr},
      {"LF in the header selection", "example.com", "s", "From,\nTo", nullptr},
      {"identity without @", "example.com", "s", nullptr, "joe.example.com"},
      {"identity of another domain", "example.com", "s", nullptr, "joe@example.org"},
      {"identity of a domain that only ends like d=", "example.com", "s", nullptr, "joe@badexample.com"},
      {"identity of a parent domain", "mail.example.com", "s", nullptr, "joe@example.com"},
      {"identity with an empty domain", "example.com", "s", nullptr, "joe@"},
      {"identity whose last @ is not d=", "example.com", "s", nullptr, "joe@example.com@evil.org"},
      {"identity under an empty d=", "", "s", nullptr, "joe@example.com"},
  };
  // Loaded once for the whole table; with a null key the rows would stop at DKIM_ERR_NO_KEY and
  // test nothing.
  const auto key = loadKey("rsa1024.pem");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string msg = dir.write("msg", kJoeMessage);
    const std::string out = dir.file("out");
    EXPECT_EQ(dkimSignatureSet(msg.c_str(), out.c_str(), key.get(), 0, c.headerSpec, DKIM_NO_LIMIT, c.domain,
                               c.identity, c.selector),
              DKIM_ERR_FAILED);
    // The in-place form must refuse too, since here a malformed field would end up in the message
    // itself.
    EXPECT_EQ(dkimSignatureSet(msg.c_str(), nullptr, key.get(), 0, c.headerSpec, DKIM_NO_LIMIT, c.domain,
                               c.identity, c.selector),
              DKIM_ERR_FAILED);
    // Refused before the message is opened: not even a missing one is noticed.
    EXPECT_EQ(dkimSignatureSet(nullptr, out.c_str(), key.get(), 0, c.headerSpec, DKIM_NO_LIMIT, c.domain,
                               c.identity, c.selector),
              DKIM_ERR_FAILED);
    EXPECT_EQ(listDirectory(dir.path()), "msg");
    EXPECT_EQ(readFile(msg), kJoeMessage);
  }
}

TEST(SignatureSetTest, ReportsEachFailureAndLeavesTheFilesAsTheyWere) {
  struct Case {
    const char* name;
    std::string message;  // empty: no message file
    bool directory;       // the message path names a directory
    bool nullPath;
    const char* key;      // a key file, or "ec", "rsa-pss", "public"
    int expected;
  };
  const std::string good = kJoeMessage;
  // Header errors give DKIM_ERR_MESSAGE, while unreadable input and unusable keys give
  // DKIM_ERR_FAILED. With LF-only line ends no CR LF ends the header line. Key rows carry a good
  // message, so that the key alone decides.
  const Case cases[] = {
      {"no message path", "", false, true, "rsa1024.pem", DKIM_ERR_OPEN},
      {"a missing message", "", false, false, "rsa1024.pem", DKIM_ERR_OPEN},
      {"a directory as the message (read error)", "", true, false, "rsa1024.pem", DKIM_ERR_FAILED},
      {"a field line without a colon", "From: a\r\nno colon\r\n\r\nbody\r\n", false, false, "rsa1024.pem",
       DKIM_ERR_MESSAGE},
      {"a continuation line first", " From: a\r\n\r\nbody\r\n", false, false, "rsa1024.pem", DKIM_ERR_MESSAGE},
      {"a NUL byte in the header", "From: a\0b\r\n\r\nbody\r\n"s, false, false, "rsa1024.pem",
       DKIM_ERR_MESSAGE},
      {"LF-only line ends", "From: a\nTo: b\n\nbody\n", false, false, "rsa1024.pem", DKIM_ERR_MESSAGE},
      // The field would be glued to the last line, and its line end would not match the hash.
      {"the file ends inside the last header line", "From: a@example.com\r\nSubject: hi", false, false,
       "rsa1024.pem", DKIM_ERR_MESSAGE},
      {"the file ends inside a Return-Path line", "From: a@example.com\r\nReturn-Path: <a@example.com>", false,
       false, "rsa1024.pem", DKIM_ERR_MESSAGE},
      {"an EC key", good, false, false, "ec", DKIM_ERR_FAILED},
      {"an RSA-PSS key", good, false, false, "rsa-pss", DKIM_ERR_FAILED},
      {"a public key only", good, false, false, "public", DKIM_ERR_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row and owned here, whichever branch fills it.
    UniquePtr<EVP_PKEY> key;
    if (std::strcmp(c.key, "ec") == 0) {
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    } else if (std::strcmp(c.key, "rsa-pss") == 0) {
      key = generateRsaPss();
    } else if (std::strcmp(c.key, "public") == 0) {
      key.reset(dkimLoadPubKey(keyPath("rsa1024.pub.pem").c_str(), nullptr));
    } else {
      key = loadKey(c.key);
    }
    // Guards the table: if a key could not be made, the signer would report DKIM_ERR_NO_KEY
    // instead of the row's code.
    ASSERT_NE(key, nullptr);
    TempDir dir;
    const std::string msg = dir.file("msg");
    if (c.directory) {
      ASSERT_EQ(::mkdir(msg.c_str(), 0700), 0);
    }
    // An empty text stands for "no file", so a row cannot describe an empty message file.
    if (!c.message.empty()) dkim_test::writeFile(msg, c.message);
    const char* msgPath = c.nullPath ? nullptr : msg.c_str();
    const std::string out = dir.file("out");
    // Taken after the setup, as the rows start with a file, a directory or nothing at the message
    // path.
    const std::string before = listDirectory(dir.path());
    // The named form, then both spellings of in place, null and "", have to agree on the code.
    EXPECT_EQ(sign(msgPath, out.c_str(), key.get()), c.expected);
    EXPECT_EQ(sign(msgPath, nullptr, key.get()), c.expected);
    EXPECT_EQ(sign(msgPath, "", key.get()), c.expected);
    EXPECT_EQ(listDirectory(dir.path()), before);
    if (!c.message.empty()) {
      EXPECT_EQ(readFile(msg), c.message);
    }
  }
}

TEST(SignatureSetTest, AnExistingOutputIsLeftAloneUnlessOverwriteIsSet) {
  const auto key = loadKey("rsa1024.pem");
  TempDir dir;
  const std::string msg = dir.write("msg", kJoeMessage);
  const std::string ref = dir.file("ref");
  // The reference is signed under a fresh name; the overwritten file must later equal it byte for
  // byte.
  ASSERT_EQ(sign(msg.c_str(), ref.c_str(), key.get()), DKIM_OK);
  // Longer than the signed message, so that a replacement which is not truncated shows.
  const std::string old(10000, 'o');
  const std::string out = dir.write("out", old);
  // A mode that a newly created file would not get by default, so a refused signing that still
  // recreated the file would show.
  ASSERT_EQ(::chmod(out.c_str(), 0604), 0);

  // The refusal must leave both the contents and the permission bits alone, which the next checks
  // confirm.
  EXPECT_EQ(sign(msg.c_str(), out.c_str(), key.get()), DKIM_ERR_EXISTS);
  EXPECT_TRUE(readFile(out) == old);
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  SignArgs overwrite;
  overwrite.flags = DKIM_FL_OVERWRITE;
  EXPECT_EQ(sign(msg.c_str(), out.c_str(), key.get(), overwrite), DKIM_OK);
  // Fails if a tail of the 10000 old bytes is left behind the shorter signed message.
  EXPECT_TRUE(readFile(out) == readFile(ref));
  EXPECT_EQ(readFile(msg), kJoeMessage);
  EXPECT_EQ(listDirectory(dir.path()), "msg out ref");
}

TEST(SignatureSetTest, AnOutputPathNamingTheMessageSignsInPlaceOnlyWithOverwrite) {
  struct Case {
    const char* name;
    const char* link;  // "same", "hard", "symbolic"
    bool overwrite;
    int expected;
    const char* listing;
  };
  // The output is recognized as the message by more than its path text, since a hard link and a
  // symbolic link have other names. Without overwrite they are plain existing files and are
  // refused.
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
    const std::string ref = dir.file("ref");
    // Signed before the link is made and before the message changes, this gives the bytes expected
    // at the message path.
    ASSERT_EQ(sign(msg.c_str(), ref.c_str(), key.get()), DKIM_OK);
    std::string outPath = msg;
    if (std::strcmp(c.link, "hard") == 0) {
      outPath = dir.file("alias");
      ASSERT_EQ(::link(msg.c_str(), outPath.c_str()), 0);
    } else if (std::strcmp(c.link, "symbolic") == 0) {
      outPath = dir.file("alias");
      // The target is relative, so it resolves from the directory of the link and not from the
      // working directory.
      ASSERT_EQ(::symlink("msg", outPath.c_str()), 0);
    }
    SignArgs args;
    args.flags = c.overwrite ? DKIM_FL_OVERWRITE : 0;
    EXPECT_EQ(sign(msg.c_str(), outPath.c_str(), key.get(), args), c.expected);
    EXPECT_EQ(listDirectory(dir.path()), c.listing);
    const std::string signedMessage = readFile(ref);
    if (c.expected != DKIM_OK) {
      EXPECT_EQ(readFile(msg), kJoeMessage);
      // A refused row ends here; what follows holds for a message that was replaced.
      continue;
    }
    // Signed in place: the message path holds the signed message, with its permission bits.
    EXPECT_TRUE(readFile(msg) == signedMessage);
    struct stat st;
    ASSERT_EQ(::lstat(msg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Another hard link keeps the old content; a symbolic link still leads to the message.
    if (std::strcmp(c.link, "hard") == 0) {
      // The message name now belongs to a new file, so the second name still leads to the old one
      // with its old bytes.
      EXPECT_EQ(readFile(outPath), kJoeMessage);
    }
    if (std::strcmp(c.link, "symbolic") == 0) {
      ASSERT_EQ(::lstat(outPath.c_str(), &st), 0);
      // Had the link itself been replaced, it would now be a regular file and the message would
      // have stayed unsigned.
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_TRUE(readFile(outPath) == signedMessage);
    }
  }
}

TEST(SignatureSetTest, InPlaceKeepsThePermissionBitsAndANamedOutputFollowsTheUmask) {
  struct Case {
    mode_t message;
    mode_t umask;
    mode_t inPlace;
    mode_t named;
  };
  // The in-place mode is the message's own, cut to 0777, so 04755 becomes 0755. The named mode is
  // 0666 without the umask bits: 022 gives 0644 and 077 gives 0600. A read-only 0444 message can
  // still be signed in place, as its name passes to a new file.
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
    // The umask belongs to the whole process, so it is changed just around the two signings. Their
    // results are kept and checked after it is restored, because a failing ASSERT would leave the
    // function with the changed umask.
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

TEST(SignatureSetTest, TheTemporaryFileLiesBesideTheMessage) {
  struct Case {
    const char* name;
    const char* msgName;  // inside the directory
    bool relative;        // passed without a directory, from the directory as working directory
    const char* prefix;   // of the temporary file's name
  };
  // A backslash is an ordinary character in a Linux file name, so these files lie directly in the
  // directory. The part up to the last backslash still has to stay in front of the temporary name,
  // which starts with a dot after it.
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
    // Non-blocking, so that reading without an event fails at once instead of hanging the test.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // Added after the message was written, so the creations it reports are those made by the
    // signing.
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    if (c.relative) {
      ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    }
    // The result is held back until the working directory is restored, as a failing check before
    // that would leave later tests in the wrong place.
    const int result = sign(c.relative ? c.msgName : msg.c_str(), nullptr, key.get());
    if (c.relative) {
      ASSERT_EQ(::chdir(cwd), 0);
    }
    EXPECT_EQ(result, DKIM_OK);

    std::vector<std::string> created;
    // The events are read through an inotify_event pointer, so the byte buffer needs that type's
    // alignment.
    alignas(inotify_event) char events[8192];
    const ssize_t n = ::read(watch, events, sizeof events);
    // If the read fails, n is -1, the loop does not run and the check of the count reports it.
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      created.push_back(event->name);
      // Events vary in size: the fixed struct is followed by len bytes holding the padded name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    ::close(watch);
    // Giving the temporary file its final name is reported as a move, not a creation, so a single
    // event is expected.
    ASSERT_EQ(created.size(), 1u);
    // Hidden, named after the message, the process and six random characters.
    const std::string named = std::string(c.prefix) + ".msg.dkim-" + std::to_string(::getpid()) + "-";
    // For "a\msg" and process 1234 the name is "a\.msg.dkim-1234-" and six more characters; those
    // differ from run to run, so just their number is checked.
    EXPECT_EQ(created[0].size(), named.size() + 6) << created[0];
    EXPECT_EQ(created[0].compare(0, named.size(), named), 0) << created[0];
    EXPECT_EQ(listDirectory(dir.path()), c.msgName);
    EXPECT_EQ(signatureField(readFile(msg)).empty(), false);
  }
}

// A body large enough that a write limit or a closed pipe falls inside it.
std::string largeMessage() { return std::string(kJoeMessage) + std::string(200000, 'x') + "\r\n"; }

TEST(SignatureSetTest, AFailedWriteRemovesTheOutputAndKeepsTheMessage) {
  enum class Output { kInPlace, kNew, kExisting, kSymlink };
  struct Case {
    const char* name;
    Output output;
    rlim_t limit;  // the file size limit: inside the header block or inside the body
    const char* listing;
  };
  // A limit of 10 bytes breaks off inside the signed header, and 100000 inside the 200000 x's of
  // the body. When an existing regular output fails it is removed, old content included.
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
    // The limit is set in a child because it applies to the whole process and a lowered hard limit
    // cannot be raised again without privilege. Ignoring SIGXFSZ makes the write fail with an
    // error code; by default the signal would kill the child.
    const int result = runInChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{c.limit, c.limit};
      // 100 makes a failed setup visible as such in the comparison with DKIM_ERR_WRITE.
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
      SignArgs args;
      args.flags = DKIM_FL_OVERWRITE;
      return sign(msg.c_str(), c.output == Output::kInPlace ? nullptr : out.c_str(), key.get(), args);
    });
    EXPECT_EQ(result, DKIM_ERR_WRITE);
    EXPECT_EQ(listDirectory(dir.path()), c.listing);
    // Also for signing in place: the partial copy was in the temporary file, so the message still
    // has its old bytes.
    EXPECT_TRUE(readFile(msg) == message);
    if (c.output == Output::kSymlink) {
      struct stat st;
      ASSERT_EQ(::lstat(out.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      // The target held "old", and neither that nor a part of the signed message is left.
      EXPECT_EQ(readFile(dir.file("target")), "");
    }
  }
}

TEST(SignatureSetTest, AnOutputThatCannotBeCreatedLeavesNothing) {
  const auto key = loadKey("rsa1024.pem");
  TempDir dir;
  const std::string msg = dir.write("msg", kJoeMessage);
  // The directory "missing" does not exist, so the create fails; this counts as a write error, not
  // as DKIM_ERR_OPEN, which is for the message.
  EXPECT_EQ(sign(msg.c_str(), dir.file("missing/out").c_str(), key.get()), DKIM_ERR_WRITE);
  EXPECT_EQ(listDirectory(dir.path()), "msg");

  // No descriptor left for the output or the temporary file, whoever runs the test.
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "named");
    const int result = runInChild([&] {
      // A first signature sets up whatever OpenSSL keeps for the process.
      if (sign(msg.c_str(), dir.file("warm").c_str(), key.get()) != DKIM_OK) return 101;
      // Removed again so that the listing after the child shows just what the failed signing left.
      if (::unlink(dir.file("warm").c_str()) != 0) return 102;
      const int probe = ::open(msg.c_str(), O_RDONLY | O_CLOEXEC);  // the lowest free descriptor
      if (probe < 0) return 103;
      ::close(probe);
      // The limit is one above the highest descriptor allowed. If the probe got 5, the limit is 6:
      // the message can take 5, and the open of the output finds none left.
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

  // The default action of SIGPIPE would end the test program; ignored, it turns the write to the
  // closed pipe into an error. The old action is saved and put back before the checks.
  struct sigaction ignore = {}, saved = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  int result;
  {
    // The message is larger than a pipe's usual 64 KiB buffer, so the writer cannot finish before
    // the reader leaves after 1000 bytes. The inner scope joins the reader before the signal
    // action is restored.
    Drain reader(fifo, 1000);  // reads a little, then goes away
    SignArgs args;
    args.flags = DKIM_FL_OVERWRITE;
    result = sign(msg.c_str(), fifo.c_str(), key.get(), args);
  }
  ::sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(result, DKIM_ERR_WRITE);
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  // Unlike a regular output, a pipe must not be removed after a failure, nor replaced by a file of
  // the same name.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(listDirectory(dir.path()), "fifo msg");
  EXPECT_TRUE(readFile(msg) == message);
}

TEST(SignatureSetTest, AMessageThatCannotBeRepositionedIsAnOpenError) {
  const auto key = loadKey("rsa1024.pem");
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on its own thread, because this open blocks until the signer opens the FIFO for reading.
  // The message is small enough for the pipe's buffer, so the write does not wait for a reader to
  // take it.
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    EXPECT_TRUE(::write(fd, kJoeMessage, std::strlen(kJoeMessage)) > 0);
    ::close(fd);
  });
  // A FIFO opens for reading but cannot seek, and the signer reports that before it creates an
  // output.
  EXPECT_EQ(sign(fifo.c_str(), dir.file("out").c_str(), key.get()), DKIM_ERR_OPEN);
  writer.join();
  EXPECT_EQ(listDirectory(dir.path()), "fifo");
}

// ---- The pieces ----

TEST(WriteSignedMessageTest, AReadErrorWhileCopyingIsAWriteError) {
  struct Case {
    const char* name;
    bool directory;  // the reader's descriptor: a directory, else a file open for writing only
    bool pipe;       // the output: a pipe, else a regular file
  };
  // Both descriptors open without trouble and fail on the first read, the write-only one with
  // EBADF and the directory with EISDIR. Each is paired with a file and a pipe, as copying may
  // take another route for each.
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
    // "From: a" and its CR LF make 9 bytes; kHeaderListEnd appends to the list.
    ASSERT_EQ(headerListInsert(&headers.list, kHeaderListEnd, 9, "From: a\r\n"), 1);
    MessageReader reader;
    const int in = c.directory ? ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                               : ::open(dir.write("body", "body bytes\r\n").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_EQ(messageReaderAttach(&reader, in), DKIM_OK);
    if (c.pipe) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      // Takes over the read end, so just the write end is left to close here, and that must happen
      // before wait() for the reader to see the end.
      Drain drain(fds[0]);
      EXPECT_EQ(writeSignedMessage(fds[1], &reader, &headers.list), DKIM_ERR_WRITE);
      ::close(fds[1]);
      // The header and the empty line went out before the body was first read, so a pipe has
      // received them despite the error.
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
  // This field ends in a line end and a tab, 9 bytes again. It must be written as it is, with the
  // empty line's CR LF after it, and since the file has no To field it also shows that the header
  // comes from the list.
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
    // The second line read is the empty one, which leaves the reader at the start of the body,
    // where the copy has to begin.
    ASSERT_EQ(messageReaderLine(&reader, &piece, &lineEnds), ReadStatus::kData);
    ASSERT_EQ(piece, "\r\n");
    if (kind == 1) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      Drain drain(fds[0]);
      // The body is larger than a pipe's usual buffer, so this takes many partial transfers with
      // the Drain thread emptying the pipe.
      EXPECT_EQ(writeSignedMessage(fds[1], &reader, &headers.list), 0);
      ::close(fds[1]);
      EXPECT_TRUE(drain.wait() == expected);
      continue;
    }
    const std::string outPath = dir.file("out" + std::to_string(kind));
    // Linux's copy_file_range refuses a descriptor in append mode, so kind 2 stands for a file
    // where such a copy is not available.
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | (kind == 2 ? O_APPEND : 0),
                           0600);
    ASSERT_GE(out, 0);
    EXPECT_EQ(writeSignedMessage(out, &reader, &headers.list), 0);
    EXPECT_EQ(::close(out), 0);
    EXPECT_TRUE(readFile(outPath) == expected);
  }
}

// An empty handler, not SIG_IGN: an ignored signal does not interrupt a blocked write, while one
// with a handler does.
void ignoreSignal(int) {}

TEST(WriteSignedMessageTest, ResumesWritesThatSignalsCutShort) {
  TempDir dir;
  std::string header;
  // Over half a megabyte of header, far beyond a pipe's buffer, so the interruptions fall into the
  // header as well as the body.
  for (int i = 0; i < 20000; ++i) header += "X-Field-" + std::to_string(i) + ": some value\r\n";
  std::string body;
  for (int i = 0; i < 40000; ++i) body += "body line " + std::to_string(i) + "\r\n";
  const std::string msg = dir.write("msg", "From: a\r\n\r\n" + body);
  HeaderListOwner headers;
  size_t at = 0;
  while (at < header.size()) {
    // Each piece runs through its CR LF, so the pieces joined give `header` back exactly.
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
  // Blocked before the thread starts, because a new thread inherits the mask of its creator. The
  // alarm goes to the process, and this leaves the writing thread to receive it.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &alarm, &saved), 0);
  std::string received;
  std::thread slowReader([&] {
    char buffer[4096];
    for (int reads = 0;; ++reads) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
      // A pause after each 16 reads, at most 64 KiB, keeps the pipe full and the writer blocked
      // when the alarms arrive.
      if (reads % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::close(fds[0]);
  });
  // Unblocked again in this thread alone; the reader keeps the mask it started with.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &saved, nullptr), 0);

  // Alarms without SA_RESTART: a blocked write returns what it wrote so far, or EINTR.
  struct sigaction onAlarm = {}, savedAction = {};
  onAlarm.sa_handler = ignoreSignal;
  ASSERT_EQ(::sigaction(SIGALRM, &onAlarm, &savedAction), 0);
  // First after 300 microseconds and then every 300 microseconds, so one call is interrupted many
  // times.
  const itimerval every{{0, 300}, {0, 300}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
  // Checked at the end, after the timer, the handler and the thread are dealt with, so a failure
  // leaves none of them behind.
  const int result = writeSignedMessage(fds[1], &reader, &headers.list);
  // An all-zero timer value disarms the timer; this comes before the old SIGALRM action is
  // restored, whose default would end the program.
  const itimerval stop{};
  ::setitimer(ITIMER_REAL, &stop, nullptr);
  ::sigaction(SIGALRM, &savedAction, nullptr);
  ::close(fds[1]);
  // The write end was closed just before, without which the reader would not see the end and this
  // join would not return.
  slowReader.join();

  EXPECT_EQ(result, 0);
  // A short write that is resumed at the wrong place would lose or repeat bytes, and the
  // comparison of the full stream shows either.
  EXPECT_TRUE(received == header + "\r\n" + body) << received.size() << " bytes";
}

TEST(SigCreateBTest, SignsTheRunningDigestAsTheOpensslCommandLineDoes) {
  for (const bool sha1 : {false, true}) {
    for (const char* keyName : {"rsa1024.pem", "rsa2048.pem", "rsa4096.pem"}) {
      SCOPED_TRACE(testing::Message() << keyName << (sha1 ? " sha1" : " sha256"));
      const auto key = loadKey(keyName);
      UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
      // The digest chosen here is the one signed with; sigCreateB is given no separate algorithm.
      ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), sha1 ? EVP_sha1() : EVP_sha256(), nullptr), 1);
      ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "header bytes", 12), 1);
      size_t length = 0;
      char* b64 = nullptr;
      // The digest is passed while still open, after the update and without a final step, and the
      // base64 text comes back in a buffer the caller must free.
      ASSERT_EQ(sigCreateB(ctx.get(), key.get(), &length, &b64), 0);
      const UniqueChars owned(b64);
      // The text is a single unfolded line: 172, 344 and 684 characters for the three key sizes.
      EXPECT_EQ(std::string(b64, length), opensslSignBase64("header bytes", keyName, sha1));
      // The length leaves out the terminating NUL, and none occurs earlier in the text.
      EXPECT_EQ(std::strlen(b64), length);
    }
  }
}

}  // namespace
}  // namespace dkim
