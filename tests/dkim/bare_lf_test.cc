// Messages with LF line ends (DKIM_FL_BARE_LF), end to end: an LF file and its CR LF twin get the
// same signature, the LF copy carries its field with LF line ends and every other byte as it was,
// and both verify, here and with python3-dkim (which reads LF as CR LF as well).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "dkim/sign_fixture.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using dkim_test::escapeBytes;
using dkim_test::readFile;
using dkim_test::TempDir;

// Puts a CR before each LF without looking at the byte ahead of it, so the input must hold bare
// LFs only: "a\n" gives "a\r\n", but "a\r\n" would give "a\r\r\n".
std::string toCrLf(const std::string& lf) {
  std::string out;
  for (char c : lf) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// Erases only the CR of each pair. `at` then stands on the LF, so the next search goes on from
// there: "a\r\n\r\n" becomes "a\n\r\n", then "a\n\n". A CR without an LF behind it stays.
std::string toLf(std::string text) {
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  return text;
}

// A negative length from tagGetValue becomes a readable "(absent)", so a failed comparison shows
// which of the two fields lacks the tag.
std::string tagOf(const std::string& field, const char* tag) {
  char value[1024];
  const int n = tagGetValue(field.c_str(), tag, sizeof value, value);
  return n < 0 ? std::string("(absent)") : std::string(value, static_cast<size_t>(n));
}

// The text makes the canonicalizations differ: a folded Subject, two spaces at the end of "Hi.", a
// tab inside a line and two empty lines at the end. Return-Path comes first so that the test can
// see where the new field is placed.
const char kLfMessage[] =
    "Return-Path: <joe@football.example.com>\n"
    "From: Joe SixPack <joe@football.example.com>\n"
    "To: Suzie Q <suzie@shopping.example.net>\n"
    "Subject: Is dinner\n"
    "  ready?\n"
    "\n"
    "Hi.  \n"
    "\n"
    "We lost\tthe game. Are you hungry yet?\n"
    "\n"
    "\n";

TEST(BareLfTest, AnLfFileAndItsCrLfTwinGetTheSameSignatureAndBothVerify) {
  const auto rsa = dkim_test::fixturePrivateKey("rsa2048.pem");
  const auto rsaPub = dkim_test::fixturePublicKey("rsa2048.pub.pem");
  const auto ed = dkim_test::ed25519FromSeed(dkim_test::kRfc8463Seed);
  const std::string rsaRecord = dkim_test::keyRecordOf(rsaPub.get());
  struct Case {
    const char* name;
    uint32_t flags;
  };
  const Case cases[] = {
      {"simple/simple", 0},
      {"relaxed/relaxed", DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY},
      {"simple/relaxed", DKIM_FL_RELAXED_BODY},
      {"relaxed/simple, l=", DKIM_FL_RELAXED_HEADER | DKIM_FL_KEEP_LENGTH},
  };
  const std::string crlfMessage = toCrLf(kLfMessage);
  for (const auto& c : cases) {
    // Both key types sign deterministically (RSA as DKIM uses it, with PKCS #1 v1.5 padding, and
    // Ed25519), which is what lets the test compare b= values from two separate signing calls.
    for (EVP_PKEY* key : {rsa.get(), ed.get()}) {
      const bool isEd = key == ed.get();
      SCOPED_TRACE(std::string(c.name) + (isEd ? ", Ed25519" : ", RSA"));
      TempDir dir;
      const std::string lfPath = dir.write("lf", kLfMessage);
      const std::string crlfPath = dir.write("crlf", crlfMessage);
      DkimSignOptions options;
      dkimSignOptionsInit(&options);
      options.key = key;
      options.domain = "football.example.com";
      options.selector = "s";
      // Subject is listed twice though the message has it once. In DKIM the second entry stands
      // for a field that is not there, so a Subject added later would break the signature.
      // Return-Path is left unsigned.
      options.headerSpec = "From:To:Subject:Subject";
      options.flags = c.flags | DKIM_FL_BARE_LF;
      ASSERT_EQ(dkimSignMessage(lfPath.c_str(), dir.file("lf.signed").c_str(), &options), DKIM_OK);
      // Assigned afresh rather than or-ed in, since `options` still carries DKIM_FL_BARE_LF from
      // the LF call above.
      options.flags = c.flags;
      ASSERT_EQ(dkimSignMessage(crlfPath.c_str(), dir.file("crlf.signed").c_str(), &options), DKIM_OK);

      const std::string lfSigned = readFile(dir.file("lf.signed"));
      const std::string crlfSigned = readFile(dir.file("crlf.signed"));
      const std::vector<std::string> lfFields = dkim_test::signatureFields(lfSigned);
      const std::vector<std::string> crlfFields = dkim_test::signatureFields(crlfSigned);
      ASSERT_EQ(lfFields.size(), 1u);
      ASSERT_EQ(crlfFields.size(), 1u);
      // b= covers the signature field itself, and simple header canonicalization keeps that
      // field's folds. The values can match only if the LF folds of the new field are hashed as CR
      // LF too, not just the line ends of the message.
      EXPECT_EQ(tagOf(lfFields[0], "b"), tagOf(crlfFields[0], "b"));
      EXPECT_EQ(tagOf(lfFields[0], "bh"), tagOf(crlfFields[0], "bh"));
      // The field with LF line ends in the place it goes (below Return-Path), every other byte
      // of the LF file as it was.
      EXPECT_EQ(escapeBytes(lfFields[0]), escapeBytes(toLf(crlfFields[0])));
      const std::string returnPath = "Return-Path: <joe@football.example.com>\n";
      // The extracted field includes its own final line end, so the three parts join without a
      // separator.
      EXPECT_EQ(escapeBytes(lfSigned),
                escapeBytes(returnPath + lfFields[0] + std::string(kLfMessage).substr(returnPath.size())));

      // The map's key has to equal options.selector, "s", for the record to be found.
      const std::map<std::string, std::string> records = {
          {"s", isEd ? dkim_test::ed25519Record(key) : rsaRecord}};
      EXPECT_EQ(dkim_test::pythonVerdicts(dir.file("lf.signed"), records), "pass");
      EXPECT_EQ(dkim_test::pythonVerdicts(dir.file("crlf.signed"), records), "pass");
      // dkimVerifyMessage reads the LF copy's header block with the flag too.
      for (const char* file : {"lf.signed", "crlf.signed"}) {
        SCOPED_TRACE(file);
        dkim_test::FakeKeyLookup every;
        every.anySelector = records.at("s");
        DkimVerifyOptions verify;
        dkimVerifyOptionsInit(&verify);
        // Set for the CR LF copy as well: a message that already has CR LF line ends must verify
        // the same with the flag on.
        verify.flags = DKIM_FL_BARE_LF;
        verify.keyLookup = dkim_test::FakeKeyLookup::lookup;
        // The lookup callback gets this object back through `user`, so `every` has to live until
        // dkimVerifyMessage returns.
        verify.user = &every;
        DkimVerifyResults* results = nullptr;
        ASSERT_EQ(dkimVerifyMessage(dir.file(file).c_str(), &verify, &results), DKIM_OK);
        ASSERT_EQ(results->count, 1u);
        EXPECT_EQ(results->signatures[0].result, DKIM_OK);
        dkimFree(results);
      }
      if (isEd) continue;  // the library's own Ed25519 check lands with the verifier's work
      dkim_test::FakeKeyLookup lookup;
      lookup.anySelector = rsaRecord;
      EXPECT_EQ(dkimSignatureValidate(dir.file("lf.signed").c_str(), DKIM_FL_BARE_LF,
                                      dkim_test::FakeKeyLookup::lookup, &lookup),
                DKIM_OK);
      EXPECT_EQ(dkimSignatureValidate(dir.file("crlf.signed").c_str(), DKIM_FL_BARE_LF,
                                      dkim_test::FakeKeyLookup::lookup, &lookup),
                DKIM_OK);
      EXPECT_EQ(dkimSignatureValidate(dir.file("crlf.signed").c_str(), 0, dkim_test::FakeKeyLookup::lookup, &lookup),
                DKIM_OK);
      // Without the flag the LF copy has no header block end; a changed LF body fails.
      EXPECT_EQ(dkimSignatureValidate(dir.file("lf.signed").c_str(), 0, dkim_test::FakeKeyLookup::lookup, &lookup),
                DKIM_ERR_MESSAGE);
      std::string changed = lfSigned;
      // The replacement has the same length and leaves the header block alone, so in the l= case
      // the signed length still covers the whole body and the body hash is what differs. Body
      // canonicalization never folds case, so one capital letter is enough in all four modes.
      changed.replace(changed.find("hungry"), 6, "Hungry");
      EXPECT_EQ(dkimSignatureValidate(dir.write("changed", changed).c_str(), DKIM_FL_BARE_LF,
                                      dkim_test::FakeKeyLookup::lookup, &lookup),
                DKIM_ERR_BODY_HASH);
    }
  }
}

TEST(BareLfTest, FieldsAndEdgesOfTheHeaderBlock) {
  const auto rsa = dkim_test::fixturePrivateKey("rsa1024.pem");
  const auto rsaPub = dkim_test::fixturePublicKey("rsa1024.pub.pem");
  DkimSignOptions options;
  dkimSignOptionsInit(&options);
  options.key = rsa.get();
  options.domain = "example.com";
  options.selector = "s";
  // The body stays simple here, so only header whitespace is reduced.
  options.flags = DKIM_FL_BARE_LF | DKIM_FL_RELAXED_HEADER;
  struct Case {
    const char* name;
    std::string message;
    std::string expectedTail;  // the output behind the new field
  };
  const Case cases[] = {
      {"no empty line: one is added with LF", "From: a@example.com\nSubject: s\n",
       "From: a@example.com\nSubject: s\n\n"},
      {"an empty line of CR LF stays", "From: a@example.com\n\r\nbody\n", "From: a@example.com\n\r\nbody\n"},
      {"no body", "From: a@example.com\n\n", "From: a@example.com\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string msg = dir.write("msg", c.message);
    // With a null output path the message is signed in place, which is why the result is read back
    // from `msg`.
    ASSERT_EQ(dkimSignMessage(msg.c_str(), nullptr, &options), DKIM_OK);
    const std::string output = readFile(msg);
    const std::vector<std::string> fields = dkim_test::signatureFields(output);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].find('\r'), std::string::npos);
    // These messages have no Return-Path, so the field is expected at the very top, with the whole
    // tail behind it.
    EXPECT_EQ(escapeBytes(output), escapeBytes(fields[0] + c.expectedTail));
    dkim_test::FakeKeyLookup lookup;
    lookup.anySelector = dkim_test::keyRecordOf(rsaPub.get());
    EXPECT_EQ(dkimSignatureValidate(msg.c_str(), DKIM_FL_BARE_LF, dkim_test::FakeKeyLookup::lookup, &lookup), DKIM_OK);

    // The same field through dkimSignFields with LF folding.
    const std::string again = dir.write("again", c.message);
    const DkimSignOptions* one[] = {&options};
    DkimField* result = nullptr;
    ASSERT_EQ(dkimSignFields(again.c_str(), one, 1, "\n", &result), DKIM_OK);
    // The value comes with its inner folds but without a final line end, so the name, ": " and
    // "\n" are added to rebuild the field as it stands in the file. Byte equality again relies on
    // deterministic signing.
    EXPECT_EQ(std::string(result[0].name) + ": " + result[0].value + "\n", fields[0]);
    dkimFree(result);
  }
  // Without the flag an LF message has no header block end.
  TempDir dir;
  const std::string msg = dir.write("msg", kLfMessage);
  // Clears the relaxed header flag along with DKIM_FL_BARE_LF.
  options.flags = 0;
  EXPECT_EQ(dkimSignMessage(msg.c_str(), nullptr, &options), DKIM_ERR_MESSAGE);
  // Signing in place must not touch the file when it fails.
  EXPECT_EQ(readFile(msg), kLfMessage);
}

}  // namespace
}  // namespace dkim
