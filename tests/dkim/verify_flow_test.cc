// Verification step by step, with signature fields made by hand and signed by OpenSSL in the
// test: the signature check, the order of the checks and every result code, message files that
// fail before any tag is read, and the caller's flags.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "dkim/hand_made_fixture.h"
#include "dkim/signature_check.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using namespace dkim_test::hand_made;  // NOLINT: the fixture's names
using dkim_test::base64Of;
using dkim_test::digestOf;
using dkim_test::replaceFirst;
using dkim_test::escapeBytes;
using dkim_test::FakeKeyLookup;
using dkim_test::TempDir;

// Every check of the flow with a field made by hand: the result code, and whether the key was
// asked for (only once both hashes and b= are done).
TEST_F(VerifyTest, HandMadeSignatures) {
  // Each row states how it differs from a plain signed message. Members of HandMade that a row
  // leaves out keep their defaults, so the first row, an empty one, is the message that passes.
  struct Case {
    const char* what;
    // headers and body are what the message carries, signedHeaders and signedBody what the
    // signature was made over. Changing one side alone gives a message that no longer matches its
    // signature, while the relaxed rows set both: the text as sent and its canonical form.
    // tamperFrom and tamperTo change the field once it is signed. Designated initializers have to
    // follow the order in which HandMade declares its members.
    HandMade made;
    // The code of the first check that meets a fault. Rows with two faults pin the order: a
    // foreign i= with a changed body is DKIM_ERR_SIGNATURE, because those tags are checked ahead
    // of the body hash, but a missing b= with a changed body is DKIM_ERR_BODY_HASH, because b= is
    // looked at after it.
    int expected;
    // How often the key is asked for, 0 or 1. For example, b=!!!! decodes to nothing and stops
    // before the lookup, whereas b=AAAA decodes to three bytes, so the key is fetched and the
    // signature check then fails.
    int lookups;
  };
  // Deliberately not canonical: runs of spaces, a trailing space on To and a Subject folded onto a
  // second line. A signature over the relaxed form passes only when c= makes the verifier relax
  // these lines; with c=simple/simple the same signature gives DKIM_ERR_VERIFY.
  const std::string spacedHeaders =
      "From:  Joe   <joe@example.com>\r\n"
      "To: Ann <ann@example.org> \r\n"
      "Subject:\r\n Lunch\r\n";
  // spacedHeaders relaxed by hand: names in lower case, no blanks after the colon or at the end of
  // a line, runs of spaces cut to one, and the fold undone, so the two lines of Subject become
  // "subject:Lunch". It is written out rather than computed, so a mistake in the library's
  // relaxing cannot hide in the expected text.
  const std::string relaxedHeaders =
      "from:Joe <joe@example.com>\r\n"
      "to:Ann <ann@example.org>\r\n"
      "subject:Lunch\r\n";
  // In relaxed form the double space, and the tab with its space, each become one space, the space
  // before the first line end goes, and the two empty lines at the end are dropped while the one
  // in the middle stays. What remains is the signedBody of the relaxed rows, which ends with
  // "noon?" and one CR LF.
  const std::string spacedBody = "Hello  Ann, \r\n\r\nlunch\t at noon?\r\n\r\n\r\n";
  // Used alone it fails the body hash; paired with a faulty tag it shows which of the two checks
  // comes first.
  const std::string changedBody = "Hello Ann,\r\n\r\nlunch at one?\r\n";
  // With l=12 the hash covers just "Hello Ann," and its CR LF, 10 + 2 bytes, so the line added at
  // the end does no harm. In the opposite row the signer hashed the whole body but the field says
  // l=12, and the body hash has to fail.
  const std::string appendedBody = std::string(kBody) + "Appended by a list\r\n";
  // A well-formed SHA-256 value, 32 bytes in 44 base64 characters, so its row fails because the
  // digest differs and not because of its length or encoding.
  const std::string wrongBodyHash = base64Of(digestOf("other", false));
  // The groups follow the order of the checks. Length limits are tried from both sides for s=,
  // which passes with 255 bytes and fails with 256, and for d=, with 511 and 512. An l= that is no
  // usable number means no limit, not an error. Repeated fields are taken from the bottom up: a
  // Subject added above the signed one is not looked at, while one added below is taken in its
  // place and breaks the signature.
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
  for (const auto& c : cases) {
    // All rows share the checks below, so this trace is what names the row that failed.
    SCOPED_TRACE(c.what);
    // New for each row, because the counters are never reset and the checks compare them with
    // absolute numbers.
    FakeKeyLookup lookup;
    const std::string message = handMadeMessage(c.made, signer().key.get());
    // A failure prints the first 400 bytes of the message; some rows hold tag values of 1024 bytes
    // and more.
    EXPECT_EQ(verify(message, &lookup), c.expected) << escapeBytes(message.substr(0, 400));
    EXPECT_EQ(lookup.calls, c.lookups);
    // A row refused early compares 0 with 0; after a lookup both must be 1. The release is counted
    // when the last reference to the key goes, so a key leaked on a failing path such as
    // DKIM_ERR_VERIFY shows as 0 against 1.
    EXPECT_EQ(lookup.keysReleased, lookup.keysMade);
  }
}

// Message files that fail before any tag is read, and what the caller passes wrong.
TEST_F(VerifyTest, MessageAndArgumentFailures) {
  // There is no lookup count here, since the loop derives it from the expected code.
  struct Case {
    const char* what;
    std::string message;
    int expected;
  };
  // A malformed message outranks a bad signature: the row with a colonless line also has a
  // signature without a=, yet gives DKIM_ERR_MESSAGE. The NUL row passes its length, 7 + 1 + 13 +
  // 4 = 25, because a string built from the literal alone would end after "From: a". In the last
  // From row "from :" counts as a second From in spite of its case and the space before the colon.
  // An empty file is taken as a message without a signature, hence DKIM_ERR_SIGNATURE.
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
    // The valid row alone gets as far as asking for a key; a broken or unsigned message must not
    // cause a query.
    EXPECT_EQ(lookup.calls, c.expected == DKIM_OK ? 1 : 0);
  }

  // Shared by the calls below, none of which may reach it.
  FakeKeyLookup lookup;
  // Nothing in this test writes missing.eml, so the open itself fails.
  EXPECT_EQ(dkimSignatureValidate(dir.file("missing.eml").c_str(), 0, FakeKeyLookup::lookup, &lookup),
            DKIM_ERR_OPEN);
  // A null path gets the same code as a file that cannot be opened. The directory passed next does
  // exist but cannot be read as a file, and gets a different one.
  EXPECT_EQ(dkimSignatureValidate(nullptr, 0, FakeKeyLookup::lookup, &lookup), DKIM_ERR_OPEN);
  // A read error is never taken for the end of the message.
  EXPECT_EQ(dkimSignatureValidate(dir.path().c_str(), 0, FakeKeyLookup::lookup, &lookup), DKIM_ERR_FAILED);
  // Without a callback nothing can be checked: the message is not even opened.
  EXPECT_EQ(dkimSignatureValidate(dir.file("missing.eml").c_str(), 0, nullptr, nullptr), DKIM_ERR_NO_KEY);
  // Here the file is readable and its signature good, and the code is the same as for the missing
  // file, so it depends on the callback alone.
  EXPECT_EQ(dkimSignatureValidate(dir.write("valid.eml", validMessage()).c_str(), 0, nullptr, nullptr),
            DKIM_ERR_NO_KEY);
  // This covers the calls that did pass the callback: the missing file, the null path and the
  // directory.
  EXPECT_EQ(lookup.calls, 0);
}

// Of the caller's flags only DKIM_FL_DOT_STUFFED counts; the signature decides the rest.
TEST_F(VerifyTest, CallerFlags) {
  const std::string simple = validMessage();
  // Differs from the simple message in hash and in both canonicalizations, so a verifier that took
  // these from the caller's flags, all zero in its row, could not pass both. The relaxed form of
  // the DKIM-Signature field itself is made during signing, which is why signedHeaders lists just
  // the other three.
  const std::string relaxedSha1 = handMadeMessage(
      {.field = field("v=1; a=rsa-sha1; c=relaxed/relaxed; d=example.com; s=sel; h=From:To:Subject; bh={bh}; b={b}"),
       .signedHeaders = "from:Joe <joe@example.com>\r\nto:Ann <ann@example.org>\r\nsubject:Lunch\r\n",
       .sha1 = true,
       .relaxed = true},
      signer().key.get());
  // Reading it as dot-stuffed takes one dot off "..leading dot" and ends the body at the line
  // holding a single dot, which leaves the two lines of signedBody. Without the flag the extra dot
  // and the last line are hashed too, and the body hash differs.
  const std::string stuffed = handMadeMessage(
      {.body = "..leading dot\r\nplain\r\n.\r\n", .signedBody = ".leading dot\r\nplain\r\n"}, signer().key.get());
  struct Case {
    const char* what;
    // Refers to one of the three strings above, which outlive the table, so no message is copied.
    const std::string& message;
    uint32_t flags;
    int expected;
  };
  // The cast makes the complement an unsigned 32-bit value: every bit set except the one for
  // dot-stuffing.
  const uint32_t allButDots = ~static_cast<uint32_t>(DKIM_FL_DOT_STUFFED);
  // The stuffed message runs with and without the flag, so the flag is shown to matter in both
  // directions. The last row shows that the flag does no harm to a body that has no leading dots
  // to remove.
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
    // The same message can give another code here just because c.flags differs; nothing is signed
    // again between rows.
    EXPECT_EQ(verify(c.message, &lookup, c.flags), c.expected);
  }
}

}  // namespace
}  // namespace dkim
