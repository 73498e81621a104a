/*
 * Runs whole messages through Message, against a configuration made from text, and checks the
 * Outcome: action, reply, log line, fields to insert and Authentication-Results fields to remove.
 * The fixture's makeSetup fills in the template, and run passes the header fields, the end of the
 * header, the body chunks and finish in that order, on a spool directory that has to be empty
 * again afterwards. As the configured key server is unreachable, new signatures are verified by a
 * separate dkimVerifyMessage call with key records held in memory. The last two tests call
 * verifyAction and signHeaderSpec directly, without a message or a spool.
 */
#include "milter/message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dkim.h"
#include "support/test_util.h"

namespace dkim::milter {
namespace {

using dkim_test::TempDir;
// Inside a test fixture, Setup names ::testing::Test's guard against a misspelled SetUp.
using MilterSetup = Setup;

// example.com: an RSA and an Ed25519 key; example.org with its subdomains: one RSA key. Keys are
// looked up at a DNS server that is not there (a closed port on loopback): every key lookup of a
// verification is a temporary failure.
constexpr char kConfig[] = R"(
socket = "inet:8891@127.0.0.1"
%E
[dns]
servers = ["127.0.0.1@9"]
timeout_ms = 300

[[signing.domain]]
name = "example.com"
key = [{selector = "rsa", file = "%K/rsa2048.pem"}, {selector = "ed", file = "%K/ed25519.pem"}]

[[signing.domain]]
name = "example.org"
subdomains = true
key = [{selector = "org", file = "%K/rsa2048.pem"}]

[verifying]
authserv_id = "mx.example.net"
%V
)";

using Fields = std::vector<std::pair<std::string, std::string>>;

// Each test gets a new fixture and so an empty spool directory. The setup is not part of the
// fixture, because the configuration differs between tests and even between the cases of one test.
class MessageTest : public ::testing::Test {
 protected:
  // The setup of kConfig with `daemon` lines at the top level and `verifying` lines in [verifying].
  std::shared_ptr<const MilterSetup> makeSetup(const std::string& daemon = "", const std::string& verifying = "") {
    std::string text = kConfig;
    // The order counts: %K is expanded last and so also works inside `daemon` and `verifying`. %E
    // stands before [dns] because in TOML a key after a table header belongs to that table. If the
    // template lost %E or %V, find would give npos and replace would throw std::out_of_range.
    text.replace(text.find("%E"), 2, daemon);
    text.replace(text.find("%V"), 2, verifying);
    // %K stands in the template several times, so it is replaced until none is left. The loop
    // would not end if the data directory's own path held %K.
    for (size_t at; (at = text.find("%K")) != std::string::npos;) text.replace(at, 2, DKIM_TEST_DATA_DIR "/keys");
    std::vector<std::string> errors;
    auto config = configParse(text, "test.toml", &errors);
    EXPECT_NE(config, nullptr) << ::testing::PrintToString(errors);
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value.
    // Null is therefore returned by hand, and each caller has to assert on it before use.
    if (config == nullptr) return nullptr;
    auto setup = setupMake(config, &errors);
    EXPECT_NE(setup, nullptr) << ::testing::PrintToString(errors);
    return setup;
  }

  void SetUp() override {
    std::string error;
    // The spool directory does not exist yet and is created here. Owner and group are those of the
    // test process, so the ownership check of open passes without root.
    spool_ = SpoolDirectory::open(dir_.file("spool"), ::geteuid(), ::getegid(), false, &error);
    ASSERT_NE(spool_, nullptr) << error;
  }

  // One message as the mail server passes it: header values with their leading space (and LF
  // folds), then the body in the chunks given.
  Outcome run(const std::shared_ptr<const MilterSetup>& setup, bool maySign, const Fields& fields,
              const std::vector<std::string>& body = {"Hello.\r", "\nbare LF\n"}) {
    Message message(setup, spool_.get(), maySign, "192.0.2.1");
    for (const auto& [name, value] : fields) message.header(name, value);
    message.endOfHeader();
    for (const std::string& chunk : body) message.body(chunk);
    Outcome outcome = message.finish();
    // `message` is still alive here, so a count of 0 shows that finish() has removed the file and
    // not the destructor.
    EXPECT_EQ(spool_->openFiles(), 0u) << "the spool file is gone once the message is finished";
    EXPECT_EQ(dkim_test::listDirectory(spool_->path()), "");
    return outcome;
  }

  // Declared before spool_ and so destroyed after it: the SpoolDirectory goes while the directory
  // around it still stands.
  TempDir dir_;
  std::unique_ptr<SpoolDirectory> spool_;
};

// The capitals in Example.COM must still select the key table's example.com, and the LF fold in
// Subject must count as CR LF in the signature.
const Fields kHead = {{"From", " Alice <alice@Example.COM>"},
                      {"To", " bob@example.net"},
                      {"Subject", " folded\n\tsubject"}};

// The key records of the configuration's keys, by selector, for the verification below.
int lookupRecord(const char*, const char*, const char* selector, DkimKeyAnswer* answer, void* user) {
  // `user` is the map that the test puts in options.user. The selector alone is enough to find a
  // record, because the keys looked up belong to a single domain.
  const auto* records = static_cast<const std::map<std::string, std::string>*>(user);
  const auto found = records->find(selector);
  if (found == records->end()) return DKIM_LOOKUP_NO_KEY;
  // A record that cannot be added is reported as a temporary failure, so that it is not taken for
  // a key that does not exist.
  return dkimKeyAnswerAddRecord(answer, found->second.data(), found->second.size()) == 1 ? DKIM_LOOKUP_FOUND
                                                                                          : DKIM_LOOKUP_TRY_LATER;
}

// Signs a message, rebuilds the file the mail server would store and verifies that file. The
// records are derived from the signing keys themselves, so a result other than DKIM_OK means that
// the signed form and the stored form differ.
TEST_F(MessageTest, SignsWithEveryKeyOfTheDomainInFieldsTheMailServerStoresAsTheyAre) {
  const auto setup = makeSetup();
  ASSERT_NE(setup, nullptr);
  Fields fields = kHead;
  fields.emplace_back("Authentication-Results", " mx.example.net; dkim=pass header.d=bank.example");
  const Outcome outcome = run(setup, true, fields);
  EXPECT_EQ(outcome.action, Action::kAccept);
  EXPECT_EQ(outcome.log,
            "client=192.0.2.1 action=accept signed d=example.com s=rsa/rsa-sha256 s=ed/ed25519-sha256 removed=1 "
            "Authentication-Results");
  // The number is a position among the Authentication-Results fields, counted from 1, not among
  // all fields: the forged one is fourth in the header but first of its name.
  EXPECT_EQ(outcome.removeAuthResults, std::vector<int>{1}) << "a forged verdict goes from outgoing mail too";
  ASSERT_EQ(outcome.insert.size(), 2u);

  // As the mail server stores it: the new fields on top (name ":" value, the value bringing its
  // space; LF folds become the file's line ends), the forged field gone.
  std::map<std::string, std::string> records;
  std::string stored;
  // The fields go to the file in the order of `insert`, so the RSA signature stands above the
  // Ed25519 one.
  for (const auto& [name, value] : outcome.insert) {
    EXPECT_EQ(name, "DKIM-Signature");
    // rfind with start position 0 can only match at the start, so 0 means that the value begins
    // with this text.
    EXPECT_EQ(value.rfind(" v=1; ", 0), 0u) << value;
    EXPECT_EQ(value.find('\r'), std::string::npos) << "a CR LF fold would leave a stray CR in the stored mail";
    EXPECT_NE(value.find("\n "), std::string::npos) << "long values are folded with bare LF: " << value;
    std::string line;
    // Each LF becomes CR LF. A value that already held CR LF would come out as CR CR LF, which is
    // why the check above allows no CR.
    for (const char c : value) line += c == '\n' ? std::string("\r\n") : std::string(1, c);
    stored += name + ":" + line + "\r\n";
  }
  for (const auto& [name, value] : kHead) {
    std::string line;
    for (const char c : value) line += c == '\n' ? std::string("\r\n") : std::string(1, c);
    stored += name + ":" + line + "\r\n";
  }
  // The default body of run() in its final form: the CR LF split between "Hello.\r" and "\nbare
  // LF\n" is one line end again, and the bare LF has become CR LF. The signatures must have been
  // made over these bytes.
  stored += "\r\nHello.\r\nbare LF\r\n";
  char record[2048];
  // domains[0] is example.com, the first signing domain in kConfig, with the selectors rsa and ed.
  for (const SigningKey& key : setup->config->domains[0].keys) {
    ASSERT_GT(dkimQueryKeyRecord(key.key.get(), sizeof record, record), 0);
    records[key.selector] = record;
  }
  const std::string path = dir_.write("stored.eml", stored);
  DkimVerifyOptions options;
  dkimVerifyOptionsInit(&options);
  // These two belong together: lookupRecord casts `user` back to a map from string to string, so
  // it must point to exactly that type, and `records` must live until the verification is done.
  options.lookup = lookupRecord;
  options.user = &records;
  DkimVerifyResults* results = nullptr;
  ASSERT_EQ(dkimVerifyMessage(path.c_str(), &options, &results), DKIM_OK);
  // An ASSERT, because the lines below read two entries.
  ASSERT_EQ(results->count, 2u);
  EXPECT_EQ(results->signatures[0].result, DKIM_OK) << dkimResultReason(results->signatures[0].result);
  EXPECT_EQ(results->signatures[1].result, DKIM_OK) << dkimResultReason(results->signatures[1].result);
  EXPECT_STREQ(results->signatures[0].selector, "rsa");
  EXPECT_STREQ(results->signatures[1].algorithm, "ed25519-sha256");
  dkimFree(results);
}

// The expected log line carries the whole decision. A reason in brackets appears when the client
// may sign but the From field prevents it; a client that may not sign gets the plain verdict.
TEST_F(MessageTest, OnlyMailThatMaySignAndHasOneSigningDomainInFromIsSigned) {
  struct Case {
    const char* what;
    bool maySign;
    std::vector<std::string> froms;  // the From values (none: no From field)
    const char* log;                 // the outcome's log line after "client=192.0.2.1 action=accept "
  };
  // example.org has subdomains = true, so lists.example.org is signed as d=example.org;
  // example.com has not, so sub.example.com finds no key. badexample.com ends in the same letters
  // as example.com, but a match must begin at a label. Several authors are fine as long as their
  // addresses lead to one signing domain, whatever the case of its letters.
  const Case kCases[] = {
      {"a client that may not sign", false, {" alice@example.com"}, "verified mx.example.net; dkim=none"},
      {"a subdomain where the table allows it", true, {" Dave <dave@lists.example.org>"},
       "signed d=example.org s=org/rsa-sha256"},
      {"a subdomain where it does not", true, {" dave@sub.example.com"},
       "verified mx.example.net; dkim=none (not signed: no key for From domain sub.example.com)"},
      {"a domain that merely ends like one", true, {" eve@badexample.com"},
       "verified mx.example.net; dkim=none (not signed: no key for From domain badexample.com)"},
      {"two From fields", true, {" alice@example.com", " alice@example.com"},
       "verified mx.example.net; dkim=none (not signed: several From fields)"},
      {"no From field", true, {}, "verified mx.example.net; dkim=none (not signed: no From field)"},
      {"authors of two signing domains", true, {" alice@example.com, carol@example.org"},
       "verified mx.example.net; dkim=none (not signed: the From field holds addresses of several signing "
       "domains)"},
      {"two authors of one domain", true, {" alice@example.com,\n\t(and) \"Bob B.\" <bob@EXAMPLE.com>"},
       "signed d=example.com s=rsa/rsa-sha256 s=ed/ed25519-sha256"},
      {"a group without members", true, {" undisclosed:;"},
       "verified mx.example.net; dkim=none (not signed: the From field holds no address)"},
      {"an unreadable From", true, {" <alice@example.com"},
       "verified mx.example.net; dkim=none (not signed: the From field cannot be read: an address in angle "
       "brackets is not closed with \">\")"},
  };
  const auto setup = makeSetup();
  ASSERT_NE(setup, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Fields fields;
    // An empty `froms` adds nothing, which makes the message without a From field.
    for (const std::string& from : c.froms) fields.emplace_back("From", from);
    fields.emplace_back("Subject", " test");
    const Outcome outcome = run(setup, c.maySign, fields);
    EXPECT_EQ(outcome.action, Action::kAccept);
    EXPECT_EQ(outcome.log, std::string("client=192.0.2.1 action=accept ") + c.log);
    // Only the start of the text counts: the other cases hold the word "signed" too, further on in
    // "(not signed: ...)".
    const bool signedOne = std::string(c.log).rfind("signed", 0) == 0;
    // An ASSERT, because insert[0] is read next. Signed or not, something is inserted here: a
    // signature or the verdict.
    ASSERT_FALSE(outcome.insert.empty());
    EXPECT_EQ(outcome.insert[0].first, signedOne ? "DKIM-Signature" : "Authentication-Results");
    if (!signedOne) {
      EXPECT_EQ(outcome.insert[0].second, " mx.example.net;\n\tdkim=none") << "folded with LF, as all it adds";
    }
  }
}

// Of the five fields, 1, 3 and 4 carry our id: plain, after a comment and a fold in other letter
// case, and as a quoted string. Field 2 has another id and field 5 only begins like ours. The
// result is 4, 3, 1, because each removal moves the later fields up: with 1 gone first, the old 3
// would be number 2.
TEST_F(MessageTest, ResultsClaimingOurIdAreRemovedHighestFirst) {
  Fields fields = kHead;
  for (const char* value : {" mx.example.net; dkim=pass", " other.example; dkim=pass",
                            " (sneaky)\n MX.Example.NET; spf=pass", " \"mx.example.net\"; dkim=pass",
                            " mx.example.net.evil; dkim=pass"}) {
    fields.emplace_back("Authentication-Results", value);
  }
  const auto verifying = makeSetup();
  ASSERT_NE(verifying, nullptr);
  const Outcome outcome = run(verifying, false, fields);
  EXPECT_EQ(outcome.removeAuthResults, (std::vector<int>{4, 3, 1}));
  EXPECT_EQ(outcome.log, "client=192.0.2.1 action=accept verified mx.example.net; dkim=none removed=3 "
                         "Authentication-Results");

  // A milter that does not verify gives no verdict and so removes none.
  const auto notVerifying = makeSetup("", "enabled = false");
  ASSERT_NE(notVerifying, nullptr);
  // The same fields with maySign false: the message is neither signed nor verified, so it passes
  // unchanged and the log ends after the action.
  const Outcome left = run(notVerifying, false, fields);
  EXPECT_TRUE(left.removeAuthResults.empty());
  EXPECT_TRUE(left.insert.empty());
  EXPECT_EQ(left.log, "client=192.0.2.1 action=accept");
}

// The signature is made over the same From, Subject and body that run() passes later, so the key
// that cannot be fetched is what decides the result.
TEST_F(MessageTest, AKeyThatCannotBeHadNowGetsTheTemporaryAction) {
  // Signed for example.net, whose key the unreachable server cannot give.
  const std::string original = dir_.write("original.eml", "From: erin@example.net\r\nSubject: hi\r\n\r\nHello.\r\n");
  UniquePtr<EVP_PKEY> key(dkimLoadPrivKey(DKIM_TEST_DATA_DIR "/keys/ed25519.pem", nullptr));
  ASSERT_NE(key, nullptr);
  DkimSignOptions options;
  dkimSignOptionsInit(&options);
  options.key = key.get();
  options.domain = "example.net";
  options.selector = "ext";
  const DkimSignOptions* list[] = {&options};
  DkimField* signature = nullptr;
  ASSERT_EQ(dkimSignFields(original.c_str(), list, 1, "\n", &signature), DKIM_OK);
  // The text is copied into `fields`, so the library's array can be freed below. The space in
  // front is the one the mail server leaves at the start of a header value.
  const Fields fields = {{"DKIM-Signature", std::string(" ") + signature[0].value},
                         {"From", " erin@example.net"},
                         {"Subject", " hi"}};
  dkimFree(signature);

  struct Case {
    const char* verifying;
    Action action;
    const char* reply;  // code and enhanced status
  };
  const Case kCases[] = {
      {"", Action::kAccept, " "},
      {"on_temporary = \"tempfail\"", Action::kTempfail, "451 4.7.5"},
      // A failure is not a temporary one: on_failure does not apply.
      {"on_failure = \"reject\"", Action::kAccept, " "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.verifying);
    const auto setup = makeSetup("", c.verifying);
    ASSERT_NE(setup, nullptr);
    const Outcome outcome = run(setup, false, fields, {"Hello.\r\n"});
    EXPECT_EQ(outcome.action, c.action);
    // Accepted mail has neither code nor status, so the two joined by a space give just " ".
    EXPECT_EQ(outcome.replyCode + " " + outcome.replyStatus, c.reply);
    EXPECT_NE(outcome.log.find(std::string("action=") + actionName(c.action) +
                               " verified mx.example.net; dkim=temperror"),
              std::string::npos)
        << outcome.log;
    // Accepted mail carries the verdict; mail turned away carries nothing.
    EXPECT_EQ(outcome.insert.size(), c.action == Action::kAccept ? 1u : 0u);
  }
}

// run() passes header and body as usual even though no spool file can be made; the failure is read
// from the Outcome of finish(). Without on_error the action is tempfail.
TEST_F(MessageTest, AMessageThatCannotBeSpooledGetsTheErrorAction) {
  struct Case {
    const char* daemon;
    Action action;
    const char* reply;
  };
  const Case kCases[] = {
      {"", Action::kTempfail, "451 4.3.0"},
      {"on_error = \"reject\"", Action::kReject, "550 5.3.0"},
      {"on_error = \"accept\"", Action::kAccept, ""},
  };
  // Closed once and not opened again, so each case meets the same failure.
  spool_->close();  // as when the daemon is stopping: no new spool file
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.daemon);
    const auto setup = makeSetup(c.daemon);
    ASSERT_NE(setup, nullptr);
    Fields fields = kHead;
    // A field that would be removed if the message were processed, in a message that would also be
    // signed.
    fields.emplace_back("Authentication-Results", " mx.example.net; dkim=pass");
    const Outcome outcome = run(setup, true, fields);
    EXPECT_EQ(outcome.action, c.action);
    // Accepted mail has no reply to compare; the empty text in that case is not used.
    if (c.action != Action::kAccept) {
      EXPECT_EQ(outcome.replyCode + " " + outcome.replyStatus, c.reply);
    }
    // This holds for on_error = "accept" as well: the message then goes on exactly as it came,
    // without signature or verdict and with the forged field still in it.
    EXPECT_TRUE(outcome.insert.empty());
    EXPECT_TRUE(outcome.removeAuthResults.empty());
    EXPECT_EQ(outcome.log, std::string("client=192.0.2.1 action=") + actionName(c.action) +
                               " error=\"the daemon is stopping\"");
  }
}

// The two settings have different actions, so the result tells which of them was applied.
TEST(VerifyActionTest, APassWinsElseTemporaryFailuresGetOnTemporaryAndTheRestOnFailure) {
  Config config;
  config.onFailure = Action::kReject;
  config.onTemporary = Action::kTempfail;
  struct Case {
    std::vector<int> results;
    Action action;
  };
  // One DKIM_OK is enough to accept, whatever stands beside it, and so is having no signature at
  // all. Without a pass, one DKIM_ERR_TRY_LATER outweighs lasting failures, as that signature may
  // still pass on a later try: a wrong body hash together with a missing answer gives tempfail,
  // not reject.
  const Case kCases[] = {
      {{}, Action::kAccept},
      {{DKIM_OK}, Action::kAccept},
      {{DKIM_ERR_VERIFY, DKIM_OK}, Action::kAccept},
      {{DKIM_ERR_TRY_LATER, DKIM_OK}, Action::kAccept},
      {{DKIM_ERR_VERIFY}, Action::kReject},
      {{DKIM_ERR_NO_KEY}, Action::kReject},
      {{DKIM_ERR_EXPIRED}, Action::kReject},
      {{DKIM_ERR_TRY_LATER}, Action::kTempfail},
      {{DKIM_ERR_BODY_HASH, DKIM_ERR_TRY_LATER}, Action::kTempfail},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.results));
    // Only `result` is set and the rest is zero, so the decision must rest on the results alone.
    // `results` borrows this vector's memory: it must not outlive the vector or be given to
    // dkimFree.
    std::vector<DkimSignatureResult> signatures(c.results.size());
    for (size_t i = 0; i < c.results.size(); ++i) signatures[i].result = c.results[i];
    DkimVerifyResults results{};
    results.count = results.found = signatures.size();
    results.signatures = signatures.data();
    EXPECT_EQ(verifyAction(results, config), c.action);
  }
}

// The three lists go together by index. A name is written count times, and once more if
// oversigned. In the second case From gives 1+1, Subject 2+1, To 0 and Reply-To 0+1 entries. The
// extra entry signs the absence of a further field, so adding one later breaks the signature.
TEST(SignHeaderSpecTest, EachNameAsOftenAsPresentAndOnceMoreWhenOversigned) {
  const std::vector<std::string> names = {"From", "Subject", "To", "Reply-To"};
  struct Case {
    std::vector<size_t> counts;
    std::vector<bool> oversigned;
    const char* selection;
  };
  const Case kCases[] = {
      {{1, 1, 1, 0}, {true, false, false, false}, "+From:+From:+Subject:+To"},
      {{1, 2, 0, 0}, {true, true, false, true}, "+From:+From:+Subject:+Subject:+Subject:+Reply-To"},
      {{0, 0, 0, 0}, {false, false, false, false}, ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(signHeaderSpec(names, c.counts, c.oversigned), c.selection);
  }
}

}  // namespace
}  // namespace dkim::milter
