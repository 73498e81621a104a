// The fixture of the every-signature tests: a stand-in for the DNS, the keys, signature fields
// made by hand with OpenSSL over one small message, and a verify() that checks every result's
// strings. Shared by verify_all_test.cc and verify_all_keys_test.cc.
#ifndef DKIM_TESTS_DKIM_VERIFY_ALL_FIXTURE_H_
#define DKIM_TESTS_DKIM_VERIFY_ALL_FIXTURE_H_

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim_test::verify_all {

using dkim::UniquePtr;
using dkim_test::replaceFirst;
using dkim_test::TempDir;

inline constexpr char kHeaders[] =
    "From: Joe <joe@example.com>\r\n"
    "To: Ann <ann@example.org>\r\n"
    "Subject: Lunch\r\n";
inline constexpr char kBody[] = "Hello Ann,\r\n\r\nlunch at noon?\r\n";

// A stand-in for the DNS: answers by "selector|domain", counting every question.
struct FakeDns {
  struct Name {
    int status = DKIM_LOOKUP_FOUND;
    int dnssec = DKIM_DNSSEC_NONE;
    std::vector<std::string> records;
  };
  std::map<std::string, Name> names;
  std::vector<std::string> asked;  // "query|domain|selector" of each call

  static int lookup(const char* query, const char* domain, const char* selector, DkimKeyAnswer* answer, void* user) {
    auto* self = static_cast<FakeDns*>(user);
    self->asked.push_back(std::string(query) + "|" + domain + "|" + selector);
    const auto found = self->names.find(std::string(selector) + "|" + domain);
    if (found == self->names.end()) return DKIM_LOOKUP_NO_KEY;
    for (const std::string& record : found->second.records) {
      EXPECT_EQ(dkimKeyAnswerAddRecord(answer, record.data(), record.size()), 1);
    }
    dkimKeyAnswerSetDnssec(answer, found->second.dnssec);
    return found->second.status;
  }
};

struct Keys {
  UniquePtr<EVP_PKEY> rsa = dkim_test::fixturePrivateKey("rsa2048.pem");
  UniquePtr<EVP_PKEY> rsa1024 = dkim_test::fixturePrivateKey("rsa1024.pem");
  UniquePtr<EVP_PKEY> ed = dkim_test::fixturePrivateKey("ed25519.pem");
  UniquePtr<EVP_PKEY> ed2{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")};
};
inline const Keys& keys() {
  static const Keys instance;
  return instance;
}

// One signature field: `tags` with {bh} and {b} filled in over kHeaders and `signedBody`.
struct Sig {
  std::string tags;
  EVP_PKEY* key;
  std::string signedBody = kBody;
};

inline std::string tagsFor(const std::string& algorithm, const std::string& selector, const std::string& extra = "") {
  return "v=1; a=" + algorithm + "; c=simple/simple; d=example.com; s=" + selector + "; h=From:To:Subject;" + extra +
         " bh={bh}; b={b}";
}

inline std::string sigField(const Sig& sig) {
  const bool sha1 = sig.tags.find("a=rsa-sha1;") != std::string::npos;
  return dkim_test::handSignedField("DKIM-Signature: " + sig.tags + "\r\n", kHeaders, sig.signedBody, sig.key, sha1,
                                    false);
}

inline std::string messageOf(const std::vector<std::string>& fields, const std::string& body = kBody) {
  std::string message;
  for (const std::string& f : fields) message += f;
  return message + kHeaders + "\r\n" + body;
}

// The RSA signature over selector "rsa" and the Ed25519 one over "ed", as most dual-signed mail.
inline std::string rsaField(const std::string& extra = "") { return sigField({tagsFor("rsa-sha256", "rsa", extra), keys().rsa.get()}); }
inline std::string edField(const std::string& extra = "") { return sigField({tagsFor("ed25519-sha256", "ed", extra), keys().ed.get()}); }

class VerifyAllTest : public ::testing::Test {
 protected:
  VerifyAllTest() {
    dns.names["rsa|example.com"].records = {dkim_test::keyRecordOf(keys().rsa.get())};
    dns.names["ed|example.com"].records = {dkim_test::keyRecordOf(keys().ed.get())};
    dkimVerifyOptionsInit(&options);
    options.lookup = FakeDns::lookup;
    options.user = &dns;
    options.now = 1700000000;
  }
  ~VerifyAllTest() override { dkimFree(results); }

  // Verifies `message`; every result's strings are read, so a dangling one shows under ASan.
  int verify(const std::string& message) {
    dkimFree(results);
    results = nullptr;
    const int code = dkimVerifyMessage(dir.write("message.eml", message).c_str(), &options, &results);
    if (results != nullptr) {
      for (size_t i = 0; i < results->count; ++i) {
        const DkimSignatureResult& r = results->signatures[i];
        for (const char* s : {r.domain, r.selector, r.identity, r.algorithm, r.canonicalization, r.bPrefix})
          EXPECT_NE(s, nullptr) << std::string(s == nullptr ? "" : s);
      }
    }
    return code;
  }
  std::vector<int> codes() const {
    std::vector<int> out;
    for (size_t i = 0; results != nullptr && i < results->count; ++i) out.push_back(results->signatures[i].result);
    return out;
  }

  TempDir dir;
  FakeDns dns;
  DkimVerifyOptions options;
  DkimVerifyResults* results = nullptr;
};

using Codes = std::vector<int>;

}  // namespace dkim_test::verify_all

#endif  // DKIM_TESTS_DKIM_VERIFY_ALL_FIXTURE_H_
