/*
 * Checks how the milter's TOML configuration is read, validated and turned into a settings object,
 * and how a signing domain is looked up in it. Key files are made once in a shared directory;
 * tests write %K in their texts where its path belongs, and withKeys fills it in before configLoad
 * reads the file. A good text must give an object whose fields hold the expected values, a bad one
 * must give null and error lines that name the place. The last two tests work on the parsed object
 * itself: one looks up sender domains, the other compares two configurations as a reload would.
 */
#include "milter/config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dkim.h"
#include "support/test_util.h"

namespace dkim::milter {
namespace {

using dkim_test::TempDir;

// Keys of every kind the checker tells apart, made once for the whole suite with the openssl
// command line (independent of the library that reads them).
class ConfigTest : public ::testing::Test {
 protected:
  // gtest calls this once, before the first test of the suite. A failed ASSERT returns from this
  // function, so the later steps are not run on a half-filled directory.
  static void SetUpTestSuite() {
    // Held by a raw pointer so that the directory lives exactly from set-up to tear-down, whatever
    // the order in which static objects are destroyed.
    keys_ = new TempDir();
    const std::string dir = keys_->path();
    int status = 0;
    // The commands are joined with &&, so the first failure ends the chain and reaches status;
    // openssl's own messages are dropped, which leaves status as the sign of failure. The paths go
    // to the shell unquoted, so neither the temporary directory nor DKIM_TEST_DATA_DIR may contain
    // a space. The two test-data keys are copied in so that %K reaches them just like the
    // generated ones.
    dkim_test::runCommand("openssl genpkey -algorithm ED25519 -out " + dir + "/ed.pem 2>/dev/null && "
                          "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out " + dir +
                              "/rsa512.pem 2>/dev/null && "
                              "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + dir +
                              "/ec.pem 2>/dev/null && cp " DKIM_TEST_DATA_DIR "/keys/rsa2048.pem " + dir +
                              "/rsa.pem && cp " DKIM_TEST_DATA_DIR "/keys/rsa2048.enc.pem " + dir + "/enc.pem",
                          &status);
    ASSERT_EQ(status, 0);
    // A regular, readable file without any PEM block: the loader gets past opening it and must
    // fail on its content.
    dkim_test::writeFile(dir + "/not-a-key.pem", "hello\n");
    // Read as a key, a FIFO would hold the start until someone writes to it.
    ASSERT_EQ(::mkfifo((dir + "/fifo.pem").c_str(), 0600), 0);
  }
  // Runs once after the last test of the suite, when no test needs the key files any more.
  static void TearDownTestSuite() {
    delete keys_;
    // gtest can repeat a whole run in one process, so the pointer is not left dangling between
    // tear-down and the next set-up.
    keys_ = nullptr;
  }

  // `text` with %K replaced by the key directory.
  static std::string withKeys(std::string text) {
    // Each search starts again at the front of the text, so several %K are replaced in turn. The
    // loop ends because the inserted path holds no %K itself; a directory name with that marker
    // would keep it running for ever.
    for (size_t at; (at = text.find("%K")) != std::string::npos;) text.replace(at, 2, keys_->path());
    return text;
  }

  // One directory for the suite, read by its tests but not written after set-up. By contrast dir_
  // is an ordinary member, and gtest builds a new fixture object for each test, so files such as
  // bad.toml of one test do not meet those of another.
  static TempDir* keys_;
  TempDir dir_;
};
TempDir* ConfigTest::keys_ = nullptr;

// Many values here differ on purpose from the defaults that the next test pins, for example
// on_error, log, background and authenticated, so a setting that was silently ignored would show
// up as its default.
TEST_F(ConfigTest, FullConfigurationIsRead) {
  const std::string path = dir_.write("dkim-milter.toml", withKeys(R"(
socket = "unix:/run/dkim-milter/milter.sock"
socket_mode = "0600"
socket_group = "root"
user = "root"
pid_file = "/run/dkim-milter.pid"
spool_dir = "/var/tmp/dkim-spool"
background = true
log = "stderr"
log_facility = "local3"
on_error = "accept"

[dns]
servers = ["127.0.0.1@5353", "::1"]
timeout_ms = 1500

[signing]
networks = ["192.0.2.0/24", "2001:db8::/32"]
authenticated = false
canonicalization = "simple/relaxed"
headers = ["From", "Subject"]
oversign = ["From", "Subject"]
timestamp = false
expiry = 86400

[[signing.domain]]
name = "Example.COM"
subdomains = true
[[signing.domain.key]]
selector = "rsa1"
file = "%K/rsa.pem"
[[signing.domain.key]]
selector = "ed1"
file = "%K/ed.pem"
algorithm = "ed25519-sha256"

[verifying]
authserv_id = "mx.example.com"
on_failure = "reject"
on_temporary = "tempfail"
)"));
  std::vector<std::string> errors;
  const auto config = configLoad(path, &errors);
  // ASSERT, not EXPECT: the lines below dereference config. On failure the collected error lines
  // are printed, which tell at once what the loader objected to.
  ASSERT_NE(config, nullptr) << ::testing::PrintToString(errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(config->socket.isUnix);
  EXPECT_EQ(config->socket.path, "/run/dkim-milter/milter.sock");
  // The string "0600" must be read as octal. Read as decimal 600 it would be mode 01130, which is
  // why the expected value is written with a leading zero too.
  EXPECT_EQ(config->socketMode, 0600u);
  EXPECT_TRUE(config->socketGroupSet);
  // The name "root" is looked up in the system's group database and gives id 0; the user below
  // goes the same way but keeps its name as well as its id.
  EXPECT_EQ(config->socketGroup, 0u);
  EXPECT_EQ(config->user, "root");
  EXPECT_EQ(config->userId, 0u);
  EXPECT_EQ(config->pidFile, "/run/dkim-milter.pid");
  EXPECT_EQ(config->spoolDir, "/var/tmp/dkim-spool");
  EXPECT_TRUE(config->background);
  EXPECT_EQ(config->log, LogTarget::kStderr);
  EXPECT_EQ(config->logFacility, LOG_LOCAL3);
  EXPECT_EQ(config->onError, Action::kAccept);
  // Servers are stored in one form, ADDRESS@PORT. The first keeps its explicit port 5353, while
  // "::1" comes without one and gets 53 appended.
  EXPECT_EQ(config->dnsServers, (std::vector<std::string>{"127.0.0.1@5353", "::1@53"}));
  EXPECT_EQ(config->dnsTimeoutMs, 1500u);
  EXPECT_EQ(config->signNetworks.size(), 2u);
  EXPECT_FALSE(config->signAuthenticated);
  // The whole flag word is compared, not single bits. "simple" for the header adds nothing,
  // "relaxed" for the body adds its bit, and timestamp = false must keep DKIM_FL_TIMESTAMP out.
  EXPECT_EQ(config->signFlags, DKIM_FL_RELAXED_BODY) << "simple header, relaxed body, no t=";
  EXPECT_EQ(config->signHeaders, (std::vector<std::string>{"From", "Subject"}));
  EXPECT_EQ(config->oversignHeaders, (std::vector<std::string>{"From", "Subject"}));
  EXPECT_EQ(config->signExpiry, 86400);
  ASSERT_EQ(config->domains.size(), 1u);
  // Written as "Example.COM" in the file: the name is stored in lower case, so later comparisons
  // need not care how the configuration spells it.
  EXPECT_EQ(config->domains[0].name, "example.com");
  EXPECT_TRUE(config->domains[0].subdomains);
  ASSERT_EQ(config->domains[0].keys.size(), 2u);
  EXPECT_EQ(config->domains[0].keys[0].selector, "rsa1");
  EXPECT_EQ(config->domains[0].keys[0].algorithm, "rsa-sha256") << "taken from the key";
  // Checks the loaded key itself, not just the algorithm label beside it. With an RSA key first
  // and an Ed25519 key second, a mix-up of the key entries would be noticed.
  EXPECT_EQ(EVP_PKEY_get_base_id(config->domains[0].keys[0].key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(config->domains[0].keys[1].algorithm, "ed25519-sha256");
  EXPECT_EQ(EVP_PKEY_get_base_id(config->domains[0].keys[1].key.get()), EVP_PKEY_ED25519);
  EXPECT_EQ(config->authservId, "mx.example.com");
  EXPECT_EQ(config->onFailure, Action::kReject);
  EXPECT_EQ(config->onTemporary, Action::kTempfail);
}

// The socket is the one setting without a default, so a file of this single line is the smallest
// that loads. A change to a default value should fail here and be made on purpose.
TEST_F(ConfigTest, DefaultsOfAMinimalConfiguration) {
  const std::string path = dir_.write("minimal.toml", "socket = \"inet:8891@127.0.0.1\"\n");
  std::vector<std::string> errors;
  const auto config = configLoad(path, &errors);
  ASSERT_NE(config, nullptr) << ::testing::PrintToString(errors);
  EXPECT_FALSE(config->socket.isUnix);
  EXPECT_EQ(config->socket.text, "inet:8891@127.0.0.1");
  EXPECT_TRUE(config->user.empty());
  EXPECT_FALSE(config->background) << "foreground, as systemd runs it";
  EXPECT_EQ(config->log, LogTarget::kSyslog);
  EXPECT_EQ(config->logFacility, LOG_MAIL);
  EXPECT_EQ(config->onError, Action::kTempfail);
  // Equality with the three flags also proves that no further flag is switched on by default.
  EXPECT_EQ(config->signFlags, DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY | DKIM_FL_TIMESTAMP)
      << "relaxed/relaxed with t=";
  EXPECT_EQ(config->oversignHeaders, std::vector<std::string>{"From"});
  // Just the first entry of the default list is pinned, so other header names can be added or
  // dropped without touching this test, as long as From stays in front.
  EXPECT_EQ(config->signHeaders.front(), "From");
  EXPECT_TRUE(config->signAuthenticated);
  EXPECT_EQ(config->signNetworks.size(), 2u) << "127.0.0.0/8 and ::1";
  EXPECT_TRUE(config->domains.empty());
  EXPECT_TRUE(config->verifyEnabled);
  EXPECT_EQ(config->onFailure, Action::kAccept) << "failures are recorded, not acted on";
  EXPECT_EQ(config->onTemporary, Action::kAccept);
  // The array starts out zeroed and the call is told of one byte less, so the text ends in a NUL
  // even if gethostname cuts a long name without writing one.
  char host[256] = "";
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(config->authservId, host) << "the host name stands in for a missing authserv_id";
}

// Every mistake gives one line: file, line and column of the value (or key), the key, the reason.
TEST_F(ConfigTest, MistakesAreReportedWithPlaceKeyAndReason) {
  // Expected lines stand in the order in which the loader must report them, since the two lists
  // are compared element by element.
  struct Case {
    const char* what;
    const char* text;            // the configuration; %K is the key directory
    std::vector<const char*> expected;  // the error lines; %F is the file
  };
  // Lines and columns count from 1 and point at the value: in key = [{selector = "s", file =
  // "..."}] the text before the file's value is 31 characters long, hence column 32. An unknown
  // key is reported at the key. A missing setting has no value to point at, so it gets the
  // position of its table header (2:1 for the first [[signing.domain]]), or no position at all
  // when it belongs to the top level, as with socket. Doubled backslashes reach the file as TOML
  // escapes, not as raw control bytes.
  const Case kCases[] = {
      {"TOML syntax", "socket = \n", {"%F:1:10: Error while parsing key-value pair: expected value, saw '\\n'"}},
      {"no socket", "user = \"root\"\n",
       {"%F: socket: missing: where the milter listens, \"inet:PORT@ADDRESS\" or \"unix:PATH\""}},
      {"unknown key", "socket = \"inet:8891@127.0.0.1\"\nsockets = 1\n", {"%F:2:1: sockets: unknown key"}},
      {"control bytes in a key name", "socket = \"inet:8891@127.0.0.1\"\n\"a\\nb\\u0000\" = 1\n",
       {"%F:2:1: a\\u000ab\\u0000: unknown key"}},
      {"unknown key in a table", "socket = \"inet:8891@127.0.0.1\"\n[dns]\nserver = \"1.2.3.4\"\n",
       {"%F:3:1: dns.server: unknown key"}},
      {"wrong type", "socket = 8891\n", {"%F:1:10: socket: must be a string"}},
      {"control character", "socket = \"unix:/a\\nb\"\n", {"%F:1:10: socket: holds a control character"}},
      {"socket without address", "socket = \"inet:8891\"\n",
       {"%F:1:10: socket: \"inet:8891\" names no address: write \"inet:PORT@ADDRESS\" (a milter open to every "
        "network would sign anyone's mail)"}},
      {"socket port", "socket = \"inet:0@127.0.0.1\"\n",
       {"%F:1:10: socket: \"inet:0@127.0.0.1\": the port must be a number from 1 to 65535"}},
      {"socket address", "socket = \"inet:25@localhost\"\n",
       {"%F:1:10: socket: \"inet:25@localhost\": \"localhost\" is not an IPv4 address"}},
      {"socket scheme", "socket = \"tcp:25@127.0.0.1\"\n",
       {"%F:1:10: socket: \"tcp:25@127.0.0.1\" is not \"inet:PORT@ADDRESS\", \"inet6:PORT@ADDRESS\" or "
        "\"unix:PATH\""}},
      {"relative unix path", "socket = \"unix:milter.sock\"\n",
       {"%F:1:10: socket: a unix socket needs an absolute path: \"unix:/run/dkim-milter/dkim-milter.sock\""}},
      {"decimal socket mode", "socket = \"unix:/s\"\nsocket_mode = 660\n",
       {"%F:2:15: socket_mode: must be octal: \"0660\" or 0o660"}},
      {"socket mode digits", "socket = \"unix:/s\"\nsocket_mode = \"0668\"\n",
       {"%F:2:15: socket_mode: \"0668\" is not a file mode of octal digits from 0000 to 0777"}},
      {"socket mode on inet", "socket = \"inet:8891@127.0.0.1\"\nsocket_mode = 0o660\n",
       {"%F:2:15: socket_mode: applies to a unix socket only"}},
      {"unknown group", "socket = \"unix:/s\"\nsocket_group = \"no-such-group-x\"\n",
       {"%F:2:16: socket_group: there is no group \"no-such-group-x\""}},
      {"unknown user", "socket = \"unix:/s\"\nuser = \"no-such-user-x\"\n",
       {"%F:2:8: user: there is no user \"no-such-user-x\""}},
      {"relative pid file", "socket = \"unix:/s\"\npid_file = \"milter.pid\"\n",
       {"%F:2:12: pid_file: \"milter.pid\" is not an absolute path"}},
      {"log target", "socket = \"unix:/s\"\nlog = \"file\"\n", {"%F:2:7: log: \"file\" is not \"syslog\" or \"stderr\""}},
      {"log facility", "socket = \"unix:/s\"\nlog_facility = \"kern\"\n",
       {"%F:2:16: log_facility: \"kern\" is not mail, daemon, user or local0 to local7"}},
      {"boolean", "socket = \"unix:/s\"\nbackground = \"yes\"\n", {"%F:2:14: background: must be true or false"}},
      {"error action", "socket = \"unix:/s\"\non_error = \"drop\"\n",
       {"%F:2:12: on_error: \"drop\" is not \"accept\", \"reject\" or \"tempfail\""}},
      {"table expected", "socket = \"unix:/s\"\ndns = \"1.1.1.1\"\n", {"%F:2:7: dns: must be a table ([dns])"}},
      {"DNS server", "socket = \"unix:/s\"\n[dns]\nservers = [\"127.0.0.1@99999\", \"name.example\", 53]\n",
       {"%F:3:12: dns.servers[0]: \"127.0.0.1@99999\": the port must be a number from 1 to 65535",
        "%F:3:31: dns.servers[1]: \"name.example\" is not \"ADDRESS\" or \"ADDRESS@PORT\" with an IPv4 or IPv6 "
        "address",
        "%F:3:47: dns.servers[2]: must be a string"}},
      {"DNS timeout", "socket = \"unix:/s\"\n[dns]\ntimeout_ms = 0\n",
       {"%F:3:14: dns.timeout_ms: must be from 1 to 600000, not 0"}},
      {"trust anchor", "socket = \"unix:/s\"\n[dns]\ntrust_anchor = \"%K/missing.key\"\n",
       {"%F:3:16: dns.trust_anchor: cannot read \"%K/missing.key\": No such file or directory"}},
      {"networks", "socket = \"unix:/s\"\n[signing]\nnetworks = [\"10.1.0.0/8\", \"::1/129\", \"lan\"]\n",
       {"%F:3:13: signing.networks[0]: \"10.1.0.0/8\" has address bits set beyond its prefix /8",
        "%F:3:27: signing.networks[1]: prefix /129 is longer than the address (128 bits)",
        "%F:3:38: signing.networks[2]: \"lan\" is not an IPv4 or IPv6 address with an optional /prefix"}},
      {"canonicalization", "socket = \"unix:/s\"\n[signing]\ncanonicalization = \"relaxed/nowsp\"\n",
       {"%F:3:20: signing.canonicalization: \"relaxed/nowsp\" is not HEADER/BODY with \"relaxed\" or \"simple\" "
        "for each"}},
      {"header names", "socket = \"unix:/s\"\n[signing]\nheaders = [\"From\", \"X Bad\", \"from\"]\n",
       {"%F:3:20: signing.headers[1]: \"X Bad\" is not a header field name (printable ASCII without \":\", "
        "\",\" or \";\")",
        "%F:3:29: signing.headers[2]: \"from\" is listed twice"}},
      {"headers without From", "socket = \"unix:/s\"\n[signing]\nheaders = [\"Subject\"]\n",
       {"%F:3:11: signing.headers: must list From (RFC 6376 5.4)"}},
      {"expiry", "socket = \"unix:/s\"\n[signing]\nexpiry = -1\n",
       {"%F:3:10: signing.expiry: must be from 0 to 315360000, not -1"}},
      {"domain without name and key", "socket = \"unix:/s\"\n[[signing.domain]]\nsubdomains = true\n",
       {"%F:2:1: signing.domain[0].name: missing: the sender domain to sign for",
        "%F:2:1: signing.domain[0].key: missing: at least one [[signing.domain.key]] with selector and file"}},
      {"domain name", "socket = \"unix:/s\"\n[[signing.domain]]\nname = \"example..com\"\n"
                      "key = [{selector = \"s\", file = \"%K/rsa.pem\"}]\n",
       {"%F:3:8: signing.domain[0].name: \"example..com\" has an empty label"}},
      {"domain twice", "socket = \"unix:/s\"\n[[signing.domain]]\nname = \"example.com\"\n"
                       "key = [{selector = \"s\", file = \"%K/rsa.pem\"}]\n"
                       "[[signing.domain]]\nname = \"EXAMPLE.com\"\nkey = [{selector = \"s\", file = \"%K/rsa.pem\"}]\n",
       {"%F:6:8: signing.domain[1].name: \"EXAMPLE.com\" is listed twice"}},
      {"key without selector and file", "socket = \"unix:/s\"\n[[signing.domain]]\nname = \"example.com\"\n"
                                        "[[signing.domain.key]]\nalgorithm = \"rsa-sha256\"\n",
       {"%F:4:1: signing.domain[0].key[0].selector: missing",
        "%F:4:1: signing.domain[0].key[0].file: missing: the private key's PEM file"}},
      {"selector", "socket = \"unix:/s\"\n[[signing.domain]]\nname = \"example.com\"\n"
                   "key = [{selector = \"s/1\", file = \"%K/rsa.pem\"}]\n",
       {"%F:4:20: signing.domain[0].key[0].selector: \"s/1\" has a character other than letters, digits, \"-\", "
        "\"_\" and dots"}},
      {"selector twice", "socket = \"unix:/s\"\n[[signing.domain]]\nname = \"example.com\"\n"
                         "[[signing.domain.key]]\nselector = \"s\"\nfile = \"%K/rsa.pem\"\n"
                         "[[signing.domain.key]]\nselector = \"S\"\nfile = \"%K/ed.pem\"\n",
       {"%F:8:12: signing.domain[0].key[1].selector: \"S\" is listed twice"}},
      {"missing key file", "socket = \"unix:/s\"\n[[signing.domain]]\nname = \"example.com\"\n"
                           "key = [{selector = \"s\", file = \"%K/none.pem\"}]\n",
       {"%F:4:32: signing.domain[0].key[0].file: cannot open \"%K/none.pem\": No such file or directory"}},
      {"not a key", "socket = \"unix:/s\"\n[[signing.domain]]\nname = \"example.com\"\n"
                    "key = [{selector = \"s\", file = \"%K/not-a-key.pem\"}]\n",
       {"%F:4:32: signing.domain[0].key[0].file: \"%K/not-a-key.pem\" holds no private key in PEM form (or it "
        "is encrypted)"}},
      {"FIFO as key file", "socket = \"unix:/s\"\n[[signing.domain]]\nname = \"example.com\"\n"
                           "key = [{selector = \"s\", file = \"%K/fifo.pem\"}]\n",
       {"%F:4:32: signing.domain[0].key[0].file: \"%K/fifo.pem\" is not a regular file"}},
      {"directory as key file", "socket = \"unix:/s\"\n[[signing.domain]]\nname = \"example.com\"\n"
                                "key = [{selector = \"s\", file = \"/\"}]\n",
       {"%F:4:32: signing.domain[0].key[0].file: \"/\" is not a regular file"}},
      {"encrypted key", "socket = \"unix:/s\"\n[[signing.domain]]\nname = \"example.com\"\n"
                        "key = [{selector = \"s\", file = \"%K/enc.pem\"}]\n",
       {"%F:4:32: signing.domain[0].key[0].file: \"%K/enc.pem\" holds no private key in PEM form (or it is "
        "encrypted)"}},
      {"short RSA key", "socket = \"unix:/s\"\n[[signing.domain]]\nname = \"example.com\"\n"
                        "key = [{selector = \"s\", file = \"%K/rsa512.pem\"}]\n",
       {"%F:4:32: signing.domain[0].key[0].file: \"%K/rsa512.pem\" is an RSA key of 512 bits; verifiers refuse "
        "keys under 1024 bits (RFC 8301)"}},
      {"EC key", "socket = \"unix:/s\"\n[[signing.domain]]\nname = \"example.com\"\n"
                 "key = [{selector = \"s\", file = \"%K/ec.pem\"}]\n",
       {"%F:4:32: signing.domain[0].key[0].file: \"%K/ec.pem\" is neither an RSA nor an Ed25519 key"}},
      {"algorithm against key", "socket = \"unix:/s\"\n[[signing.domain]]\nname = \"example.com\"\n"
                                "key = [{selector = \"s\", algorithm = \"rsa-sha256\", file = \"%K/ed.pem\"}]\n",
       {"%F:4:37: signing.domain[0].key[0].algorithm: is \"rsa-sha256\" but \"%K/ed.pem\" is a key for "
        "ed25519-sha256"}},
      {"rsa-sha1", "socket = \"unix:/s\"\n[[signing.domain]]\nname = \"example.com\"\n"
                   "key = [{selector = \"s\", algorithm = \"rsa-sha1\", file = \"%K/rsa.pem\"}]\n",
       {"%F:4:37: signing.domain[0].key[0].algorithm: rsa-sha1 must not be used for signing (RFC 8301)"}},
      {"unknown algorithm", "socket = \"unix:/s\"\n[[signing.domain]]\nname = \"example.com\"\n"
                            "key = [{selector = \"s\", algorithm = \"rsa\", file = \"%K/rsa.pem\"}]\n",
       {"%F:4:37: signing.domain[0].key[0].algorithm: \"rsa\" is not \"rsa-sha256\" or \"ed25519-sha256\""}},
      {"authserv-id", "socket = \"unix:/s\"\n[verifying]\nauthserv_id = \"mx;example\"\n",
       {"%F:3:15: verifying.authserv_id: \"mx;example\" is not a host name or other token (no space, none of "
        "()<>@,;:\\\"/[]?=)"}},
      {"failure actions", "socket = \"unix:/s\"\n[verifying]\non_failure = \"bounce\"\non_temporary = \"reject\"\n",
       {"%F:3:14: verifying.on_failure: \"bounce\" is not \"accept\", \"reject\" or \"tempfail\"",
        "%F:4:16: verifying.on_temporary: \"reject\" is not \"accept\" or \"tempfail\""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Every case rewrites the same bad.toml, so a case depends on nothing left over from the one
    // before.
    const std::string path = dir_.write("bad.toml", withKeys(c.text));
    std::vector<std::string> expected;
    for (const char* line : c.expected) {
      // The key directory is filled in here as well, because several messages quote the key file's
      // path as the configuration gave it.
      std::string text = withKeys(line);
      // Same replacement as in withKeys, with the path of the file just written. It too relies on
      // the inserted text not containing the marker.
      for (size_t at; (at = text.find("%F")) != std::string::npos;) text.replace(at, 2, path);
      expected.push_back(text);
    }
    // Declared inside the loop so that lines of an earlier case cannot add to this one.
    std::vector<std::string> errors;
    EXPECT_EQ(configLoad(path, &errors), nullptr);
    // Compares number, order and full wording, so a follow-up error caused by the first mistake
    // would fail the case. Both checks are EXPECT, so one bad case does not hide the rest of the
    // table.
    EXPECT_EQ(errors, expected);
  }
}

// Four mistakes in separate parts of the file must give four lines in file order. This holds the
// loader to carrying on after a bad value, so that an administrator can mend everything in one go.
TEST_F(ConfigTest, EveryMistakeOfAFileIsReportedAtOnce) {
  const std::string path = dir_.write("many.toml", withKeys(R"(socket = "inet:8891"
log = "file"
[signing]
networks = ["300.0.0.0/8"]
[[signing.domain]]
name = "example.com"
key = [{selector = "s", file = "%K/none.pem"}]
)"));
  std::vector<std::string> errors;
  EXPECT_EQ(configLoad(path, &errors), nullptr);
  // Must be an ASSERT: the lines below index errors[0] to errors[3], which would be out of range
  // if fewer had been reported.
  ASSERT_EQ(errors.size(), 4u) << ::testing::PrintToString(errors);
  // Looks for position and key in the middle of the line. The leading colon ties the match to the
  // end of the file name, so ":1:10:" cannot match inside a number such as 11:10.
  EXPECT_NE(errors[0].find(":1:10: socket: "), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find(":2:7: log: "), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find(":4:13: signing.networks[0]: "), std::string::npos) << errors[2];
  EXPECT_NE(errors[3].find(":7:32: signing.domain[0].key[0].file: cannot open"), std::string::npos) << errors[3];
}

// These failures concern the file as a whole, so their lines carry the path but no line or column,
// unlike the mistakes found inside a text.
TEST_F(ConfigTest, FileThatCannotBeReadIsNamed) {
  struct Case {
    const char* what;
    std::string path;
    std::string expected;
  };
  // 1 << 20 is 1048576, the limit that the message quotes, and one byte more is the smallest size
  // that must be refused. The content is one long TOML comment, so the size is the only reason to
  // refuse it.
  const std::string big = dir_.write("big.toml", std::string((1 << 20) + 1, '#'));
  // The byte E9 is a Latin-1 letter. In UTF-8 it would open a three-byte sequence, but a quote
  // follows it, so the text is invalid.
  const std::string utf8 = dir_.write("latin1.toml", "socket = \"unix:/caf\xe9\"\n");
  const Case kCases[] = {
      {"missing", dir_.file("none.toml"), dir_.file("none.toml") + ": cannot open: No such file or directory"},
      {"directory", dir_.path(), dir_.path() + ": is not a regular file"},
      {"too large", big, big + ": is larger than 1048576 bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> errors;
    EXPECT_EQ(configLoad(c.path, &errors), nullptr);
    EXPECT_EQ(errors, std::vector<std::string>{c.expected});
  }
  std::vector<std::string> errors;
  EXPECT_EQ(configLoad(utf8, &errors), nullptr) << "TOML is UTF-8";
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(utf8 + ":1:", 0), 0u) << errors[0];
}

// One entry without subdomains and two with them, where mail.example.org lies below example.org,
// so that a name can fit two entries and the choice between them is tested.
TEST_F(ConfigTest, SigningDomainMatchesExactlyOrSubdomainsWhereAllowed) {
  const std::string path = dir_.write("domains.toml", withKeys(R"(socket = "inet:8891@127.0.0.1"
[[signing.domain]]
name = "example.com"
key = [{selector = "s", file = "%K/rsa.pem"}]
[[signing.domain]]
name = "example.org"
subdomains = true
key = [{selector = "s", file = "%K/rsa.pem"}]
[[signing.domain]]
name = "mail.example.org"
subdomains = true
key = [{selector = "s", file = "%K/rsa.pem"}]
)"));
  std::vector<std::string> errors;
  const auto config = configLoad(path, &errors);
  ASSERT_NE(config, nullptr) << ::testing::PrintToString(errors);
  struct Case {
    const char* from;
    const char* signedAs;  // null: not signed
  };
  // A subdomain match needs a dot before the configured name: badexample.org ends in example.org,
  // but the character before it is "d". For x.mail.example.org both example.org and
  // mail.example.org fit, and the longer must win, or the mail would be signed with the key of the
  // wrong entry. An empty name and one with an empty first label match nothing.
  const Case kCases[] = {
      {"example.com", "example.com"},
      {"sub.example.com", nullptr},  // no subdomains for example.com
      {"notexample.com", nullptr},
      {"example.org", "example.org"},
      {"a.b.example.org", "example.org"},
      {"badexample.org", nullptr},  // a suffix, not a subdomain
      {"x.mail.example.org", "mail.example.org"},  // the longest entry wins
      {"mail.example.org", "mail.example.org"},
      {"example.net", nullptr},
      {"", nullptr},
      {".example.org", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.from);
    const SigningDomain* found = configFindDomain(*config, c.from);
    if (c.signedAs == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      // ASSERT because the next line dereferences found. A failure here leaves the whole test, so
      // the remaining names are not tried.
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->name, c.signedAs);
    }
  }
}

// Some settings are used at start only, so a reload has to tell the administrator which changed
// ones are not yet in force.
TEST_F(ConfigTest, ReloadNamesTheSettingsThatWaitForARestart) {
  std::vector<std::string> errors;
  // configParse takes the text itself, so nothing is written to disk here; the second argument is
  // the file name that goes with the text.
  const auto a = configParse("socket = \"inet:8891@127.0.0.1\"\n", "a.toml", &errors);
  const auto b = configParse("socket = \"inet:8892@127.0.0.1\"\nlog = \"stderr\"\n[verifying]\non_failure = \"reject\"\n",
                             "b.toml", &errors);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // A configuration compared with itself must give an empty string, the sign that no restart is
  // needed.
  EXPECT_EQ(configStartOnlyChanges(*a, *a), "");
  // Three settings differ between the two, but on_failure must not be in the list. The names are
  // joined with a comma and a space, in this order.
  EXPECT_EQ(configStartOnlyChanges(*a, *b), "socket, log") << "on_failure takes effect at once";
}

}  // namespace
}  // namespace dkim::milter
