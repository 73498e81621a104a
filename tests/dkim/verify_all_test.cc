// Every signature of a message, each with its own result: the RFC 8463 vectors, messages with
// several signatures made by hand with OpenSSL, one failure beside a pass, one lookup per key,
// x= and t=, the cap, the strings. The key answers are in verify_all_keys_test.cc.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/verify_all_fixture.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"

namespace {

using namespace dkim_test::verify_all;  // NOLINT: the fixture's names
using dkim::UniquePtr;
using dkim_test::replaceFirst;

TEST_F(VerifyAllTest, Rfc8463BothSignatures) {
  dns.names["brisbane|football.example.com"].records = {
      dkim_test::readFile(dkim_test::dataPath("vectors/rfc8463-brisbane-key-record.txt"))};
  dns.names["brisbane|football.example.com"].dnssec = DKIM_DNSSEC_SECURE;
  dns.names["test|football.example.com"].records = {
      dkim_test::readFile(dkim_test::dataPath("vectors/rfc8463-test-key-record.txt"))};
  dns.names["test|football.example.com"].dnssec = DKIM_DNSSEC_INSECURE;
  const std::string message = dkim_test::readFile(dkim_test::dataPath("vectors/rfc8463-a3-signed.eml"));
  options.now = 1528637909;  // t= of both signatures
  ASSERT_EQ(verify(message), DKIM_OK);
  ASSERT_EQ(results->count, 2u);
  EXPECT_EQ(results->found, 2u);
  const DkimSignatureResult& ed = results->signatures[0];
  const DkimSignatureResult& rsa = results->signatures[1];
  EXPECT_EQ(ed.result, DKIM_OK);
  EXPECT_EQ(rsa.result, DKIM_OK);
  EXPECT_STREQ(ed.domain, "football.example.com");
  EXPECT_STREQ(ed.selector, "brisbane");
  EXPECT_STREQ(ed.identity, "@football.example.com");
  EXPECT_STREQ(ed.algorithm, "ed25519-sha256");
  EXPECT_STREQ(ed.canonicalization, "relaxed/relaxed");
  EXPECT_STREQ(ed.bPrefix, "/gCrinpc");
  EXPECT_EQ(ed.dnssec, DKIM_DNSSEC_SECURE);
  EXPECT_EQ(ed.testing, 0);
  EXPECT_STREQ(rsa.selector, "test");
  EXPECT_STREQ(rsa.algorithm, "rsa-sha256");
  EXPECT_STREQ(rsa.bPrefix, "F45dVWDf");
  EXPECT_EQ(rsa.dnssec, DKIM_DNSSEC_INSECURE);
  EXPECT_EQ(dns.asked, (std::vector<std::string>{"dns/txt|football.example.com|brisbane",
                                                 "dns/txt|football.example.com|test"}));

  // Each signature stands on its own: one record missing fails only its signature.
  dns.names.erase("test|football.example.com");
  ASSERT_EQ(verify(message), DKIM_OK);
  EXPECT_EQ(codes(), (Codes{DKIM_OK, DKIM_ERR_NO_KEY}));
  // A changed Subject breaks both.
  ASSERT_EQ(verify(replaceFirst(message, "dinner ready?", "dinner ready!")), DKIM_OK);
  EXPECT_EQ(codes(), (Codes{DKIM_ERR_VERIFY, DKIM_ERR_NO_KEY}));
}

TEST_F(VerifyAllTest, DualSignedPassesTwice) {
  ASSERT_EQ(verify(messageOf({rsaField(), edField()})), DKIM_OK);
  EXPECT_EQ(codes(), (Codes{DKIM_OK, DKIM_OK}));
  EXPECT_STREQ(results->signatures[0].algorithm, "rsa-sha256");
  EXPECT_STREQ(results->signatures[1].algorithm, "ed25519-sha256");
  EXPECT_STREQ(results->signatures[0].canonicalization, "simple/simple");
  EXPECT_STREQ(results->signatures[0].identity, "");
  // Either order.
  ASSERT_EQ(verify(messageOf({edField(), rsaField()})), DKIM_OK);
  EXPECT_EQ(codes(), (Codes{DKIM_OK, DKIM_OK}));
  // Through the key-returning callback too, keys built from the same records: asked once per
  // distinct (q=, d=, s=), every key it handed over released, DNSSEC status "none".
  dkim_test::FakeKeyLookup lookup;
  lookup.records["rsa"] = dkim_test::keyRecordOf(keys().rsa.get());
  lookup.records["ed"] = dkim_test::keyRecordOf(keys().ed.get());
  options.lookup = nullptr;
  options.keyLookup = dkim_test::FakeKeyLookup::lookup;
  options.user = &lookup;
  ASSERT_EQ(verify(messageOf({edField(), rsaField(), rsaField(" z=again;")})), DKIM_OK);
  EXPECT_EQ(codes(), (Codes{DKIM_OK, DKIM_OK, DKIM_OK}));
  EXPECT_EQ(results->signatures[0].dnssec, DKIM_DNSSEC_NONE);
  EXPECT_EQ(results->signatures[2].testing, 0);
  EXPECT_EQ(lookup.calls, 2);
  EXPECT_EQ(lookup.keysMade, 2);
  EXPECT_EQ(lookup.keysReleased, lookup.keysMade);
}

// The library's own dual signing (RSA and Ed25519 in one pass, dkimSignFields) verifies twice,
// in every canonicalization, with the expiry it wrote.
TEST_F(VerifyAllTest, LibraryDualSigning) {
  const std::string plain = dir.write("plain.eml", std::string(kHeaders) + "\r\n" + "Hello  Ann, \r\n\r\n\r\n");
  for (uint32_t flags : {0u, static_cast<uint32_t>(DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY)}) {
    SCOPED_TRACE(flags);
    DkimSignOptions rsa, ed;
    for (DkimSignOptions* o : {&rsa, &ed}) {
      dkimSignOptionsInit(o);
      o->domain = "example.com";
      o->flags = flags;
      o->now = options.now - 60;
      o->expiry = 3600;
    }
    rsa.key = keys().rsa.get();
    rsa.selector = "rsa";
    ed.key = keys().ed.get();
    ed.selector = "ed";
    const DkimSignOptions* both[] = {&ed, &rsa};
    DkimField* fields = nullptr;
    ASSERT_EQ(dkimSignFields(plain.c_str(), both, 2, "\r\n", &fields), DKIM_OK);
    std::string message;
    for (int i = 0; i < 2; ++i) message += std::string(fields[i].name) + ": " + fields[i].value + "\r\n";
    dkimFree(fields);
    message += dkim_test::readFile(plain);
    ASSERT_EQ(verify(message), DKIM_OK);
    EXPECT_EQ(codes(), (Codes{DKIM_OK, DKIM_OK}));
    EXPECT_STREQ(results->signatures[0].algorithm, "ed25519-sha256");
    EXPECT_STREQ(results->signatures[1].algorithm, "rsa-sha256");
    // An hour and a minute later both have expired.
    options.now += 3660;
    ASSERT_EQ(verify(message), DKIM_OK);
    EXPECT_EQ(codes(), (Codes{DKIM_ERR_EXPIRED, DKIM_ERR_EXPIRED}));
    options.now -= 3660;
  }
}

// Of the caller's flags only DKIM_FL_DOT_STUFFED and DKIM_FL_BARE_LF are read: a dot-stuffed
// message signed twice as such verifies twice with the flag and fails both body hashes without
// it; the signature decides everything else.
TEST_F(VerifyAllTest, CallerFlagsReadTheBodyAsSigned) {
  const std::string stuffed =
      dir.write("stuffed.eml", std::string(kHeaders) + "\r\n" + "..a line that began with a dot\r\n.\r\nend\r\n");
  DkimSignOptions rsa, ed;
  for (DkimSignOptions* o : {&rsa, &ed}) {
    dkimSignOptionsInit(o);
    o->domain = "example.com";
    o->flags = DKIM_FL_DOT_STUFFED | DKIM_FL_RELAXED_BODY;
  }
  rsa.key = keys().rsa.get();
  rsa.selector = "rsa";
  ed.key = keys().ed.get();
  ed.selector = "ed";
  const DkimSignOptions* both[] = {&rsa, &ed};
  DkimField* fields = nullptr;
  ASSERT_EQ(dkimSignFields(stuffed.c_str(), both, 2, "\r\n", &fields), DKIM_OK);
  std::string message;
  for (int i = 0; i < 2; ++i) message += std::string(fields[i].name) + ": " + fields[i].value + "\r\n";
  dkimFree(fields);
  message += dkim_test::readFile(stuffed);
  struct Case {
    uint32_t flags;
    int expected;
  };
  const uint32_t allOthers = ~static_cast<uint32_t>(DKIM_FL_DOT_STUFFED | DKIM_FL_BARE_LF);
  for (const Case& c : {Case{DKIM_FL_DOT_STUFFED, DKIM_OK}, Case{0, DKIM_ERR_BODY_HASH},
                        Case{~0u, DKIM_OK}, Case{allOthers, DKIM_ERR_BODY_HASH},
                        Case{DKIM_FL_DOT_STUFFED | DKIM_FL_BARE_LF, DKIM_OK}}) {
    SCOPED_TRACE(c.flags);
    options.flags = c.flags;
    ASSERT_EQ(verify(message), DKIM_OK);
    EXPECT_EQ(codes(), (Codes{c.expected, c.expected}));
  }
}

// A failure of one signature, whatever it is, leaves the other's pass intact; and a signature
// that a shared step refuses gets the code the first-signature call gives it.
TEST_F(VerifyAllTest, OneFailureLeavesTheOtherIntact) {
  struct Case {
    const char* what;
    std::string field;  // the failing one, placed above the valid Ed25519 signature
    int expected;
    bool firstSignatureCallAgrees;  // dkimSignatureValidate gives the same code for it alone
  };
  EVP_PKEY* rsa = keys().rsa.get();
  const std::string tampered = replaceFirst(rsaField(), "h=From", "z=added; h=From");
  const Case cases[] = {
      {"valid", rsaField(), DKIM_OK, true},
      {"signed field changed", tampered, DKIM_ERR_VERIFY, true},
      {"body hash of another body", sigField({tagsFor("rsa-sha256", "rsa"), rsa, "other body\r\n"}), DKIM_ERR_BODY_HASH, true},
      {"no bh=", sigField({replaceFirst(tagsFor("rsa-sha256", "rsa"), " bh={bh};", ""), rsa}), DKIM_ERR_BODY_HASH, true},
      {"no b=", sigField({replaceFirst(tagsFor("rsa-sha256", "rsa"), "; b={b}", ""), rsa}), DKIM_ERR_SIGNATURE, true},
      {"h= without From", sigField({replaceFirst(tagsFor("rsa-sha256", "rsa"), "From:", ""), rsa}), DKIM_ERR_SIGNATURE, true},
      {"v=2", sigField({replaceFirst(tagsFor("rsa-sha256", "rsa"), "v=1", "v=2"), rsa}), DKIM_ERR_VERSION, true},
      {"unknown a=", sigField({tagsFor("rsa-sha512", "rsa"), rsa}), DKIM_ERR_SIGNATURE, true},
      {"a tag twice", rsaField(" s=rsa;"), DKIM_ERR_SIGNATURE, true},
      {"i= outside d=", rsaField(" i=joe@example.org;"), DKIM_ERR_SIGNATURE, true},
      {"no key at its selector", sigField({tagsFor("rsa-sha256", "gone"), rsa}), DKIM_ERR_NO_KEY, true},
      {"an Ed25519 record for rsa-sha256", sigField({tagsFor("rsa-sha256", "ed"), rsa}), DKIM_ERR_NO_KEY, true},
      {"an RSA key under 1024 bits", sigField({tagsFor("rsa-sha256", "short"), rsa}), DKIM_ERR_NO_KEY, true},
      {"key unavailable now", sigField({tagsFor("rsa-sha256", "later"), rsa}), DKIM_ERR_TRY_LATER, false},
      {"DNSSEC bogus", sigField({tagsFor("rsa-sha256", "bogus"), rsa}), DKIM_ERR_TRY_LATER, false},
      {"expired", rsaField(" t=1600000000; x=1600000100;"), DKIM_ERR_EXPIRED, false},
      {"from the future", rsaField(" t=1800000000;"), DKIM_ERR_FUTURE, false},
      {"x= before t=", rsaField(" t=1600000100; x=1600000000;"), DKIM_ERR_SIGNATURE, false},
  };
  UniquePtr<EVP_PKEY> shortKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(512)));
  dns.names["short|example.com"].records = {dkim_test::keyRecordOf(shortKey.get())};
  dns.names["later|example.com"].status = DKIM_LOOKUP_TRY_LATER;
  dns.names["bogus|example.com"] = {DKIM_LOOKUP_FOUND, DKIM_DNSSEC_BOGUS, {dkim_test::keyRecordOf(rsa)}};
  const std::string other = edField();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(verify(messageOf({c.field, other})), DKIM_OK);
    EXPECT_EQ(codes(), (Codes{c.expected, DKIM_OK}));
    ASSERT_EQ(verify(messageOf({other, c.field})), DKIM_OK);
    EXPECT_EQ(codes(), (Codes{DKIM_OK, c.expected}));
    if (!c.firstSignatureCallAgrees) continue;
    dkim_test::FakeKeyLookup lookup;
    for (const auto& [name, answer] : dns.names) {
      if (!answer.records.empty()) lookup.records[name.substr(0, name.find('|'))] = answer.records[0];
    }
    const std::string alone = dir.write("alone.eml", messageOf({c.field}));
    EXPECT_EQ(dkimSignatureValidate(alone.c_str(), 0, dkim_test::FakeKeyLookup::lookup, &lookup), c.expected);
  }
}

// One lookup per distinct (q=, d=, s=), names compared as DNS compares them (ignoring case).
TEST_F(VerifyAllTest, OneLookupPerKey) {
  const std::string message = messageOf({rsaField(), edField(), sigField({tagsFor("rsa-sha1", "rsa"), keys().rsa.get()}),
                                         rsaField(" q=dns/txt;"),
                                         sigField({replaceFirst(tagsFor("rsa-sha256", "RSA"), "d=example.com", "d=Example.COM"),
                                                   keys().rsa.get()})});
  ASSERT_EQ(verify(message), DKIM_OK);
  EXPECT_EQ(codes(), (Codes{DKIM_OK, DKIM_OK, DKIM_OK, DKIM_OK, DKIM_OK}));
  EXPECT_EQ(dns.asked, (std::vector<std::string>{"|example.com|rsa", "|example.com|ed", "dns/txt|example.com|rsa"}));
  // Nothing is asked for signatures that fail before their key is needed.
  dns.asked.clear();
  ASSERT_EQ(verify(messageOf({rsaField(), edField()}, "changed body\r\n")), DKIM_OK);
  EXPECT_EQ(codes(), (Codes{DKIM_ERR_BODY_HASH, DKIM_ERR_BODY_HASH}));
  EXPECT_TRUE(dns.asked.empty());
}

TEST_F(VerifyAllTest, Cap) {
  std::vector<std::string> fields;
  for (int i = 0; i < 12; ++i) fields.push_back(i % 2 == 0 ? rsaField(" z=" + std::to_string(i) + ";") : edField(" z=" + std::to_string(i) + ";"));
  const std::string message = messageOf(fields);
  struct Case {
    unsigned int cap;
    size_t count;
  };
  for (const Case& c : {Case{0, DKIM_DEFAULT_MAX_SIGNATURES}, Case{1, 1}, Case{3, 3}, Case{12, 12}, Case{100, 12}}) {
    SCOPED_TRACE(c.cap);
    options.maxSignatures = c.cap;
    ASSERT_EQ(verify(message), DKIM_OK);
    EXPECT_EQ(results->found, 12u);
    ASSERT_EQ(results->count, c.count);
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(results->signatures[i].result, DKIM_OK);
      // Top first: the z= tag tells which field it is, and each b= prefix tells it from the others.
      EXPECT_STREQ(results->signatures[i].selector, i % 2 == 0 ? "rsa" : "ed");
    }
  }
}

// Signatures of one canonicalization and hash share one pass over the body whatever their l=:
// each gets the hash of its own prefix, in any order, l=0 and l= beyond the body included, and
// an l= that is not the one its bh= was made for fails.
TEST_F(VerifyAllTest, BodyLengthsShareOnePass) {
  EVP_PKEY* rsa = keys().rsa.get();
  const std::string body = kBody;
  const auto withLength = [&](const std::string& length, const std::string& signedBody, bool relaxed = false) {
    std::string tags = tagsFor("rsa-sha256", "rsa", " l=" + length + ";");
    if (relaxed) tags = replaceFirst(tags, "c=simple/simple", "c=simple/relaxed");
    return sigField({tags, rsa, signedBody});
  };
  const std::vector<std::string> fields = {
      withLength("12", body.substr(0, 12)), withLength("0", ""),         withLength("2000", body),
      withLength("5", body.substr(0, 5)),   rsaField(),                  withLength("13", body.substr(0, 12)),
      withLength("12", body.substr(0, 12)), withLength("1000", body),   withLength("5", body.substr(0, 5), true),
      edField(" l=29;"),
  };
  options.maxSignatures = 100;
  ASSERT_EQ(verify(messageOf(fields)), DKIM_OK);
  EXPECT_EQ(codes(), (Codes{DKIM_OK, DKIM_OK, DKIM_OK, DKIM_OK, DKIM_OK, DKIM_ERR_BODY_HASH, DKIM_OK, DKIM_OK, DKIM_OK,
                            DKIM_ERR_BODY_HASH}));
}

// x= and t= against `now`, with the clock skew allowed for t=.
TEST_F(VerifyAllTest, ExpiryAndTimestamp) {
  const int64_t now = 1700000000;
  struct Case {
    const char* what;
    std::string tags;
    int64_t clockSkew;
    int expected;
  };
  const Case cases[] = {
      {"neither", "", 0, DKIM_OK},
      {"t= in the past", " t=1699999000;", 0, DKIM_OK},
      {"t= now", " t=1700000000;", 0, DKIM_OK},
      {"t= within the default skew", " t=1700000300;", 0, DKIM_OK},
      {"t= beyond the default skew", " t=1700000301;", 0, DKIM_ERR_FUTURE},
      {"t= within a skew of 3600", " t=1700003600;", 3600, DKIM_OK},
      {"t= beyond a skew of 3600", " t=1700003601;", 3600, DKIM_ERR_FUTURE},
      {"no skew allowed", " t=1700000001;", -1, DKIM_ERR_FUTURE},
      {"no skew allowed, t= now", " t=1700000000;", -1, DKIM_OK},
      {"x= in the future", " x=1700000001;", 0, DKIM_OK},
      {"x= now", " x=1700000000;", 0, DKIM_OK},
      {"x= in the past", " x=1699999999;", 0, DKIM_ERR_EXPIRED},
      {"t= and x= around now", " t=1699990000; x=1700010000;", 0, DKIM_OK},
      {"x= before t=", " t=1699990000; x=1699980000;", 0, DKIM_ERR_SIGNATURE},
      {"x= equal to t=", " t=1699990000; x=1699990000;", 0, DKIM_ERR_SIGNATURE},
      {"x= before t=, both in the future", " t=1800000000; x=1799999999;", 0, DKIM_ERR_SIGNATURE},
      {"t= not a number", " t=soon;", 0, DKIM_ERR_SIGNATURE},
      {"x= empty", " x=;", 0, DKIM_ERR_SIGNATURE},
      {"x= with a sign", " x=-5;", 0, DKIM_ERR_SIGNATURE},
      {"x= beyond 64 bits is far in the future", " x=99999999999999999999999;", 0, DKIM_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    options.now = now;
    options.clockSkew = c.clockSkew;
    const std::string message = messageOf({rsaField(c.tags)});
    ASSERT_EQ(verify(message), DKIM_OK);
    EXPECT_EQ(codes(), (Codes{c.expected}));
    // The first-signature call reads neither.
    dkim_test::FakeKeyLookup lookup;
    lookup.records["rsa"] = dkim_test::keyRecordOf(keys().rsa.get());
    EXPECT_EQ(dkimSignatureValidate(dir.write("first.eml", message).c_str(), 0, dkim_test::FakeKeyLookup::lookup,
                                    &lookup),
              DKIM_OK);
  }
  // now = 0 reads the clock: a signature made now passes, one that expired in 2001 does not.
  options.now = 0;
  options.clockSkew = 0;
  ASSERT_EQ(verify(messageOf({rsaField(" t=" + std::to_string(time(nullptr)) + ";"), rsaField(" x=1000000000;")})),
            DKIM_OK);
  EXPECT_EQ(codes(), (Codes{DKIM_OK, DKIM_ERR_EXPIRED}));
}

// Values reported as the sender wrote them; one that cannot be reported whole is an error of its
// signature, reported as "".
TEST_F(VerifyAllTest, ReportedValues) {
  const std::string longDomain = std::string(600, 'd') + ".example.com";
  const std::string message = messageOf({
      rsaField(" i=j=6Fe@Mail.example.com;"),
      sigField({replaceFirst(tagsFor("rsa-sha256", "rsa"), "c=simple/simple", "c=simple/simple" + std::string(1100, 'x')),
                keys().rsa.get()}),
      sigField({replaceFirst(tagsFor("rsa-sha256", "rsa"), "d=example.com", "d=" + longDomain), keys().rsa.get()}),
      "DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=rsa; h=From; bh=x; b=short\r\n",
      "DKIM-Signature: broken\r\n",
  });
  ASSERT_EQ(verify(message), DKIM_OK);
  ASSERT_EQ(results->count, 5u);
  const DkimSignatureResult* r = results->signatures;
  EXPECT_EQ(r[0].result, DKIM_OK);
  EXPECT_STREQ(r[0].identity, "joe@Mail.example.com");
  EXPECT_EQ(r[1].result, DKIM_ERR_SIGNATURE);
  EXPECT_STREQ(r[1].canonicalization, "");
  EXPECT_EQ(r[2].result, DKIM_ERR_SIGNATURE);
  EXPECT_STREQ(r[2].domain, "");
  EXPECT_STREQ(r[2].selector, "rsa");
  EXPECT_EQ(r[3].result, DKIM_ERR_BODY_HASH);
  EXPECT_STREQ(r[3].bPrefix, "short");
  EXPECT_STREQ(r[3].canonicalization, "");
  EXPECT_EQ(r[4].result, DKIM_ERR_SIGNATURE);
  EXPECT_STREQ(r[4].domain, "");
  EXPECT_STREQ(r[4].bPrefix, "");
  // Nothing points into the library's working memory: the strings follow the array in the block.
  const char* blockEnd = reinterpret_cast<const char*>(results->signatures + results->count);
  for (size_t i = 0; i < results->count; ++i) {
    EXPECT_GE(r[i].domain, blockEnd);
    EXPECT_GE(r[i].bPrefix, blockEnd);
  }
}

// header.b prefixes: at least 8 characters, as many more as tell the signature from the others.
TEST_F(VerifyAllTest, BPrefixes) {
  auto withB = [](const std::string& b) {
    return "DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=rsa; h=From; bh=x; b=" + b + "\r\n";
  };
  ASSERT_EQ(verify(messageOf({withB("ABCDEFGHIJKLmno"), withB("ABCDEFGHIJKLpqr"), withB("ABCDEFGHIJxyz"),
                              withB("ZZZZZZZZZZZZZZZZ"), withB("AB CD\r\n EFGHIJKLmno"), withB("tiny")})),
            DKIM_OK);
  ASSERT_EQ(results->count, 6u);
  const char* expected[] = {"ABCDEFGHIJKLmno", "ABCDEFGHIJKLp", "ABCDEFGHIJx", "ZZZZZZZZ", "ABCDEFGHIJKLmno", "tiny"};
  for (size_t i = 0; i < 6; ++i) EXPECT_STREQ(results->signatures[i].bPrefix, expected[i]) << i;
}

TEST_F(VerifyAllTest, MessageAndArgumentFailures) {
  const std::string valid = dir.write("valid.eml", messageOf({rsaField()}));
  DkimVerifyResults* out = reinterpret_cast<DkimVerifyResults*>(&options);  // must be overwritten
  EXPECT_EQ(dkimVerifyMessage(valid.c_str(), nullptr, &out), DKIM_ERR_FAILED);
  EXPECT_EQ(out, nullptr);
  DkimVerifyOptions small = options;
  small.size = sizeof small - 1;
  EXPECT_EQ(dkimVerifyMessage(valid.c_str(), &small, &out), DKIM_ERR_FAILED);
  DkimVerifyOptions noCallback = options;
  noCallback.lookup = nullptr;
  EXPECT_EQ(dkimVerifyMessage(valid.c_str(), &noCallback, &out), DKIM_ERR_FAILED);
  EXPECT_EQ(dkimVerifyMessage(valid.c_str(), &options, nullptr), DKIM_ERR_FAILED);
  EXPECT_EQ(dkimVerifyMessage(dir.file("missing.eml").c_str(), &options, &out), DKIM_ERR_OPEN);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(dkimVerifyMessage(nullptr, &options, &out), DKIM_ERR_OPEN);
  EXPECT_EQ(dkimVerifyMessage(dir.path().c_str(), &options, &out), DKIM_ERR_FAILED);
  EXPECT_EQ(dns.asked.size(), 0u);

  EXPECT_EQ(verify("No colon\r\n\r\nbody\r\n"), DKIM_ERR_MESSAGE);
  EXPECT_EQ(results, nullptr);
  ASSERT_EQ(verify(messageOf({})), DKIM_OK);
  EXPECT_EQ(results->count, 0u);
  EXPECT_EQ(results->found, 0u);
  // A second From: every signature is refused, each still reported.
  ASSERT_EQ(verify("From: CEO <ceo@example.com>\r\n" + messageOf({rsaField(), edField()})), DKIM_OK);
  EXPECT_EQ(codes(), (Codes{DKIM_ERR_MESSAGE, DKIM_ERR_MESSAGE}));
  EXPECT_STREQ(results->signatures[1].selector, "ed");
  EXPECT_TRUE(dns.asked.empty());
}

}  // namespace
