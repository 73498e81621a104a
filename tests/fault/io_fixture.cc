/*
 * Runs one library operation at a time in a scratch directory, with the I/O seam armed around the
 * library call, and judges the files and output it leaves. The constructor makes the reference
 * results with no plan armed. For each run a test calls prepare(), which restores the starting
 * files, then run(), then check(), which compares the directory with those references. fields_ is
 * shared state: signFields() overwrites it on each run and check() reads it, so the two must not
 * be separated by another signing.
 */
#include "fault/io_fixture.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "dkim.h"
#include "dkim/verify_fixture.h"

namespace dkim_io {

using dkim::UniquePtr;
using dkim_fault::IoPlan;
using dkim_test::listDirectory;
using dkim_test::readFile;

// The body is a single line of 150 * 1024 = 153600 letters and a CRLF. That is also more than a
// Linux pipe holds by default (65536 bytes), so signing to a pipe needs a reader at the same time.
const std::string kMessage = "Return-Path: <joe@example.com>\r\n"
                             "From: Joe <joe@example.com>\r\n"
                             "To: Ann <ann@example.org>\r\n"
                             "Subject: I/O failures\r\n"
                             "\r\n" +
                             std::string(150 * 1024, 'b') + "\r\n";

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

namespace {

// Takes a new reference for the receiver, so that when it is released the fixture's key_ stays
// valid. Null if the reference cannot be taken.
EVP_PKEY* cachedKey(const char*, const char*, const char*, void* user) {
  auto* key = static_cast<EVP_PKEY*>(user);
  return EVP_PKEY_up_ref(key) == 1 ? key : nullptr;
}

// Null when the file cannot be opened or holds no readable key; otherwise the caller owns the key.
EVP_PKEY* loadPrivateKeyFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return key;
}

}  // namespace

// The old and new keys differ in size, so check() can tell a replaced key file from an untouched
// one.
IoFixture::IoFixture() {
  key_ = dkim_test::fixturePrivateKey("rsa1024.pem");
  newKey_ = dkim_test::fixturePrivateKey("rsa2048.pem");
  oldKeyText_ = readFile(dkim_test::dataPath("keys/rsa1024.pem"));
  reset();
  // The undisturbed results.
  EXPECT_EQ(sign(dir_.file("reference.eml").c_str()), DKIM_OK);
  // Read now, because the reset() below deletes reference.eml, which would otherwise show up in
  // every listing of check().
  reference_ = readFile(dir_.file("reference.eml"));
  EXPECT_EQ(signFields(), DKIM_OK);
  referenceFields_ = fields_;
  reset();
}

// The second pattern takes hidden names whose second character is not a dot, so a file like ".tmp"
// goes while "." and ".." are not matched. With -f, a pattern that matches nothing is no error.
void IoFixture::reset() {
  const std::string command = "rm -rf '" + dir_.path() + "'/* '" + dir_.path() + "'/.[!.]*";
  ASSERT_EQ(std::system(command.c_str()), 0);
  dkim_test::writeFile(dir_.file("msg.eml"), kMessage);
  dkim_test::writeFile(dir_.file("key.pem"), oldKeyText_);
}

int IoFixture::sign(const char* out, uint32_t flags) {
  return dkimSignatureSet(dir_.file("msg.eml").c_str(), out, key_.get(), DKIM_FL_RELAXED_HEADER | flags, nullptr,
                          DKIM_NO_LIMIT, "example.com", nullptr, "sel");
}

int IoFixture::signFields() {
  DkimSignOptions options;
  dkimSignOptionsInit(&options);
  options.key = key_.get();
  options.flags = DKIM_FL_RELAXED_HEADER;
  options.domain = "example.com";
  options.selector = "sel";
  const DkimSignOptions* const sets[] = {&options};
  DkimField* fields = nullptr;
  const int result = dkimSignFields(dir_.file("msg.eml").c_str(), sets, 1, "\r\n", &fields);
  // Copied before the array is freed. Without fields the text becomes "", so that of an earlier
  // run cannot pass for this one's.
  fields_ = fields != nullptr ? std::string(fields[0].name) + ": " + fields[0].value : "";
  dkimFree(fields);
  return result;
}

int IoFixture::verifyMessage() {
  DkimVerifyOptions options;
  dkimVerifyOptionsInit(&options);
  options.keyLookup = cachedKey;
  options.user = key_.get();
  DkimVerifyResults* results = nullptr;
  int result = dkimVerifyMessage(dir_.file("signed.eml").c_str(), &options, &results);
  // A single code stands for both levels: a successful call gives way to its signature's verdict,
  // and a count other than 1 gives -1, since the fixture signed the message once.
  if (result == DKIM_OK) result = results->count == 1 ? results->signatures[0].result : -1;
  dkimFree(results);
  return result;
}

int IoFixture::run(Op op, const IoPlan* plan, std::string* piped) {
  // Disarms right after the call, so the reads and listings of check() are not disturbed. A null
  // plan runs the call with nothing armed.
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
        // Ends at read's 0, which comes once every write end is closed, or at an error other than
        // EINTR.
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
          if (n > 0) piped->append(buffer, static_cast<size_t>(n));
        }
      });
      // The pipe's name exists: the output may be "replaced".
      const std::string out = "/proc/self/fd/" + std::to_string(fds[1]);
      const int result = armed([this, &out] { return sign(out.c_str(), DKIM_FL_OVERWRITE); });
      ::close(fds[1]);
      // The order matters: the write end is closed first, or the drain would wait for more data
      // for ever. Only after the join may `piped` be read, as the thread appends to it until then.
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

void IoFixture::prepare(Op op) {
  reset();
  // Written only for the two operations that read it; check() expects signed.eml in the listing
  // for these and for no others.
  if (op == Op::kValidate || op == Op::kVerifyMessage) dkim_test::writeFile(dir_.file("signed.eml"), reference_);
}

std::string IoFixture::check(Op op, int result, const std::string& piped) {
  // The listing is compared as a whole, so a temporary file left under any listed name is an
  // error.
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
      // After a failure the pipe may already have received part of the message, so its content is
      // compared on success only.
      if (result == DKIM_OK) return piped == reference_ ? "" : "signed, but the output differs";
      return files == "key.pem msg.eml" && messageKept ? "" : "failed, and the files changed: " + files;
    case Op::kSavePrivKey: {
      if (files != "key.pem msg.eml") return "files left: " + files;
      // This operation reports failure as 0 and success as 1, unlike the signing calls.
      if (result == 0) return keyKept ? "" : "not saved, and the old key is gone";
      UniquePtr<EVP_PKEY> saved(loadPrivateKeyFile(dir_.file("key.pem")));
      struct stat st;
      // EVP_PKEY_eq gives 1 for equal keys, and 0 or a negative value otherwise, hence the
      // comparison with 1.
      if (saved == nullptr || EVP_PKEY_eq(saved.get(), newKey_.get()) != 1) return "saved, but the file holds no new key";
      // The mask drops the file type bits of st_mode and keeps the permissions: owner read and
      // write, nothing for others.
      if (::stat(dir_.file("key.pem").c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return "not mode 0600";
      return "";
    }
    case Op::kSignFields:
      if (files != "key.pem msg.eml" || !messageKept) return "files changed: " + files;
      return result != DKIM_OK || fields_ == referenceFields_ ? "" : "signed, but another field";
    // Validation and verification only read, so the same files must remain whatever `result` is;
    // the code itself is judged by the tests.
    default:
      return files == "key.pem msg.eml signed.eml" && readFile(dir_.file("signed.eml")) == reference_
                 ? ""
                 : "files changed: " + files;
  }
}

}  // namespace dkim_io
