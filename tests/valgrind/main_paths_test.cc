// The library's main paths through the shared library, as a program uses it, for memcheck
// (label valgrind): key generation, saving and loading, key records, signing with RSA and Ed25519
// (every signing call, to a file and in place), verifying the first signature and every
// signature, Authentication-Results, and the usual refusals. Any read of uninitialized or freed
// memory, or a block lost for good, fails the run through valgrind's exit code; the checks here
// keep every path honest about what it returned.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

#include "dkim.h"
#include "support/test_util.h"

namespace {

using dkim_test::readFile;
using dkim_test::TempDir;

// The double space, the space before a line end and the empty last line are where canonicalization
// matters: relaxed body form folds runs of spaces and drops those at line ends, simple form keeps
// them, and both ignore empty lines at the end.
const char kMessage[] =
    "Return-Path: <ann@example.com>\r\n"
    "From: Ann <ann@example.com>\r\n"
    "To: Bob <bob@example.org>\r\n"
    "Subject: memcheck\r\n"
    "\r\n"
    "A body  with trailing space \r\n"
    "and a second line.\r\n"
    "\r\n";

std::string dataPath(const std::string& relative) { return std::string(DKIM_TEST_DATA_DIR) + "/" + relative; }

// Owns a key returned by the library.
struct Key {
  // Takes ownership, and null is allowed: the refusal tests wrap failed loads, so the destructor
  // then hands null to dkimFreeKey.
  explicit Key(EVP_PKEY* key) : get(key) {}
  ~Key() { dkimFreeKey(get); }
  // A copy would free the same key twice.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  EVP_PKEY* get;
};

// Builds the string from the returned length, so no terminator is relied on. A result of zero or
// less becomes an empty string, which callers can test for.
std::string recordOf(EVP_PKEY* key) {
  char record[1024];
  const int length = dkimQueryKeyRecord(key, sizeof record, record);
  return length > 0 ? std::string(record, static_cast<size_t>(length)) : std::string();
}

// Records by selector: the key for dkimSignatureValidate, built from the record text.
EVP_PKEY* keyFromRecords(const char*, const char*, const char* selector, void* user) {
  // The tests pass a const map through the void pointer, so constness is restored here and the map
  // is only read.
  const auto* records = static_cast<const std::map<std::string, std::string>*>(user);
  const auto found = records->find(selector);
  if (found == records->end()) return nullptr;
  // dkimCreatePubKeyDNSTXT takes writable text, so it gets a copy and the shared map stays intact
  // for later lookups. The new key is neither kept nor freed here; it passes to the library with
  // the return.
  std::string text = found->second;
  return dkimCreatePubKeyDNSTXT(text.data());
}

// The same records for dkimVerifyMessage, with an SPF record beside each key that it passes over.
int answerFromRecords(const char*, const char*, const char* selector, DkimKeyAnswer* answer, void* user) {
  const auto* records = static_cast<const std::map<std::string, std::string>*>(user);
  const auto found = records->find(selector);
  if (found == records->end()) return DKIM_LOOKUP_NO_KEY;
  const std::string spf = "v=spf1 -all";
  // The SPF record goes in first, so a verifier that looked only at the first answer would find no
  // key.
  dkimKeyAnswerAddRecord(answer, spf.data(), spf.size());
  dkimKeyAnswerSetDnssec(answer, DKIM_DNSSEC_INSECURE);
  // Only the result of adding the key record decides the answer: 1 means it was stored, and
  // anything else is reported as a temporary failure rather than as a missing key.
  return dkimKeyAnswerAddRecord(answer, found->second.data(), found->second.size()) == 1 ? DKIM_LOOKUP_FOUND
                                                                                         : DKIM_LOOKUP_TRY_LATER;
}

// Changes the first occurrence only. If the text is absent the test is marked failed but the input
// comes back unchanged; a fatal ASSERT cannot be used in a function that returns a value.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(MainPathsTest, KeysAreGeneratedSavedLoadedAndPublished) {
  TempDir dir;
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each key is made
    // inside the loop, where its failure is traced to the case and a Key owns it.
    EVP_PKEY* (*make)();
  };
  const Case cases[] = {
      {"dkimGeneratePrivKey(0)", [] { return dkimGeneratePrivKey(0); }},
      {"RSA 1024", [] { return dkimGenerateKey(DKIM_KEY_RSA, 1024); }},
      {"Ed25519", [] { return dkimGenerateKey(DKIM_KEY_ED25519, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Key key(c.make());
    ASSERT_NE(key.get, nullptr);
    const std::string path = dir.file(std::string("key-") + c.name);
    ASSERT_NE(dkimSavePrivKey(path.c_str(), key.get, nullptr), 0);
    ASSERT_NE(dkimSavePrivKey(path.c_str(), key.get, nullptr), 0);  // over the first file
    Key loaded(dkimLoadPrivKey(path.c_str(), const_cast<char*>("")));
    ASSERT_NE(loaded.get, nullptr);
    // EVP_PKEY_eq returns 1 for a match, 0 for a difference and negative values for errors, so the
    // result is compared with 1 and not merely tested as nonzero.
    EXPECT_EQ(EVP_PKEY_eq(loaded.get, key.get), 1);

    char pem[1024];
    const int pemLength = dkimQueryPEMPubKey(key.get, sizeof pem, pem);
    ASSERT_GT(pemLength, 0);
    // The text from the first call is written to a file just below, so this refused call must
    // leave the buffer alone. A result equal to the buffer size means the text did not fit.
    EXPECT_EQ(dkimQueryPEMPubKey(key.get, 16, pem), 16);  // too small: untouched
    const std::string pubPath =
        dir.write(std::string("pub-") + c.name, std::string(pem, static_cast<size_t>(pemLength)));
    Key pub(dkimLoadPubKey(pubPath.c_str(), nullptr));
    ASSERT_NE(pub.get, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(pub.get, key.get), 1);

    std::string record = recordOf(key.get);
    ASSERT_FALSE(record.empty());
    Key fromRecord(dkimCreatePubKeyDNSTXT(record.data()));
    ASSERT_NE(fromRecord.get, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(fromRecord.get, key.get), 1);
  }
  // The committed keys, also encrypted; and what is refused.
  Key encrypted(dkimLoadPrivKey(dataPath("keys/rsa2048.enc.pem").c_str(), const_cast<char*>("dkim test pass")));
  EXPECT_NE(encrypted.get, nullptr);
  Key wrongPass(dkimLoadPrivKey(dataPath("keys/rsa2048.enc.pem").c_str(), const_cast<char*>("wrong")));
  EXPECT_EQ(wrongPass.get, nullptr);
  // This key is also the one used for the failed saves below, so those fail because of the path
  // and not the key.
  Key traditional(dkimLoadPrivKey(dataPath("keys/rsa1024.rsa.pem").c_str(), const_cast<char*>("")));
  EXPECT_NE(traditional.get, nullptr);
  Key missing(dkimLoadPrivKey(dir.file("none").c_str(), const_cast<char*>("")));
  EXPECT_EQ(missing.get, nullptr);
  // The PEM frame is well formed but the content is too short to be a key, so the refusal has to
  // come from reading the content.
  Key notAKey(dkimLoadPubKey(dir.write("junk", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n").c_str(),
                             nullptr));
  EXPECT_EQ(notAKey.get, nullptr);
  EXPECT_EQ(dkimSavePrivKey("/dev/null", traditional.get, nullptr), 0);
  EXPECT_EQ(dkimSavePrivKey(dir.file("no-dir/key").c_str(), traditional.get, nullptr), 0);
  // 1000 bits is refused although 1024 is accepted above; the next call uses a key type that is
  // neither RSA nor Ed25519.
  EXPECT_EQ(dkimGenerateKey(DKIM_KEY_RSA, 1000), nullptr);
  EXPECT_EQ(dkimGenerateKey(7, 256), nullptr);
}

TEST(MainPathsTest, KeyRecordsAreReadOrRefused) {
  Key ed(dkimLoadPrivKey(dataPath("keys/ed25519.pem").c_str(), const_cast<char*>("")));
  Key rsa(dkimLoadPrivKey(dataPath("keys/rsa1024.pem").c_str(), const_cast<char*>("")));
  ASSERT_TRUE(ed.get != nullptr && rsa.get != nullptr);
  const std::string edRecord = recordOf(ed.get), rsaRecord = recordOf(rsa.get);
  // Takes all that follows the first "p=", so it relies on the record ending with that tag. The
  // bare key data can then be put into records with other tags.
  const std::string edP = edRecord.substr(edRecord.find("p=") + 2), rsaP = rsaRecord.substr(rsaRecord.find("p=") + 2);
  struct Case {
    std::string record;
    bool gives;
  };
  // The accepted cases include odd spacing, optional tags and a closing semicolon. The refused
  // ones each break one thing: key data that does not fit k=, an unknown version or key type,
  // base64 one character short, an empty p=, an empty record, or k= given twice.
  const Case cases[] = {
      {rsaRecord, true},
      {edRecord, true},
      {" v = DKIM1 ;  h=sha256; s=email; t=y; p=" + rsaP + " ;", true},
      {"k=rsa; p=" + edP, false},
      {"k=ed25519; p=" + rsaP, false},
      {"v=DKIM2; p=" + rsaP, false},
      {"k=rsa; p=" + rsaP.substr(0, rsaP.size() - 1), false},
      {"k=dsa; p=" + rsaP, false},
      {"p=", false},
      {"", false},
      {"k=rsa; k=ed25519; p=" + rsaP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    std::string text = c.record;
    Key key(dkimCreatePubKeyDNSTXT(text.data()));
    EXPECT_EQ(key.get != nullptr, c.gives);
  }
  // Eight bytes cannot hold the record, and as with the PEM call the result is then the buffer
  // size.
  char small[8];
  EXPECT_EQ(dkimQueryKeyRecord(rsa.get, sizeof small, small), static_cast<int>(sizeof small));
}

// Signs with every signing call, RSA and Ed25519, and verifies the first and every signature,
// intact and altered, with Authentication-Results.
TEST(MainPathsTest, SignAndVerify) {
  TempDir dir;
  Key rsa(dkimLoadPrivKey(dataPath("keys/rsa2048.pem").c_str(), const_cast<char*>("")));
  Key ed(dkimLoadPrivKey(dataPath("keys/ed25519.pem").c_str(), const_cast<char*>("")));
  ASSERT_TRUE(rsa.get != nullptr && ed.get != nullptr);
  // The map keys must equal the selectors used for signing below, since the callbacks look up by
  // selector alone.
  const std::map<std::string, std::string> records = {{"rsa", recordOf(rsa.get)}, {"ed", recordOf(ed.get)}};
  // The cast is needed only because the callbacks' user pointer is not const. The map has to
  // outlive every verifying call.
  auto* user = const_cast<std::map<std::string, std::string>*>(&records);
  const std::string in = dir.write("in.eml", kMessage);

  // dkimSignatureSet: RSA to a file, with l=; Ed25519 on top of it, in place.
  const std::string out = dir.file("out.eml");
  ASSERT_EQ(dkimSignatureSet(in.c_str(), out.c_str(), rsa.get, DKIM_FL_RELAXED_BODY | DKIM_FL_KEEP_LENGTH, nullptr,
                             DKIM_NO_LIMIT, "example.com", "ann@example.com", "rsa"),
            DKIM_OK);
  // A null output path signs the file in place. From here on out.eml holds two signatures, which
  // the altered copies and the two-result cases below depend on.
  ASSERT_EQ(dkimSignatureSet(out.c_str(), nullptr, ed.get, DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY,
                             "From:To:Subject", DKIM_NO_LIMIT, "example.com", nullptr, "ed"),
            DKIM_OK);
  EXPECT_EQ(dkimSignatureValidate(out.c_str(), 0, keyFromRecords, user), DKIM_OK);

  // dkimSignMessage with t= and x=, RSA-SHA1; dkimSignFields with both keys.
  DkimSignOptions options;
  // Init comes first so that the fields not set below hold the library's defaults.
  dkimSignOptionsInit(&options);
  options.key = rsa.get;
  options.flags = DKIM_FL_SHA1;
  options.domain = "example.com";
  options.selector = "rsa";
  options.expiry = 3600;
  const std::string sha1 = dir.file("sha1.eml");
  ASSERT_EQ(dkimSignMessage(in.c_str(), sha1.c_str(), &options), DKIM_OK);
  EXPECT_EQ(dkimSignatureValidate(sha1.c_str(), 0, keyFromRecords, user), DKIM_OK);
  // The copy keeps the domain and expiry and replaces key, flags and selector. Both structs only
  // borrow their keys, which rsa and ed still own.
  DkimSignOptions edOptions = options;
  edOptions.key = ed.get;
  edOptions.flags = DKIM_FL_RELAXED_BODY;
  edOptions.selector = "ed";
  // Drops SHA-1 for the RSA signature in the joint call; the Ed25519 options already have flags of
  // their own.
  options.flags = 0;
  const DkimSignOptions* both[] = {&options, &edOptions};
  DkimField* fields = nullptr;
  // The count must match the array. The fields come back as one allocation that a single dkimFree
  // releases.
  ASSERT_EQ(dkimSignFields(in.c_str(), both, 2, "\n", &fields), DKIM_OK);
  EXPECT_STREQ(fields[1].name, "DKIM-Signature");
  dkimFree(fields);

  // Refusals: a missing file, an existing output, a bad selection, SHA-1 with Ed25519, no
  // header block.
  EXPECT_EQ(dkimSignatureSet(dir.file("none").c_str(), dir.file("x").c_str(), rsa.get, 0, nullptr, DKIM_NO_LIMIT,
                             "example.com", nullptr, "rsa"),
            DKIM_ERR_OPEN);
  // The input and key are good and the output exists from the signing above, so only that can
  // cause the refusal. The other refusals use unused names, so this error cannot hide theirs.
  EXPECT_EQ(
      dkimSignatureSet(in.c_str(), out.c_str(), rsa.get, 0, nullptr, DKIM_NO_LIMIT, "example.com", nullptr, "rsa"),
      DKIM_ERR_EXISTS);
  EXPECT_EQ(dkimSignatureSet(in.c_str(), dir.file("y").c_str(), rsa.get, 0, "+To\f", DKIM_NO_LIMIT, "example.com",
                             nullptr, "rsa"),
            DKIM_ERR_FAILED);
  EXPECT_EQ(dkimSignatureSet(in.c_str(), dir.file("z").c_str(), ed.get, DKIM_FL_SHA1, nullptr, DKIM_NO_LIMIT,
                             "example.com", nullptr, "ed"),
            DKIM_ERR_FAILED);
  // The first line has no colon, so it cannot be a header field.
  const std::string noHeader = dir.write("bad.eml", "no colon here\r\n\r\nbody\r\n");
  EXPECT_EQ(dkimSignatureSet(noHeader.c_str(), dir.file("w").c_str(), rsa.get, 0, nullptr, DKIM_NO_LIMIT, "example.com",
                             nullptr, "rsa"),
            DKIM_ERR_MESSAGE);

  // The first signature, altered.
  const std::string signedText = readFile(out);
  // The extra space alone would vanish in relaxed form, so the "!" is what changes the hash. The
  // relaxed body grows from 48 to 49 octets and the "!" is octet 46, inside the original length,
  // so l= does not leave it out.
  const std::string body = dir.write("body.eml", replaced(signedText, "second line", "second  line!"));
  // Relaxed header form lowercases field names but not values, so one changed letter breaks the
  // signature. The body hash still matches, hence DKIM_ERR_VERIFY and not DKIM_ERR_BODY_HASH.
  const std::string subject = dir.write("subject.eml", replaced(signedText, "Subject: memcheck", "Subject: Memcheck"));
  EXPECT_EQ(dkimSignatureValidate(body.c_str(), 0, keyFromRecords, user), DKIM_ERR_BODY_HASH);
  EXPECT_EQ(dkimSignatureValidate(subject.c_str(), 0, keyFromRecords, user), DKIM_ERR_VERIFY);
  const std::map<std::string, std::string> none;
  EXPECT_EQ(
      dkimSignatureValidate(out.c_str(), 0, keyFromRecords, const_cast<std::map<std::string, std::string>*>(&none)),
      DKIM_ERR_NO_KEY);
  // An unsigned message is an error for this call, while dkimVerifyMessage below accepts it and
  // reports zero signatures.
  EXPECT_EQ(dkimSignatureValidate(in.c_str(), 0, keyFromRecords, user), DKIM_ERR_SIGNATURE);

  // Every signature, with Authentication-Results one line and folded.
  struct Case {
    std::string path;
    // One expected result per signature, in the order the library reports them; empty for an
    // unsigned message.
    std::vector<int> results;
  };
  const Case cases[] = {
      {out, {DKIM_OK, DKIM_OK}},
      {body, {DKIM_ERR_BODY_HASH, DKIM_ERR_BODY_HASH}},
      {subject, {DKIM_ERR_VERIFY, DKIM_ERR_VERIFY}},
      {in, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DkimVerifyOptions verify;
    dkimVerifyOptionsInit(&verify);
    verify.lookup = answerFromRecords;
    verify.user = user;
    DkimVerifyResults* results = nullptr;
    // DKIM_OK here says only that the message was processed. Failed signatures show up in the
    // results, so the altered messages pass this check too.
    ASSERT_EQ(dkimVerifyMessage(c.path.c_str(), &verify, &results), DKIM_OK);
    std::vector<int> got;
    for (size_t i = 0; i < results->count; ++i) {
      got.push_back(results->signatures[i].result);
      EXPECT_NE(std::string(dkimResultWord(results->signatures[i].result)), "");
      EXPECT_NE(std::string(dkimResultReason(results->signatures[i].result)), "");
    }
    EXPECT_EQ(got, c.results);
    // The cast gives both list elements one type; a bare nullptr beside a string literal would not
    // compile.
    for (const char* lineEnding : {static_cast<const char*>(nullptr), "\r\n"}) {
      char* header = dkimAuthResults(results, "mx.example.net", lineEnding);
      ASSERT_NE(header, nullptr);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(std::string(header).rfind("mx.example.net;", 0), 0u) << header;
      dkimFree(header);
    }
    // Freed after the loop because both header calls read the results; each header is a separate
    // allocation.
    dkimFree(results);
  }
  // The key-returning callback through dkimVerifyMessage, and a message that cannot be read.
  DkimVerifyOptions verify;
  dkimVerifyOptionsInit(&verify);
  // Only keyLookup is set this time, so both signatures must get their keys through the callback
  // that returns a key.
  verify.keyLookup = keyFromRecords;
  verify.user = user;
  DkimVerifyResults* results = nullptr;
  ASSERT_EQ(dkimVerifyMessage(out.c_str(), &verify, &results), DKIM_OK);
  EXPECT_EQ(results->count, 2u);
  dkimFree(results);
  // Clears the freed address, so the null check after the failed call cannot see a stale pointer.
  results = nullptr;
  EXPECT_EQ(dkimVerifyMessage(dir.file("none").c_str(), &verify, &results), DKIM_ERR_OPEN);
  EXPECT_EQ(results, nullptr);
  // Null results are accepted and reported as dkim=none, and the returned string still has to be
  // freed.
  char* noResults = dkimAuthResults(nullptr, "mx.example.net", nullptr);
  EXPECT_STREQ(noResults, "mx.example.net; dkim=none");
  dkimFree(noResults);
}

}  // namespace
