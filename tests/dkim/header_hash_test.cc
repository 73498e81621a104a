/*
 * Checks how header fields turn into the bytes a DKIM digest covers, from relaxing one field up to
 * hashing a whole h= list with the signature text. Expected digests come from opensslDigestBase64
 * over bytes spelled out in the tests, and finish brings the code's own digest into the same
 * base64 form. Fields builds a header list and hashHeaders runs headersHash over it. That hash
 * marks the fields it takes, and the marks stay in the list, so a test that hashes one list again
 * must call headerListUnmark first or expect the marked fields to be missing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "support/test_util.h"

namespace dkim {
namespace {

using dkim_test::escapeBytes;
using dkim_test::opensslDigestBase64;

// Closes the digest and returns it in base64. The context can't take more data afterwards, so each
// digest needs a new one.
std::string finish(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  EXPECT_EQ(EVP_DigestFinal_ex(ctx, md, &mdLength), 1);
  // Base64 writes 4 characters for each 3 bytes begun: the 32 bytes of SHA-256 give 44, and the
  // largest digest of 64 bytes gives 88, so 128 also leaves room for the NUL.
  char text[128];
  EXPECT_GE(utilB64Enc(static_cast<int>(mdLength), md, sizeof text, text), 0);
  return text;
}

// headerRelax into a block of exactly strlen + 2 bytes, so that an overrun shows under ASan.
std::string relax(const std::string& text, int* length) {
  // The result can outgrow its input by one byte, when a bare LF becomes CR LF: "X-A:b\n" has 6
  // bytes, "x-a:b\r\n" has 7, and the NUL makes 8, which is 6 + 2.
  std::unique_ptr<char[]> out(new char[text.size() + 2]);
  *length = headerRelax(text.c_str(), out.get());
  return std::string(out.get());
}

// The name loses its whitespace and its capitals, even in "Foo bar", which has no colon. In the
// value, folds and runs of whitespace shrink to one space and the ends are trimmed, but case is
// kept. A line end appears in the result only if the input ends in LF: "X: a\r" becomes "x:a". The
// byte C4 passes through unchanged.
TEST(HeaderRelaxTest, RelaxedFormOfOneField) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Subject : Hello   World \r\n", "subject:Hello World\r\n"},
      {"To: alpha,\r\n\tbeta\r\n", "to:alpha, beta\r\n"},
      {"Subject:\r\n", "subject:\r\n"},
      {"Subject:\r\n Hi\r\n", "subject:Hi\r\n"},
      {"X-A: b", "x-a:b"},
      {"X-A:b\n", "x-a:b\r\n"},
      {"X-A:\n", "x-a:\r\n"},
      {"Foo bar", "foobar"},
      {"FROM:\t Joe  <J@Example.COM>\t \r\n", "from:Joe <J@Example.COM>\r\n"},
      {"X: a\r\n \r\n\tb\r\n", "x:a b\r\n"},
      {"X: a\r", "x:a"},
      {"X: a \r\n", "x:a\r\n"},
      {"X: a\rb\r\n", "x:a b\r\n"},
      {"X-\xC4:  \xC4", "x-\xC4:\xC4"},
      {"DKIM-Signature: v=1; a=rsa-sha256;\r\n b=", "dkim-signature:v=1; a=rsa-sha256; b="},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escapeBytes(c.in));
    // No valid length is -1, so a result that was never set can't pass for the empty field, whose
    // length is 0.
    int length = -1;
    const std::string out = relax(c.in, &length);
    EXPECT_EQ(escapeBytes(out), escapeBytes(c.out));
    EXPECT_EQ(length, static_cast<int>(c.out.size()));
  }
}

// Both canonicalizations of a field through the digest, against openssl over the expected bytes;
// one scratch block serves fields of growing and shrinking size.
TEST(HeaderHashFieldTest, FeedsRawOrRelaxedForm) {
  struct Case {
    std::string text;
    int relaxed;
    std::string hashed;
  };
  // The long field has 8 + 5000 + 4 = 5012 bytes, so the scratch block must reach at least 5014.
  // The short fields after it then run with a block far larger than they need.
  const std::string longValue(5000, 'v');
  const Case cases[] = {
      {"Subject:  Hello\r\n World\r\n", 0, "Subject:  Hello\r\n World\r\n"},
      {"Subject:  Hello\r\n World\r\n", 1, "subject:Hello World\r\n"},
      {"X-Long: " + longValue + "  \r\n", 1, "x-long:" + longValue + "\r\n"},
      {"X-A:b\n", 1, "x-a:b\r\n"},
      {"a:b", 1, "a:b"},
  };
  TextBuilder scratch;
  size_t capacity = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(escapeBytes(c.text.substr(0, 40)));
    UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr), 1);
    EXPECT_EQ(headerHashField(ctx.get(), c.text.c_str(), c.relaxed, &scratch), 1);
    EXPECT_EQ(finish(ctx.get()), opensslDigestBase64(c.hashed));
    EXPECT_GE(scratch.capacity, capacity) << "the scratch block only grows";
    // The capacity is compared with the field size for the relaxed form only, because the raw form
    // is the field text itself and needs no scratch space.
    if (c.relaxed != 0) {
      EXPECT_GE(scratch.capacity, c.text.size() + 2);
    }
    capacity = scratch.capacity;
  }
}

// A HeaderNameList from a list of names.
std::string nameList(std::initializer_list<const char*> names) {
  std::string list;
  // The NUL is pushed separately because append stops at the end of the C string. {"A", "B"} gives
  // "A\0B\0\0", and an empty list gives a single NUL.
  for (const char* name : names) list.append(name).push_back('\0');
  list.push_back('\0');
  return list;
}

// Holds a header list in file order: the first text is the top field, at position 0.
struct Fields {
  HeaderListOwner owner;
  explicit Fields(std::initializer_list<const char*> texts) {
    for (const char* text : texts)
      EXPECT_EQ(headerListInsert(&owner.list, kHeaderListEnd, std::strlen(text), text), 1);
  }
  // Returns the used flag of each field in file order, which shows the fields a hash took whatever
  // order it took them in.
  std::vector<int> marks() const {
    std::vector<int> out;
    for (uint32_t i = 0; i < owner.list.count; ++i) out.push_back(owner.list.fields[i]->used);
    return out;
  }
};

// Hashes the named fields and then sigText, and leaves the fields it took marked in `fields`.
std::string hashHeaders(Fields* fields, uint32_t flags, const std::string& names, const char* sigText,
                        int mode = 1) {
  UniquePtr<EVP_MD_CTX> ctx(headersHash(mode, &fields->owner.list, flags, names.c_str(), sigText));
  EXPECT_NE(ctx, nullptr);
  // EXPECT_NE doesn't stop the function, so a null context must be kept away from finish. The
  // empty string returned instead equals no digest.
  return ctx ? finish(ctx.get()) : std::string();
}

// The signature field as DKIM hashes it: b= is empty and no CR LF follows. The fold inside gives
// the relaxed form something to change.
constexpr const char* kSig = "DKIM-Signature: v=1; d=example.com;\r\n b=";

TEST(HeadersHashTest, SelectsFieldsBottomUpInListOrder) {
  const char* r1 = "Received: one\r\n";
  const char* r2 = "Received: two\r\n";
  const char* r3 = "Received: three\r\n";
  const char* a1 = "A: upper\r\n";
  const char* a2 = "A: lower\r\n";
  const char* b = "B: b\r\n";
  const char* from = "From: Joe <joe@example.com>\r\n";
  struct Case {
    const char* name;
    std::string names;
    std::string hashed;      // the field texts in the order hashed
    std::vector<int> marks;  // of r1, r2, r3, a1, b, a2, from
  };
  // Each name takes the lowest field of that name not yet taken. With "Received" twice, the first
  // takes r3 at position 2 and the second r2 at position 1, so the marks are 0, 1, 1. A name with
  // no field left adds nothing to the hash and is no error.
  const Case cases[] = {
      {"repeats go upward", nameList({"Received", "Received"}), std::string(r3) + r2, {0, 1, 1, 0, 0, 0, 0}},
      {"more repeats than fields", nameList({"Received", "Received", "Received", "Received"}),
       std::string(r3) + r2 + r1, {1, 1, 1, 0, 0, 0, 0}},
      {"repeats apart", nameList({"A", "B", "A"}), std::string(a2) + b + a1, {0, 0, 0, 1, 1, 1, 0}},
      {"repeat behind a missing name", nameList({"A", "Missing", "A", "A"}), std::string(a2) + a1,
       {0, 0, 0, 1, 0, 1, 0}},
      {"case of the name ignored", nameList({"from", "RECEIVED"}), std::string(from) + r3, {0, 0, 1, 0, 0, 0, 1}},
      {"list order, not file order", nameList({"From", "B", "Received"}), std::string(from) + b + r3,
       {0, 0, 1, 0, 1, 0, 1}},
      {"empty name list", nameList({}), "", {0, 0, 0, 0, 0, 0, 0}},
      {"absent names", nameList({"Cc", "Reply-To"}), "", {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since marks from the case before would hide fields.
    Fields fields({r1, r2, r3, a1, b, a2, from});
    EXPECT_EQ(hashHeaders(&fields, 0, c.names, kSig), opensslDigestBase64(c.hashed + kSig));
    EXPECT_EQ(fields.marks(), c.marks);
  }
}

TEST(HeadersHashTest, RelaxedFieldsAndSignatureText) {
  Fields fields({"From:  Joe\r\n <joe@example.com>\r\n", "Subject : Hi \r\n"});
  const std::string names = nameList({"subject", "from"});
  const std::string relaxed = "subject:Hi\r\nfrom:Joe <joe@example.com>\r\ndkim-signature:v=1; d=example.com; b=";
  EXPECT_EQ(hashHeaders(&fields, DKIM_FL_RELAXED_HEADER, names, kSig), opensslDigestBase64(relaxed));
  headerListUnmark(&fields.owner.list);
  // DKIM_FL_SHA1 changes the digest but not the bytes hashed, so the same relaxed text is
  // expected.
  EXPECT_EQ(hashHeaders(&fields, DKIM_FL_RELAXED_HEADER | DKIM_FL_SHA1, names, kSig, 0),
            opensslDigestBase64(relaxed, true));
  headerListUnmark(&fields.owner.list);
  // Simple: the stored bytes exactly, the signature text without a line break added.
  const std::string simple = std::string("Subject : Hi \r\n") + "From:  Joe\r\n <joe@example.com>\r\n" + kSig;
  // DKIM_FL_RELAXED_BODY must have no effect here: the fields are still hashed in simple form.
  EXPECT_EQ(hashHeaders(&fields, DKIM_FL_RELAXED_BODY, names, kSig, 0), opensslDigestBase64(simple));
}

TEST(HeadersHashTest, BothModesGiveTheSameDigest) {
  Fields signing({"From: a\r\n", "To: b\r\n"});
  // A second list with the same fields, because the first hash marks its own.
  Fields verifying({"From: a\r\n", "To: b\r\n"});
  const std::string names = nameList({"to", "from"});
  EXPECT_EQ(hashHeaders(&signing, 0, names, kSig, 1), hashHeaders(&verifying, 0, names, kSig, 0));
}

// With DKIM_FL_BARE_LF the fields and the signature text read each bare LF as CR LF, and a bare
// LF ending the signature text is its line end, not hashed: LF fields hash as their CR LF twins.
TEST(HeadersHashTest, BareLfFieldsHashAsTheirCrLfTwins) {
  const std::string names = nameList({"from", "subject", "to"});
  const char* sigLf = "DKIM-Signature: v=1; d=example.com;\n b=\n";
  for (const uint32_t canon : {0u, static_cast<uint32_t>(DKIM_FL_RELAXED_HEADER)}) {
    SCOPED_TRACE(canon);
    Fields crlf({"From: Joe\r\n <joe@example.com>\r\n", "Subject: a  b \r\n", "To: x\r\n"});
    // The last field already ends in CR LF, so the test also fails if a second CR is put before
    // such an LF.
    Fields lf({"From: Joe\n <joe@example.com>\n", "Subject: a  b \n", "To: x\r\n"});
    const std::string expected = hashHeaders(&crlf, canon, names, kSig);
    EXPECT_EQ(hashHeaders(&lf, canon | DKIM_FL_BARE_LF, names, sigLf, 0), expected);
    headerListUnmark(&lf.owner.list);
    EXPECT_EQ(hashHeaders(&lf, canon | DKIM_FL_BARE_LF, names, kSig, 1), expected);
    headerListUnmark(&crlf.owner.list);
    // With no bare LF in the input, the flag changes nothing.
    EXPECT_EQ(hashHeaders(&crlf, canon | DKIM_FL_BARE_LF, names, kSig), expected);
    // Without the flag the LF fields hash otherwise (simple keeps their bytes).
    headerListUnmark(&lf.owner.list);
    // Checked for the simple form only, since relaxing a field already turns a bare LF at its end
    // into CR LF and folds into spaces.
    if (canon == 0) {
      EXPECT_NE(hashHeaders(&lf, canon, names, kSig), expected);
    }
  }
  // Simple: the bytes exactly, CR added before each bare LF only.
  Fields lf({"Subject: a\rb\n\tc\n"});
  // The CR between a and b stays alone, the LF before the tab gains a CR, and the LF ending the
  // signature text is dropped.
  EXPECT_EQ(hashHeaders(&lf, DKIM_FL_BARE_LF, nameList({"subject"}), "DKIM-Signature: b=\n"),
            opensslDigestBase64("Subject: a\rb\r\n\tc\r\nDKIM-Signature: b="));
}

// The marks stay: a second walk over the same list without headerListUnmark finds none of the
// fields the first one hashed, and a field marked beforehand is skipped.
TEST(HeadersHashTest, MarkedFieldsAreNotHashedAgain) {
  Fields fields({"A: 1\r\n", "A: 2\r\n", "B: 3\r\n"});
  const std::string names = nameList({"A", "B"});
  // The first pass takes the lower A and B. The second finds only the upper A, and the third
  // hashes the signature text alone.
  EXPECT_EQ(hashHeaders(&fields, 0, names, kSig), opensslDigestBase64(std::string("A: 2\r\nB: 3\r\n") + kSig));
  EXPECT_EQ(hashHeaders(&fields, 0, names, kSig), opensslDigestBase64(std::string("A: 1\r\n") + kSig));
  EXPECT_EQ(hashHeaders(&fields, 0, names, kSig), opensslDigestBase64(kSig));
  EXPECT_EQ(fields.marks(), (std::vector<int>{1, 1, 1}));

  Fields premarked({"A: 1\r\n", "A: 2\r\n"});
  // Marks the lower A by hand, so the upward search has to pass it and take the upper one.
  premarked.owner.list.fields[1]->used = 1;
  EXPECT_EQ(hashHeaders(&premarked, 0, nameList({"A"}), kSig), opensslDigestBase64(std::string("A: 1\r\n") + kSig));
}

}  // namespace
}  // namespace dkim
