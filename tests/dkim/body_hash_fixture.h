// Helpers of the body hash tests: bodyHash over a file, the streaming canonicalizer fed in
// blocks (with the vector code and the portable code, which must agree), and a table of bodies
// checked against their hand-canonicalized form. Shared by body_hash_canon_test.cc and
// body_hash_stream_test.cc.
#ifndef DKIM_TESTS_DKIM_BODY_HASH_FIXTURE_H_
#define DKIM_TESTS_DKIM_BODY_HASH_FIXTURE_H_

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "support/test_util.h"

namespace dkim::body_hash_fixture {

using dkim_test::escapeBytes;
using dkim_test::opensslDigestBase64;
using dkim_test::TempDir;

inline constexpr uint32_t kSimple = 0;
inline constexpr uint32_t kRelaxed = DKIM_FL_RELAXED_BODY;
inline constexpr uint32_t kDots = DKIM_FL_DOT_STUFFED;
inline constexpr int64_t kNoLimit = static_cast<int64_t>(DKIM_NO_LIMIT);

struct Hashed {
  std::string hash;  // empty when no result
  int64_t count;
};

inline std::string base64(const unsigned char* md, unsigned int mdLength) {
  char text[128];
  EXPECT_GE(utilB64Enc(static_cast<int>(mdLength), md, sizeof text, text), 0);
  return text;
}

// bodyHash over a file that holds only the body.
inline Hashed hashFile(const std::string& body, uint32_t flags, int64_t limit = kNoLimit,
                size_t bufferSize = kReadBlockSize) {
  TempDir dir;
  const std::string path = dir.write("body", body);
  MessageReader reader;
  EXPECT_EQ(messageReaderOpen(&reader, path.c_str(), bufferSize), DKIM_OK);
  int64_t length = limit;
  UniqueChars hash(bodyHash(&reader, flags, &length));
  return Hashed{hash ? std::string(hash.get()) : std::string(), length};
}

inline Hashed hashBlocksWith(std::string_view body, uint32_t flags, const std::vector<size_t>& cuts, int64_t limit,
                      bool vectors) {
  BodyCanon canon;
  EXPECT_TRUE(bodyCanonInit(&canon, flags, limit));
  canon.vectors = vectors;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : body.size();
    EXPECT_TRUE(bodyCanonUpdate(&canon, body.data() + from, to - from));
    from = to;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  EXPECT_TRUE(bodyCanonFinish(&canon, md, &mdLength));
  return Hashed{base64(md, mdLength), canon.count};
}

// The streaming canonicalizer fed `body` in the blocks that `cuts` (ascending offsets) make: with
// the vector code (where the CPU has it) and with the portable code, which must agree.
inline Hashed hashBlocks(std::string_view body, uint32_t flags, const std::vector<size_t>& cuts,
                  int64_t limit = kNoLimit) {
  const Hashed vectors = hashBlocksWith(body, flags, cuts, limit, true);
  const Hashed portable = hashBlocksWith(body, flags, cuts, limit, false);
  EXPECT_EQ(portable.hash, vectors.hash) << "the portable code differs";
  EXPECT_EQ(portable.count, vectors.count) << "the portable code differs";
  return vectors;
}

// Checks that `body` hashes like its hand-canonicalized form `canonical` (digest by the openssl
// command line): through bodyHash, and through the canonicalizer split at every offset, at every
// pair of offsets for short bodies, and one byte at a time.
inline void expectCanonical(const std::string& body, uint32_t flags, const std::string& canonical,
                     int64_t limit = kNoLimit) {
  const std::string expected = opensslDigestBase64(canonical, (flags & DKIM_FL_SHA1) != 0);
  const int64_t count = static_cast<int64_t>(canonical.size());
  const Hashed whole = hashFile(body, flags, limit);
  EXPECT_EQ(whole.hash, expected) << "canonical: " << escapeBytes(canonical);
  EXPECT_EQ(whole.count, count);
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    const Hashed split = hashBlocks(body, flags, {cut}, limit);
    ASSERT_EQ(split.hash, expected) << "split at " << cut;
    ASSERT_EQ(split.count, count) << "split at " << cut;
  }
  if (body.size() <= 64) {
    for (size_t a = 1; a < body.size(); ++a) {
      for (size_t b = a + 1; b < body.size(); ++b) {
        ASSERT_EQ(hashBlocks(body, flags, {a, b}, limit).hash, expected) << "split at " << a << ", " << b;
      }
    }
  }
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < body.size(); ++i) everyByte.push_back(i);
  const Hashed bytes = hashBlocks(body, flags, everyByte, limit);
  EXPECT_EQ(bytes.hash, expected) << "byte by byte";
  EXPECT_EQ(bytes.count, count) << "byte by byte";
}

struct Case {
  const char* name;
  std::string body;
  uint32_t flags;
  std::string canonical;
};

inline void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + escapeBytes(c.body));
    expectCanonical(c.body, c.flags, c.canonical);
  }
}

inline std::string repeat(size_t n, char c) { return std::string(n, c); }

}  // namespace dkim::body_hash_fixture

#endif  // DKIM_TESTS_DKIM_BODY_HASH_FIXTURE_H_
