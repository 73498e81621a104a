// The message calls with each of their allocations failing in turn (the library's malloc,
// realloc and calloc, C++ new, and OpenSSL's allocations), N = 1, 2, ... until the call runs
// clean, each N in a forked child: the documented failure or the right result, never a wrong one
// (a good signature is never reported forged or keyless because memory ran out); nothing leaked;
// the message byte-identical and no output or temporary file left on failure; on success the
// very output of a run without failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dkim/verify_fixture.h"
#include "fault/alloc_fixture.h"

namespace {

using dkim_alloc::expectFiles;
using dkim_alloc::expectResult;
using dkim_alloc::kMessage;
using dkim_alloc::Shared;
using dkim_alloc::shared;
using dkim_fault::AllocCase;
using dkim_test::readFile;

// The reference results, from runs without failures.
struct Reference {
  std::string signedRelaxed;  // kMessage signed by signRelaxed()
  std::string signedSimple;
  std::string signedEd25519;  // by signEd25519()
  std::string signedTwice;    // by rsa1024 (s=rsa) and then ed25519 (s=ed)
  std::string fields;         // signFields() output, "name: value" lines
  std::string verified;       // verifyMessage() of signedTwice, as text
  std::string forgedTwice;    // signedTwice with a signed header changed
  std::string verifiedForged;
  std::string verifiedKeys;   // verified, as the callback that returns keys gives it
  DkimVerifyResults* results = nullptr;  // the same, for dkimAuthResults
  std::string authResults;
  char recordRsa[1024] = {};
  char recordEd25519[128] = {};
};
// Filled once by SetUpTestSuite(). The cases keep pointers to its strings and read them when a
// case is checked, so it has to outlive every AllocCase and stay unchanged after setup.
Reference ref;

// A null `out` signs msgPath in place; a path leaves the message as it is and writes the signed
// copy there. Both in-place and named-output cases can therefore share the one reference,
// signedRelaxed.
int signRelaxed(const char* out) {
  const Shared& s = shared();
  return dkimSignatureSet(s.msgPath.c_str(), out, s.rsa1024.get(), DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY,
                          nullptr, DKIM_NO_LIMIT, "example.com", "joe@example.com", "sel");
}

// The counterpart of signRelaxed(): no relaxed flag, an explicit header list that names an absent
// header, a body limit of 100 and no identity, so other branches of the same call allocate.
int signSimple(const char* out) {
  const Shared& s = shared();
  return dkimSignatureSet(s.msgPath.c_str(), out, s.rsa2048.get(), DKIM_FL_SHA1 | DKIM_FL_KEEP_LENGTH,
                          "+From:+Subject:To:X-Absent", 100, "example.com", nullptr, "sel");
}

// The returned struct borrows `key` and `selector` and copies neither, so both must stay alive
// until the signing call returns. The callers pass string literals and keys owned by shared().
DkimSignOptions optionsFor(EVP_PKEY* key, const char* selector) {
  DkimSignOptions options;
  dkimSignOptionsInit(&options);
  options.key = key;
  options.flags = DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY;
  options.domain = "example.com";
  options.identity = "joe@mail.example.com";
  options.selector = selector;
  // A fixed time instead of the clock: the outputs are compared byte for byte with references made
  // earlier, and a timestamp that moved on would make them differ.
  options.now = dkim_alloc::kSignTime;
  options.expiry = 3600;
  return options;
}

int signEd25519(const char* msg, const char* out) {
  const DkimSignOptions options = optionsFor(shared().ed25519.get(), "ed");
  return dkimSignMessage(msg, out, &options);
}

// Global because the call, check and release steps of a case are separate functions: signFields()
// sets it, the check reads it, the release frees it. It must be null before each call, or a
// pointer from an earlier run would look like fields set on failure.
DkimField* returnedFields = nullptr;

int signFields() {
  const DkimSignOptions rsa = optionsFor(shared().rsa1024.get(), "rsa");
  const DkimSignOptions ed = optionsFor(shared().ed25519.get(), "ed");
  // The order of the sets is part of the reference text, and their number, 2, is the count that
  // callers must give to fieldsText().
  const DkimSignOptions* const sets[] = {&rsa, &ed};
  return dkimSignFields(shared().msgPath.c_str(), sets, 2, "\r\n", &returnedFields);
}

// The array is read by `count` alone, with no end mark looked for, so `count` must not exceed the
// number of sets that were signed.
std::string fieldsText(const DkimField* fields, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += std::string(fields[i].name) + ": " + fields[i].value + "\n";
  return text;
}

// The DNS of the verification: the records of s=rsa and s=ed, added as a real lookup adds them.
int lookupRecords(const char*, const char*, const char* selector, DkimKeyAnswer* answer, void*) {
  // Any selector other than "rsa" gets the Ed25519 record. Both records must already be in `ref`,
  // which is why setup fills them before its first verification.
  const char* record = std::strcmp(selector, "rsa") == 0 ? ref.recordRsa : ref.recordEd25519;
  // A record not kept is memory exhausted: temporary, as the DNS companion reports it.
  if (dkimKeyAnswerAddRecord(answer, record, std::strlen(record)) == 0) return DKIM_LOOKUP_TRY_LATER;
  // resultsText() prints this status as the second number of a line, 1, which replaceDnssec()
  // turns into 0 for the callback that returns keys.
  dkimKeyAnswerSetDnssec(answer, DKIM_DNSSEC_INSECURE);
  return DKIM_LOOKUP_FOUND;
}

// The keys themselves, for the callback that returns keys.
EVP_PKEY* lookupKeys(const char*, const char*, const char* selector, void*) {
  // The selector picks the key, and cachedKey() receives it as its user pointer, so one callback
  // serves both signatures of signedTwice.
  return dkim_alloc::cachedKey(nullptr, nullptr, nullptr,
                               std::strcmp(selector, "rsa") == 0 ? shared().rsa1024.get() : shared().ed25519.get());
}

// Set by verifyMessage() and owned by whoever called it: the release step of verifyCase() or
// SetUpTestSuite(). Each frees it or moves it elsewhere and then sets it to null, because
// expectResults() takes a non-null value after a failed call as an error.
DkimVerifyResults* returnedResults = nullptr;

// Sets exactly one of the two callbacks, so a run goes either through parsing records or straight
// to keys.
int verifyMessage(const char* path, bool records) {
  DkimVerifyOptions options;
  dkimVerifyOptionsInit(&options);
  if (records) {
    options.lookup = lookupRecords;
  } else {
    options.keyLookup = lookupKeys;
  }
  // One minute after the signing time, well below the 3600 given as expiry in optionsFor(), and
  // independent of the clock, so the clean results stay the same whenever the test runs.
  options.now = dkim_alloc::kSignTime + 60;
  return dkimVerifyMessage(path, &options, &returnedResults);
}

// The first line is "count of found", then comes one line per signature, such as "0 1 0
// example.com ed ...": result, DNSSEC status, testing flag, then the texts. expectResults() and
// replaceDnssec() rely on these positions, so a change of order here must be made there too.
std::string resultsText(const DkimVerifyResults* results) {
  if (results == nullptr) return "none";
  std::string text = std::to_string(results->count) + " of " + std::to_string(results->found) + "\n";
  for (size_t i = 0; i < results->count; ++i) {
    const DkimSignatureResult& r = results->signatures[i];
    text += std::to_string(r.result) + " " + std::to_string(r.dnssec) + " " + std::to_string(r.testing) + " " +
            r.domain + " " + r.selector + " " + r.identity + " " + r.algorithm + " " + r.canonicalization + " " +
            r.bPrefix + "\n";
  }
  return text;
}

// A final newline adds no empty element: "a\nb\n" gives "a" and "b", since after the second
// newline `at` is 4, the size. Without a final newline the rest of the text is the last element.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> split;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    split.push_back(text.substr(at, end - at));
  }
  return split;
}

// Each signature's result is the clean one, or (after a failure) DKIM_ERR_FAILED or
// DKIM_ERR_TRY_LATER with any DNSSEC status: memory running out is never a forged signature or a
// missing key. Everything else reported is as in the clean run.
std::string expectResults(const std::string& outcome, bool failed, const std::string& clean) {
  // The outcome is the call's own result as a number. The verdicts on the signatures are separate
  // and are compared only when the call returned DKIM_OK.
  const int result = std::stoi(outcome);
  if (result != DKIM_OK) {
    if (!failed) return "without a failure the result is " + outcome;
    if (result != DKIM_ERR_FAILED) return "an undocumented result";
    return returnedResults == nullptr ? "" : "results set on failure";
  }
  const std::string text = resultsText(returnedResults);
  // Tried before looking at `failed`, because a run with a failed allocation may still give the
  // clean results.
  if (text == clean) return "";
  if (!failed) return "other results without a failure: " + text;
  const std::vector<std::string> got = lines(text);
  const std::vector<std::string> want = lines(clean);
  // The first line holds the counts, so a signature dropped for lack of memory is caught here,
  // before the lines are compared in pairs.
  if (got.size() != want.size() || got[0] != want[0]) return "another count: " + text;
  for (size_t i = 1; i < got.size(); ++i) {
    // "result dnssec rest"
    const size_t gotRest = got[i].find(' ', got[i].find(' ') + 1);
    const size_t wantRest = want[i].find(' ', want[i].find(' ') + 1);
    if (got[i].substr(gotRest) != want[i].substr(wantRest)) return "other values: " + text;
    // std::stoi stops at the first space, so this is the signature's result alone.
    const int code = std::stoi(got[i]);
    // A differing line is accepted only with one of the two temporary codes. If the clean line
    // starts "0 1" and this one "0 0", the code is still 0 and the line is refused: a lost DNSSEC
    // status must not come with a passing signature.
    if (got[i] != want[i] && code != DKIM_ERR_FAILED && code != DKIM_ERR_TRY_LATER)
      return "a result other than the clean one or a temporary failure: " + text;
  }
  return "";
}

// A message operation on msg.eml (written before each child) that signs into out.eml or in place.
AllocCase signCase(const std::function<int()>& sign, const std::string* expected, bool inPlace) {
  Shared& s = shared();
  AllocCase c;
  c.prepare = [&s] {
    // Emptying the directory first matters as much as writing the message: expectFiles() compares
    // the whole listing, and an out.eml from an earlier run would count as left behind.
    s.clear();
    dkim_test::writeFile(s.msgPath, kMessage);
  };
  c.call = [sign] { return std::to_string(sign()); };
  c.check = [expected, inPlace](const std::string& outcome, bool failed) {
    const std::string problem = expectResult(outcome, failed, {DKIM_OK, DKIM_ERR_FAILED}, DKIM_OK);
    if (!problem.empty()) return problem;
    // expectResult() has already narrowed the outcome to DKIM_OK or DKIM_ERR_FAILED. On failure
    // msg.eml must stand alone, also for a named output, so a partly written out.eml is an error.
    if (std::stoi(outcome) != DKIM_OK) return expectFiles("msg.eml", {{"msg.eml", kMessage}});
    if (inPlace) return expectFiles("msg.eml", {{"msg.eml", *expected}});
    return expectFiles("msg.eml out.eml", {{"msg.eml", kMessage}, {"out.eml", *expected}});
  };
  c.release = [] {};
  return c;
}

// dkimSignatureValidate of `message` with a key from the callback: `clean`, or DKIM_ERR_FAILED.
AllocCase validateCase(const std::string& message, EVP_PKEY* key, int clean) {
  Shared& s = shared();
  AllocCase c;
  c.prepare = [&s, message] {
    s.clear();
    dkim_test::writeFile(s.msgPath, message);
  };
  c.call = [&s, key] { return std::to_string(dkimSignatureValidate(s.msgPath.c_str(), 0, dkim_alloc::cachedKey, key)); };
  c.check = [clean, message](const std::string& outcome, bool failed) {
    // `clean` may itself be an error such as DKIM_ERR_VERIFY. Since only it and DKIM_ERR_FAILED
    // are accepted, a valid message cannot come out as forged, nor a forged one as valid.
    const std::string problem = expectResult(outcome, failed, {clean, DKIM_ERR_FAILED}, clean);
    return problem.empty() ? expectFiles("msg.eml", {{"msg.eml", message}}) : problem;
  };
  c.release = [] {};
  return c;
}

// dkimVerifyMessage of `*message` with the records or the keys: the results `*clean`, or
// temporary failures.
AllocCase verifyCase(bool records, const std::string* message, const std::string* clean) {
  Shared& s = shared();
  AllocCase c;
  c.prepare = [&s, message] {
    s.clear();
    dkim_test::writeFile(s.msgPath, *message);
  };
  c.call = [&s, records] { return std::to_string(verifyMessage(s.msgPath.c_str(), records)); };
  c.check = [message, clean](const std::string& outcome, bool failed) {
    const std::string problem = expectResults(outcome, failed, *clean);
    return problem.empty() ? expectFiles("msg.eml", {{"msg.eml", *message}}) : problem;
  };
  c.release = [] {
    dkimFree(returnedResults);
    returnedResults = nullptr;
  };
  return c;
}

// Changes one letter, "Allocation" to "allocation", and keeps the length. Relaxed header
// canonicalization lowercases names but not values, so the signature no longer fits. The word must
// occur in the message: replace() throws std::out_of_range for npos.
std::string forged(std::string message) {
  message.replace(message.find("Allocation"), 1, "a");
  return message;
}
// Turns "Hello Ann" into "Jello Ann". The headers stay intact, so validation is expected to end
// with DKIM_ERR_BODY_HASH and not DKIM_ERR_VERIFY.
std::string bodyChanged(std::string message) {
  message.replace(message.find("Hello Ann"), 1, "J");
  return message;
}

// Holds factories, not finished cases: caseNames() reads the keys while tests are being
// registered, when `ref` is still empty, and a factory runs only inside the test body, after
// setup. The keys become test names, so they must be made of letters, digits and underscores.
const std::map<std::string, std::function<AllocCase()>>& cases() {
  static const std::map<std::string, std::function<AllocCase()>> table = {
      {"SignatureSetNamedOutput",
       [] { return signCase([] { return signRelaxed(shared().outPath.c_str()); }, &ref.signedRelaxed, false); }},
      {"SignatureSetInPlace", [] { return signCase([] { return signRelaxed(nullptr); }, &ref.signedRelaxed, true); }},
      {"SignatureSetSimpleWithLimit",
       [] { return signCase([] { return signSimple(shared().outPath.c_str()); }, &ref.signedSimple, false); }},
      {"SignMessageEd25519",
       [] {
         return signCase([] { return signEd25519(shared().msgPath.c_str(), shared().outPath.c_str()); },
                         &ref.signedEd25519, false);
       }},
      {"SignFields",
       [] {
         // Borrows only the prepare and call steps. The null `expected` is never dereferenced
         // because the check is replaced below, the result being fields in memory and not a file.
         AllocCase c = signCase(signFields, nullptr, false);
         c.check = [](const std::string& outcome, bool failed) {
           const std::string problem = expectResult(outcome, failed, {DKIM_OK, DKIM_ERR_FAILED}, DKIM_OK);
           if (!problem.empty()) return problem;
           if (std::stoi(outcome) != DKIM_OK) return returnedFields == nullptr ? std::string() : "fields set on failure";
           if (fieldsText(returnedFields, 2) != ref.fields) return std::string("other fields");
           return expectFiles("msg.eml", {{"msg.eml", kMessage}});
         };
         c.release = [] {
           dkimFree(returnedFields);
           returnedFields = nullptr;
         };
         return c;
       }},
      {"ValidateValid", [] { return validateCase(ref.signedRelaxed, shared().rsa1024.get(), DKIM_OK); }},
      {"ValidateForged",
       [] { return validateCase(forged(ref.signedRelaxed), shared().rsa1024.get(), DKIM_ERR_VERIFY); }},
      {"ValidateBodyChanged",
       [] { return validateCase(bodyChanged(ref.signedRelaxed), shared().rsa1024.get(), DKIM_ERR_BODY_HASH); }},
      {"ValidateEd25519",
       [] {
         return validateCase(readFile(dkim_test::dataPath("vectors/rfc8463-a3-signed.eml")), shared().brisbane.get(),
                             DKIM_OK);
       }},
      {"VerifyMessageRecords", [] { return verifyCase(true, &ref.signedTwice, &ref.verified); }},
      {"VerifyMessageKeys", [] { return verifyCase(false, &ref.signedTwice, &ref.verifiedKeys); }},
      // A forged message never passes, whatever fails.
      {"VerifyMessageForged", [] { return verifyCase(true, &ref.forgedTwice, &ref.verifiedForged); }},
      {"AuthResults",
       [] {
         // Static so that the captureless lambdas of call, check and release can share it.
         static char* text = nullptr;
         AllocCase c;
         // No file is involved: the input is ref.results, which setup keeps for this case.
         c.prepare = [] {};
         c.call = [] {
           text = dkimAuthResults(ref.results, "mx.example.org", "\r\n");
           return std::string(text != nullptr ? "text" : "null");
         };
         c.check = [](const std::string& outcome, bool failed) {
           // Null is the one sign of failure this call gives. A text returned despite a failed
           // allocation must still be complete, which the next line checks.
           if (outcome == "null") return failed ? std::string() : std::string("no text without a failure");
           return ref.authResults == text ? std::string() : "another text: " + std::string(text);
         };
         c.release = [] {
           dkimFree(text);
           text = nullptr;
         };
         return c;
       }},
  };
  return table;
}

class AllocMessageTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Makes every reference with the same helpers the cases use. The steps depend on each other:
  // msg.eml must exist before signing, the records before the first lookup, and the signed files
  // must be read before clear() removes them.
  static void SetUpTestSuite() {
    Shared& s = shared();
    ASSERT_TRUE(s.rsa1024 && s.rsa2048 && s.ed25519 && s.brisbane);
    s.clear();
    dkim_test::writeFile(s.msgPath, kMessage);
    ASSERT_EQ(signRelaxed(s.path("relaxed.eml").c_str()), DKIM_OK);
    ASSERT_EQ(signSimple(s.path("simple.eml").c_str()), DKIM_OK);
    ASSERT_EQ(signEd25519(s.msgPath.c_str(), s.path("ed25519.eml").c_str()), DKIM_OK);
    ref.signedRelaxed = readFile(s.path("relaxed.eml"));
    ref.signedSimple = readFile(s.path("simple.eml"));
    ref.signedEd25519 = readFile(s.path("ed25519.eml"));
    const DkimSignOptions rsa = optionsFor(s.rsa1024.get(), "rsa");
    ASSERT_EQ(dkimSignMessage(s.msgPath.c_str(), s.path("rsa.eml").c_str(), &rsa), DKIM_OK);
    // Signs the output of the RSA run again, so twice.eml carries both signatures.
    ASSERT_EQ(signEd25519(s.path("rsa.eml").c_str(), s.path("twice.eml").c_str()), DKIM_OK);
    ref.signedTwice = readFile(s.path("twice.eml"));
    ASSERT_EQ(signFields(), DKIM_OK);
    ref.fields = fieldsText(returnedFields, 2);
    dkimFree(returnedFields);
    returnedFields = nullptr;
    ASSERT_GT(dkimQueryKeyRecord(s.rsa1024.get(), sizeof ref.recordRsa, ref.recordRsa), 0);
    ASSERT_GT(dkimQueryKeyRecord(s.ed25519.get(), sizeof ref.recordEd25519, ref.recordEd25519), 0);
    ASSERT_EQ(verifyMessage(s.path("twice.eml").c_str(), true), DKIM_OK);
    // Ownership moves to `ref`, where the results stay for the AuthResults case. The global is set
    // to null so that no later step frees them.
    ref.results = returnedResults;
    returnedResults = nullptr;
    ref.verified = resultsText(ref.results);
    ASSERT_EQ(ref.verified.substr(0, 7), "2 of 2\n");
    // Result 0, DNSSEC status 1, testing 0 for the Ed25519 signature. This pins the layout on
    // which replaceDnssec() depends.
    ASSERT_NE(ref.verified.find("\n0 1 0 example.com ed "), std::string::npos) << ref.verified;
    char* text = dkimAuthResults(ref.results, "mx.example.org", "\r\n");
    ASSERT_NE(text, nullptr);
    ref.authResults = text;
    dkimFree(text);
    // The callback that returns keys gives no DNSSEC status.
    ASSERT_EQ(verifyMessage(s.path("twice.eml").c_str(), false), DKIM_OK);
    // Derived from the first reference and then compared with a real run, so the two ways of
    // finding keys are shown to differ in the DNSSEC status alone.
    ref.verifiedKeys = replaceDnssec(ref.verified);
    ASSERT_EQ(resultsText(returnedResults), ref.verifiedKeys);
    dkimFree(returnedResults);
    returnedResults = nullptr;
    ref.forgedTwice = forged(ref.signedTwice);
    s.clear();
    dkim_test::writeFile(s.msgPath, ref.forgedTwice);
    // The call returns DKIM_OK even for a forged message; the verdicts are in the results.
    ASSERT_EQ(verifyMessage(s.msgPath.c_str(), true), DKIM_OK);
    ref.verifiedForged = resultsText(returnedResults);
    dkimFree(returnedResults);
    returnedResults = nullptr;
    // A line starting with "0 " would be a passing signature. Without this check a wrong reference
    // would let VerifyMessageForged accept a forged message.
    ASSERT_EQ(ref.verifiedForged.find("\n0 "), std::string::npos) << ref.verifiedForged;
  }

  // The reference results with DKIM_DNSSEC_NONE for every signature.
  static std::string replaceDnssec(std::string text) {
    // `at` is the newline, so at + 3 is the status digit: "\n0 1 " becomes "\n0 0 ". The changed
    // spot no longer matches, so the next search, from the same place, moves on and the loop ends.
    // Lines with another result than 0 are left alone.
    for (size_t at = text.find("\n0 1 "); at != std::string::npos; at = text.find("\n0 1 ", at)) text[at + 3] = '0';
    return text;
  }
};

TEST_P(AllocMessageTest, EachAllocationFailingInTurn) {
  // The factory is called here and not earlier, as it copies messages and keys out of `ref` and
  // shared(), which setup has filled by now.
  AllocCase c = cases().at(GetParam())();
  c.name = GetParam();
  dkim_alloc::sweepAndCheck(c);
}

// Runs during registration, before SetUpTestSuite(), so it must not call the factories.
std::vector<std::string> caseNames() {
  std::vector<std::string> names;
  for (const auto& [name, make] : cases()) names.push_back(name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(EveryCall, AllocMessageTest, ::testing::ValuesIn(caseNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
