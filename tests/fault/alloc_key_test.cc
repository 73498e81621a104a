// The key calls with each of their allocations failing in turn (the library's malloc, realloc and
// calloc, C++ new, and OpenSSL's allocations), N = 1, 2, ... until the call runs clean, each N in
// a forked child: no key or the right key, never a broken one; nothing leaked; the key file
// byte-identical on failure and no temporary file left.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "dkim/verify_fixture.h"
#include "fault/alloc_fixture.h"

namespace {

using dkim::UniquePtr;
using dkim_alloc::expectFiles;
using dkim_alloc::expectKey;
using dkim_alloc::keyOutcome;
using dkim_alloc::returnedKey;
using dkim_alloc::Shared;
using dkim_alloc::shared;
using dkim_fault::AllocCase;
using dkim_test::readFile;

// A fixed array, so a call can write its text without an extra allocation being counted, and
// expectText can read it afterwards.
char textBuffer[4096];

// A generated key: of the type and size asked for, exponent 65537, and it signs and verifies.
std::string expectSoundKey(const std::string& outcome, bool failed, const char* type, int bits) {
  if (outcome == "null") return failed ? "" : "no key without a failure";
  EVP_PKEY* key = returnedKey();
  if (EVP_PKEY_is_a(key, type) != 1 || EVP_PKEY_get_bits(key) != bits) return "a key of the wrong kind";
  if (std::strcmp(type, "RSA") == 0) {
    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) return "no exponent";
    UniquePtr<BIGNUM> exponent(e);
    if (BN_is_word(exponent.get(), RSA_F4) != 1) return "an exponent other than 65537";
  }
  const unsigned char data[] = "allocation failure";
  unsigned char signature[1024];
  // Holds the buffer's capacity going in and the signature's size coming out (128 bytes for a
  // 1024-bit RSA key, 64 for Ed25519); the verification needs the latter.
  size_t length = sizeof signature;
  UniquePtr<EVP_MD_CTX> sign(EVP_MD_CTX_new());
  // OpenSSL accepts only a null digest for Ed25519, and only the one-shot sign and verify calls,
  // which therefore serve both types.
  const EVP_MD* md = std::strcmp(type, "RSA") == 0 ? EVP_sha256() : nullptr;
  if (EVP_DigestSignInit(sign.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(sign.get(), signature, &length, data, sizeof data) != 1)
    return "the key does not sign";
  UniquePtr<EVP_MD_CTX> verify(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(verify.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestVerify(verify.get(), signature, length, data, sizeof data) != 1)
    return "the key's signature does not verify";
  return "";
}

std::string expectText(const std::string& outcome, bool failed, const std::string& expected) {
  const int length = std::stoi(outcome);
  if (length == -1) return failed ? "" : "no text without a failure";
  // The returned length must leave out the terminating NUL: for the text "abc" the call has to
  // return 3. The comparison with textBuffer stops at its first NUL.
  if (length != static_cast<int>(expected.size()) || expected != textBuffer) return "a text other than the expected one";
  return "";
}

AllocCase generateCase(const std::function<EVP_PKEY*()>& generate, const char* type, int bits) {
  AllocCase c;
  c.prepare = [] {};
  c.call = [generate] { return keyOutcome(generate()); };
  c.check = [type, bits](const std::string& outcome, bool failed) { return expectSoundKey(outcome, failed, type, bits); };
  // RSA key generation allocates differently each run (its primes are random).
  c.mustEndClean = std::strcmp(type, "RSA") != 0;
  // An RSA sweep may stop here without a clean run and still pass; for Ed25519, where mustEndClean
  // holds, 2500 failing runs in a row would fail the test.
  c.maxRuns = 2500;
  return c;
}

// 1024-bit keys, and a pass phrase stretched once: the sweep goes through every allocation of a
// load (some 3,500 in OpenSSL's decoders), not through 2,048 rounds of the same loop.
AllocCase loadCase(const char* file, bool isPublic) {
  Shared& s = shared();
  const std::string text = readFile(dkim_test::dataPath(std::string("keys/") + file));
  AllocCase c;
  c.prepare = [&s, text] {
    s.clear();
    dkim_test::writeFile(s.keyPath, text);
  };
  c.call = [&s, isPublic] {
    // The load calls get a writable copy of the pass phrase, renewed each time, in static storage
    // so that the copy allocates nothing while armed.
    static char pass[sizeof dkim_alloc::kPass];
    std::memcpy(pass, dkim_alloc::kPass, sizeof pass);
    const char* path = s.keyPath.c_str();
    return keyOutcome(isPublic ? dkimLoadPubKey(path, pass) : dkimLoadPrivKey(path, pass));
  };
  c.check = [&s, text](const std::string& outcome, bool failed) {
    // EVP_PKEY_eq compares only the public parts, so the private rsa1024 serves as reference for
    // the public key file too. The file is checked even when the key is right or absent: loading
    // must leave it as it was.
    const std::string problem = expectKey(outcome, failed, s.rsa1024.get());
    return problem.empty() ? expectFiles("key.pem", {{"key.pem", text}}) : problem;
  };
  return c;
}

AllocCase savePrivKeyCase(EVP_PKEY* key) {
  Shared& s = shared();
  AllocCase c;
  // The old file holds the rsa1024 key, which is neither of the keys the table saves, so an
  // untouched file and a replaced one can be told apart.
  c.prepare = [&s] {
    s.clear();
    dkim_test::writeFile(s.keyPath, s.oldKeyText);
  };
  c.call = [&s, key] { return std::to_string(dkimSavePrivKey(s.keyPath.c_str(), key, nullptr)); };
  c.check = [&s, key](const std::string& outcome, bool failed) {
    // 0 is the failure result and must leave the old bytes and no other file. Any other result
    // counts as saved, even if an allocation failed on the way, and goes through the checks below.
    if (std::stoi(outcome) == 0)
      return failed ? expectFiles("key.pem", {{"key.pem", s.oldKeyText}}) : "not saved without a failure";
    // The map is empty because the new bytes are not known here: this checks that key.pem is the
    // only file, so no temporary one remains.
    const std::string problem = expectFiles("key.pem", {});
    if (!problem.empty()) return problem;
    UniquePtr<EVP_PKEY> back(dkim_alloc::loadPrivateKeyFile(s.keyPath));
    struct stat st;
    if (stat(s.keyPath.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return std::string("not mode 0600");
    return EVP_PKEY_eq(back.get(), key) == 1 ? std::string() : std::string("another key saved");
  };
  return c;
}

// A text written into textBuffer: the PEM public key or the key record.
AllocCase textCase(const std::function<int(unsigned int, char*)>& write) {
  auto expected = std::make_shared<std::string>();
  char text[sizeof textBuffer];
  // The reference text comes from an unarmed run in the parent. If that yields nothing, `expected`
  // stays empty and a later text of positive length is reported as wrong.
  if (write(sizeof text, text) > 0) *expected = text;
  AllocCase c;
  // The warm-up run leaves its text in the parent's buffer, and fork copies it. Without the
  // zeroing, a call that returned the right length but wrote nothing would pass.
  c.prepare = [] { std::memset(textBuffer, 0, sizeof textBuffer); };
  c.call = [write] { return std::to_string(write(sizeof textBuffer, textBuffer)); };
  c.check = [expected](const std::string& outcome, bool failed) { return expectText(outcome, failed, *expected); };
  return c;
}

AllocCase recordCase(EVP_PKEY* key) {
  static char record[4096];
  char text[sizeof record];
  const std::string made = dkimQueryKeyRecord(key, sizeof text, text) > 0 ? text : "";
  AllocCase c;
  // Refilled before each run, since the call is given writable text. Both record cases share the
  // static buffer, and each brings its own text in `made`.
  c.prepare = [made] { std::snprintf(record, sizeof record, "%s", made.c_str()); };
  c.call = [] { return keyOutcome(dkimCreatePubKeyDNSTXT(record)); };
  c.check = [key](const std::string& outcome, bool failed) { return expectKey(outcome, failed, key); };
  return c;
}

const std::map<std::string, std::function<AllocCase()>>& cases() {
  // Factories rather than finished cases: caseNames can list the names without a key being loaded
  // or generated, and a case is built when its own test runs.
  static const std::map<std::string, std::function<AllocCase()>> table = {
      {"GeneratePrivKey", [] { return generateCase([] { return dkimGeneratePrivKey(0); }, "RSA", 1024); }},
      {"GenerateKeyRsa", [] { return generateCase([] { return dkimGenerateKey(DKIM_KEY_RSA, 1024); }, "RSA", 1024); }},
      {"GenerateKeyEd25519",
       [] { return generateCase([] { return dkimGenerateKey(DKIM_KEY_ED25519, 256); }, "ED25519", 256); }},
      {"LoadPrivKey", [] { return loadCase("rsa1024.pem", false); }},
      {"LoadPrivKeyEncrypted", [] { return loadCase("rsa1024.enc-iter1.pem", false); }},
      {"LoadPrivKeyTraditional", [] { return loadCase("rsa1024.rsa.pem", false); }},
      {"LoadPubKey", [] { return loadCase("rsa1024.pub.pem", true); }},
      {"SavePrivKeyRsa", [] { return savePrivKeyCase(shared().rsa2048.get()); }},
      {"SavePrivKeyEd25519", [] { return savePrivKeyCase(shared().ed25519.get()); }},
      {"QueryPEMPubKey",
       [] {
         // shared() runs inside the armed call here, but it was already built before the sweep, so
         // it adds no allocation to the count.
         return textCase([](unsigned int size, char* buf) { return dkimQueryPEMPubKey(shared().rsa1024.get(), size, buf); });
       }},
      {"QueryKeyRecordRsa",
       [] {
         return textCase([](unsigned int size, char* buf) { return dkimQueryKeyRecord(shared().rsa1024.get(), size, buf); });
       }},
      {"QueryKeyRecordEd25519",
       [] {
         return textCase([](unsigned int size, char* buf) { return dkimQueryKeyRecord(shared().ed25519.get(), size, buf); });
       }},
      {"CreatePubKeyDNSTXTRsa", [] { return recordCase(shared().rsa1024.get()); }},
      {"CreatePubKeyDNSTXTEd25519", [] { return recordCase(shared().ed25519.get()); }},
  };
  return table;
}

class AllocKeyTest : public ::testing::TestWithParam<std::string> {};

TEST_P(AllocKeyTest, EachAllocationFailingInTurn) {
  ASSERT_TRUE(shared().rsa1024 && shared().ed25519);
  AllocCase c = cases().at(GetParam())();
  c.name = GetParam();
  // The factories above leave release unset, and calling an empty std::function throws.
  if (!c.release) c.release = [] { dkim_alloc::releaseKey(); };
  dkim_alloc::sweepAndCheck(c);
}

std::vector<std::string> caseNames() {
  std::vector<std::string> names;
  for (const auto& [name, make] : cases()) names.push_back(name);
  return names;
}

// The table's names become test name suffixes, where gtest takes only letters, digits and
// underscores, so a new entry must keep to those.
INSTANTIATE_TEST_SUITE_P(EveryCall, AllocKeyTest, ::testing::ValuesIn(caseNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
