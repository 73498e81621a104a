// The milter's configuration reader: any bytes as a configuration file give either a complete
// configuration or at least one error, each one line naming the file; the same bytes give the
// same answer twice. A configuration that loads holds what the daemon relies on: a socket of a
// known form, the From header signed, every signing domain a lower-case name listed once with at
// least one loaded key of the algorithm it names, selectors once each, an authserv-id token when
// verifying, absolute paths; and the signing table finds a domain exactly, or through an entry
// that allows subdomains.
//
// The input is the file's text. Key files are named relative to a scratch directory holding
// "rsa.pem", "rsa.rsa.pem" (the traditional RSA form), "ed.pem", "enc.pem" (encrypted),
// "junk.pem" (no key) and "fifo.pem" (a FIFO, which must be refused, not waited on).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dkim.h"
#include "fuzz_support.h"
#include "milter/config.h"
#include "milter/config_values.h"
#include "utils/internal.h"

namespace {

using dkim::milter::Config;
using dkim::milter::SigningDomain;

void prepareKeys() {
  static bool done = false;
  if (done) return;
  done = true;
  const std::string& dir = dkim_fuzz::scratchDir();
  dkim_fuzz::writeFile(dir + "/rsa.pem", dkim_fuzz::fixedData("keys/rsa1024.pem"));
  dkim_fuzz::writeFile(dir + "/rsa.rsa.pem", dkim_fuzz::fixedData("keys/rsa1024.rsa.pem"));
  dkim_fuzz::writeFile(dir + "/ed.pem", dkim_fuzz::fixedData("keys/ed25519.pem"));
  dkim_fuzz::writeFile(dir + "/enc.pem", dkim_fuzz::fixedData("keys/ed25519.enc.pem"));
  dkim_fuzz::writeFile(dir + "/junk.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  FUZZ_CHECK(::mkfifo((dir + "/fifo.pem").c_str(), 0600) == 0, "mkfifo failed");
}

// The working directory is the scratch directory during one input only: libFuzzer's own paths
// (corpus, artifacts) may be relative to the directory it was started in.
class InScratch {
 public:
  InScratch() : previous_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    FUZZ_CHECK(previous_ >= 0 && ::chdir(dkim_fuzz::scratchDir().c_str()) == 0, "cannot enter the scratch directory");
  }
  ~InScratch() {
    FUZZ_CHECK(::fchdir(previous_) == 0, "cannot go back to the working directory");
    ::close(previous_);
  }
  InScratch(const InScratch&) = delete;
  InScratch& operator=(const InScratch&) = delete;

 private:
  int previous_;
};

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Everything of a configuration that can be compared, as text.
std::string summary(const Config& c) {
  std::string s = c.socket.text + "|" + c.socket.path + "|" + std::to_string(c.socketMode) + "|" + c.socketGroupName +
                  "|" + c.user + "|" + c.pidFile + "|" + c.spoolDir + "|" + std::to_string(c.background) + "|" +
                  std::to_string(static_cast<int>(c.log)) + "|" + std::to_string(c.logFacility) + "|" +
                  dkim::milter::actionName(c.onError) + "|" + std::to_string(c.dnsTimeoutMs) + "|" + c.dnsTrustAnchor +
                  "|" + std::to_string(c.signNetworks.size()) + "|" + std::to_string(c.signAuthenticated) + "|" +
                  std::to_string(c.signFlags) + "|" + std::to_string(c.signExpiry) + "|" +
                  std::to_string(c.verifyEnabled) + "|" + c.authservId + "|" + dkim::milter::actionName(c.onFailure) +
                  "|" + dkim::milter::actionName(c.onTemporary);
  for (const std::string& server : c.dnsServers) s += "|dns " + server;
  for (const std::string& name : c.signHeaders) s += "|h " + name;
  for (const std::string& name : c.oversignHeaders) s += "|o " + name;
  for (const SigningDomain& d : c.domains) {
    s += "|d " + d.name + (d.subdomains ? " +sub" : "");
    for (const auto& key : d.keys) s += "|k " + key.selector + " " + key.file + " " + key.algorithm;
  }
  return s;
}

std::string joined(const std::vector<std::string>& errors) {
  std::string s;
  for (const std::string& e : errors) s += e + "\n";
  return s;
}

bool isTokenText(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 127 || std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr) return false;
  }
  return true;
}

void checkConfig(const Config& c, const std::string& path) {
  FUZZ_CHECK(c.path == path, "the configuration does not name its file");
  // The socket: the form handed to libmilter.
  FUZZ_CHECK(startsWith(c.socket.text, "inet:") || startsWith(c.socket.text, "inet6:") ||
                 startsWith(c.socket.text, "unix:") || startsWith(c.socket.text, "local:"),
             "socket of an unknown form: " + c.socket.text);
  FUZZ_CHECK(c.socket.isUnix == !c.socket.path.empty(), "a unix socket without a path, or a path without one");
  FUZZ_CHECK(!c.socket.isUnix || c.socket.path[0] == '/', "a unix socket's path is not absolute");
  FUZZ_CHECK(!dkim::milter::textHasControl(c.socket.text), "the socket holds a control byte");
  FUZZ_CHECK(c.socketMode <= 0777, "socket mode beyond 0777");
  FUZZ_CHECK(c.socketGroupSet == !c.socketGroupName.empty(), "a socket group set without its name");
  FUZZ_CHECK(c.pidFile.empty() || c.pidFile[0] == '/', "pid_file not absolute");
  FUZZ_CHECK(!c.spoolDir.empty() && c.spoolDir[0] == '/', "spool_dir not absolute");
  FUZZ_CHECK(c.dnsTimeoutMs >= 1 && c.dnsTimeoutMs <= 600000, "DNS timeout out of range");
  for (const std::string& server : c.dnsServers) FUZZ_CHECK(server.find('@') != std::string::npos, "server without port");

  // Signing.
  FUZZ_CHECK((c.signFlags & ~(DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY | DKIM_FL_TIMESTAMP)) == 0,
             "signing flags beyond canonicalization and t=");
  FUZZ_CHECK(c.signExpiry >= 0, "negative expiry");
  bool from = false;
  for (size_t i = 0; i < c.signHeaders.size(); ++i) {
    std::string reason;
    FUZZ_CHECK(dkim::milter::headerNameParse(c.signHeaders[i], &reason), "a signed header name is refused by its reader");
    from = from || dkim::asciiEqualsIgnoreCase(c.signHeaders[i], "From");
    for (size_t j = 0; j < i; ++j) {
      FUZZ_CHECK(!dkim::asciiEqualsIgnoreCase(c.signHeaders[i], c.signHeaders[j]), "a signed header listed twice");
    }
  }
  FUZZ_CHECK(from, "From is not signed");
  for (const std::string& name : c.oversignHeaders) {
    std::string reason;
    FUZZ_CHECK(dkim::milter::headerNameParse(name, &reason), "an oversigned header name is refused by its reader");
  }
  for (size_t i = 0; i < c.domains.size(); ++i) {
    const SigningDomain& d = c.domains[i];
    std::string lower, reason;
    FUZZ_CHECK(dkim::milter::domainNameParse(d.name, &lower, &reason) && lower == d.name,
               "a signing domain is not a lower-case domain name: " + d.name);
    for (size_t j = 0; j < i; ++j) FUZZ_CHECK(c.domains[j].name != d.name, "a signing domain listed twice");
    FUZZ_CHECK(!d.keys.empty(), "a signing domain without keys");
    for (size_t k = 0; k < d.keys.size(); ++k) {
      const auto& key = d.keys[k];
      FUZZ_CHECK(dkim::milter::selectorParse(key.selector, &reason), "a selector refused by its reader");
      FUZZ_CHECK(key.key != nullptr, "a signing key not loaded");
      const int id = EVP_PKEY_get_base_id(key.key.get());
      FUZZ_CHECK((key.algorithm == "rsa-sha256" && id == EVP_PKEY_RSA && EVP_PKEY_get_bits(key.key.get()) >= 1024) ||
                     (key.algorithm == "ed25519-sha256" && id == EVP_PKEY_ED25519),
                 "a key's algorithm does not fit the key: " + key.algorithm);
      for (size_t j = 0; j < k; ++j) {
        FUZZ_CHECK(!dkim::asciiEqualsIgnoreCase(d.keys[j].selector, key.selector), "a selector listed twice");
      }
    }
    // The table finds each entry by its own name, and a subdomain only where allowed.
    FUZZ_CHECK(dkim::milter::configFindDomain(c, d.name) == &d, "a signing domain not found by its name");
    const std::string sub = "sub." + d.name;
    const SigningDomain* found = dkim::milter::configFindDomain(c, sub);
    if (d.subdomains) FUZZ_CHECK(found != nullptr, "a subdomain of an entry that allows them is not found");
    if (found != nullptr && found->name != sub) {
      FUZZ_CHECK(found->subdomains && sub.size() > found->name.size() &&
                     sub.compare(sub.size() - found->name.size(), std::string::npos, found->name) == 0 &&
                     sub[sub.size() - found->name.size() - 1] == '.',
                 "a subdomain found through an entry that does not allow it");
    }
    // A name that merely ends in the entry's name is another domain.
    const std::string other = "x" + d.name;
    const SigningDomain* wrong = dkim::milter::configFindDomain(c, other);
    FUZZ_CHECK(wrong == nullptr || wrong->name == other || wrong->subdomains, "a domain matched by its tail only");
  }

  // Verifying.
  if (c.verifyEnabled) FUZZ_CHECK(isTokenText(c.authservId), "authserv-id is no token: " + c.authservId);
  FUZZ_CHECK(c.onTemporary != dkim::milter::Action::kReject, "on_temporary = reject was taken");
  FUZZ_CHECK(dkim::milter::configStartOnlyChanges(c, c).empty(), "a configuration differs from itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  prepareKeys();
  const InScratch inScratch;
  static dkim_fuzz::MemFile file;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = file.set(text);

  std::string first;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> errors;
    const auto config = dkim::milter::configLoad(path, &errors);
    std::string answer;
    if (config == nullptr) {
      FUZZ_CHECK(!errors.empty(), "refused without an error");
      for (const std::string& error : errors) {
        FUZZ_CHECK(startsWith(error, path + ":") && error.size() > path.size() + 2,
                   "an error does not name the file, or says nothing: " + error);
        FUZZ_CHECK(!dkim::milter::textHasControl(error), "an error is not one printable line: " + error);
      }
      answer = "refused\n" + joined(errors);
    } else {
      FUZZ_CHECK(errors.empty(), "loaded with errors: " + joined(errors));
      checkConfig(*config, path);
      answer = "loaded\n" + summary(*config);
    }
    if (round == 0) {
      first = answer;
    } else {
      FUZZ_CHECK(answer == first, "a second load differs:\n" + first + "\n----\n" + answer);
    }
  }
  return 0;
}
