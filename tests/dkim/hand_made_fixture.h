// The fixture of the verification tests with signature fields made by hand: a small message,
// the default tag list and fields made from it, a message signed by hand (HandMade), the
// committed 2048-bit signer and an Ed25519 signer, and VerifyTest, which verifies a message file
// with a fake key lookup. Shared by verify_flow_test.cc, verify_keys_test.cc and
// verify_vectors_test.cc.
#ifndef DKIM_TESTS_DKIM_HAND_MADE_FIXTURE_H_
#define DKIM_TESTS_DKIM_HAND_MADE_FIXTURE_H_

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "dkim.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim_test::hand_made {

using dkim::UniquePtr;
using dkim_test::FakeKeyLookup;
using dkim_test::replaceFirst;
using dkim_test::TempDir;

// ---- Signing by hand, with OpenSSL alone ----

// A base64 value folded and spaced the way other signers write it.

inline constexpr char kHeaders[] =
    "From: Joe <joe@example.com>\r\n"
    "To: Ann <ann@example.org>\r\n"
    "Subject: Lunch\r\n";
inline constexpr char kBody[] = "Hello Ann,\r\n\r\nlunch at noon?\r\n";

inline const std::string kTags =
    "v=1; a=rsa-sha256; c=simple/simple; d=example.com; s=sel; h=From:To:Subject; bh={bh}; b={b}";

inline std::string field(const std::string& tags) { return "DKIM-Signature: " + tags + "\r\n"; }
// The default tag list with one piece of it replaced.
inline std::string fieldWith(const std::string& piece, const std::string& replacement) {
  return field(replaceFirst(kTags, piece, replacement));
}

// A message with a signature field written by hand. In `field`, {bh} (or {bh~}, folded and
// spaced) becomes the base64 digest of `signedBody` and {b} (or {b~}) the signature over
// `signedHeaders` and the field itself with its b= value empty and no final CR LF (in relaxed
// form when `relaxed`). The message is the field, `headers`, an empty line and `body`; then the
// first `tamperFrom` in it becomes `tamperTo`.
struct HandMade {
  std::string field = hand_made::field(kTags);
  std::string headers = kHeaders;
  std::string body = kBody;
  std::string signedHeaders = kHeaders;
  std::string signedBody = kBody;
  bool sha1 = false;
  bool relaxed = false;
  std::string tamperFrom = "";
  std::string tamperTo = "";
};

inline std::string handMadeMessage(const HandMade& made, EVP_PKEY* key) {
  const std::string text =
      dkim_test::handSignedField(made.field, made.signedHeaders, made.signedBody, key, made.sha1, made.relaxed);
  const std::string message = text + made.headers + "\r\n" + made.body;
  return made.tamperFrom.empty() ? message : replaceFirst(message, made.tamperFrom, made.tamperTo);
}

// The committed 2048-bit test key and its key record, read once.
struct SignerKey {
  UniquePtr<EVP_PKEY> key = dkim_test::fixturePrivateKey("rsa2048.pem");
  std::string record = dkim_test::keyRecordOf(key.get());
};
inline const SignerKey& signer() {
  static const SignerKey instance;
  return instance;
}

// An Ed25519 signing key, made once.
inline const UniquePtr<EVP_PKEY>& ed25519Signer() {
  static const UniquePtr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  return key;
}

class VerifyTest : public ::testing::Test {
 protected:
  // Verifies `message` written to a file, with the fake lookup serving the signer's record.
  int verify(const std::string& message, FakeKeyLookup* lookup, uint32_t flags = 0) {
    const std::string path = dir.write("message.eml", message);
    lookup->anySelector = signer().record;
    return dkimSignatureValidate(path.c_str(), flags, FakeKeyLookup::lookup, lookup);
  }

  TempDir dir;
};

// Every check of the flow with a field made by hand: the result code, and whether the key was
// asked for (only once both hashes and b= are done).

// A valid message signed by hand with the default field.
inline std::string validMessage() { return handMadeMessage(HandMade{}, signer().key.get()); }

}  // namespace dkim_test::hand_made

#endif  // DKIM_TESTS_DKIM_HAND_MADE_FIXTURE_H_
