// The DKIM-Signature fields of several keys without a signed copy: each equals the field that
// dkimSignMessage places, in the line ending asked for; two keys' fields verify as two passes;
// every refusal leaves nothing behind.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/sign_fixture.h"
#include "dkim/verify_fixture.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

using dkim_test::escapeBytes;
using dkim_test::listDirectory;
using dkim_test::readFile;
using dkim_test::TempDir;

// The body and header are chosen so that the modes give different hashes: a folded Subject, spaces
// at the end of a line, a blank line at the end, and a line starting with two dots for the
// dot-stuffed case.
const char kMessage[] =
    "Return-Path: <joe@football.example.com>\r\n"
    "From: Joe SixPack <joe@football.example.com>\r\n"
    "To: Suzie Q <suzie@shopping.example.net>\r\n"
    "Subject: Is dinner\r\n\tready?\r\n"
    "Date: Fri, 11 Jul 2003 21:00:37 -0700 (PDT)\r\n"
    "\r\n"
    "Hi.  \r\n"
    "\r\n"
    "..We lost the game. Are you hungry yet?\r\n"
    "\r\n";

// Fields released with dkimFree on every path.
struct FieldsOwner {
  // The struct's own address serves as a marker that no real result can equal, so a call that
  // never writes the pointer is told apart from one that sets it to null.
  DkimField* fields = reinterpret_cast<DkimField*>(&fields);  // anything but null: the call must clear it
  // The marker is not heap memory and must not reach dkimFree. Copying this struct would free the
  // same fields twice, so keep each one where it was declared.
  ~FieldsOwner() {
    if (fields != reinterpret_cast<DkimField*>(&fields)) dkimFree(fields);
  }
};

// Owns the keys, while the options built by optionsOf hold bare pointers to them. A KeySet
// therefore has to outlive every option set made from it.
struct KeySet {
  UniquePtr<EVP_PKEY> rsa = dkim_test::fixturePrivateKey("rsa2048.pem");
  UniquePtr<EVP_PKEY> rsaSmall = dkim_test::fixturePrivateKey("rsa1024.pem");
  UniquePtr<EVP_PKEY> ed = dkim_test::ed25519FromSeed(dkim_test::kRfc8463Seed);
  UniquePtr<EVP_PKEY> ed2 = dkim_test::ed25519FromSeed(dkim_test::kOtherSeed);
};

struct Signer {
  // Null gives an option set without a key, which the refusal test needs. A name outside this list
  // makes the map lookup in optionsOf throw.
  const char* key;  // "rsa", "rsaSmall", "ed", "ed2"
  uint32_t flags;
  const char* headerSpec;
  uint64_t limit;
  const char* identity;
  const char* selector;
};

// Fills in a complete option set with the domain, clock and expiry fixed, so that signing twice
// with the same Signer gives the same field. commonFlags holds what must be equal for all keys of
// one call, such as dot-stuffing.
DkimSignOptions optionsOf(const KeySet& keys, const Signer& signer, uint32_t commonFlags) {
  DkimSignOptions options;
  dkimSignOptionsInit(&options);
  const std::map<std::string, EVP_PKEY*> byName = {
      {"rsa", keys.rsa.get()}, {"rsaSmall", keys.rsaSmall.get()}, {"ed", keys.ed.get()}, {"ed2", keys.ed2.get()}};
  options.key = signer.key != nullptr ? byName.at(signer.key) : nullptr;
  options.flags = signer.flags | commonFlags | DKIM_FL_TIMESTAMP;
  options.headerSpec = signer.headerSpec;
  options.bodyLimit = signer.limit;
  options.domain = "football.example.com";
  options.identity = signer.identity;
  options.selector = signer.selector;
  // With the expiry below, the fields carry t=1700000000 and x=1700086400. Comparing separate
  // calls needs this fixed time, since a clock tick between them would change the signatures.
  options.now = 1700000000;
  options.expiry = 86400;
  return options;
}

constexpr uint32_t kRelaxed = DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY;

TEST(SignFieldsTest, EachFieldIsTheOneSignMessagePlacesInTheLineEndingAskedFor) {
  struct Case {
    const char* name;
    std::vector<Signer> signers;
    uint32_t commonFlags;
  };
  // The limits cut the body at different places. Simple keeps "Hi.  " with its CR LF (7 bytes) and
  // the blank line (2), so a limit of 10 ends after the first dot of the next line. Relaxed drops
  // the trailing spaces, so a limit of 5 ends right after "Hi." and its CR LF. In the four-key row
  // the hash algorithm, the body mode or the limit differs between any two signers, so no body
  // hash can be reused.
  const Case cases[] = {
      {"one RSA key", {{"rsa", kRelaxed, nullptr, DKIM_NO_LIMIT, nullptr, "rsa"}}, 0},
      {"one Ed25519 key", {{"ed", kRelaxed, nullptr, DKIM_NO_LIMIT, nullptr, "ed"}}, 0},
      {"RSA and Ed25519 sharing one body hash",
       {{"rsa", kRelaxed, nullptr, DKIM_NO_LIMIT, nullptr, "rsa"}, {"ed", kRelaxed, nullptr, DKIM_NO_LIMIT, nullptr, "ed"}},
       0},
      {"four keys, every body hash of its own",
       {{"rsaSmall", DKIM_FL_SHA1, "From:To:Subject:Subject", DKIM_NO_LIMIT, "joe@football.example.com", "sha1"},
        {"ed", 0, "+From,+Reply-To", 10, nullptr, "limited"},
        {"rsa", DKIM_FL_RELAXED_BODY | DKIM_FL_KEEP_LENGTH, nullptr, DKIM_NO_LIMIT, nullptr, "keep"},
        {"ed2", DKIM_FL_RELAXED_HEADER, nullptr, DKIM_NO_LIMIT, "@football.example.com", "simplebody"}},
       0},
      {"dot-stuffed, two keys", {{"rsa", 0, nullptr, DKIM_NO_LIMIT, nullptr, "a"}, {"ed", kRelaxed, nullptr, 5, nullptr, "b"}},
       DKIM_FL_DOT_STUFFED},
  };
  const KeySet keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string msg = dir.write("msg", kMessage);
    std::vector<DkimSignOptions> options;
    for (const Signer& signer : c.signers) options.push_back(optionsOf(keys, signer, c.commonFlags));
    // Addresses are taken only once options is complete, because a push_back that reallocates
    // would leave earlier pointers dangling.
    std::vector<const DkimSignOptions*> pointers;
    for (const DkimSignOptions& o : options) pointers.push_back(&o);

    // What dkimSignMessage places with each key alone.
    std::vector<std::string> placed;
    // Signing with one key at a time gives the reference. The later comparison works because both
    // RSA PKCS #1 v1.5 and Ed25519 give the same signature for the same input.
    for (size_t i = 0; i < options.size(); ++i) {
      const std::string out = dir.file("out" + std::to_string(i));
      ASSERT_EQ(dkimSignMessage(msg.c_str(), out.c_str(), &options[i]), DKIM_OK);
      const std::vector<std::string> fields = dkim_test::signatureFields(readFile(out));
      ASSERT_EQ(fields.size(), 1u);
      placed.push_back(fields[0]);
      // Removed so that the directory listing at the end of the case shows only what
      // dkimSignFields might have left.
      ASSERT_EQ(::unlink(out.c_str()), 0);
    }

    // Null must give the same result as CR LF, since the expected value below loses its CRs only
    // for "\n".
    for (const char* lineEnding : {static_cast<const char*>(nullptr), "\r\n", "\n"}) {
      SCOPED_TRACE(lineEnding == nullptr ? "NULL" : escapeBytes(lineEnding));
      FieldsOwner result;
      ASSERT_EQ(dkimSignFields(msg.c_str(), pointers.data(), pointers.size(), lineEnding, &result.fields), DKIM_OK);
      // Fields come back in the order of the option sets, so index i means the same signer in both
      // lists.
      for (size_t i = 0; i < placed.size(); ++i) {
        SCOPED_TRACE(c.signers[i].selector);
        EXPECT_STREQ(result.fields[i].name, "DKIM-Signature");
        // The placed field without "DKIM-Signature: " and its final CR LF, in the line ending asked.
        std::string expected = placed[i].substr(16, placed[i].size() - 16 - 2);
        if (lineEnding != nullptr && std::strcmp(lineEnding, "\n") == 0) {
          // Erasing the CR leaves at on the LF, and the search goes on from there. A fold of CR LF
          // and a space becomes LF and a space, with nothing else changed.
          for (size_t at = expected.find("\r\n"); at != std::string::npos; at = expected.find("\r\n", at))
            expected.erase(at, 1);
        }
        EXPECT_EQ(escapeBytes(result.fields[i].value), escapeBytes(expected));
      }
    }
    // Nothing written.
    EXPECT_EQ(listDirectory(dir.path()), "msg");
    EXPECT_EQ(readFile(msg), kMessage);
  }
}

TEST(SignFieldsTest, AMessageSignedWithTwoKeysVerifiesTwice) {
  const KeySet keys;
  const auto rsaPub = dkim_test::fixturePublicKey("rsa2048.pub.pem");
  const std::map<std::string, std::string> records = {{"rsa", dkim_test::keyRecordOf(rsaPub.get())},
                                                      {"ed", dkim_test::ed25519Record(keys.ed.get())}};
  // Runs simple/simple, relaxed/relaxed and relaxed/simple. The simple header mode is the
  // strictest, as it allows no change to the bytes of a field.
  for (const uint32_t flags : {0u, kRelaxed, DKIM_FL_RELAXED_HEADER}) {
    SCOPED_TRACE(flags);
    TempDir dir;
    const std::string msg = dir.write("msg", kMessage);
    DkimSignOptions rsa = optionsOf(keys, {"rsa", flags, nullptr, DKIM_NO_LIMIT, nullptr, "rsa"}, 0);
    DkimSignOptions ed = optionsOf(keys, {"ed", flags, nullptr, DKIM_NO_LIMIT, nullptr, "ed"}, 0);
    // The peer checks x= against its clock: no expiry here.
    rsa.expiry = ed.expiry = 0;
    // The order here decides which field ends up on top. RSA comes first because the
    // single-signature check below looks at the top one.
    const DkimSignOptions* both[] = {&rsa, &ed};
    FieldsOwner result;
    ASSERT_EQ(dkimSignFields(msg.c_str(), both, 2, "\r\n", &result.fields), DKIM_OK);
    // As a milter adds them: on top, in order.
    std::string signedMessage;
    // The value comes without name or final line ending, so both are added. The single space after
    // the colon is part of what was signed, and in simple header mode any other spacing would
    // fail.
    for (int i = 0; i < 2; ++i) signedMessage += std::string(result.fields[i].name) + ": " + result.fields[i].value + "\r\n";
    signedMessage += kMessage;
    const std::string out = dir.write("signed", signedMessage);
    EXPECT_EQ(dkim_test::pythonVerdicts(out, records), "pass pass");
    // The library verifies the top one (RSA) itself.
    dkim_test::FakeKeyLookup lookup;
    // Only the RSA record is on offer, so this pass cannot come from the Ed25519 signature.
    lookup.records["rsa"] = records.at("rsa");
    EXPECT_EQ(dkimSignatureValidate(out.c_str(), 0, dkim_test::FakeKeyLookup::lookup, &lookup), DKIM_OK);
    // A changed body fails both.
    std::string changed = signedMessage;
    // The word stands in the body only, and body canonicalization never folds case, so this one
    // letter breaks the body hash in every mode.
    changed.replace(changed.find("hungry"), 6, "Hungry");
    EXPECT_EQ(dkim_test::pythonVerdicts(dir.write("changed", changed), records), "fail fail");
  }
}

TEST(SignFieldsTest, RefusalsSetNoFieldsAndTouchNothing) {
  const KeySet keys;
  const DkimSignOptions good = optionsOf(keys, {"rsa", kRelaxed, nullptr, DKIM_NO_LIMIT, nullptr, "a"}, 0);
  const DkimSignOptions ed = optionsOf(keys, {"ed", 0, nullptr, DKIM_NO_LIMIT, nullptr, "b"}, 0);
  // This set and the next differ from their partners in a flag that describes the message itself.
  // All keys of a call read the same message, so a mix of such flags is refused.
  const DkimSignOptions dotted = optionsOf(keys, {"ed", DKIM_FL_DOT_STUFFED, nullptr, DKIM_NO_LIMIT, nullptr, "c"}, 0);
  const DkimSignOptions bareLf = optionsOf(keys, {"ed", DKIM_FL_BARE_LF, nullptr, DKIM_NO_LIMIT, nullptr, "c"}, 0);
  const DkimSignOptions noKey = optionsOf(keys, {nullptr, 0, nullptr, DKIM_NO_LIMIT, nullptr, "d"}, 0);
  const DkimSignOptions edSha1 = optionsOf(keys, {"ed", DKIM_FL_SHA1, nullptr, DKIM_NO_LIMIT, nullptr, "e"}, 0);
  // A spec of 1020 characters in all. Signer keeps only the pointer from c_str(), so the string
  // needs a name that lives as long as longH.
  const std::string longName = "+" + std::string(1019, 'X');
  const DkimSignOptions longH = optionsOf(keys, {"rsa", 0, longName.c_str(), DKIM_NO_LIMIT, nullptr, "f"}, 0);
  enum class Message { kGood, kMissing, kDirectory, kNoColon, kNoLineEnd };
  struct Case {
    const char* name;
    std::vector<const DkimSignOptions*> options;
    // Passes a null array with a count of 1, so that the refusal is due to the missing array and
    // not to a count of zero.
    bool nullOptions;
    size_t count;  // SIZE_MAX: the number of options
    const char* lineEnding;
    Message message;
    int expected;
  };
  // Several rows put a usable set first, so the fault is in a later one. The call must then fail
  // as a whole and not hand back the field of the first key.
  const Case cases[] = {
      {"no option sets", {}, true, 1, nullptr, Message::kGood, DKIM_ERR_FAILED},
      {"a count of 0", {&good}, false, 0, nullptr, Message::kGood, DKIM_ERR_FAILED},
      {"a NULL option set", {&good, nullptr}, false, SIZE_MAX, nullptr, Message::kGood, DKIM_ERR_FAILED},
      {"a bare CR line ending", {&good}, false, SIZE_MAX, "\r", Message::kGood, DKIM_ERR_FAILED},
      {"an empty line ending", {&good}, false, SIZE_MAX, "", Message::kGood, DKIM_ERR_FAILED},
      {"dot-stuffing for one key only", {&ed, &dotted}, false, SIZE_MAX, nullptr, Message::kGood, DKIM_ERR_FAILED},
      {"bare LF for one key only", {&bareLf, &good}, false, SIZE_MAX, nullptr, Message::kGood, DKIM_ERR_FAILED},
      {"no key in the second set", {&good, &noKey}, false, SIZE_MAX, nullptr, Message::kGood, DKIM_ERR_NO_KEY},
      {"Ed25519 with SHA-1", {&good, &edSha1}, false, SIZE_MAX, nullptr, Message::kGood, DKIM_ERR_FAILED},
      {"an h= too long for the verifier", {&good, &longH}, false, SIZE_MAX, "\n", Message::kGood, DKIM_ERR_FAILED},
      {"a missing message", {&good, &ed}, false, SIZE_MAX, nullptr, Message::kMissing, DKIM_ERR_OPEN},
      {"a directory as the message", {&good}, false, SIZE_MAX, nullptr, Message::kDirectory, DKIM_ERR_FAILED},
      {"a field line without a colon", {&good}, false, SIZE_MAX, nullptr, Message::kNoColon, DKIM_ERR_MESSAGE},
      {"the file ends inside the last header line", {&ed}, false, SIZE_MAX, nullptr, Message::kNoLineEnd,
       DKIM_ERR_MESSAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string msg = dir.file("msg");
    std::string content;
    switch (c.message) {
      case Message::kGood:
        content = kMessage;
        break;
      case Message::kNoColon:
        content = "From: a@example.com\r\nno colon\r\n\r\nbody\r\n";
        break;
      case Message::kNoLineEnd:
        // No line ending and no blank line follow Subject, so the header is cut off in the middle
        // of a field.
        content = "From: a@example.com\r\nSubject: hi";
        break;
      case Message::kDirectory:
        // A directory exists at the path, so the expected result is DKIM_ERR_FAILED, unlike the
        // DKIM_ERR_OPEN of a missing file.
        ASSERT_EQ(::mkdir(msg.c_str(), 0700), 0);
        break;
      case Message::kMissing:
      default:
        break;
    }
    // Empty content stands for the missing and directory cases, where writing a file would undo
    // the setup.
    if (!content.empty()) dkim_test::writeFile(msg, content);
    // Taken after the setup, so the same comparison serves a file, a directory and an empty
    // folder.
    const std::string before = listDirectory(dir.path());
    FieldsOwner result;
    const size_t count = c.count == SIZE_MAX ? c.options.size() : c.count;
    EXPECT_EQ(dkimSignFields(msg.c_str(), c.nullOptions ? nullptr : c.options.data(), count, c.lineEnding,
                             &result.fields),
              c.expected);
    // The pointer began as the marker, so null proves that the call cleared it itself, even when
    // it refused its arguments.
    EXPECT_EQ(result.fields, nullptr);
    EXPECT_EQ(listDirectory(dir.path()), before);
    if (!content.empty()) {
      EXPECT_EQ(readFile(msg), content);
    }
  }
  // Without a place for the fields nothing can be returned.
  TempDir dir;
  const std::string msg = dir.write("msg", kMessage);
  const DkimSignOptions* one[] = {&good};
  // The option set is a good one, so the null result pointer is the only reason left to refuse.
  EXPECT_EQ(dkimSignFields(msg.c_str(), one, 1, nullptr, nullptr), DKIM_ERR_FAILED);
}

}  // namespace
}  // namespace dkim
