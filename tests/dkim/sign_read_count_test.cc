// One pass over the body for any number of keys, counted through seams around read() and
// EVP_DigestUpdate (this binary links with -Wl,--wrap=read,--wrap=EVP_DigestUpdate): the bytes
// read from the message equal its size, and the bytes hashed grow with the distinct body hashes,
// not with the keys.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/sign_fixture.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace {

// The message file being watched; reads of any other file pass uncounted.
std::atomic<ino_t> watchedInode{0};
std::atomic<uint64_t> bytesRead{0};
std::atomic<uint64_t> readCalls{0};
std::atomic<uint64_t> bytesHashed{0};

}  // namespace

extern "C" {

ssize_t __real_read(int fd, void* buffer, size_t size);
int __real_EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count);

ssize_t __wrap_read(int fd, void* buffer, size_t size) {
  const ssize_t n = __real_read(fd, buffer, size);
  struct stat st;
  if (watchedInode != 0 && ::fstat(fd, &st) == 0 && st.st_ino == watchedInode) {
    readCalls += 1;
    if (n > 0) bytesRead += static_cast<uint64_t>(n);
  }
  return n;
}

int __wrap_EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  bytesHashed += count;
  return __real_EVP_DigestUpdate(ctx, data, count);
}

}  // extern "C"

namespace dkim {
namespace {

using dkim_test::TempDir;

struct Counts {
  uint64_t bytesRead;
  uint64_t readCalls;
  uint64_t bytesHashed;
};

Counts countSignFields(const std::string& path, const std::vector<const DkimSignOptions*>& options) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  bytesRead = 0;
  readCalls = 0;
  bytesHashed = 0;
  watchedInode = st.st_ino;
  DkimField* fields = nullptr;
  EXPECT_EQ(dkimSignFields(path.c_str(), options.data(), options.size(), "\n", &fields), DKIM_OK);
  watchedInode = 0;
  dkimFree(fields);
  return {bytesRead, readCalls, bytesHashed};
}

TEST(SignFieldsReadTest, TheBodyIsReadOnceAndHashedOncePerDistinctBodyHash) {
  const auto rsa = dkim_test::fixturePrivateKey("rsa2048.pem");
  const auto ed = dkim_test::ed25519FromSeed(dkim_test::kRfc8463Seed);
  const auto ed2 = dkim_test::ed25519FromSeed(dkim_test::kOtherSeed);
  std::string body;
  while (body.size() < (1u << 20)) body += "A line of the body, seventy-odd characters long, as mail text is.\r\n";
  TempDir dir;
  const std::string msg = dir.write("msg", "From: a@example.com\r\nSubject: s\r\n\r\n" + body);
  const uint64_t fileSize = 35 + body.size();

  auto make = [](EVP_PKEY* key, uint32_t flags) {
    DkimSignOptions options;
    dkimSignOptionsInit(&options);
    options.key = key;
    options.flags = flags;
    options.domain = "example.com";
    options.selector = "s";
    return options;
  };
  const uint32_t relaxed = DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY;
  const DkimSignOptions rsaRelaxed = make(rsa.get(), relaxed);
  const DkimSignOptions edRelaxed = make(ed.get(), relaxed);
  const DkimSignOptions ed2Relaxed = make(ed2.get(), relaxed);
  const DkimSignOptions edSimple = make(ed.get(), 0);
  const DkimSignOptions rsaSha1 = make(rsa.get(), DKIM_FL_SHA1 | relaxed);

  struct Case {
    const char* name;
    std::vector<const DkimSignOptions*> options;
    uint64_t distinctBodies;
  };
  const Case cases[] = {
      {"one key", {&rsaRelaxed}, 1},
      {"RSA and Ed25519, one canonicalization", {&rsaRelaxed, &edRelaxed}, 1},
      {"three keys, one canonicalization", {&rsaRelaxed, &edRelaxed, &ed2Relaxed}, 1},
      {"two canonicalizations", {&rsaRelaxed, &edSimple}, 2},
      {"four keys, three body hashes", {&rsaRelaxed, &edRelaxed, &edSimple, &rsaSha1}, 3},
  };
  const Counts single = countSignFields(msg, {&rsaRelaxed});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Counts counts = countSignFields(msg, c.options);
    EXPECT_EQ(counts.bytesRead, fileSize);
    EXPECT_EQ(counts.readCalls, single.readCalls);
    // Every body byte is hashed once per distinct body hash; the header hashes add a few hundred.
    EXPECT_GE(counts.bytesHashed, c.distinctBodies * body.size() * 9 / 10);
    EXPECT_LE(counts.bytesHashed, c.distinctBodies * body.size() + 4096 * c.options.size());
  }
}

}  // namespace
}  // namespace dkim
