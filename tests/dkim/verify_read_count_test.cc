// The message is read once, however many signatures it carries: every read() of the message
// file is counted through the linker's --wrap=read, so the bytes read add up to the file's size;
// and the body is hashed once per distinct (body canonicalization, hash, l=), counted through
// --wrap=EVP_DigestUpdate, so rsa-sha256 and ed25519-sha256 signatures share one pass.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"

namespace {

// The file whose reads are counted: its device and inode.
dev_t countedDevice = 0;
ino_t countedInode = 0;
size_t bytesRead = 0;
size_t readCalls = 0;
// Bytes given to any digest while `hashing` is set.
bool hashing = false;
size_t bytesHashed = 0;

}  // namespace

extern "C" ssize_t __real_read(int fd, void* buffer, size_t size);
extern "C" int __real_EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count);

extern "C" int __wrap_EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  if (hashing) bytesHashed += count;
  return __real_EVP_DigestUpdate(ctx, data, count);
}

extern "C" ssize_t __wrap_read(int fd, void* buffer, size_t size) {
  const ssize_t got = __real_read(fd, buffer, size);
  struct stat status;
  if (got > 0 && countedInode != 0 && ::fstat(fd, &status) == 0 && status.st_dev == countedDevice &&
      status.st_ino == countedInode) {
    bytesRead += static_cast<size_t>(got);
    readCalls += 1;
  }
  return got;
}

namespace {

constexpr char kHeaders[] = "From: Joe <joe@example.com>\r\nTo: Ann <ann@example.org>\r\nSubject: Lunch\r\n";
constexpr char kRelaxedHeaders[] = "from:Joe <joe@example.com>\r\nto:Ann <ann@example.org>\r\nsubject:Lunch\r\n";

int answer(const char*, const char*, const char* selector, DkimKeyAnswer* found, void* user) {
  const auto* records = static_cast<const std::vector<std::string>*>(user);
  const std::string& record = std::string(selector) == "ed" ? (*records)[1] : (*records)[0];
  return dkimKeyAnswerAddRecord(found, record.data(), record.size()) == 1 ? DKIM_LOOKUP_FOUND : DKIM_LOOKUP_TRY_LATER;
}

TEST(VerifyReadCountTest, EveryByteOnce) {
  dkim::UniquePtr<EVP_PKEY> rsa = dkim_test::fixturePrivateKey("rsa2048.pem");
  dkim::UniquePtr<EVP_PKEY> ed = dkim_test::fixturePrivateKey("ed25519.pem");
  // 3 MiB of text whose relaxed form is itself, so one body serves every canonicalization.
  std::string body;
  while (body.size() < 3 * 1024 * 1024) body += "The quick brown fox jumps over the lazy dog, line " + std::to_string(body.size()) + ".\r\n";
  struct Sig {
    const char* tags;
    EVP_PKEY* key;
    bool sha1;
    bool relaxed;
    size_t limit;
  };
  const Sig sigs[] = {
      {"a=rsa-sha256; c=simple/simple; s=rsa;", rsa.get(), false, false, std::string::npos},
      {"a=ed25519-sha256; c=simple/simple; s=ed;", ed.get(), false, false, std::string::npos},
      {"a=rsa-sha256; c=relaxed/relaxed; s=rsa;", rsa.get(), false, true, std::string::npos},
      {"a=ed25519-sha256; c=relaxed/relaxed; s=ed;", ed.get(), false, true, std::string::npos},
      {"a=rsa-sha1; c=simple/simple; s=rsa;", rsa.get(), true, false, std::string::npos},
      {"a=rsa-sha256; c=simple/relaxed; s=rsa; l=1000;", rsa.get(), false, false, 1000},
  };
  std::string message;
  for (const Sig& sig : sigs) {
    const std::string tags = std::string("v=1; ") + sig.tags + " d=example.com; h=From:To:Subject; bh={bh}; b={b}";
    message += dkim_test::handSignedField("DKIM-Signature: " + tags + "\r\n", sig.relaxed ? kRelaxedHeaders : kHeaders,
                                          body.substr(0, sig.limit), sig.key, sig.sha1, sig.relaxed);
  }
  message += std::string(kHeaders) + "\r\n" + body;
  dkim_test::TempDir dir;
  const std::string path = dir.write("message.eml", message);
  struct stat status;
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  countedDevice = status.st_dev;
  countedInode = status.st_ino;

  std::vector<std::string> records = {dkim_test::keyRecordOf(rsa.get()), dkim_test::keyRecordOf(ed.get())};
  DkimVerifyOptions options;
  dkimVerifyOptionsInit(&options);
  options.lookup = answer;
  options.user = &records;
  DkimVerifyResults* results = nullptr;
  bytesHashed = 0;
  hashing = true;
  ASSERT_EQ(dkimVerifyMessage(path.c_str(), &options, &results), DKIM_OK);
  hashing = false;
  ASSERT_EQ(results->count, 6u);
  for (size_t i = 0; i < results->count; ++i) EXPECT_EQ(results->signatures[i].result, DKIM_OK) << i;
  dkimFree(results);
  EXPECT_EQ(bytesRead, message.size());
  EXPECT_GT(readCalls, 1u);
  // Four body canonicalizers for six signatures: simple and relaxed SHA-256 (each shared by
  // rsa-sha256 and ed25519-sha256), simple SHA-1, and the 1000 bytes of l=1000. The header
  // hashes add a few hundred bytes per signature; a canonicalizer per signature would hash
  // five whole bodies.
  EXPECT_GE(bytesHashed, 3 * body.size() + 1000);
  EXPECT_LE(bytesHashed, 3 * body.size() + 1000 + 6 * 4096);

  // The first-signature call reads it once too.
  bytesRead = 0;
  dkim_test::FakeKeyLookup lookup;
  lookup.records["rsa"] = records[0];
  EXPECT_EQ(dkimSignatureValidate(path.c_str(), 0, dkim_test::FakeKeyLookup::lookup, &lookup), DKIM_OK);
  EXPECT_EQ(bytesRead, message.size());
  countedInode = 0;
}

}  // namespace
