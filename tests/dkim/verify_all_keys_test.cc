// Every signature of a message, its key answers: found, no key, try later, DNSSEC; the records
// a callback adds (copied, bounded); several records at one name (a rotation) and the record's
// h=, s= and t=; keys of the wrong type for a=.
#include <gtest/gtest.h>

#include <algorithm>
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

// What the lookup answers: found, no key, try later; DNSSEC; records that cannot be used.
TEST_F(VerifyAllTest, KeyAnswers) {
  const std::string rsaRecord = dkim_test::keyRecordOf(keys().rsa.get());
  struct Case {
    const char* what;
    FakeDns::Name answer;
    int expected;
    int dnssec;
  };
  const Case cases[] = {
      {"found", {DKIM_LOOKUP_FOUND, DKIM_DNSSEC_NONE, {rsaRecord}}, DKIM_OK, DKIM_DNSSEC_NONE},
      {"found, secure", {DKIM_LOOKUP_FOUND, DKIM_DNSSEC_SECURE, {rsaRecord}}, DKIM_OK, DKIM_DNSSEC_SECURE},
      {"found, insecure", {DKIM_LOOKUP_FOUND, DKIM_DNSSEC_INSECURE, {rsaRecord}}, DKIM_OK, DKIM_DNSSEC_INSECURE},
      {"bogus records are not used", {DKIM_LOOKUP_FOUND, DKIM_DNSSEC_BOGUS, {rsaRecord}}, DKIM_ERR_TRY_LATER,
       DKIM_DNSSEC_BOGUS},
      {"no key", {DKIM_LOOKUP_NO_KEY, DKIM_DNSSEC_SECURE, {}}, DKIM_ERR_NO_KEY, DKIM_DNSSEC_SECURE},
      {"records beside no key are not used", {DKIM_LOOKUP_NO_KEY, DKIM_DNSSEC_NONE, {rsaRecord}}, DKIM_ERR_NO_KEY,
       DKIM_DNSSEC_NONE},
      {"try later", {DKIM_LOOKUP_TRY_LATER, DKIM_DNSSEC_NONE, {}}, DKIM_ERR_TRY_LATER, DKIM_DNSSEC_NONE},
      {"try later with a record", {DKIM_LOOKUP_TRY_LATER, DKIM_DNSSEC_NONE, {rsaRecord}}, DKIM_ERR_TRY_LATER,
       DKIM_DNSSEC_NONE},
      {"an unknown status is temporary", {7, DKIM_DNSSEC_NONE, {rsaRecord}}, DKIM_ERR_TRY_LATER, DKIM_DNSSEC_NONE},
      {"an unknown DNSSEC status is not trusted", {DKIM_LOOKUP_FOUND, 9, {rsaRecord}}, DKIM_ERR_TRY_LATER,
       DKIM_DNSSEC_BOGUS},
      {"found without records", {DKIM_LOOKUP_FOUND, DKIM_DNSSEC_NONE, {}}, DKIM_ERR_NO_KEY, DKIM_DNSSEC_NONE},
      {"only an SPF record", {DKIM_LOOKUP_FOUND, DKIM_DNSSEC_NONE, {"v=spf1 -all"}}, DKIM_ERR_NO_KEY, DKIM_DNSSEC_NONE},
      {"an empty p= (a revoked key)", {DKIM_LOOKUP_FOUND, DKIM_DNSSEC_NONE, {"v=DKIM1; p="}}, DKIM_ERR_NO_KEY,
       DKIM_DNSSEC_NONE},
      {"an SPF record beside the key", {DKIM_LOOKUP_FOUND, DKIM_DNSSEC_NONE, {"v=spf1 -all", rsaRecord}}, DKIM_OK,
       DKIM_DNSSEC_NONE},
  };
  const std::string message = messageOf({rsaField()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dns.names["rsa|example.com"] = c.answer;
    ASSERT_EQ(verify(message), DKIM_OK);
    EXPECT_EQ(codes(), (Codes{c.expected}));
    EXPECT_EQ(results->signatures[0].dnssec, c.dnssec);
  }
}

// What a callback hands dkimKeyAnswerAddRecord: copied at once (the caller's buffer may change
// right after), `length` bytes whatever follows them, at most 16 records per answer.
TEST_F(VerifyAllTest, AnswerRecordsAreCopiedAndBounded) {
  struct Adder {
    size_t spfBefore;             // SPF records added before the key
    bool keyWithGarbage = false;  // the key's bytes followed by more text in the caller's buffer
    std::string key;
    std::vector<int> added;       // what each call returned
    static int lookup(const char*, const char*, const char*, DkimKeyAnswer* answer, void* user) {
      auto* self = static_cast<Adder*>(user);
      for (size_t i = 0; i < self->spfBefore; ++i) self->added.push_back(dkimKeyAnswerAddRecord(answer, "v=spf1 -all", 11));
      std::string buffer = self->key + (self->keyWithGarbage ? "; k=ed25519; p=AAAA" : "");
      self->added.push_back(dkimKeyAnswerAddRecord(answer, buffer.data(), self->key.size()));
      buffer.assign(buffer.size(), 'x');  // the library's copy must not see this
      self->added.push_back(dkimKeyAnswerAddRecord(answer, nullptr, 0));  // an empty record: kept, unusable
      self->added.push_back(dkimKeyAnswerAddRecord(nullptr, "v=DKIM1; p=", 11));
      self->added.push_back(dkimKeyAnswerAddRecord(answer, nullptr, 5));
      dkimKeyAnswerSetDnssec(nullptr, DKIM_DNSSEC_SECURE);  // ignored
      return DKIM_LOOKUP_FOUND;
    }
  };
  const std::string rsaRecord = dkim_test::keyRecordOf(keys().rsa.get());
  struct Case {
    const char* what;
    size_t spfBefore;
    bool keyWithGarbage;
    int expected;
    size_t kept;  // calls that returned 1; all later ones return 0
  };
  const Case cases[] = {
      // The key and the empty record are kept; the NULL answer and the NULL text with a length are not.
      {"the key alone", 0, false, DKIM_OK, 2},
      {"the key, then text the length leaves out", 0, true, DKIM_OK, 2},
      {"the key as the 16th record", 15, false, DKIM_OK, 16},
      {"the key as the 17th record is not kept", 16, false, DKIM_ERR_NO_KEY, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Adder adder{c.spfBefore, c.keyWithGarbage, rsaRecord, {}};
    options.lookup = Adder::lookup;
    options.user = &adder;
    ASSERT_EQ(verify(messageOf({rsaField()})), DKIM_OK);
    EXPECT_EQ(codes(), (Codes{c.expected}));
    std::vector<int> expectedAdds(c.spfBefore + 4, 0);
    std::fill(expectedAdds.begin(), expectedAdds.begin() + static_cast<std::ptrdiff_t>(c.kept), 1);
    EXPECT_EQ(adder.added, expectedAdds);
  }
}

// Several records at one name (a key rotation): either key passes; the record's own tags refuse
// what it does not allow (RFC 6376 3.6.1), and the next record is tried.
TEST_F(VerifyAllTest, RecordsAndTheirTags) {
  const std::string rsaRecord = dkim_test::keyRecordOf(keys().rsa.get());
  const std::string oldRecord = dkim_test::keyRecordOf(keys().rsa1024.get());
  const std::string edRecord = dkim_test::keyRecordOf(keys().ed.get());
  auto withTags = [](const std::string& record, const std::string& tags) {
    return replaceFirst(record, "v=DKIM1; ", "v=DKIM1; " + tags + " ");
  };
  struct Case {
    const char* what;
    std::vector<std::string> records;
    std::string extraTags;  // in the signature
    int expected;
    int testing;
  };
  const Case cases[] = {
      {"the new key first", {rsaRecord, oldRecord}, "", DKIM_OK, 0},
      {"the new key second", {oldRecord, rsaRecord}, "", DKIM_OK, 0},
      {"an Ed25519 and the RSA key", {edRecord, rsaRecord}, "", DKIM_OK, 0},
      {"only the old key", {oldRecord}, "", DKIM_ERR_VERIFY, 0},
      {"h=sha256", {withTags(rsaRecord, "h=sha256;")}, "", DKIM_OK, 0},
      {"h=sha1:sha256", {withTags(rsaRecord, "h=sha1:sha256;")}, "", DKIM_OK, 0},
      {"h=sha1 refuses rsa-sha256", {withTags(rsaRecord, "h=sha1;")}, "", DKIM_ERR_NO_KEY, 0},
      {"h=sha1 refuses, the next record allows", {withTags(rsaRecord, "h=sha1;"), rsaRecord}, "", DKIM_OK, 0},
      {"s=email", {withTags(rsaRecord, "s=email;")}, "", DKIM_OK, 0},
      {"s=*", {withTags(rsaRecord, "s=*;")}, "", DKIM_OK, 0},
      {"s=other refuses", {withTags(rsaRecord, "s=other;")}, "", DKIM_ERR_NO_KEY, 0},
      {"t=s, i= of d=", {withTags(rsaRecord, "t=s;")}, " i=joe@example.com;", DKIM_OK, 0},
      {"t=s, no i=", {withTags(rsaRecord, "t=s;")}, "", DKIM_OK, 0},
      {"t=s refuses i= of a subdomain", {withTags(rsaRecord, "t=s;")}, " i=joe@mail.example.com;", DKIM_ERR_NO_KEY, 0},
      {"without t=s, i= of a subdomain", {rsaRecord}, " i=joe@mail.example.com;", DKIM_OK, 0},
      {"t=y is testing", {withTags(rsaRecord, "t=y;")}, "", DKIM_OK, 1},
      {"t=y:s", {withTags(rsaRecord, "t=y:s;")}, " i=@example.com;", DKIM_OK, 1},
      {"t=y on a failure", {withTags(oldRecord, "t=y;")}, "", DKIM_ERR_VERIFY, 1},
      {"the testing flag of the key that passed", {withTags(oldRecord, "t=y;"), rsaRecord}, "", DKIM_OK, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dns.names["rsa|example.com"].records = c.records;
    ASSERT_EQ(verify(messageOf({rsaField(c.extraTags)})), DKIM_OK);
    EXPECT_EQ(codes(), (Codes{c.expected}));
    EXPECT_EQ(results->signatures[0].testing, c.testing);
  }
  // A rotation of Ed25519 keys.
  dns.names["ed|example.com"].records = {dkim_test::keyRecordOf(keys().ed2.get()), edRecord};
  ASSERT_EQ(verify(messageOf({edField()})), DKIM_OK);
  EXPECT_EQ(codes(), (Codes{DKIM_OK}));
  // An Ed25519 record refuses h=sha1 too, as it names the hash ed25519-sha256 uses.
  dns.names["ed|example.com"].records = {withTags(edRecord, "h=sha1;")};
  ASSERT_EQ(verify(messageOf({edField()})), DKIM_OK);
  EXPECT_EQ(codes(), (Codes{DKIM_ERR_NO_KEY}));
}

// Every kind of key against every a=: the wrong kind is no key.
TEST_F(VerifyAllTest, MismatchedKeyTypes) {
  const std::string ec = "v=DKIM1; k=rsa; p=" + dkim_test::pemBase64(dkim_test::readFile(dkim_test::dataPath("keys/ec-p256.pub.pem")));
  struct Case {
    const char* what;
    std::string field;
    std::string record;
    int expected;
  };
  const Case cases[] = {
      {"Ed25519 record for rsa-sha256", rsaField(), dkim_test::keyRecordOf(keys().ed.get()), DKIM_ERR_NO_KEY},
      {"Ed25519 record for rsa-sha1", sigField({tagsFor("rsa-sha1", "rsa"), keys().rsa.get()}),
       dkim_test::keyRecordOf(keys().ed.get()), DKIM_ERR_NO_KEY},
      {"RSA record for ed25519-sha256", sigField({tagsFor("ed25519-sha256", "rsa"), keys().ed.get()}),
       dkim_test::keyRecordOf(keys().rsa.get()), DKIM_ERR_NO_KEY},
      {"EC key data for rsa-sha256", rsaField(), ec, DKIM_ERR_NO_KEY},
      {"Ed25519 key data under k=rsa",
       rsaField(), replaceFirst(dkim_test::keyRecordOf(keys().ed.get()), "k=ed25519", "k=rsa"), DKIM_ERR_NO_KEY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dns.names["rsa|example.com"].records = {c.record};
    ASSERT_EQ(verify(messageOf({c.field})), DKIM_OK);
    EXPECT_EQ(codes(), (Codes{c.expected}));
  }
  // The key-returning callback: its key's type is checked the same way.
  options.lookup = nullptr;
  dkim_test::FakeKeyLookup lookup;
  lookup.records["rsa"] = dkim_test::keyRecordOf(keys().ed.get());
  lookup.records["ed"] = dkim_test::keyRecordOf(keys().ed.get());
  options.keyLookup = dkim_test::FakeKeyLookup::lookup;
  options.user = &lookup;
  ASSERT_EQ(verify(messageOf({rsaField(), edField()})), DKIM_OK);
  EXPECT_EQ(codes(), (Codes{DKIM_ERR_NO_KEY, DKIM_OK}));
  EXPECT_EQ(lookup.keysReleased, lookup.keysMade);
}

}  // namespace
