// Every exported call with each of its allocations failing in turn (the library's malloc, realloc
// and calloc, C++ new, and OpenSSL's allocations), N = 1, 2, ... until the call runs clean, each
// N in a forked child: the documented failure or the right result, never a wrong one; nothing
// leaked (LeakSanitizer, after the results are released); the message and key files
// byte-identical on failure and no output or temporary file left; on success the very output of
// a run without failures.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <dirent.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/verify_fixture.h"
#include "fault/alloc_hooks.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace {

using dkim::UniquePtr;
using dkim_fault::AllocCase;
using dkim_test::listDirectory;
using dkim_test::readFile;

// Has what the two canonical forms treat differently: a folded header, doubled spaces, trailing
// blanks in the body, and empty lines at its end. The run of 3000 characters makes the body far
// longer than the limit of 100 that signSimple() passes.
const std::string kMessage =
    "Return-Path: <joe@example.com>\r\n"
    "From: Joe <joe@example.com>\r\n"
    "To: Ann <ann@example.org>,\r\n Bob <bob@example.org>\r\n"
    "Subject:  Allocation  failures\r\n"
    "Date: Tue, 2 Jan 2024 10:00:00 +0000\r\n"
    "\r\n"
    "Hello Ann,  \r\n"
    "\r\n"
    ".a line with a dot\r\n" +
    std::string(3000, 'b') + "\r\n\r\n";

constexpr char kPass[] = "dkim test pass";

// What every case shares: keys, the reference results of runs without failures, and a
// directory that `prepare` fills afresh before each child.
struct Shared {
  // Must stay ahead of msgPath, outPath and keyPath: members are initialised in the order of
  // declaration, and those three are built from it.
  dkim_test::TempDir dir;
  UniquePtr<EVP_PKEY> rsa1024 = dkim_test::fixturePrivateKey("rsa1024.pem");
  UniquePtr<EVP_PKEY> rsa2048 = dkim_test::fixturePrivateKey("rsa2048.pem");
  UniquePtr<EVP_PKEY> ed25519;
  UniquePtr<EVP_PKEY> brisbane;  // the Ed25519 public key of RFC 8463's test message
  std::string signedRelaxed;     // kMessage signed by signRelaxed()
  // This and the three texts after it are empty until SetUpTestSuite() fills them, as is
  // signedRelaxed. The cases compare against them, so they are not to be used earlier.
  std::string signedSimple;
  std::string pemRsa2048Public;
  std::string recordRsa1024;
  std::string recordEd25519;
  // The key that the SavePrivKey case puts in place before saving another over it, and expects
  // back unchanged when the save fails.
  std::string oldKeyText = readFile(dkim_test::dataPath("keys/rsa1024.pem"));

  // Builds a new string and so allocates: meant for prepare and check steps, while the calls being
  // swept use the ready-made paths below.
  std::string path(const char* name) const { return dir.file(name); }
  // Made before any call is armed: the calls themselves allocate nothing.
  const std::string msgPath = dir.file("msg.eml");
  const std::string outPath = dir.file("out.eml");
  const std::string keyPath = dir.file("key.pem");
  // Removes every file in the directory (the cases make no subdirectories).
  void clear() const {
    DIR* listing = opendir(dir.path().c_str());
    ASSERT_NE(listing, nullptr);
    while (const dirent* entry = readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        EXPECT_EQ(unlink(dir.file(entry->d_name).c_str()), 0) << entry->d_name;
      }
    }
    closedir(listing);
  }
};

Shared& shared() {
  // Built on first use rather than as a global, because loading keys before main() would let
  // OpenSSL allocate before installOpenSslAllocator() runs. SetUpTestSuite() makes that first use,
  // so signRelaxed() and signSimple() find it complete inside a swept call. The object is never
  // deleted; the static pointer keeps it reachable, so LeakSanitizer does not count it as a leak.
  static Shared* s = [] {
    auto* made = new Shared;
    made->ed25519.reset(dkimGenerateKey(DKIM_KEY_ED25519, 0));
    std::string record = dkim_test::readFile(dkim_test::dataPath("vectors/rfc8463-brisbane-key-record.txt"));
    made->brisbane.reset(dkimCreatePubKeyDNSTXT(record.data()));
    return made;
  }();
  return *s;
}

// Signs msg.eml into `out`, or in place when `out` is null. Everything passed is a literal or
// already held by Shared, so the allocations met during a sweep are those of the library call.
int signRelaxed(const char* out) {
  const Shared& s = shared();
  return dkimSignatureSet(s.msgPath.c_str(), out, s.rsa1024.get(),
                          DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY, nullptr, DKIM_NO_LIMIT, "example.com",
                          "joe@example.com", "sel");
}

// Differs from signRelaxed() in key size, hash, canonical form and length limit, and brings its
// own header list. That list names X-Absent, which kMessage does not have, so signing a missing
// header is swept too.
int signSimple(const char* out) {
  const Shared& s = shared();
  return dkimSignatureSet(s.msgPath.c_str(), out, s.rsa2048.get(), DKIM_FL_SHA1 | DKIM_FL_KEEP_LENGTH,
                          "+From:+Subject:To:X-Absent", 100, "example.com", nullptr, "sel");
}

// Hands out one cached key with an extra reference: the lookup itself allocates nothing.
EVP_PKEY* cachedKey(const char*, const char*, const char*, void* user) {
  auto* key = static_cast<EVP_PKEY*>(user);
  // The receiver can free its reference while Shared keeps its own, so the key survives for the
  // next run. If the count cannot be raised, the lookup reports no key.
  return EVP_PKEY_up_ref(key) == 1 ? key : nullptr;
}

// Returns "" when the result is acceptable, otherwise the problem in words. A run without a failed
// allocation must give exactly `clean`; one with a failure may give any of `allowed`. For
// ValidateForged these are DKIM_ERR_VERIFY and DKIM_ERR_FAILED, so DKIM_OK is a problem even under
// failure: lack of memory must not make a forged message pass.
std::string expectResult(const std::string& outcome, bool failed, std::initializer_list<int> allowed, int clean) {
  const int result = std::stoi(outcome);
  if (!failed && result != clean) return "without a failure the result is not " + std::to_string(clean);
  for (int ok : allowed) {
    if (result == ok) return "";
  }
  return "an undocumented result";
}

// `listing` is the complete directory as one string, such as "msg.eml out.eml", so a leftover
// temporary file shows up as a difference. `contents` may name fewer files than the listing, or
// none, when only the names matter.
std::string expectFiles(const std::string& listing, const std::map<std::string, std::string>& contents) {
  const Shared& s = shared();
  if (listDirectory(s.dir.path()) != listing) return "files left: " + listDirectory(s.dir.path());
  for (const auto& [name, bytes] : contents) {
    if (readFile(s.path(name.c_str())) != bytes) return name + " is not as it should be";
  }
  return "";
}

// A private key file read straight through OpenSSL.
EVP_PKEY* loadPrivateKeyFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return key;
}

// A key returned by a call: compared with the expected one by `same`, released by `release`.
EVP_PKEY* returnedKey = nullptr;
// Holds the text a query call writes, as returnedKey holds a key: a case's call hands back only a
// string, so check and release reach the real result through these globals. The fixed size also
// spares the call an allocation.
char textBuffer[4096];

// Parks the key for the check and the release, and reduces the outcome to "key" or "null".
std::string keyOutcome(EVP_PKEY* key) {
  returnedKey = key;
  return key != nullptr ? "key" : "null";
}

// The pointer is cleared so that a second release cannot free the same key again. makeCase() gives
// this to every case, so for calls that return a number it runs with a null key.
void releaseKey() {
  dkimFreeKey(returnedKey);
  returnedKey = nullptr;
}

// Null is accepted only in a run with a failed allocation. A key that does come back is compared
// in either kind of run, so a half-built one is caught. EVP_PKEY_eq() compares public parts, which
// lets one private key serve as the expected value for public keys too; it has several results for
// "not equal", so only 1 counts.
std::string expectKey(const std::string& outcome, bool failed, EVP_PKEY* expected) {
  if (outcome == "null") return failed ? "" : "no key without a failure";
  if (EVP_PKEY_eq(returnedKey, expected) != 1) return "a key other than the expected one";
  return "";
}

// A generated key: of the type and size asked for, exponent 65537, and it signs and verifies.
std::string expectSoundKey(const std::string& outcome, bool failed, const char* type, int bits) {
  // A generated key is different each time and has no reference to be compared with, so its
  // properties and a round trip of signing and verifying stand in for one.
  if (outcome == "null") return failed ? "" : "no key without a failure";
  if (EVP_PKEY_is_a(returnedKey, type) != 1 || EVP_PKEY_get_bits(returnedKey) != bits) return "a key of the wrong kind";
  if (std::strcmp(type, "RSA") == 0) {
    BIGNUM* e = nullptr;
    // Given a null pointer, OpenSSL allocates the number itself; `exponent` takes it over so that
    // every return frees it.
    if (EVP_PKEY_get_bn_param(returnedKey, OSSL_PKEY_PARAM_RSA_E, &e) != 1) return "no exponent";
    UniquePtr<BIGNUM> exponent(e);
    if (BN_is_word(exponent.get(), RSA_F4) != 1) return "an exponent other than 65537";
  }
  const unsigned char data[] = "allocation failure";
  unsigned char signature[1024];
  // Goes in as the size of the buffer and comes out as the size of the signature, 128 bytes for a
  // 1024-bit RSA key and 64 for Ed25519; verification needs the latter.
  size_t length = sizeof signature;
  UniquePtr<EVP_MD_CTX> sign(EVP_MD_CTX_new());
  // Ed25519 does its own hashing and refuses a separate digest, so it gets null. It also works
  // only through the one-shot sign and verify calls used here.
  const EVP_MD* md = std::strcmp(type, "RSA") == 0 ? EVP_sha256() : nullptr;
  if (EVP_DigestSignInit(sign.get(), nullptr, md, nullptr, returnedKey) != 1 ||
      EVP_DigestSign(sign.get(), signature, &length, data, sizeof data) != 1)
    return "the key does not sign";
  UniquePtr<EVP_MD_CTX> verify(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(verify.get(), nullptr, md, nullptr, returnedKey) != 1 ||
      EVP_DigestVerify(verify.get(), signature, length, data, sizeof data) != 1)
    return "the key's signature does not verify";
  return "";
}

// The calls return the length of the text without its terminator, or -1 on failure. Both the
// length and the buffer must match, so a correct text reported with a wrong length is still a
// problem.
std::string expectText(const std::string& outcome, bool failed, const std::string& expected) {
  const int length = std::stoi(outcome);
  if (length == -1) return failed ? "" : "no text without a failure";
  if (length != static_cast<int>(expected.size()) || expected != textBuffer) return "a text other than the expected one";
  return "";
}

// Translates a test parameter into the steps of a sweep: prepare sets up files or buffers, call
// makes the library call and returns its result as text, check judges that text and what is left
// behind. The steps run after this function has returned, so they capture local values by copy;
// only `s` is held by reference, and it lives as long as the process.
AllocCase makeCase(const std::string& name) {
  Shared& s = shared();
  AllocCase c;
  c.name = name;
  c.release = [] { releaseKey(); };
  const auto writeMessage = [&s](const std::string& bytes) {
    return [&s, bytes] {
      s.clear();
      dkim_test::writeFile(s.path("msg.eml"), bytes);
    };
  };

  if (name == "SignatureSetNamedOutput" || name == "SignatureSetInPlace" || name == "SignatureSetSimpleWithLimit") {
    const bool inPlace = name == "SignatureSetInPlace";
    const bool simple = name == "SignatureSetSimpleWithLimit";
    c.prepare = writeMessage(kMessage);
    c.call = [&s, inPlace, simple] {
      // A null output name selects signing in place.
      const char* outPath = inPlace ? nullptr : s.outPath.c_str();
      return std::to_string(simple ? signSimple(outPath) : signRelaxed(outPath));
    };
    c.check = [inPlace, simple, &s](const std::string& outcome, bool failed) {
      std::string problem = expectResult(outcome, failed, {DKIM_OK, DKIM_ERR_FAILED}, DKIM_OK);
      if (!problem.empty()) return problem;
      const std::string& expected = simple ? s.signedSimple : s.signedRelaxed;
      // After a failure the message must be untouched and out.eml absent. After a success the
      // bytes must equal the reference, even if an allocation failed on the way; this relies on
      // signing being repeatable, with the same message and key giving the same bytes.
      if (std::stoi(outcome) != DKIM_OK) return expectFiles("msg.eml", {{"msg.eml", kMessage}});
      if (inPlace) return expectFiles("msg.eml", {{"msg.eml", expected}});
      return expectFiles("msg.eml out.eml", {{"msg.eml", kMessage}, {"out.eml", expected}});
    };
    return c;
  }
  if (name == "ValidateValid" || name == "ValidateForged" || name == "ValidateBodyChanged") {
    std::string message = s.signedRelaxed;
    int clean = DKIM_OK;
    if (name == "ValidateForged") {
      // Relaxed header form folds the case of header names but not of their values, so one letter
      // changed in the Subject breaks the signature while the body hash still fits.
      message.replace(message.find("Allocation"), 1, "a");
      clean = DKIM_ERR_VERIFY;
    }
    if (name == "ValidateBodyChanged") {
      // "Hello Ann" becomes "Jello Ann": the headers stay as signed and only the body hash
      // differs, hence the other clean result.
      message.replace(message.find("Hello Ann"), 1, "J");
      clean = DKIM_ERR_BODY_HASH;
    }
    c.prepare = writeMessage(message);
    c.call = [&s] {
      return std::to_string(dkimSignatureValidate(s.msgPath.c_str(), 0, cachedKey, s.rsa1024.get()));
    };
    c.check = [clean, message](const std::string& outcome, bool failed) {
      // The clean result is also the only verdict allowed under failure, next to DKIM_ERR_FAILED.
      // Validation only reads, so the message has to be byte-identical in either case.
      const std::string problem = expectResult(outcome, failed, {clean, DKIM_ERR_FAILED}, clean);
      return problem.empty() ? expectFiles("msg.eml", {{"msg.eml", message}}) : problem;
    };
    return c;
  }
  if (name == "ValidateEd25519") {
    const std::string message = readFile(dkim_test::dataPath("vectors/rfc8463-a3-signed.eml"));
    c.prepare = writeMessage(message);
    c.call = [&s] {
      // cachedKey() ignores domain and selector, so whichever signature is looked up receives the
      // Ed25519 key.
      return std::to_string(dkimSignatureValidate(s.msgPath.c_str(), 0, cachedKey, s.brisbane.get()));
    };
    c.check = [](const std::string& outcome, bool failed) {
      return expectResult(outcome, failed, {DKIM_OK, DKIM_ERR_FAILED}, DKIM_OK);
    };
    return c;
  }
  if (name == "GeneratePrivKey") {
    c.prepare = [] {};
    // A size of 0 is expected to give a 1024-bit key, as the check below requires.
    c.call = [] { return keyOutcome(dkimGeneratePrivKey(0)); };
    c.check = [](const std::string& outcome, bool failed) { return expectSoundKey(outcome, failed, "RSA", 1024); };
    // The search for random primes makes the number of allocations vary between runs, so no fixed
    // N is sure to be past the last one. The sweep is capped instead, and the test does not insist
    // on a clean end.
    c.mustEndClean = false;
    c.maxRuns = 2500;
    return c;
  }
  if (name == "GenerateKeyRsa") {
    c.prepare = [] {};
    c.call = [] { return keyOutcome(dkimGenerateKey(DKIM_KEY_RSA, 1024)); };
    c.check = [](const std::string& outcome, bool failed) { return expectSoundKey(outcome, failed, "RSA", 1024); };
    c.mustEndClean = false;
    c.maxRuns = 2500;
    return c;
  }
  if (name == "GenerateKeyEd25519") {
    c.prepare = [] {};
    // No prime search here, so this sweep keeps the default rules for its end. The size 256 is
    // given, whereas shared() passes 0 for the same type.
    c.call = [] { return keyOutcome(dkimGenerateKey(DKIM_KEY_ED25519, 256)); };
    c.check = [](const std::string& outcome, bool failed) { return expectSoundKey(outcome, failed, "ED25519", 256); };
    return c;
  }
  if (name == "LoadPrivKey" || name == "LoadPrivKeyEncrypted" || name == "LoadPrivKeyTraditional" ||
      name == "LoadPubKey") {
    // 1024-bit keys, and a pass phrase stretched once: the sweep goes through every allocation
    // of a load (some 3,500 in OpenSSL's decoders), not through 2,048 rounds of the same loop.
    const char* file = name == "LoadPrivKey"            ? "rsa1024.pem"
                       : name == "LoadPrivKeyEncrypted" ? "rsa1024.enc-iter1.pem"
                       : name == "LoadPubKey"           ? "rsa1024.pub.pem"
                                                        : "rsa1024.rsa.pem";
    // All four files hold the same key in different encodings, so one expected key serves them
    // all.
    EVP_PKEY* expected = s.rsa1024.get();
    const std::string text = readFile(dkim_test::dataPath(std::string("keys/") + file));
    const bool isPublic = name == "LoadPubKey";
    c.prepare = [&s, text] {
      s.clear();
      dkim_test::writeFile(s.path("key.pem"), text);
    };
    c.call = [&s, isPublic] {
      static char pass[sizeof kPass];
      // A fresh copy for each call, terminator included, so whatever a call does to the buffer
      // cannot reach the next one. The buffer is static and costs no allocation.
      std::memcpy(pass, kPass, sizeof kPass);
      const char* path = s.keyPath.c_str();
      return keyOutcome(isPublic ? dkimLoadPubKey(path, pass) : dkimLoadPrivKey(path, pass));
    };
    c.check = [expected, text](const std::string& outcome, bool failed) {
      const std::string problem = expectKey(outcome, failed, expected);
      return problem.empty() ? expectFiles("key.pem", {{"key.pem", text}}) : problem;
    };
    return c;
  }
  if (name == "SavePrivKey") {
    c.prepare = [&s] {
      s.clear();
      dkim_test::writeFile(s.path("key.pem"), s.oldKeyText);
    };
    c.call = [&s] { return std::to_string(dkimSavePrivKey(s.keyPath.c_str(), s.rsa2048.get(), nullptr)); };
    c.check = [&s](const std::string& outcome, bool failed) {
      const int saved = std::stoi(outcome);
      // A failed save must leave the old key byte for byte, with no partial or temporary file
      // beside it.
      if (saved == 0) return failed ? expectFiles("key.pem", {{"key.pem", s.oldKeyText}}) : "not saved without a failure";
      // Only the names are compared at this point; the new file is judged by reading it back,
      // without the library's own loader, and comparing keys.
      const std::string problem = expectFiles("key.pem", {});
      if (!problem.empty()) return problem;
      UniquePtr<EVP_PKEY> back(loadPrivateKeyFile(s.path("key.pem")));
      struct stat st;
      // The mask strips the file type: a regular file with mode 0100600 gives 0600. Any access for
      // group or others counts as a problem, since this is a private key.
      if (stat(s.path("key.pem").c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return std::string("not mode 0600");
      return EVP_PKEY_eq(back.get(), s.rsa2048.get()) == 1 ? std::string() : std::string("another key saved");
    };
    return c;
  }
  if (name == "QueryPEMPubKey" || name == "QueryKeyRecordRsa" || name == "QueryKeyRecordEd25519") {
    const std::string* expected = name == "QueryPEMPubKey"      ? &s.pemRsa2048Public
                                  : name == "QueryKeyRecordRsa" ? &s.recordRsa1024
                                                                : &s.recordEd25519;
    // Cleared before each run so that text left by an earlier call cannot satisfy the check.
    c.prepare = [] { std::memset(textBuffer, 0, sizeof textBuffer); };
    c.call = [&s, name] {
      if (name == "QueryPEMPubKey") return std::to_string(dkimQueryPEMPubKey(s.rsa2048.get(), sizeof textBuffer, textBuffer));
      EVP_PKEY* key = name == "QueryKeyRecordRsa" ? s.rsa1024.get() : s.ed25519.get();
      return std::to_string(dkimQueryKeyRecord(key, sizeof textBuffer, textBuffer));
    };
    c.check = [expected](const std::string& outcome, bool failed) { return expectText(outcome, failed, *expected); };
    return c;
  }
  if (name == "CreatePubKeyDNSTXTRsa" || name == "CreatePubKeyDNSTXTEd25519") {
    const bool rsa = name == "CreatePubKeyDNSTXTRsa";
    // Static, so the call can use it without a capture or an allocation. It is rewritten before
    // each run because the call receives it as a writable buffer.
    static char record[4096];
    c.prepare = [&s, rsa] {
      const std::string& text = rsa ? s.recordRsa1024 : s.recordEd25519;
      std::snprintf(record, sizeof record, "%s", text.c_str());
    };
    c.call = [] { return keyOutcome(dkimCreatePubKeyDNSTXT(record)); };
    c.check = [&s, rsa](const std::string& outcome, bool failed) {
      return expectKey(outcome, failed, rsa ? s.rsa1024.get() : s.ed25519.get());
    };
    return c;
  }
  // Reached when a name in the parameter list at the end has no branch above; the test is then
  // marked as failed.
  ADD_FAILURE() << "no case " << name;
  return c;
}

class AllocFailTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    Shared& s = shared();
    // Without these keys no reference could be made, so the set-up stops here.
    ASSERT_TRUE(s.rsa1024 && s.rsa2048 && s.ed25519 && s.brisbane);
    // The reference results, from runs without failures.
    s.clear();
    dkim_test::writeFile(s.path("msg.eml"), kMessage);
    // Each reference goes to a file of its own, so msg.eml is still the unsigned message when
    // signSimple() reads it.
    ASSERT_EQ(signRelaxed(s.path("relaxed.eml").c_str()), DKIM_OK);
    ASSERT_EQ(signSimple(s.path("simple.eml").c_str()), DKIM_OK);
    s.signedRelaxed = readFile(s.path("relaxed.eml"));
    s.signedSimple = readFile(s.path("simple.eml"));
    char text[4096];
    ASSERT_GT(dkimQueryPEMPubKey(s.rsa2048.get(), sizeof text, text), 0);
    s.pemRsa2048Public = text;
    ASSERT_GT(dkimQueryKeyRecord(s.rsa1024.get(), sizeof text, text), 0);
    s.recordRsa1024 = text;
    ASSERT_GT(dkimQueryKeyRecord(s.ed25519.get(), sizeof text, text), 0);
    s.recordEd25519 = text;
  }
};

TEST_P(AllocFailTest, EachAllocationFailingInTurn) {
  const AllocCase c = makeCase(GetParam());
  const dkim_fault::SweepSummary summary = dkim_fault::sweepAllocations(c);
  // With this variable set, the test prints the number of allocations and returns before judging
  // the sweep.
  if (std::getenv("DKIM_ALLOC_COUNT_ONLY") != nullptr) {
    std::printf("%s: %ld allocations\n", c.name.c_str(), summary.allocations);
    return;
  }
  EXPECT_EQ(summary.problems, "");
  // Guards against an empty proof: if the hooks met no allocation, there would be no problems to
  // report either.
  EXPECT_GT(summary.failedRuns, 0) << "no allocation was met";
  if (c.mustEndClean) {
    EXPECT_TRUE(summary.endedClean) << "still failing after " << summary.runs << " runs";
  }
  std::printf("%s: %ld runs, %ld with a failed allocation\n", c.name.c_str(), summary.runs, summary.failedRuns);
}

// Each string is both the key that makeCase() compares and the suffix of the test's name, so it
// may hold only letters, digits and underscores and must match a branch there exactly.
INSTANTIATE_TEST_SUITE_P(
    EveryCall, AllocFailTest,
    ::testing::Values("SignatureSetNamedOutput", "SignatureSetInPlace", "SignatureSetSimpleWithLimit", "ValidateValid",
                      "ValidateForged", "ValidateBodyChanged", "ValidateEd25519", "GeneratePrivKey", "GenerateKeyRsa",
                      "GenerateKeyEd25519", "LoadPrivKey", "LoadPrivKeyEncrypted", "LoadPrivKeyTraditional",
                      "LoadPubKey", "SavePrivKey", "QueryPEMPubKey", "QueryKeyRecordRsa", "QueryKeyRecordEd25519",
                      "CreatePubKeyDNSTXTRsa", "CreatePubKeyDNSTXTEd25519"),
    [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace

// OpenSSL accepts replacement memory functions only before its first allocation. The program
// therefore has its own main(), and stops at once if they cannot be set, since a sweep would then
// miss OpenSSL's allocations.
int main(int argc, char** argv) {
  // Before anything lets OpenSSL allocate.
  if (!dkim_fault::installOpenSslAllocator()) {
    std::fprintf(stderr, "OpenSSL allocated before its memory functions could be set\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
