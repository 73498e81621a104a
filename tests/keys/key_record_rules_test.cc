// DKIM key records: the rules a record publishes besides its key (keyRecordRead).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dkim.h"
#include "keys/internal.h"
#include "keys/key_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using namespace dkim_test::key_fixture;  // NOLINT: the fixture's names
using dkim_test::base64Of;
using dkim_test::escapeBytes;
using dkim_test::pemBase64;

// ---- keyRecordRead: the rules of a record besides its key ----

TEST(KeyRecordReadTest, ReadsTheRulesOfTheRecord) {
  // The two types publish different data: an RSA record carries the base64 of the PEM file's key
  // info, an Ed25519 record that of the bare 32 bytes. Swapping them gives no key, as the last row
  // shows.
  const std::string rsa = pemBase64(fixtureText("rsa1024.pub.pem"));
  UniquePtr<EVP_PKEY> ed25519Key = fixturePublicKey("ed25519.pub.pem");
  // rawEd25519 hands the pointer straight to OpenSSL, so a fixture that failed to load has to stop
  // the test first.
  ASSERT_TRUE(ed25519Key);
  const std::string ed25519 = base64Of(rawEd25519(ed25519Key.get()));
  struct Case {
    const char* record;  // $R: an RSA key, $E: an Ed25519 key
    int type;            // 0: no key
    // Flags start out false and each t= can only add: "t=y; t=s" sets both this one and
    // strictIdentity. Unknown flags are skipped, and "ys" is one unknown flag, not two known ones.
    bool testing;
    bool strictIdentity;
    // Both hashes start out allowed and each h= keeps only those it lists. "h=sha1; h=sha256"
    // leaves neither, while "h=sha256; h=sha1:sha256" leaves sha256. An empty list, or one of
    // unknown names only, also leaves neither, yet the record still gives its key.
    bool sha256;
    bool sha1;
    // True without s=, and otherwise only if each s= lists "email" or "*". So "s=*; s=other" is
    // false although its first tag admits everything.
    bool email;
  };
  // Values of h=, s= and t= match in either case, but tag names do not: "H=sha1" is an unknown tag
  // and restricts nothing.
  const Case cases[] = {
      {"v=DKIM1; k=rsa; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"v=DKIM1; k=ed25519; p=$E", DKIM_KEY_ED25519, false, false, true, true, true},
      {"p=$E; k=ed25519", DKIM_KEY_ED25519, false, false, true, true, true},
      // h=: the hashes the key may sign with.
      {"h=sha256; p=$R", DKIM_KEY_RSA, false, false, true, false, true},
      {"h=sha1; p=$R", DKIM_KEY_RSA, false, false, false, true, true},
      {"h=sha1:sha256; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"h= sha1 :\r\n sha256 ; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"h=SHA256; p=$R", DKIM_KEY_RSA, false, false, true, false, true},
      {"h=sha512:sha256; p=$R", DKIM_KEY_RSA, false, false, true, false, true},
      {"h=sha512; p=$R", DKIM_KEY_RSA, false, false, false, false, true},
      {"h=; p=$R", DKIM_KEY_RSA, false, false, false, false, true},
      {"h=sha256sha1; p=$R", DKIM_KEY_RSA, false, false, false, false, true},
      {"h=sha1; h=sha256; p=$R", DKIM_KEY_RSA, false, false, false, false, true},  // each narrows
      {"h=sha256; h=sha1:sha256; p=$R", DKIM_KEY_RSA, false, false, true, false, true},
      {"k=ed25519; h=sha256; p=$E", DKIM_KEY_ED25519, false, false, true, false, true},
      // s=: the service types.
      {"s=email; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"s=*; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"s= * ; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"s=other:email; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"s=EMAIL; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"s=other; p=$R", DKIM_KEY_RSA, false, false, true, true, false},
      {"s=; p=$R", DKIM_KEY_RSA, false, false, true, true, false},
      {"s=emails; p=$R", DKIM_KEY_RSA, false, false, true, true, false},
      {"s=*; s=other; p=$R", DKIM_KEY_RSA, false, false, true, true, false},
      // t=: the flags.
      {"t=y; p=$R", DKIM_KEY_RSA, true, false, true, true, true},
      {"t=s; p=$R", DKIM_KEY_RSA, false, true, true, true, true},
      {"t=y:s; p=$R", DKIM_KEY_RSA, true, true, true, true, true},
      {"t= s : y ; p=$R", DKIM_KEY_RSA, true, true, true, true, true},
      {"t=Y; p=$R", DKIM_KEY_RSA, true, false, true, true, true},
      {"t=x:s; p=$R", DKIM_KEY_RSA, false, true, true, true, true},
      {"t=x; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"t=ys; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"t=; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"t=y; t=s; p=$R", DKIM_KEY_RSA, true, true, true, true, true},  // each adds
      // Everything at once, in any order.
      {"t=s:y; n=notes; s=email; h=sha256; k=ed25519; v=DKIM1; p=$E", DKIM_KEY_ED25519, true, true, true, false, true},
      // Tags that are no rules of the record, or not its tags.
      {"H=sha1; S=other; T=s; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      {"hh=sha1; ss=other; tt=s; p=$R", DKIM_KEY_RSA, false, false, true, true, true},
      // No key: the rules do not matter.
      {"h=sha256; t=y; p=", 0, false, false, false, false, false},
      {"k=ed25519; p=$R", 0, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // The order of the two replacements does not matter, as base64 has no "$" that the second
    // could mistake for a placeholder.
    std::string record = replaceAll(replaceAll(c.record, "$R", rsa), "$E", ed25519);
    // The same writable, terminated copy that keyOfRecord makes. That helper returns only the key,
    // and here the rules are needed as well.
    std::vector<char> text(record.begin(), record.end());
    text.push_back('\0');
    // Made anew for each row, so no rule carries over from the record before.
    KeyRecordInfo info;
    UniquePtr<EVP_PKEY> key(keyRecordRead(text.data(), &info));
    ASSERT_EQ(key != nullptr, c.type != 0);
    // Rows of type 0 end here. Their false columns only fill the struct and are not compared with
    // anything.
    if (!key) continue;
    EXPECT_EQ(info.type, c.type);
    // The library's type constants and OpenSSL's key ids are separate numberings, so the expected
    // id is mapped, not compared directly. This also checks that the reported type agrees with the
    // key itself.
    EXPECT_EQ(EVP_PKEY_get_id(key.get()), c.type == DKIM_KEY_RSA ? EVP_PKEY_RSA : EVP_PKEY_ED25519);
    EXPECT_EQ(info.testing, c.testing);
    EXPECT_EQ(info.strictIdentity, c.strictIdentity);
    EXPECT_EQ(info.allowsSha256, c.sha256);
    EXPECT_EQ(info.allowsSha1, c.sha1);
    EXPECT_EQ(info.emailService, c.email);
  }
}

}  // namespace
}  // namespace dkim
