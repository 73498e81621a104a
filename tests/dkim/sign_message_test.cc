// Signing end to end: whole signed messages for fixed keys against signatures made by the openssl
// command line, the placement of the field, l=, i= and d=, and every header and body byte of the
// message kept.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "dkim/sign_set_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using namespace dkim_test::sign_set;  // NOLINT: the fixture's names

using dkim_test::escapeBytes;
using dkim_test::listDirectory;
using dkim_test::readFile;
using dkim_test::runCommand;
using dkim_test::TempDir;
using namespace std::string_literals;

// ---- Whole signed messages ----

TEST(SignatureSetTest, WritesTheExactSignedMessage) {
  // Nothing expected here comes from the signer. The openssl command line hashes hashedBody into
  // bh, that goes into hashedHeaders, openssl signs the result, and the signature is folded behind
  // field and set into message.
  struct Case {
    const char* name;
    const char* key;
    const char* pub;
    // Given in the order flags, header selection, limit, domain, identity, selector; members left
    // out keep the defaults of SignArgs, such as example.com and brisbane in the first case.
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
  // Each hashedHeaders ends in b= without a line end, as DKIM hashes the new field last, with an
  // empty signature. In the second case the two Received fields are taken from the bottom up, so c
  // by d comes first; X-Missing is dropped from h=, while +X-Forced is listed though absent and
  // adds nothing to the hash. In the last case the stuffed dot is removed before hashing: .Dot
  // line with CRLF is 11 bytes and plain with CRLF is 7, which gives l=18.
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
    const std::string bh = dkim_test::opensslDigestBase64(c.hashedBody, sha1);
    // The body hash has to be known first, because it is part of the header bytes being signed.
    const std::string b = opensslSignBase64(replaceAll(c.hashedHeaders, "{bh}", bh), c.key, sha1);
    const std::string expected =
        replaceAll(c.message, "{sig}", replaceAll(c.field, "{bh}", bh) + foldB(b));
    const std::string input = replaceAll(c.message, "{sig}", "");
    const auto key = loadKey(c.key);

    TempDir dir;
    const std::string msg = dir.write("msg", input);
    const std::string out = dir.file("out");
    ASSERT_EQ(sign(msg.c_str(), out.c_str(), key.get(), c.args), DKIM_OK);
    // Escaped, so that a wrong CR, tab or space is visible in the failure text.
    EXPECT_EQ(escapeBytes(readFile(out)), escapeBytes(expected));
    EXPECT_EQ(readFile(msg), input);
    // A peer verifier does not undo dot-stuffing.
    if ((c.args.flags & DKIM_FL_DOT_STUFFED) == 0) {
      EXPECT_EQ(peerVerdict(out, c.pub), "pass");
    }

    // Flag bits beyond the eight have no effect.
    SignArgs unknownBits = c.args;
    unknownBits.flags |= 0xFFFFFF00u;
    const std::string other = dir.file("other");
    ASSERT_EQ(sign(msg.c_str(), other.c_str(), key.get(), unknownBits), DKIM_OK);
    EXPECT_TRUE(readFile(other) == expected);

    // In place gives the same bytes.
    ASSERT_EQ(sign(msg.c_str(), nullptr, key.get(), c.args), DKIM_OK);
    // This step comes last, as msg no longer holds the input afterwards.
    EXPECT_EQ(escapeBytes(readFile(msg)), escapeBytes(expected));
    EXPECT_EQ(listDirectory(dir.path()), "msg other out");
  }
}

// The field's content is not under test: it is taken from the output as it stands and put back in
// place of {sig}, so the comparison covers its position and the bytes around it.
TEST(SignatureSetTest, PlacesTheFieldAboveTheFirstSignatureElseBelowReturnPathElseOnTop) {
  struct Case {
    const char* name;
    std::string message;  // "{sig}" where the new field must go
  };
  const std::string body = "\r\nbody\r\n";
  // Carries empty bh= and b= values. The name alone decides the placement, so the old signature
  // need not be valid.
  const std::string oldSig = "DKIM-Signature: v=1; a=rsa-sha256; d=old.example; s=x; h=From; bh=; b=\r\n";
  // A signature wins over Return-Path wherever the two stand: with Return-Path on top, the new
  // field still goes right above the signature and not under Return-Path. The old signatures stay
  // where they are.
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
    // Where an old signature is present, the new field must be the one found first. Had it gone
    // below, the old one would be found and the output would not match the template filled with
    // it.
    const std::string field = signatureField(output, &at);
    ASSERT_FALSE(field.empty()) << escapeBytes(output);
    EXPECT_EQ(escapeBytes(output), escapeBytes(replaceAll(c.message, "{sig}", field)));
    // Nothing before {sig} is replaced, so its offset in the template is also the offset in the
    // output.
    EXPECT_EQ(at, c.message.find("{sig}"));
  }
}

// l= is written when the limit does not exceed the canonical body, or when DKIM_FL_KEEP_LENGTH
// asks for it, and its value is the smaller of limit and body length. With 14 bytes, a limit of 5
// gives l=5 and 14 gives l=14, but 100 gives no tag without the flag and l=14 with it. A limit of
// 0 is a real limit that hashes no body byte.
TEST(SignatureSetTest, WritesLengthTagAsTheLimitAndKeepLengthSay) {
  // Canonical "simple" body of 14 bytes.
  const std::string body = "Hello\r\nWorld\r\n";
  struct Case {
    uint64_t limit;
    uint32_t flags;
    const char* l;  // the l= value, or "(absent)"
    size_t hashed;  // body bytes in bh=
  };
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
    // The same output path serves every case, so each run after the first has to overwrite.
    args.flags = c.flags | DKIM_FL_OVERWRITE;
    ASSERT_EQ(sign(msg.c_str(), out.c_str(), key.get(), args), DKIM_OK);
    const std::string field = signatureField(readFile(out));
    EXPECT_EQ(tagValue(field, "l"), c.l);
    // For the limit 0 this is the digest of the empty string, not an empty value.
    EXPECT_EQ(tagValue(field, "bh"), dkim_test::opensslDigestBase64(body.substr(0, c.hashed)));
    EXPECT_EQ(peerVerdict(out, "rsa1024.pub.pem"), "pass");
  }
}

// A null and an empty identity both leave out i=, while an empty domain still writes an empty d=,
// which tagValue tells from (absent). Letter case is kept as given. In the local part a space, ;
// and = are written as =20, =3B and =3D, because ; ends a tag and = starts an escape; the @ stays.
TEST(SignatureSetTest, TakesIdentityAndDomainAsGiven) {
  struct Case {
    const char* domain;
    const char* identity;
    const char* d;
    const char* i;
  };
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
  // Each message is signed three times: to a file, whose bytes are checked against the input, then
  // to a pipe and in place, which must match that file. Signing in place comes last because it
  // replaces the input.
  struct Case {
    const char* name;
    std::string message;
    uint32_t flags;
    bool peer;  // a peer verifier reads the body as we hashed it
  };
  std::string binary;  // every byte value, bare CR and LF included
  // The low byte of the product after the shift, its bits 13 to 20, gives a mixed but fixed
  // sequence, so a failure repeats in the next run.
  for (size_t i = 0; i < (1u << 20); ++i) binary += static_cast<char>((i * 2654435761u) >> 13);
  std::string lines;  // every byte value but CR and LF, in lines of 1000 bytes
  for (size_t i = 0; i < (1u << 20); ++i) {
    const char c = static_cast<char>((i * 2654435761u) >> 13);
    // CR and LF become spaces, so the only line ends are the added CRLF pairs. 1048576 leaves 576
    // when divided by 1000, so the last line has no line end and covers that case too.
    lines += i % 1000 == 999 ? std::string("\r\n") : std::string(1, c == '\r' || c == '\n' ? ' ' : c);
  }
  std::string manyFields;
  for (int i = 0; i < 600; ++i) manyFields += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
  const std::string from = "From: a@example.com\r\n";
  // The s suffix keeps the NUL bytes: as a plain literal the text would stop at the first one.
  // 2045 and 2998 letters plus CRLF make the lines of 2047 and 3000 bytes.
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
    // In the case with an empty body, the line end of From and the empty line already form CRLF
    // CRLF, so a line end is added only for the message without an empty line.
    EXPECT_TRUE(output == field + input) << escapeBytes(output.substr(0, 400));
    if (c.peer) {
      EXPECT_EQ(peerVerdict(out, "rsa1024.pub.pem"), "pass");
    }

    // A pipe takes the same bytes (the kernel copies to it in another way).
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader has to be there for the call: opening a pipe for writing waits for one, and
    // output beyond the pipe's capacity waits to be read.
    Drain drain(fifo);
    // The pipe exists already and would be refused without this flag. It stays set for the call in
    // place, which must give the same bytes.
    args.flags |= DKIM_FL_OVERWRITE;
    ASSERT_EQ(sign(msg.c_str(), fifo.c_str(), key.get(), args), DKIM_OK);
    EXPECT_TRUE(drain.wait() == output);

    // In place too.
    ASSERT_EQ(sign(msg.c_str(), nullptr, key.get(), args), DKIM_OK);
    EXPECT_TRUE(readFile(msg) == output);
    EXPECT_EQ(listDirectory(dir.path()), "fifo msg out");
  }
}

// sigCreateB takes a digest context that has already been fed and signs what it holds, so the
// openssl command line can be given the same 12 bytes directly. Both digests run with each of
// three keys, six cases in all; RSA signatures of this kind are the same on every run, which makes
// the texts comparable.
TEST(SigCreateBTest, SignsTheRunningDigestAsTheOpensslCommandLineDoes) {
  for (const bool sha1 : {false, true}) {
    for (const char* keyName : {"rsa1024.pem", "rsa2048.pem", "rsa4096.pem"}) {
      SCOPED_TRACE(testing::Message() << keyName << (sha1 ? " sha1" : " sha256"));
      const auto key = loadKey(keyName);
      UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
      ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), sha1 ? EVP_sha1() : EVP_sha256(), nullptr), 1);
      ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "header bytes", 12), 1);
      size_t length = 0;
      char* b64 = nullptr;
      ASSERT_EQ(sigCreateB(ctx.get(), key.get(), &length, &b64), 0);
      // Takes over the string that sigCreateB allocated, so it is freed at the end of each round.
      const UniqueChars owned(b64);
      EXPECT_EQ(std::string(b64, length), opensslSignBase64("header bytes", keyName, sha1));
      // The string ends in a NUL that length does not count.
      EXPECT_EQ(std::strlen(b64), length);
    }
  }
}

}  // namespace
}  // namespace dkim
