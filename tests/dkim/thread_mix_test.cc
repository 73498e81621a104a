// Sixteen threads sign (RSA and Ed25519, every signing call), verify (the first signature and
// every signature, with Authentication-Results) and generate keys (RSA and Ed25519) at once, each
// thread starting at another job of one table, and every job gives what it gave when run alone
// first: the same signed bytes, codes and results (signatures made without the clock are the same
// bytes each time). A generated key is random: its type, size, record length and a signature it
// makes and verifies stand for it. Run under ThreadSanitizer by scripts/test.sh.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dkim.h"
#include "dkim/sign_fixture.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using dkim_test::readFile;
using dkim_test::TempDir;

constexpr int kThreads = 16;
constexpr int kRounds = 3;
constexpr int64_t kNow = 1700000000;

const char kMessage[] =
    "From: Ann <ann@example.com>\r\n"
    "To: Bob <bob@example.org>\r\n"
    "Subject: threads\r\n"
    "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
    "\r\n"
    "First line.  \r\n"
    "Second\t line.\r\n"
    "\r\n"
    "\r\n";

// Everything the jobs share, made before any thread starts and only read by them.
struct Shared {
  TempDir dir;
  UniquePtr<EVP_PKEY> rsa = dkim_test::fixturePrivateKey("rsa2048.pem");
  UniquePtr<EVP_PKEY> ed = dkim_test::fixturePrivateKey("ed25519.pem");
  std::map<std::string, std::string> records;  // selector -> key record
  std::string message;                         // the unsigned message
  std::string dualSigned;                      // Ed25519 over RSA, with t= and x=
  std::string bodyChanged, subjectChanged;     // dualSigned, altered
  dkim_test::FakeKeyLookup keyLookup;          // for dkimSignatureValidate
};

int answerFromRecords(const char*, const char*, const char* selector, DkimKeyAnswer* answer, void* user) {
  const auto* records = static_cast<const std::map<std::string, std::string>*>(user);
  const auto found = records->find(selector);
  if (found == records->end()) return DKIM_LOOKUP_NO_KEY;
  return dkimKeyAnswerAddRecord(answer, found->second.data(), found->second.size()) == 1 ? DKIM_LOOKUP_FOUND
                                                                                         : DKIM_LOOKUP_TRY_LATER;
}

// A key built from the one record `user` points to.
EVP_PKEY* keyFromRecord(const char*, const char*, const char*, void* user) {
  std::string text = *static_cast<const std::string*>(user);
  return dkimCreatePubKeyDNSTXT(text.data());
}

DkimSignOptions signOptions(EVP_PKEY* key, const char* selector, uint32_t flags) {
  DkimSignOptions options;
  dkimSignOptionsInit(&options);
  options.key = key;
  options.flags = flags;
  options.domain = "example.com";
  options.selector = selector;
  options.now = kNow;
  options.expiry = 86400;
  return options;
}

// A signing call's code and what it wrote.
std::string signedOutcome(int code, const std::string& out) {
  return std::to_string(code) + "\n" + (code == DKIM_OK ? readFile(out) : std::string());
}

// Every field of every result, and the Authentication-Results value made of them.
std::string verifyOutcome(const Shared& shared, const std::string& path) {
  DkimVerifyOptions options;
  dkimVerifyOptionsInit(&options);
  options.lookup = answerFromRecords;
  options.user = const_cast<std::map<std::string, std::string>*>(&shared.records);
  options.now = kNow + 60;
  DkimVerifyResults* results = nullptr;
  const int code = dkimVerifyMessage(path.c_str(), &options, &results);
  std::string out = std::to_string(code);
  if (results == nullptr) return out;
  out += " found " + std::to_string(results->found);
  for (size_t i = 0; i < results->count; ++i) {
    const DkimSignatureResult& r = results->signatures[i];
    out += std::string("\n") + std::to_string(r.result) + " " + std::to_string(r.dnssec) + " " +
           std::to_string(r.testing) + " d=" + r.domain + " s=" + r.selector + " i=" + r.identity +
           " a=" + r.algorithm + " c=" + r.canonicalization + " b=" + r.bPrefix;
  }
  char* header = dkimAuthResults(results, "mx.example.net", "\r\n");
  out += std::string("\n") + (header != nullptr ? header : "(no Authentication-Results)");
  dkimFree(header);
  dkimFree(results);
  return out;
}

// What stands for a generated key: its type and size, its record's length, and whether a message
// signed with it verifies with the key read back from that record.
std::string generatedOutcome(EVP_PKEY* key, const std::string& in, const std::string& out) {
  if (key == nullptr) return "no key";
  char record[1024];
  const int length = dkimQueryKeyRecord(key, sizeof record, record);
  std::string text = std::string(EVP_PKEY_get0_type_name(key)) + " " + std::to_string(EVP_PKEY_get_bits(key)) +
                     " record " + std::to_string(length);
  const int signedCode = dkimSignatureSet(in.c_str(), out.c_str(), key, DKIM_FL_RELAXED_HEADER, nullptr, DKIM_NO_LIMIT,
                                          "example.com", nullptr, "new");
  std::string recordText(record, length > 0 ? static_cast<size_t>(length) : 0);
  const int verified = dkimSignatureValidate(out.c_str(), 0, keyFromRecord, &recordText);
  dkimFreeKey(key);
  return text + " sign " + std::to_string(signedCode) + " verify " + std::to_string(verified);
}

struct Job {
  const char* name;
  // What its outcome starts and ends with, run alone: the table is worth nothing if signing fails
  // or an altered message passes.
  std::string start, end;
  // Runs the job once, writing only to `out`; returns what it gave.
  std::function<std::string(const Shared&, const std::string& out)> run;
};

std::vector<Job> jobs(const std::string& in, const std::string& dual, const std::string& bodyChanged,
                      const std::string& subjectChanged) {
  auto validate = [](const std::string& path) {
    return [path](const Shared& s, const std::string&) {
      return std::to_string(dkimSignatureValidate(path.c_str(), 0, dkim_test::FakeKeyLookup::lookup,
                                                  const_cast<dkim_test::FakeKeyLookup*>(&s.keyLookup)));
    };
  };
  auto verifyAll = [](const std::string& path) {
    return [path](const Shared& s, const std::string&) { return verifyOutcome(s, path); };
  };
  return {
      {"dkimSignatureSet RSA simple", "0\nDKIM-Signature: v=1; q=dns/txt; c=", "",
       [in](const Shared& s, const std::string& out) {
         return signedOutcome(dkimSignatureSet(in.c_str(), out.c_str(), s.rsa.get(), 0, nullptr, DKIM_NO_LIMIT,
                                               "example.com", nullptr, "rsa"),
                              out);
       }},
      {"dkimSignatureSet RSA-SHA1 relaxed, l=", "0\nDKIM-Signature: v=1; q=dns/txt; c=", "",
       [in](const Shared& s, const std::string& out) {
         return signedOutcome(dkimSignatureSet(in.c_str(), out.c_str(), s.rsa.get(),
                                               DKIM_FL_SHA1 | DKIM_FL_RELAXED_BODY | DKIM_FL_RELAXED_HEADER, "From:To",
                                               10, "example.com", "@example.com", "rsa"),
                              out);
       }},
      {"dkimSignatureSet Ed25519 relaxed", "0\nDKIM-Signature: v=1; q=dns/txt; c=", "",
       [in](const Shared& s, const std::string& out) {
         return signedOutcome(
             dkimSignatureSet(in.c_str(), out.c_str(), s.ed.get(), DKIM_FL_RELAXED_BODY | DKIM_FL_RELAXED_HEADER,
                              nullptr, DKIM_NO_LIMIT, "example.com", nullptr, "ed"),
             out);
       }},
      {"dkimSignMessage Ed25519 with t= and x=", "0\nDKIM-Signature: v=1; q=dns/txt; c=", "",
       [in](const Shared& s, const std::string& out) {
         const DkimSignOptions options = signOptions(s.ed.get(), "ed", DKIM_FL_RELAXED_HEADER);
         return signedOutcome(dkimSignMessage(in.c_str(), out.c_str(), &options), out);
       }},
      {"dkimSignFields RSA and Ed25519", "0\nv=1; q=dns/txt; c=simple/simple; a=rsa-sha256;", "",
       [in](const Shared& s, const std::string&) {
         const DkimSignOptions rsa = signOptions(s.rsa.get(), "rsa", 0);
         const DkimSignOptions ed = signOptions(s.ed.get(), "ed", DKIM_FL_RELAXED_BODY);
         const DkimSignOptions* both[] = {&rsa, &ed};
         DkimField* fields = nullptr;
         const int code = dkimSignFields(in.c_str(), both, 2, "\r\n", &fields);
         std::string out = std::to_string(code);
         for (size_t i = 0; fields != nullptr && i < 2; ++i) out += "\n" + std::string(fields[i].value);
         dkimFree(fields);
         return out;
       }},
      {"dkimSignatureValidate, the top signature (Ed25519)", "0", "", validate(dual)},
      {"dkimSignatureValidate, body changed", "12", "", validate(bodyChanged)},
      {"dkimSignatureValidate, Subject changed", "13", "", validate(subjectChanged)},
      {"dkimVerifyMessage, both signatures", "0 found 2\n0 ", "", verifyAll(dual)},
      {"dkimVerifyMessage, body changed", "0 found 2\n12 ", "", verifyAll(bodyChanged)},
      {"dkimVerifyMessage, Subject changed", "0 found 2\n13 ", "", verifyAll(subjectChanged)},
      {"dkimGeneratePrivKey(0)", "RSA 1024 record ", " sign 0 verify 0",
       [in](const Shared&, const std::string& out) { return generatedOutcome(dkimGeneratePrivKey(0), in, out); }},
      {"dkimGenerateKey RSA 1024", "RSA 1024 record ", " sign 0 verify 0",
       [in](const Shared&, const std::string& out) {
         return generatedOutcome(dkimGenerateKey(DKIM_KEY_RSA, 1024), in, out);
       }},
      {"dkimGenerateKey Ed25519", "ED25519 256 record 66 sign 0 verify 0", "",
       [in](const Shared&, const std::string& out) {
         return generatedOutcome(dkimGenerateKey(DKIM_KEY_ED25519, 0), in, out);
       }},
  };
}

TEST(ThreadMixTest, SixteenThreadsSigningVerifyingAndGeneratingKeysGiveTheSingleThreadedResults) {
  Shared shared;
  ASSERT_TRUE(shared.rsa && shared.ed);
  shared.records["rsa"] = dkim_test::keyRecordOf(shared.rsa.get());
  shared.records["ed"] = dkim_test::keyRecordOf(shared.ed.get());
  shared.keyLookup.records = shared.records;
  const std::string in = shared.dir.write("in.eml", kMessage);

  // Signed RSA, then Ed25519 on top; altered in the body and in a signed field.
  const std::string rsaSigned = shared.dir.file("rsa.eml");
  const std::string dual = shared.dir.file("dual.eml");
  const DkimSignOptions rsa = signOptions(shared.rsa.get(), "rsa", DKIM_FL_RELAXED_HEADER);
  const DkimSignOptions ed = signOptions(shared.ed.get(), "ed", DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY);
  ASSERT_EQ(dkimSignMessage(in.c_str(), rsaSigned.c_str(), &rsa), DKIM_OK);
  ASSERT_EQ(dkimSignMessage(rsaSigned.c_str(), dual.c_str(), &ed), DKIM_OK);
  const std::string dualText = readFile(dual);
  const std::string bodyChanged =
      shared.dir.write("body.eml", dkim_test::replaceFirst(dualText, "Second\t line.", "Second\t line!"));
  const std::string subjectChanged =
      shared.dir.write("subject.eml", dkim_test::replaceFirst(dualText, "Subject: threads", "Subject: Threads"));

  const std::vector<Job> table = jobs(in, dual, bodyChanged, subjectChanged);
  std::vector<std::string> alone;
  for (size_t j = 0; j < table.size(); ++j) {
    alone.push_back(table[j].run(shared, shared.dir.file("alone-" + std::to_string(j))));
  }
  for (size_t j = 0; j < table.size(); ++j) {
    const std::string& outcome = alone[j];
    EXPECT_TRUE(outcome.starts_with(table[j].start) && outcome.ends_with(table[j].end)) << table[j].name << ":\n"
                                                                                        << outcome;
  }

  // Every thread runs every job kRounds times, each from another place in the table.
  const size_t perThread = table.size() * kRounds;
  std::vector<std::vector<std::string>> seen(kThreads, std::vector<std::string>(perThread));
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (size_t k = 0; k < perThread; ++k) {
        const size_t j = (static_cast<size_t>(t) + k) % table.size();
        seen[static_cast<size_t>(t)][k] =
            table[j].run(shared, shared.dir.file("out-" + std::to_string(t) + "-" + std::to_string(k)));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    for (size_t k = 0; k < perThread; ++k) {
      const size_t j = (static_cast<size_t>(t) + k) % table.size();
      EXPECT_EQ(seen[static_cast<size_t>(t)][k], alone[j]) << "thread " << t << ": " << table[j].name;
    }
  }
  // Every key handed to the library by the lookup was released.
  EXPECT_EQ(shared.keyLookup.keysReleased, shared.keyLookup.keysMade);
}

}  // namespace
}  // namespace dkim
