// The header field index: the fields it selects for an h= list are those of the marks walk
// (headersHash), in the same order, whatever the names, their case and their repeats; it marks
// nothing, and one index serves any number of signatures.
#include "dkim/header_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "support/test_util.h"

namespace dkim {
namespace {

using dkim_test::opensslDigestBase64;

constexpr const char* kSig = "DKIM-Signature: v=1; d=example.com;\r\n b=";

std::string nameList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list.append(name).push_back('\0');
  list.push_back('\0');
  return list;
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  EXPECT_EQ(EVP_DigestFinal_ex(ctx, md, &mdLength), 1);
  char text[128];
  EXPECT_GE(utilB64Enc(static_cast<int>(mdLength), md, sizeof text, text), 0);
  return text;
}

struct Fields {
  HeaderListOwner owner;
  explicit Fields(const std::vector<std::string>& texts) {
    for (const std::string& text : texts)
      EXPECT_EQ(headerListInsert(&owner.list, kHeaderListEnd, text.size(), text.c_str()), 1);
  }
  bool anyMarked() const {
    for (uint32_t i = 0; i < owner.list.count; ++i) {
      if (owner.list.fields[i]->used != 0) return true;
    }
    return false;
  }
};

std::string indexedHash(HeaderIndex* index, uint32_t flags, const std::string& names) {
  UniquePtr<EVP_MD_CTX> ctx(headersHashIndexed(index, flags, names.c_str(), kSig));
  EXPECT_NE(ctx, nullptr);
  return ctx ? finish(ctx.get()) : std::string();
}

std::string markedHash(Fields* fields, uint32_t flags, const std::string& names) {
  headerListUnmark(&fields->owner.list);
  UniquePtr<EVP_MD_CTX> ctx(headersHash(0, &fields->owner.list, flags, names.c_str(), kSig));
  EXPECT_NE(ctx, nullptr);
  headerListUnmark(&fields->owner.list);
  return ctx ? finish(ctx.get()) : std::string();
}

TEST(HeaderIndexTest, SelectsWhatTheHeaderHashSelects) {
  const std::string r1 = "Received: one\r\n", r2 = "Received: two\r\n", r3 = "Received: three\r\n";
  const std::string a1 = "A: upper\r\n", a2 = "a : lower\r\n", ab = "AB: longer name\r\n", b = "B: b\r\n";
  const std::string from = "From: Joe <joe@example.com>\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string hashed;  // the field texts in the order hashed
  };
  const Case cases[] = {
      {"repeats go upward", {"Received", "Received"}, r3 + r2},
      {"more repeats than fields", {"Received", "Received", "Received", "Received"}, r3 + r2 + r1},
      {"repeats apart", {"A", "B", "A"}, a2 + b + a1},
      {"repeat behind a missing name", {"A", "Missing", "A", "A"}, a2 + a1},
      {"case ignored, space before the colon", {"from", "RECEIVED", "a"}, from + r3 + a2},
      {"a name is not its prefix", {"AB", "A", "ab"}, ab + a2},
      {"names of one length", {"B", "A", "B"}, b + a2},
      {"list order, not file order", {"From", "B", "Received"}, from + b + r3},
      {"empty name list", {}, ""},
      {"absent names", {"Cc", "Reply-To", "X", "Fro", "Fromm"}, ""},
  };
  Fields fields({r1, a1, r2, ab, r3, b, a2, from});
  HeaderIndex index;
  ASSERT_TRUE(headerIndexBuild(fields.owner.list, &index));
  // One index, every case in turn, twice: each hash starts afresh.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string names = nameList(c.names);
      EXPECT_EQ(indexedHash(&index, 0, names), opensslDigestBase64(c.hashed + kSig));
      EXPECT_FALSE(fields.anyMarked());
      EXPECT_EQ(indexedHash(&index, DKIM_FL_RELAXED_HEADER, names), markedHash(&fields, DKIM_FL_RELAXED_HEADER, names));
    }
  }
}

// A field without a colon (only the signer inserts such) has no name and is never selected.
TEST(HeaderIndexTest, FieldsWithoutANameAreLeftOut) {
  Fields fields({"From: a\r\n", "From\r\n"});
  HeaderIndex index;
  ASSERT_TRUE(headerIndexBuild(fields.owner.list, &index));
  EXPECT_EQ(index.entries.size(), 1u);
  EXPECT_EQ(indexedHash(&index, 0, nameList({"From", "From"})), opensslDigestBase64(std::string("From: a\r\n") + kSig));
}

// Random lists of fields with few names (in every case) and random h= lists: the index and the
// marks walk agree on every one.
TEST(HeaderIndexTest, AgreesWithTheMarksWalk) {
  std::mt19937 random(20240102);
  const std::vector<std::string> spellings = {"To", "to", "TO", "Cc", "cc",
                                              "X-A", "x-a", "X-B", "Received", "received"};
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<std::string> texts;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      const std::string& name = spellings[random() % spellings.size()];
      texts.push_back(name + (random() % 2 ? " :" : ":") + " v" + std::to_string(i) + "\r\n");
    }
    Fields fields(texts);
    HeaderIndex index;
    ASSERT_TRUE(headerIndexBuild(fields.owner.list, &index));
    for (int list = 0; list < 4; ++list) {
      std::vector<std::string> names;
      const int length = static_cast<int>(random() % 12);
      for (int i = 0; i < length; ++i)
        names.push_back(random() % 8 == 0 ? "Absent" : spellings[random() % spellings.size()]);
      const std::string text = nameList(names);
      SCOPED_TRACE(testing::Message() << "trial " << trial << ", list " << list);
      ASSERT_EQ(indexedHash(&index, 0, text), markedHash(&fields, 0, text));
    }
  }
}

}  // namespace
}  // namespace dkim
