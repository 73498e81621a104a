// Verification: the signature check, the order of the checks and every result code, with
// signature fields made by hand and signed by OpenSSL in the test; the key callback's contract;
// the published RFC 8463 vectors.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "dkim/signature_check.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using dkim_test::base64Of;
using dkim_test::digestOf;
using dkim_test::replaceFirst;
using dkim_test::escapeBytes;
using dkim_test::FakeKeyLookup;
using dkim_test::TempDir;

// ---- Signing by hand, with OpenSSL alone ----

// A base64 value folded and spaced the way other signers write it.

constexpr char kHeaders[] =
    "From: Joe <joe@example.com>\r\n"
    "To: Ann <ann@example.org>\r\n"
    "Subject: Lunch\r\n";
// The first line with its CR LF is 12 bytes long, so a test that adds l=12 limits the body hash to
// "Hello Ann,\r\n". No line starts with a dot or holds doubled or trailing blanks, so
// dot-unstuffing and relaxed body canonicalization leave this text as it is. Several tests depend
// on that.
constexpr char kBody[] = "Hello Ann,\r\n\r\nlunch at noon?\r\n";

// The tests cut pieces such as "s=sel;" or "; b={b}" out of this text by exact match, so its
// spacing, order and semicolons are part of their input. Changing any of them means going through
// the fieldWith() calls as well.
const std::string kTags =
    "v=1; a=rsa-sha256; c=simple/simple; d=example.com; s=sel; h=From:To:Subject; bh={bh}; b={b}";

// The closing CR LF belongs to the field, because handMadeMessage() puts the other header lines
// directly behind it.
std::string field(const std::string& tags) { return "DKIM-Signature: " + tags + "\r\n"; }
// The default tag list with one piece of it replaced.
std::string fieldWith(const std::string& piece, const std::string& replacement) {
  // The replacement happens before signing, so the signature covers the changed tag list and a
  // refusal comes from the tag itself. To change a field after signing, a test uses tamperFrom
  // instead.
  return field(replaceFirst(kTags, piece, replacement));
}

// A message with a signature field written by hand. In `field`, {bh} (or {bh~}, folded and
// spaced) becomes the base64 digest of `signedBody` and {b} (or {b~}) the signature over
// `signedHeaders` and the field itself with its b= value empty and no final CR LF (in relaxed
// form when `relaxed`). The message is the field, `headers`, an empty line and `body`; then the
// first `tamperFrom` in it becomes `tamperTo`.
struct HandMade {
  // The qualified name is needed: inside the struct, plain `field` would mean this member and not
  // the function.
  std::string field = dkim::field(kTags);
  // What is sent (`headers`, `body`) is kept apart from what is signed. Leaving both at their
  // defaults gives a matching message, changing only the sent side imitates an alteration in
  // transit, and giving the signed side in canonical form states by hand what the library must
  // compute from the sent text.
  std::string headers = kHeaders;
  std::string body = kBody;
  std::string signedHeaders = kHeaders;
  std::string signedBody = kBody;
  // Selects SHA-1 for the digests made while signing. It does not touch the a= tag, so a case has
  // to set both to agree; setting this one alone gives a body hash that does not match under
  // rsa-sha256.
  bool sha1 = false;
  bool relaxed = false;
  // Empty means that nothing is changed after signing.
  std::string tamperFrom = "";
  std::string tamperTo = "";
};

// Signs first and tampers last, so the b= value still belongs to the untampered text. The field
// stands at the top of the message, which is why a tamperFrom such as "d=example.com" hits the tag
// and not a later header line.
std::string handMadeMessage(const HandMade& made, EVP_PKEY* key) {
  const std::string text =
      dkim_test::handSignedField(made.field, made.signedHeaders, made.signedBody, key, made.sha1, made.relaxed);
  // `headers` ends with its own CR LF, so the one added here forms the empty line that closes the
  // header block.
  const std::string message = text + made.headers + "\r\n" + made.body;
  return made.tamperFrom.empty() ? message : replaceFirst(message, made.tamperFrom, made.tamperTo);
}

// The committed 2048-bit test key and its key record, read once.
struct SignerKey {
  // Must stay declared before `record`: members are initialized in declaration order and the
  // record is derived from this key.
  UniquePtr<EVP_PKEY> key = dkim_test::fixturePrivateKey("rsa2048.pem");
  std::string record = dkim_test::keyRecordOf(key.get());
};
const SignerKey& signer() {
  // Built on the first call and kept until the program ends, so raw pointers taken from it stay
  // valid in every test.
  static const SignerKey instance;
  return instance;
}

// An Ed25519 signing key, made once.
const UniquePtr<EVP_PKEY>& ed25519Signer() {
  // The key is new in each run, so a test may compare outcomes but not fixed signature bytes.
  static const UniquePtr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  return key;
}

// GoogleTest builds a new fixture object for each test, so files written by one test go to that
// test's own TempDir.
class VerifyTest : public ::testing::Test {
 protected:
  // Verifies `message` written to a file, with the fake lookup serving the signer's record.
  int verify(const std::string& message, FakeKeyLookup* lookup, uint32_t flags = 0) {
    // Uses one file name for every call, so a test that needs several messages at a time writes
    // its own files and calls dkimSignatureValidate() directly.
    const std::string path = dir.write("message.eml", message);
    // Served whatever selector is asked for, which lets a case use an s= of 255 bytes without
    // registering it. A test about the selector itself fills `records` instead.
    lookup->anySelector = signer().record;
    return dkimSignatureValidate(path.c_str(), flags, FakeKeyLookup::lookup, lookup);
  }

  TempDir dir;
};

// Every check of the flow with a field made by hand: the result code, and whether the key was
// asked for (only once both hashes and b= are done).
TEST_F(VerifyTest, HandMadeSignatures) {
  // The pair of result and lookup count pins down where the flow stopped. DKIM_ERR_SIGNATURE with
  // 0 lookups is a field refused before the key was asked for, DKIM_ERR_BODY_HASH with 0 a body
  // mismatch, and DKIM_ERR_VERIFY with 1 a signature that failed with the key at hand.
  struct Case {
    const char* what;
    HandMade made;
    int expected;
    // Counts callback calls. The order of checks shows in the cases with two defects: a field
    // without b= gives DKIM_ERR_SIGNATURE when the body is intact, but DKIM_ERR_BODY_HASH when the
    // body was changed too, since the body hash is compared first.
    int lookups;
  };
  // Spread out so that every step of relaxed header canonicalization has work to do: capitals in
  // the names, runs of spaces, a trailing space and a folded line. "Subject:\r\n Lunch" has to
  // come out as "subject:Lunch".
  const std::string spacedHeaders =
      "From:  Joe   <joe@example.com>\r\n"
      "To: Ann <ann@example.org> \r\n"
      "Subject:\r\n Lunch\r\n";
  // The result written by hand rather than computed, so that an error in the library's
  // canonicalization cannot be repeated on the signing side.
  const std::string relaxedHeaders =
      "from:Joe <joe@example.com>\r\n"
      "to:Ann <ann@example.org>\r\n"
      "subject:Lunch\r\n";
  // Relaxed body canonicalization turns this back into kBody: the double space and the space with
  // a tab become one space each, the blank before the first CR LF goes, and so do the two empty
  // lines at the end. The empty line in the middle stays.
  const std::string spacedBody = "Hello  Ann, \r\n\r\nlunch\t at noon?\r\n\r\n\r\n";
  const std::string changedBody = "Hello Ann,\r\n\r\nlunch at one?\r\n";
  // Used with l=12, where the signer hashed only "Hello Ann,\r\n": neither the rest of kBody nor
  // the added line enters the hash, so the message still verifies.
  const std::string appendedBody = std::string(kBody) + "Appended by a list\r\n";
  // A well-formed SHA-256 digest of some other text, so that the comparison fails on its value and
  // not on its length or encoding.
  const std::string wrongBodyHash = base64Of(digestOf("other", false));
  const Case cases[] = {
      // Accepted.
      {"plain field", {}, DKIM_OK, 1},
      {"folded over lines, with folds and spaces inside b= and bh=",
       {.field = "DKIM-Signature: v=1; a=rsa-sha256;\r\n\tc=simple/simple; d=example.com; s=sel;\r\n"
                 " h=From:To:Subject;\r\n bh={bh~};\r\n b={b~}\r\n"},
       DKIM_OK, 1},
      {"whitespace around names and values",
       {.field = "DKIM-Signature:  v = 1 ; a = rsa-sha256 ;c=simple/simple;d=example.com ;\r\n s=sel;"
                 " h = From : To : Subject ; bh = {bh}; b={b}\r\n"},
       DKIM_OK, 1},
      {"no c= is simple/simple", {.field = fieldWith("c=simple/simple; ", "")}, DKIM_OK, 1},
      {"c=relaxed alone is relaxed/simple",
       {.field = fieldWith("c=simple/simple", "c=relaxed"), .headers = spacedHeaders,
        .signedHeaders = relaxedHeaders, .relaxed = true},
       DKIM_OK, 1},
      {"c=simple/relaxed",
       {.field = fieldWith("c=simple/simple", "c=simple/relaxed"), .body = spacedBody,
        .signedBody = "Hello Ann,\r\n\r\nlunch at noon?\r\n"},
       DKIM_OK, 1},
      {"c=Relaxed/Relaxed in capitals",
       {.field = fieldWith("c=simple/simple", "c=Relaxed/Relaxed"), .headers = spacedHeaders, .body = spacedBody,
        .signedHeaders = relaxedHeaders, .signedBody = "Hello Ann,\r\n\r\nlunch at noon?\r\n", .relaxed = true},
       DKIM_OK, 1},
      {"a=RSA-SHA1 selects SHA-1", {.field = fieldWith("a=rsa-sha256", "a=RSA-SHA1"), .sha1 = true}, DKIM_OK, 1},
      {"a=RSA-SHA256 in capitals", {.field = fieldWith("a=rsa-sha256", "a=RSA-SHA256")}, DKIM_OK, 1},
      {"b= not last",
       {.field = field("v=1; a=rsa-sha256; b={b}; c=simple/simple; d=example.com; s=sel; h=From:To:Subject; bh={bh}")},
       DKIM_OK, 1},
      {"whitespace between b and =", {.field = fieldWith("b={b}", "b ={b}")}, DKIM_OK, 1},
      {"h= names in any case, From oversigned", {.field = fieldWith("h=From:To:Subject", "h=from:TO:subject:FROM")},
       DKIM_OK, 1},
      {"tags not examined: t=, x=, z=, unknown ones",
       {.field = fieldWith("s=sel;", "s=sel; t=1; x=2; z=From:joe; foo=bar;")}, DKIM_OK, 1},
      {"V=9 is not v=", {.field = fieldWith("v=1;", "v=1; V=9;")}, DKIM_OK, 1},
      {"q=dns/txt", {.field = fieldWith("s=sel;", "s=sel; q=dns/txt;")}, DKIM_OK, 1},
      {"i= of the domain", {.field = fieldWith("s=sel;", "s=sel; i=@example.com;")}, DKIM_OK, 1},
      {"i= of a subdomain, case ignored", {.field = fieldWith("s=sel;", "s=sel; i=joe@Mail.EXAMPLE.com;")}, DKIM_OK, 1},
      {"i= quoted-printable", {.field = fieldWith("s=sel;", "s=sel; i=jlong=40example.com;")}, DKIM_OK, 1},
      {"i= domain after the last @", {.field = fieldWith("s=sel;", "s=sel; i=a@b@example.com;")}, DKIM_OK, 1},
      {"l= shorter than the body",
       {.field = fieldWith("s=sel;", "s=sel; l=12;"), .body = appendedBody, .signedBody = "Hello Ann,\r\n"}, DKIM_OK, 1},
      {"l= leading digits", {.field = fieldWith("s=sel;", "s=sel; l=12abc;"), .signedBody = "Hello Ann,\r\n"}, DKIM_OK, 1},
      {"l=0", {.field = fieldWith("s=sel;", "s=sel; l=0;"), .signedBody = ""}, DKIM_OK, 1},
      {"l=abc is no limit", {.field = fieldWith("s=sel;", "s=sel; l=abc;")}, DKIM_OK, 1},
      {"l=-5 is no limit", {.field = fieldWith("s=sel;", "s=sel; l=-5;")}, DKIM_OK, 1},
      {"l= beyond 64 bits is no limit", {.field = fieldWith("s=sel;", "s=sel; l=99999999999999999999999;")}, DKIM_OK, 1},
      {"s= of 255 bytes, d= of 511 bytes",
       {.field = fieldWith("d=example.com; s=sel;", "d=" + std::string(511, 'd') + "; s=" + std::string(255, 's') + ";")},
       DKIM_OK, 1},
      {"a second DKIM-Signature below is not read",
       {.headers = "DKIM-Signature: v=2; a=none\r\n" + std::string(kHeaders)}, DKIM_OK, 1},
      {"an unsigned field added", {.headers = std::string(kHeaders) + "X-Spam: no\r\n"}, DKIM_OK, 1},

      // Refused before the body hash, without a lookup.
      {"duplicate d=", {.field = fieldWith("d=example.com;", "d=example.com; d=evil.org;")}, DKIM_ERR_SIGNATURE, 0},
      {"duplicate s= with the same value", {.field = fieldWith("s=sel;", "s=sel; s=sel;")}, DKIM_ERR_SIGNATURE, 0},
      {"duplicate behind an element without =", {.field = fieldWith("s=sel;", "s=sel; junk; d=evil.org;")},
       DKIM_ERR_SIGNATURE, 0},
      {"duplicate ahead of a changed body",
       {.field = fieldWith("s=sel;", "s=sel; s=other;"), .body = changedBody}, DKIM_ERR_SIGNATURE, 0},
      {"no v=", {.field = fieldWith("v=1; ", "")}, DKIM_ERR_SIGNATURE, 0},
      {"empty v=", {.field = fieldWith("v=1;", "v=;")}, DKIM_ERR_SIGNATURE, 0},
      {"V=1 is not v=", {.field = fieldWith("v=1;", "V=1;")}, DKIM_ERR_SIGNATURE, 0},
      {"v= too long", {.field = fieldWith("v=1;", "v=" + std::string(1024, '1') + ";")}, DKIM_ERR_SIGNATURE, 0},
      {"v=2", {.field = fieldWith("v=1;", "v=2;")}, DKIM_ERR_VERSION, 0},
      {"v=1.0", {.field = fieldWith("v=1;", "v=1.0;")}, DKIM_ERR_VERSION, 0},
      {"no a=", {.field = fieldWith("a=rsa-sha256; ", "")}, DKIM_ERR_SIGNATURE, 0},
      {"empty a=", {.field = fieldWith("a=rsa-sha256", "a=")}, DKIM_ERR_SIGNATURE, 0},
      {"a=rsa-sha512", {.field = fieldWith("a=rsa-sha256", "a=rsa-sha512")}, DKIM_ERR_SIGNATURE, 0},
      {"c= too long to name a canonicalization",
       {.field = fieldWith("c=simple/simple", "c=simple/simple" + std::string(1024, 'x'))}, DKIM_ERR_SIGNATURE, 0},
      {"c=bogus", {.field = fieldWith("c=simple/simple", "c=bogus")}, DKIM_ERR_SIGNATURE, 0},
      {"empty c=", {.field = fieldWith("c=simple/simple", "c=")}, DKIM_ERR_SIGNATURE, 0},
      {"c=relaxed/bogus", {.field = fieldWith("c=simple/simple", "c=relaxed/bogus")}, DKIM_ERR_SIGNATURE, 0},
      {"no s=", {.field = fieldWith("s=sel; ", "")}, DKIM_ERR_SIGNATURE, 0},
      {"empty s=", {.field = fieldWith("s=sel;", "s=;")}, DKIM_ERR_SIGNATURE, 0},
      {"s= of 256 bytes", {.field = fieldWith("s=sel;", "s=" + std::string(256, 's') + ";")}, DKIM_ERR_SIGNATURE, 0},
      {"no d=", {.field = fieldWith("d=example.com; ", "")}, DKIM_ERR_SIGNATURE, 0},
      {"empty d=", {.field = fieldWith("d=example.com;", "d=;")}, DKIM_ERR_SIGNATURE, 0},
      {"d= of 512 bytes", {.field = fieldWith("d=example.com;", "d=" + std::string(512, 'd') + ";")},
       DKIM_ERR_SIGNATURE, 0},
      {"i= of another domain", {.field = fieldWith("s=sel;", "s=sel; i=joe@evilexample.com;")}, DKIM_ERR_SIGNATURE, 0},
      {"i= below another domain", {.field = fieldWith("s=sel;", "s=sel; i=joe@example.com.evil.org;")},
       DKIM_ERR_SIGNATURE, 0},
      {"i= leaving the domain once decoded", {.field = fieldWith("s=sel;", "s=sel; i=joe@example.com=2Eevil.org;")},
       DKIM_ERR_SIGNATURE, 0},
      {"i= without @", {.field = fieldWith("s=sel;", "s=sel; i=joe;")}, DKIM_ERR_SIGNATURE, 0},
      {"empty i=", {.field = fieldWith("s=sel;", "s=sel; i=;")}, DKIM_ERR_SIGNATURE, 0},
      {"i= with a broken escape", {.field = fieldWith("s=sel;", "s=sel; i=joe=4@example.com;")}, DKIM_ERR_SIGNATURE, 0},
      {"i= with an escaped NUL", {.field = fieldWith("s=sel;", "s=sel; i=joe@example.com=00;")}, DKIM_ERR_SIGNATURE, 0},
      {"i= too long", {.field = fieldWith("s=sel;", "s=sel; i=" + std::string(1024, 'i') + "@example.com;")},
       DKIM_ERR_SIGNATURE, 0},
      {"i= checked before the body hash",
       {.field = fieldWith("s=sel;", "s=sel; i=joe@evil.org;"), .body = changedBody}, DKIM_ERR_SIGNATURE, 0},
      {"no h=", {.field = fieldWith("h=From:To:Subject; ", "")}, DKIM_ERR_SIGNATURE, 0},
      {"h= too long", {.field = fieldWith("h=From:To:Subject", "h=From:" + std::string(1024, 'X'))},
       DKIM_ERR_SIGNATURE, 0},
      {"empty h= names no From", {.field = fieldWith("h=From:To:Subject", "h="), .signedHeaders = ""},
       DKIM_ERR_SIGNATURE, 0},
      {"h= without From", {.field = fieldWith("h=From:To:Subject", "h=To:Subject")}, DKIM_ERR_SIGNATURE, 0},
      {"h= with From-Name, not From", {.field = fieldWith("h=From:To:Subject", "h=From-Name:To")},
       DKIM_ERR_SIGNATURE, 0},
      {"h= without From, checked before the body hash",
       {.field = fieldWith("h=From:To:Subject", "h=To:Subject"), .body = changedBody}, DKIM_ERR_SIGNATURE, 0},

      // The body hash, still without a lookup.
      {"changed body", {.body = changedBody}, DKIM_ERR_BODY_HASH, 0},
      {"body cut", {.body = "Hello Ann,\r\n"}, DKIM_ERR_BODY_HASH, 0},
      {"no bh=", {.field = fieldWith("bh={bh}; ", "")}, DKIM_ERR_BODY_HASH, 0},
      {"empty bh=", {.field = fieldWith("bh={bh}", "bh=")}, DKIM_ERR_BODY_HASH, 0},
      {"wrong bh=", {.field = fieldWith("bh={bh}", "bh=" + wrongBodyHash)}, DKIM_ERR_BODY_HASH, 0},
      {"bh= too long", {.field = fieldWith("bh={bh}", "bh={bh}" + std::string(1024, 'A'))}, DKIM_ERR_BODY_HASH, 0},
      {"SHA-1 body hash under rsa-sha256", {.sha1 = true}, DKIM_ERR_BODY_HASH, 0},
      {"l= shorter than what the signer hashed", {.field = fieldWith("s=sel;", "s=sel; l=12;")}, DKIM_ERR_BODY_HASH, 0},
      {"no b= is found only after bh= matched", {.field = fieldWith("; b={b}", "")}, DKIM_ERR_SIGNATURE, 0},
      {"no b=, changed body", {.field = fieldWith("; b={b}", ""), .body = changedBody}, DKIM_ERR_BODY_HASH, 0},
      {"empty b=", {.field = fieldWith("b={b}", "b=")}, DKIM_ERR_SIGNATURE, 0},
      {"b= decoding to nothing", {.field = fieldWith("b={b}", "b=!!!!")}, DKIM_ERR_SIGNATURE, 0},
      {"b= too long", {.field = fieldWith("b={b}", "b=" + std::string(1024, 'A'))}, DKIM_ERR_SIGNATURE, 0},

      // The signature check, after the lookup.
      {"b= of other bytes", {.field = fieldWith("b={b}", "b=AAAA")}, DKIM_ERR_VERIFY, 1},
      {"changed signed field", {.headers = replaceFirst(kHeaders, "Lunch", "Dinner")}, DKIM_ERR_VERIFY, 1},
      {"field order changed",
       {.headers = "To: Ann <ann@example.org>\r\nFrom: Joe <joe@example.com>\r\nSubject: Lunch\r\n"}, DKIM_OK, 1},
      {"signed field added above its namesake",
       {.headers = "Subject: Dinner\r\n" + std::string(kHeaders)}, DKIM_OK, 1},
      {"signed field added below its namesake",
       {.headers = std::string(kHeaders) + "Subject: Dinner\r\n"}, DKIM_ERR_VERIFY, 1},
      {"relaxed signature checked as simple",
       {.headers = spacedHeaders, .signedHeaders = relaxedHeaders, .relaxed = true}, DKIM_ERR_VERIFY, 1},
      {"d= changed after signing", {.tamperFrom = "d=example.com", .tamperTo = "d=example.net"}, DKIM_ERR_VERIFY, 1},
      {"c= changed after signing", {.tamperFrom = "c=simple/simple", .tamperTo = "c=simple/relaxed"},
       DKIM_ERR_VERIFY, 1},
      {"tag added after signing", {.tamperFrom = "s=sel;", .tamperTo = "s=sel; t=1;"}, DKIM_ERR_VERIFY, 1},
  };
  // The loop uses EXPECT, so one failing case does not hide the ones after it; the trace names the
  // case in each failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new lookup for each case starts its counters at zero.
    FakeKeyLookup lookup;
    const std::string message = handMadeMessage(c.made, signer().key.get());
    // The signature field comes first in the message, so for most cases 400 bytes show it whole;
    // the cut keeps the ones with values of 1024 bytes readable.
    EXPECT_EQ(verify(message, &lookup), c.expected) << escapeBytes(message.substr(0, 400));
    EXPECT_EQ(lookup.calls, c.lookups);
    // Holds for the cases without a lookup as well, as 0 and 0. For the others it shows that the
    // library released the key, whether the signature matched or not.
    EXPECT_EQ(lookup.keysReleased, lookup.keysMade);
  }
}

// A valid message signed by hand with the default field.
std::string validMessage() { return handMadeMessage(HandMade{}, signer().key.get()); }

// Message files that fail before any tag is read, and what the caller passes wrong.
TEST_F(VerifyTest, MessageAndArgumentFailures) {
  struct Case {
    const char* what;
    std::string message;
    int expected;
  };
  // The message with a NUL gives its length, 25, because a string built from the bare literal
  // would end at the NUL after "From: a". The two cases with a second From start from a message
  // that verifies, so the duplicate alone causes the refusal; "from :" shows that neither case nor
  // a blank before the colon hides it.
  const Case cases[] = {
      {"no DKIM-Signature field", std::string(kHeaders) + "\r\n" + kBody, DKIM_ERR_SIGNATURE},
      {"valid", validMessage(), DKIM_OK},
      {"header line without a colon", "DKIM-Signature: v=1\r\nNo colon here\r\n\r\nbody\r\n", DKIM_ERR_MESSAGE},
      {"continuation before the first field", " folded\r\nFrom: a@example.com\r\n\r\n", DKIM_ERR_MESSAGE},
      {"NUL in the header block", std::string("From: a\0b@example.com\r\n\r\n", 25), DKIM_ERR_MESSAGE},
      {"a second From prepended to a valid message", "From: CEO <ceo@example.com>\r\n" + validMessage(),
       DKIM_ERR_MESSAGE},
      {"a second from appended below", replaceFirst(validMessage(), "Subject: Lunch\r\n",
                                                   "Subject: Lunch\r\nfrom : ceo@example.com\r\n"),
       DKIM_ERR_MESSAGE},
      {"empty file", "", DKIM_ERR_SIGNATURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKeyLookup lookup;
    EXPECT_EQ(verify(c.message, &lookup), c.expected);
    // The valid message is the one case that gets as far as the callback; the others have to fail
    // before it.
    EXPECT_EQ(lookup.calls, c.expected == DKIM_OK ? 1 : 0);
  }

  // Shared by the direct calls below, so that the single count at the end speaks for all of them.
  FakeKeyLookup lookup;
  // The directory exists but the file was never written, so opening it is what fails.
  EXPECT_EQ(dkimSignatureValidate(dir.file("missing.eml").c_str(), 0, FakeKeyLookup::lookup, &lookup),
            DKIM_ERR_OPEN);
  // A null path is reported like a file that cannot be opened.
  EXPECT_EQ(dkimSignatureValidate(nullptr, 0, FakeKeyLookup::lookup, &lookup), DKIM_ERR_OPEN);
  // A read error is never taken for the end of the message.
  EXPECT_EQ(dkimSignatureValidate(dir.path().c_str(), 0, FakeKeyLookup::lookup, &lookup), DKIM_ERR_FAILED);
  // Without a callback nothing can be checked: the message is not even opened.
  EXPECT_EQ(dkimSignatureValidate(dir.file("missing.eml").c_str(), 0, nullptr, nullptr), DKIM_ERR_NO_KEY);
  // With a message that would verify, the result is the same: a missing callback is decided by the
  // argument, not by the file.
  EXPECT_EQ(dkimSignatureValidate(dir.write("valid.eml", validMessage()).c_str(), 0, nullptr, nullptr),
            DKIM_ERR_NO_KEY);
  EXPECT_EQ(lookup.calls, 0);
}

// Of the caller's flags only DKIM_FL_DOT_STUFFED counts; the signature decides the rest.
TEST_F(VerifyTest, CallerFlags) {
  // Both its canonicalization and its hash come from c= and a= in the field, so setting every
  // other flag bit must not change the result.
  const std::string simple = validMessage();
  // Opposite to `simple` in both canonicalizations and in the hash, and verified with no flag set.
  // Its body can stay kBody because relaxed canonicalization does not alter that text.
  const std::string relaxedSha1 = handMadeMessage(
      {.field = field("v=1; a=rsa-sha1; c=relaxed/relaxed; d=example.com; s=sel; h=From:To:Subject; bh={bh}; b={b}"),
       .signedHeaders = "from:Joe <joe@example.com>\r\nto:Ann <ann@example.org>\r\nsubject:Lunch\r\n",
       .sha1 = true,
       .relaxed = true},
      signer().key.get());
  // In a dot-stuffed body a line starting with a dot carries one more, and a lone dot ends the
  // message. The signer hashed the plain text: "..leading dot" counts as ".leading dot", and the
  // final "." line is not part of the body.
  const std::string stuffed = handMadeMessage(
      {.body = "..leading dot\r\nplain\r\n.\r\n", .signedBody = ".leading dot\r\nplain\r\n"}, signer().key.get());
  struct Case {
    const char* what;
    // Refers to the strings above, which must outlive the table.
    const std::string& message;
    uint32_t flags;
    int expected;
  };
  // The cast comes before the complement, so that the inversion is done on 32 unsigned bits
  // whatever type the constant has.
  const uint32_t allButDots = ~static_cast<uint32_t>(DKIM_FL_DOT_STUFFED);
  // The stuffed message appears with and without the flag, so the flag alone accounts for the two
  // results. The last case passes because kBody has no line that starts with a dot, leaving
  // nothing to unstuff.
  const Case cases[] = {
      {"simple rsa-sha256 with every other bit set", simple, allButDots, DKIM_OK},
      {"relaxed rsa-sha1 with no bit set", relaxedSha1, 0, DKIM_OK},
      {"dot-stuffed body with the flag", stuffed, DKIM_FL_DOT_STUFFED, DKIM_OK},
      {"dot-stuffed body without it", stuffed, 0, DKIM_ERR_BODY_HASH},
      {"plain body read as dot-stuffed", simple, DKIM_FL_DOT_STUFFED, DKIM_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKeyLookup lookup;
    EXPECT_EQ(verify(c.message, &lookup, c.flags), c.expected);
  }
}

// What the callback is given: q= (empty when absent, empty or too long), d=, s=, the user pointer.
TEST_F(VerifyTest, CallbackArguments) {
  struct Case {
    const char* what;
    std::string field;
    const char* query;
  };
  // All of these must verify, even with an unusable q=: the callback then gets an empty string.
  // The folded case shows that whitespace inside the value is removed, so "dns/\r\n txt" arrives
  // as "dns/txt".
  const Case cases[] = {
      {"no q=", field(kTags), ""},
      {"q=dns/txt", fieldWith("s=sel;", "s=sel; q=dns/txt;"), "dns/txt"},
      {"q= folded", fieldWith("s=sel;", "s=sel; q=dns/\r\n txt;"), "dns/txt"},
      {"empty q=", fieldWith("s=sel;", "s=sel; q=;"), ""},
      {"q= too long", fieldWith("s=sel;", "s=sel; q=" + std::string(1024, 'q') + ";"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKeyLookup lookup;
    // Filed under the selector instead of set for any, so the record is found by the name the
    // library passes on.
    lookup.records["sel"] = signer().record;
    // The field with its q= is signed as it stands, so no case can fail because of the signature.
    const std::string path = dir.write("message.eml", handMadeMessage({.field = c.field}, signer().key.get()));
    EXPECT_EQ(dkimSignatureValidate(path.c_str(), 0, FakeKeyLookup::lookup, &lookup), DKIM_OK);
    EXPECT_EQ(lookup.calls, 1);
    EXPECT_EQ(lookup.lastQuery, c.query);
    EXPECT_EQ(lookup.lastDomain, "example.com");
    EXPECT_EQ(lookup.lastSelector, "sel");
  }
}

// A callback that makes a fresh key from PEM text each time and counts the releases.
struct PemKeyLookup {
  std::string pem;  // empty: no key
  std::atomic<int> calls{0};
  // keyTrackRelease() is given the address of this counter, so the object has to outlive the keys
  // it handed out.
  std::atomic<int> released{0};

  static EVP_PKEY* lookup(const char*, const char*, const char*, void* user) {
    // The pointer comes back unchanged from the last argument of dkimSignatureValidate(), which
    // must therefore be a PemKeyLookup.
    auto* self = static_cast<PemKeyLookup*>(user);
    // Counted before the test for an empty PEM, so a call that yields no key is counted too.
    self->calls.fetch_add(1);
    if (self->pem.empty()) return nullptr;
    // The BIO reads straight from the string's memory without copying it, so `pem` must stay
    // unchanged until the key is parsed.
    UniquePtr<BIO> bio(BIO_new_mem_buf(self->pem.data(), static_cast<int>(self->pem.size())));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    // Text that does not parse gives a null key, which has no release to track.
    if (key != nullptr) dkim_test::keyTrackRelease(key, &self->released);
    // The one reference made here passes to the library, which has to free it.
    return key;
  }
};

// Writes only the public half, so a private signing key can be passed in and the callback still
// hands out a key that can do nothing but verify.
std::string publicPem(EVP_PKEY* key) {
  UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
  char* data = nullptr;
  // Yields a pointer into the BIO's own buffer. The return statement copies the bytes while the
  // BIO still exists.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// Whatever key the callback gives, the library releases it exactly once.
TEST_F(VerifyTest, CallbackKeys) {
  // The size is read through a variable argument list as a size_t, so the cast is required; a
  // plain int there would be undefined behaviour.
  UniquePtr<EVP_PKEY> shortKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(512)));
  ASSERT_TRUE(shortKey);
  // The same valid message is checked with each key, so the result depends on the key alone.
  struct Case {
    const char* what;
    std::string pem;
    int expected;
  };
  // Two kinds of refusal are kept apart. An RSA key of sufficient size that did not make the
  // signature gives DKIM_ERR_VERIFY, while a key of an unsuitable type or under 1024 bits counts
  // as no key at all, just like a null from the callback.
  const Case cases[] = {
      {"the signer's key", publicPem(signer().key.get()), DKIM_OK},
      {"no key", "", DKIM_ERR_NO_KEY},
      {"another RSA key", dkim_test::readFile(dkim_test::dataPath("keys/rsa1024.pub.pem")), DKIM_ERR_VERIFY},
      {"an EC key", dkim_test::readFile(dkim_test::dataPath("keys/ec-p256.pub.pem")), DKIM_ERR_NO_KEY},
      {"an RSA-PSS key", dkim_test::readFile(dkim_test::dataPath("keys/rsa-pss1024.pub.pem")), DKIM_ERR_NO_KEY},
      {"an Ed25519 key", publicPem(ed25519Signer().get()), DKIM_ERR_NO_KEY},
      {"an RSA key under 1024 bits", publicPem(shortKey.get()), DKIM_ERR_NO_KEY},
  };
  const std::string path = dir.write("message.eml", validMessage());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PemKeyLookup lookup;
    lookup.pem = c.pem;
    EXPECT_EQ(dkimSignatureValidate(path.c_str(), 0, PemKeyLookup::lookup, &lookup), c.expected);
    // One call in each case: an unsuitable key is not asked for again.
    EXPECT_EQ(lookup.calls, 1);
    // The count has to be 1 for refused keys as well; one that is turned down for its type or size
    // still has to be freed.
    EXPECT_EQ(lookup.released, c.pem.empty() ? 0 : 1);
  }
}

// a=ed25519-sha256 (RFC 8463): the header hash input's SHA-256 digest signed with PureEdDSA,
// the body hash SHA-256 as for rsa-sha256, every other check as for RSA.
TEST_F(VerifyTest, Ed25519Signatures) {
  // Only a= differs from the default field, so the remaining tags follow the same rules as in the
  // RSA cases.
  const std::string ed25519Tags = replaceFirst(kTags, "a=rsa-sha256", "a=ed25519-sha256");
  const std::string relaxedHeaders = "from:Joe <joe@example.com>\r\nto:Ann <ann@example.org>\r\nsubject:Lunch\r\n";
  // The right type but the wrong key: it passes the type check and must fail in the signature
  // check.
  UniquePtr<EVP_PKEY> otherKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  struct Case {
    const char* what;
    HandMade made;
    // Used for checking only. Each message below is signed with `key`, so the case with the other
    // key cannot match.
    EVP_PKEY* verifyingKey;
    int expected;
  };
  EVP_PKEY* const key = ed25519Signer().get();
  // An Ed25519 signature is always 64 bytes, so 63 and 65 test the length on either side; both
  // count as a signature that does not match, not as an internal error. The SHA-1 case produces a
  // digest of 20 bytes where ed25519-sha256 expects 32, and stops at the body hash before a key is
  // requested.
  const Case cases[] = {
      {"simple/simple", {.field = field(ed25519Tags)}, key, DKIM_OK},
      {"a= in capitals", {.field = field(replaceFirst(ed25519Tags, "ed25519", "ED25519"))}, key, DKIM_OK},
      {"relaxed/relaxed, spaced",
       {.field = field(replaceFirst(ed25519Tags, "c=simple/simple", "c=relaxed/relaxed")),
        .headers = "From:  Joe <joe@example.com>\r\nTo: Ann <ann@example.org> \r\nSubject:\r\n Lunch\r\n",
        .body = "Hello  Ann,\r\n\r\nlunch at noon? \r\n\r\n",
        .signedHeaders = relaxedHeaders,
        .signedBody = "Hello Ann,\r\n\r\nlunch at noon?\r\n",
        .relaxed = true},
       key, DKIM_OK},
      {"another Ed25519 key", {.field = field(ed25519Tags)}, otherKey.get(), DKIM_ERR_VERIFY},
      {"changed signed field", {.field = field(ed25519Tags), .headers = replaceFirst(kHeaders, "Lunch", "Dinner")},
       key, DKIM_ERR_VERIFY},
      {"changed body", {.field = field(ed25519Tags), .body = "Hello Ann,\r\n"}, key, DKIM_ERR_BODY_HASH},
      {"SHA-1 body hash", {.field = field(ed25519Tags), .sha1 = true}, key, DKIM_ERR_BODY_HASH},
      {"b= of 63 bytes", {.field = field(replaceFirst(ed25519Tags, "b={b}", "b=" + base64Of(std::string(63, 'b'))))},
       key, DKIM_ERR_VERIFY},
      {"b= of 65 bytes", {.field = field(replaceFirst(ed25519Tags, "b={b}", "b=" + base64Of(std::string(65, 'b'))))},
       key, DKIM_ERR_VERIFY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PemKeyLookup lookup;
    lookup.pem = publicPem(c.verifyingKey);
    const std::string path = dir.write("message.eml", handMadeMessage(c.made, key));
    EXPECT_EQ(dkimSignatureValidate(path.c_str(), 0, PemKeyLookup::lookup, &lookup), c.expected);
    // Compared with each other rather than with 1, because the two body hash cases end with no
    // call and no release.
    EXPECT_EQ(lookup.released, lookup.calls);
  }
}

// A key whose type does not match a= is no key for that signature, whatever it holds: a
// permanent failure, told apart from an internal one.
TEST_F(VerifyTest, KeyTypeMustMatchAlgorithm) {
  UniquePtr<EVP_PKEY> ec = dkim_test::fixturePublicKey("ec-p256.pub.pem");
  UniquePtr<EVP_PKEY> pss = dkim_test::fixturePublicKey("rsa-pss1024.pub.pem");
  UniquePtr<EVP_PKEY> rsaPublic = dkim_test::fixturePublicKey("rsa2048.pub.pem");
  struct Case {
    // The value of a=, from which the expected key type follows.
    const char* algorithm;
    EVP_PKEY* signingKey;
    EVP_PKEY* verifyingKey;
    int expected;
  };
  // These pointers are borrowed from the static signers, so nothing here frees them.
  EVP_PKEY* const rsa = signer().key.get();
  EVP_PKEY* const ed = ed25519Signer().get();
  // Each algorithm has one row with the fitting key, which proves that the messages are sound; in
  // the other rows the key type is what the library objects to, before it looks at the signature.
  const Case cases[] = {
      {"rsa-sha256", rsa, rsaPublic.get(), DKIM_OK},
      {"rsa-sha256", rsa, ed, DKIM_ERR_NO_KEY},
      {"rsa-sha1", rsa, ed, DKIM_ERR_NO_KEY},
      {"rsa-sha256", rsa, ec.get(), DKIM_ERR_NO_KEY},
      {"rsa-sha256", rsa, pss.get(), DKIM_ERR_NO_KEY},
      {"ed25519-sha256", ed, ed, DKIM_OK},
      {"ed25519-sha256", ed, rsaPublic.get(), DKIM_ERR_NO_KEY},
      {"ed25519-sha256", ed, ec.get(), DKIM_ERR_NO_KEY},
      {"ed25519-sha256", ed, pss.get(), DKIM_ERR_NO_KEY},
      // An RSA signature relabelled, checked with the RSA key: the label decides the key type.
      {"ed25519-sha256", rsa, rsaPublic.get(), DKIM_ERR_NO_KEY},
  };
  for (const auto& c : cases) {
    // Algorithm names repeat between rows, so the numeric key type is added to tell them apart in
    // a failure.
    SCOPED_TRACE(std::string(c.algorithm) + " checked with a key of type " +
                 std::to_string(EVP_PKEY_get_id(c.verifyingKey)));
    PemKeyLookup lookup;
    lookup.pem = publicPem(c.verifyingKey);
    // The digest has to follow the label. Were SHA-256 used under rsa-sha1, the check would stop
    // with DKIM_ERR_BODY_HASH and never reach the key.
    const HandMade made{.field = fieldWith("a=rsa-sha256", std::string("a=") + c.algorithm),
                        .sha1 = std::string(c.algorithm) == "rsa-sha1"};
    const std::string path = dir.write("message.eml", handMadeMessage(made, c.signingKey));
    EXPECT_EQ(dkimSignatureValidate(path.c_str(), 0, PemKeyLookup::lookup, &lookup), c.expected);
    // Holds for each row: the type can be judged only after the callback has returned a key.
    EXPECT_EQ(lookup.calls, 1);
    EXPECT_EQ(lookup.released, 1);
  }
}

// A 512-bit signer is refused even though its signature is right.
TEST_F(VerifyTest, ShortKeyRefusedThoughItsSignatureMatches) {
  // The smallest size that still works here: PKCS#1 v1.5 with SHA-256 needs 11 + 19 + 32 = 62
  // bytes, and a 512-bit key offers 64.
  UniquePtr<EVP_PKEY> shortKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(512)));
  ASSERT_TRUE(shortKey);
  // Signed with the short key itself, unlike in CallbackKeys, so a mismatch cannot be the reason
  // for the refusal.
  const std::string path = dir.write("message.eml", handMadeMessage({}, shortKey.get()));
  PemKeyLookup lookup;
  lookup.pem = publicPem(shortKey.get());
  EXPECT_EQ(dkimSignatureValidate(path.c_str(), 0, PemKeyLookup::lookup, &lookup), DKIM_ERR_NO_KEY);
  EXPECT_EQ(lookup.released, 1);
}

// The caching rule of the public header: a callback hands back one cached key with an extra
// reference each time; the library drops only that reference, so after many verifications of
// every outcome the key is still the caller's, still usable, and goes when the caller frees it.
struct CachedKeyLookup {
  // Borrowed: the test's own handle keeps the key alive, and this struct never frees it.
  EVP_PKEY* key;
  int calls = 0;
  static EVP_PKEY* lookup(const char*, const char*, const char*, void* user) {
    auto* self = static_cast<CachedKeyLookup*>(user);
    self->calls += 1;
    // The added reference is the one the library will drop. When it cannot be added, no key is
    // returned, since handing out the bare pointer would let the library drop the caller's
    // reference.
    return EVP_PKEY_up_ref(self->key) == 1 ? self->key : nullptr;
  }
};

TEST_F(VerifyTest, CachedKeyWithExtraReference) {
  std::string pem = publicPem(signer().key.get());
  UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Parsed afresh instead of taken from signer(), whose key lives as long as the program and so
  // would never show a final release.
  UniquePtr<EVP_PKEY> cached(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(cached);
  std::atomic<int> released{0};
  // The counter moves when the last reference goes, not each time one is dropped.
  dkim_test::keyTrackRelease(cached.get(), &released);

  const std::string valid = dir.write("valid.eml", validMessage());
  // The match is case-sensitive, so "Lunch" is changed in the Subject and "lunch" in the body
  // stays. The body hash still matches and the failure comes from the signature, after a key was
  // fetched.
  const std::string forged = dir.write("forged.eml", replaceFirst(validMessage(), "Lunch", "Dinner"));
  // Changes the body only, so this file fails before the callback is called.
  const std::string changedBody = dir.write("body.eml", replaceFirst(validMessage(), "noon", "one"));
  CachedKeyLookup lookup{cached.get()};
  // ASSERT ends the test at the first wrong result, because a key freed too early would make
  // further rounds meaningless. The repetition makes one reference too few or too many per call
  // add up.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(dkimSignatureValidate(valid.c_str(), 0, CachedKeyLookup::lookup, &lookup), DKIM_OK);
    ASSERT_EQ(dkimSignatureValidate(forged.c_str(), 0, CachedKeyLookup::lookup, &lookup), DKIM_ERR_VERIFY);
    ASSERT_EQ(dkimSignatureValidate(changedBody.c_str(), 0, CachedKeyLookup::lookup, &lookup), DKIM_ERR_BODY_HASH);
  }
  // 100 rounds with two lookups each, for the valid and the forged message; the changed body asks
  // for no key.
  EXPECT_EQ(lookup.calls, 200);
  // A release at this point would mean that the library had dropped a reference it was not given.
  EXPECT_EQ(released, 0);
  EXPECT_EQ(EVP_PKEY_get_bits(cached.get()), 2048);
  EXPECT_EQ(dkimSignatureValidate(valid.c_str(), 0, CachedKeyLookup::lookup, &lookup), DKIM_OK);
  // Drops what must be the last reference. Had the library kept even one of its own, the count
  // would stay at 0.
  cached.reset();
  EXPECT_EQ(released, 1);
}

// ---- The signature check alone ----

// A PKCS#1 v1.5 signature of a finished digest, made by OpenSSL directly.
std::string signDigest(EVP_PKEY* key, const EVP_MD* md, const std::string& digest) {
  // Used instead of the digest-and-sign calls because the hash is already computed; those would
  // hash the digest a second time.
  UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 0);
  // Tells OpenSSL which hash the digest came from, so that it wraps the digest in the matching
  // DigestInfo. Without it the bare bytes would be padded and the signature would not verify as
  // PKCS#1 v1.5 with that hash.
  EXPECT_GT(EVP_PKEY_CTX_set_signature_md(ctx.get(), md), 0);
  size_t length = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
  // With a null output the call reports only the largest size the signature can have, which is
  // used to allocate the buffer.
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &length, in, digest.size()), 1);
  std::string signature(length, '\0');
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, in, digest.size()),
            1);
  // The second call sets `length` to the bytes actually written, which may be fewer than the size
  // reported first.
  signature.resize(length);
  return signature;
}

TEST(SigVerifyDigestTest, ResultCodes) {
  UniquePtr<EVP_PKEY> key = dkim_test::fixturePrivateKey("rsa1024.pem");
  UniquePtr<EVP_PKEY> publicKey = dkim_test::fixturePublicKey("rsa1024.pub.pem");
  UniquePtr<EVP_PKEY> otherKey = dkim_test::fixturePublicKey("rsa2048.pub.pem");
  UniquePtr<EVP_PKEY> ecKey = dkim_test::fixturePublicKey("ec-p256.pub.pem");
  UniquePtr<EVP_PKEY> pssKey = dkim_test::fixturePublicKey("rsa-pss1024.pub.pem");
  // The same text is hashed both ways, giving 32 and 20 bytes, so the mixed cases differ in the
  // hash alone.
  const std::string sha256 = digestOf("header hash input", false);
  const std::string sha1 = digestOf("header hash input", true);
  const std::string signed256 = signDigest(key.get(), EVP_sha256(), sha256);
  const std::string signed1 = signDigest(key.get(), EVP_sha1(), sha1);
  std::string flipped = signed256;
  // Any position works: a signature by this 1024-bit key has 128 bytes, so index 60 lies well
  // inside.
  flipped[60] = static_cast<char>(flipped[60] ^ 0x01);
  const std::string otherDigest = digestOf("other input", false);

  struct Case {
    const char* what;
    int sha1;
    // A reference to one of the digests above; the signature beside it is a copy, as some cases
    // pass a temporary.
    const std::string& digest;
    std::string signature;
    EVP_PKEY* key;
    int expected;
  };
  // A wrong key type or a null key is DKIM_ERR_FAILED at this level, not DKIM_ERR_NO_KEY: the full
  // verification screens the callback's key first, so here it means a caller's mistake. Mismatched
  // lengths, such as 127 signature bytes for a 128-byte key or a 20-byte digest checked as
  // SHA-256, are ordinary mismatches and give DKIM_ERR_VERIFY.
  const Case cases[] = {
      {"SHA-256", 0, sha256, signed256, publicKey.get(), DKIM_OK},
      {"SHA-1", 1, sha1, signed1, publicKey.get(), DKIM_OK},
      {"the private key checks too", 0, sha256, signed256, key.get(), DKIM_OK},
      {"another digest", 0, otherDigest, signed256, publicKey.get(), DKIM_ERR_VERIFY},
      {"one bit flipped", 0, sha256, flipped, publicKey.get(), DKIM_ERR_VERIFY},
      {"signature cut short", 0, sha256, signed256.substr(0, 127), publicKey.get(), DKIM_ERR_VERIFY},
      {"SHA-1 signature checked as SHA-256", 0, sha1, signed1, publicKey.get(), DKIM_ERR_VERIFY},
      {"SHA-256 signature checked as SHA-1", 1, sha1, signed256, publicKey.get(), DKIM_ERR_VERIFY},
      {"another RSA key", 0, sha256, signed256, otherKey.get(), DKIM_ERR_VERIFY},
      {"an EC key", 0, sha256, signed256, ecKey.get(), DKIM_ERR_FAILED},
      {"an RSA-PSS key", 0, sha256, signed256, pssKey.get(), DKIM_ERR_FAILED},
      {"no key", 0, sha256, signed256, nullptr, DKIM_ERR_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sigVerifyDigest(c.sha1, c.digest.size(), reinterpret_cast<const unsigned char*>(c.digest.data()),
                              c.signature.size(), reinterpret_cast<const unsigned char*>(c.signature.data()), c.key),
              c.expected);
  }
}

// An RSA signature whose encoded block (before the private-key operation) is exactly `block`:
// forgeries and near misses of the PKCS#1 v1.5 layout.
std::string signRawBlock(EVP_PKEY* key, const std::string& block) {
  UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  // Without padding OpenSSL takes the block as it is, so it must be exactly as long as the modulus
  // and smaller in value. The leading zero byte of the blocks used here takes care of the second
  // condition.
  EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 0);
  std::string signature(static_cast<size_t>(EVP_PKEY_get_size(key)), '\0');
  // Passed in as the size of the buffer and set by the call to the size written.
  size_t length = signature.size();
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                          reinterpret_cast<const unsigned char*>(block.data()), block.size()),
            1);
  return signature;
}

// The EMSA-PKCS1-v1_5 block of a SHA-256 digest for a key of `size` bytes, written out here.
std::string encodedBlock(size_t size, const std::string& digest) {
  // The length is given because the literal contains a zero byte, at which a string built without
  // it would end.
  const std::string info("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
  // For a 128-byte key the padding is 128 - 3 - 19 - 32 = 74 bytes of FF. That puts the padding at
  // 2 to 75, the separating zero at 76, the 19-byte prefix at 77 to 95 and the digest at 96 to
  // 127.
  return std::string("\x00\x01", 2) + std::string(size - 3 - info.size() - digest.size(), '\xff') + std::string(1, '\0') +
         info + digest;
}

// A refused signature is told apart: a mismatch of any kind is DKIM_ERR_VERIFY; a signature that
// matches although OpenSSL refused it (what an allocation failure inside OpenSSL looks like) is
// DKIM_ERR_FAILED. Blocks near the right one must give the same verdict as OpenSSL's own check.
TEST(SigRsaRefusalKindTest, MismatchOrInternalFailure) {
  UniquePtr<EVP_PKEY> key = dkim_test::fixturePrivateKey("rsa1024.pem");
  UniquePtr<EVP_PKEY> publicKey = dkim_test::fixturePublicKey("rsa1024.pub.pem");
  // 128 bytes for this key; the offsets in the cases are counted from this size.
  const size_t size = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  const std::string digest = digestOf("header hash input", false);
  const std::string right = encodedBlock(size, digest);
  // Works on a copy, so each case differs from the right block in a single byte.
  auto changed = [&](size_t at, char to) {
    std::string block = right;
    block[at] = to;
    return block;
  };
  // The DigestInfo without its NULL parameters (which some signers once wrote), padded to size.
  const std::string infoWithoutNull("\x30\x2f\x30\x0b\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x04\x20", 17);
  // Two bytes shorter in its prefix, so the padding grows to 128 - 3 - 17 - 32 = 76 and the block
  // keeps its full size. It must be refused, since only one encoding is accepted.
  const std::string noNull = std::string("\x00\x01", 2) + std::string(size - 3 - 17 - digest.size(), '\xff') +
                             std::string(1, '\0') + infoWithoutNull + digest;
  std::string garbageAfter = right;  // the digest moved up, a byte of garbage behind it
  // Removes one FF and adds a byte at the end, so the length stays 128. A check that searched for
  // the digest without fixing its place at the end would accept this block.
  garbageAfter.erase(2, 1);
  garbageAfter += 'g';
  struct Case {
    const char* what;
    std::string block;
    int refusal;  // sigRsaRefusalKind's verdict
  };
  // Offset size - 52 is the zero in front of the 19 prefix bytes and the 32 digest bytes. The case
  // with zeros puts 67 of them before 7 bytes of FF, which together fill the 74 padding bytes, so
  // a check that looked only at the end of the padding would be fooled.
  const Case cases[] = {
      {"the right block", right, DKIM_ERR_FAILED},
      {"block type 02", changed(1, 0x02), DKIM_ERR_VERIFY},
      {"a padding byte not FF", changed(5, 0xfe), DKIM_ERR_VERIFY},
      {"no zero after the padding", changed(size - 52, 0x01), DKIM_ERR_VERIFY},
      {"another digest", changed(size - 1, static_cast<char>(right[size - 1] ^ 1)), DKIM_ERR_VERIFY},
      {"SHA-512 named in the DigestInfo", changed(size - 34 - 19 + 14, 0x03), DKIM_ERR_VERIFY},
      {"DigestInfo without NULL", noNull, DKIM_ERR_VERIFY},
      {"garbage behind the digest", garbageAfter, DKIM_ERR_VERIFY},
      {"zeros before 7 bytes of padding", std::string("\x00\x01", 2) + std::string(size - 3 - 19 - 32 - 7, '\0') +
                                              std::string(7, '\xff') + right.substr(size - 52),
       DKIM_ERR_VERIFY},
      {"all zero", std::string(size, '\0'), DKIM_ERR_VERIFY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // OpenSSL refuses an unpadded block of another length, so a slip in building a case is caught
    // here before it looks like a result.
    ASSERT_EQ(c.block.size(), size);
    const std::string signature = signRawBlock(key.get(), c.block);
    const auto* md = reinterpret_cast<const unsigned char*>(digest.data());
    const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
    // Called directly with signatures that OpenSSL never refused. For the right block the answer
    // is DKIM_ERR_FAILED, because a refusal of a matching signature can only be an internal
    // failure.
    EXPECT_EQ(sigRsaRefusalKind(0, digest.size(), md, signature.size(), sig, publicKey.get()), c.refusal);
    // The expected value is derived from the same column: a block the first function finds
    // matching has to verify, and the others have to be refused.
    EXPECT_EQ(sigVerifyDigest(0, digest.size(), md, signature.size(), sig, publicKey.get()),
              c.refusal == DKIM_ERR_FAILED ? DKIM_OK : DKIM_ERR_VERIFY);
  }

  // Values no signature of the key can have.
  const auto* md = reinterpret_cast<const unsigned char*>(digest.data());
  // As a number this is larger than any 1024-bit RSA modulus, so it lies outside the range of the
  // key's signatures.
  const std::string beyond(size, '\xff');
  const std::string signature = signRawBlock(key.get(), right);
  const auto* beyondBytes = reinterpret_cast<const unsigned char*>(beyond.data());
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  EXPECT_EQ(sigRsaRefusalKind(0, 32, md, size, beyondBytes, publicKey.get()), DKIM_ERR_VERIFY);
  // One byte short of the key size, though the bytes present are from a right signature.
  EXPECT_EQ(sigRsaRefusalKind(0, 32, md, size - 1, sig, publicKey.get()), DKIM_ERR_VERIFY);
  // Asks for SHA-1 with a 32-byte digest, where SHA-1 has 20; the lengths do not agree.
  EXPECT_EQ(sigRsaRefusalKind(1, 32, md, size, sig, publicKey.get()), DKIM_ERR_VERIFY);
  // Without a key nothing can be compared, so this counts as an internal failure, not as a
  // mismatch.
  EXPECT_EQ(sigRsaRefusalKind(0, 32, md, size, sig, nullptr), DKIM_ERR_FAILED);
}

// Errors the caller left on OpenSSL's queue, fatal ones included, change no verdict, and stay
// where they were.
TEST(SigVerifyDigestTest, CallerErrorsInTheQueue) {
  UniquePtr<EVP_PKEY> key = dkim_test::fixturePrivateKey("rsa1024.pem");
  const std::string digest = digestOf("header hash input", false);
  const std::string good = signDigest(key.get(), EVP_sha256(), digest);
  std::string forged = good;
  forged[7] = static_cast<char>(forged[7] ^ 0x40);
  UniquePtr<EVP_PKEY> ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  // An Ed25519 signature has a fixed size of 64 bytes, so no call is needed to ask for it.
  std::string edGood(64, '\0');
  {
    UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t length = 64;
    // The digest type has to be null: Ed25519 hashes internally and OpenSSL refuses a separate
    // digest. The 32 digest bytes are signed as the message itself.
    ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, ed.get()), 1);
    ASSERT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(edGood.data()), &length,
                             reinterpret_cast<const unsigned char*>(digest.data()), digest.size()),
              1);
  }
  std::string edForged = edGood;
  edForged[3] = static_cast<char>(edForged[3] ^ 0x01);
  const auto* md = reinterpret_cast<const unsigned char*>(digest.data());
  // The pointer is valid only while the string passed in exists, so it must not be used on a
  // temporary that ends before the call.
  auto bytes = [](const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); };

  struct Case {
    const char* what;
    // Raised in turn as a memory failure and a bad signature, the two kinds a check might mistake
    // for its own. Three errors leave a memory failure as the newest.
    int errorsBefore;
    bool mark;
  };
  const Case cases[] = {{"empty queue", 0, false}, {"three errors", 3, false}, {"three errors and a mark", 3, true},
                        {"a full queue", 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what earlier cases or tests in this thread left, so the queue holds just the errors
    // raised below.
    ERR_clear_error();
    for (int i = 0; i < c.errorsBefore; ++i) {
      ERR_raise(ERR_LIB_RSA, i % 2 == 0 ? ERR_R_MALLOC_FAILURE : RSA_R_BAD_SIGNATURE);
    }
    if (c.mark) {
      // Set after the errors are raised, because a mark attaches to the newest entry and cannot be
      // set on an empty queue.
      ASSERT_EQ(ERR_set_mark(), 1);
    }
    // Peeking leaves both entries in the queue.
    const unsigned long oldest = ERR_peek_error();
    const unsigned long newest = ERR_peek_last_error();
    // The forged signature goes first, so anything its refusal left behind would meet the check of
    // the good one that follows.
    EXPECT_EQ(sigVerifyDigest(0, 32, md, forged.size(), bytes(forged), key.get()), DKIM_ERR_VERIFY);
    EXPECT_EQ(sigVerifyDigest(0, 32, md, good.size(), bytes(good), key.get()), DKIM_OK);
    EXPECT_EQ(sigVerifyEd25519(md, 32, 64, bytes(edForged), ed.get()), DKIM_ERR_VERIFY);
    EXPECT_EQ(sigVerifyEd25519(md, 32, 64, bytes(edGood), ed.get()), DKIM_OK);
    // The full queue is left out: OpenSSL keeps 16 entries in a ring, where one more error
    // overwrites the oldest, so the oldest entry may change there.
    if (c.errorsBefore > 0 && c.errorsBefore < 8) {
      EXPECT_EQ(ERR_peek_error(), oldest);
    }
    // The caller's mark is still there: popping to it leaves the caller's own errors.
    if (c.mark) {
      // Succeeds only if the mark is still found, and removes whatever lies above it. If the
      // library had popped the caller's mark, this would return 0 and empty the queue.
      EXPECT_EQ(ERR_pop_to_mark(), 1);
      EXPECT_EQ(ERR_peek_last_error(), newest);
    }
  }
  // The queue belongs to the thread, so the raised errors would otherwise be seen by the tests
  // that run next.
  ERR_clear_error();
}

// ---- Signatures made by other software: RFC 8463 Appendix A.3 ----

TEST_F(VerifyTest, Rfc8463Vectors) {
  FakeKeyLookup lookup;
  // Filed by selector, so a lookup with the wrong s= would get the wrong record or none.
  lookup.records["test"] = dkim_test::readFile(dkim_test::dataPath("vectors/rfc8463-test-key-record.txt"));
  lookup.records["brisbane"] = dkim_test::readFile(dkim_test::dataPath("vectors/rfc8463-brisbane-key-record.txt"));
  const std::string rsaOnly = dkim_test::dataPath("vectors/rfc8463-a3-rsa-only.eml");
  EXPECT_EQ(dkimSignatureValidate(rsaOnly.c_str(), 0, FakeKeyLookup::lookup, &lookup), DKIM_OK);
  // The counter runs on through this test; the next message raises it to 2.
  EXPECT_EQ(lookup.calls, 1);
  EXPECT_EQ(lookup.lastQuery, "dns/txt");
  EXPECT_EQ(lookup.lastDomain, "football.example.com");
  EXPECT_EQ(lookup.lastSelector, "test");

  // The top signature of the full message is ed25519-sha256, checked with the brisbane record.
  const std::string both = dkim_test::dataPath("vectors/rfc8463-a3-signed.eml");
  EXPECT_EQ(dkimSignatureValidate(both.c_str(), 0, FakeKeyLookup::lookup, &lookup), DKIM_OK);
  // One more call, although this message carries two signatures: only the top one is checked.
  EXPECT_EQ(lookup.calls, 2);
  EXPECT_EQ(lookup.lastSelector, "brisbane");
  const std::string forged =
      dir.write("forged.eml", replaceFirst(dkim_test::readFile(both), "dinner ready?", "dinner ready!"));
  // The change is in the Subject, so the body hash still matches and the Ed25519 signature is what
  // fails.
  EXPECT_EQ(dkimSignatureValidate(forged.c_str(), 0, FakeKeyLookup::lookup, &lookup), DKIM_ERR_VERIFY);
  // Each record's key is of the other type than the other signature's a= asks for.
  FakeKeyLookup swapped;
  // The records trade places, so every selector is still found but yields the other key type.
  swapped.records["test"] = lookup.records["brisbane"];
  swapped.records["brisbane"] = lookup.records["test"];
  EXPECT_EQ(dkimSignatureValidate(both.c_str(), 0, FakeKeyLookup::lookup, &swapped), DKIM_ERR_NO_KEY);
  EXPECT_EQ(dkimSignatureValidate(rsaOnly.c_str(), 0, FakeKeyLookup::lookup, &swapped), DKIM_ERR_NO_KEY);
  // The keys were usable in themselves and refused for their type alone, and still had to be
  // released.
  EXPECT_EQ(swapped.keysReleased, swapped.keysMade);

  const std::string message = dkim_test::readFile(rsaOnly);
  // The same change as above, now on the message with only the RSA signature.
  const std::string subject = dir.write("subject.eml", replaceFirst(message, "dinner ready?", "dinner ready!"));
  EXPECT_EQ(dkimSignatureValidate(subject.c_str(), 0, FakeKeyLookup::lookup, &lookup), DKIM_ERR_VERIFY);
  // Touches the body alone, so the result is decided before the signature is looked at.
  const std::string body = dir.write("body.eml", replaceFirst(message, "We lost", "We won"));
  EXPECT_EQ(dkimSignatureValidate(body.c_str(), 0, FakeKeyLookup::lookup, &lookup), DKIM_ERR_BODY_HASH);
  // Relaxed canonicalization absorbs changed whitespace in the header fields and the body.
  const std::string spaced = dir.write(
      "spaced.eml", replaceFirst(replaceFirst(message, "Subject: Is dinner", "Subject:   Is \t dinner"),
                                 "the game.  Are", "the game. \t Are"));
  EXPECT_EQ(dkimSignatureValidate(spaced.c_str(), 0, FakeKeyLookup::lookup, &lookup), DKIM_OK);
  // Covers all calls made with this lookup, the successful and the refused ones; the body hash
  // failure adds to neither side.
  EXPECT_EQ(lookup.keysReleased, lookup.keysMade);
}

}  // namespace
}  // namespace dkim
