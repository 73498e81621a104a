// The daemon's configuration: a TOML file read and checked as a whole, every mistake reported with
// the file, the place, the key and the reason. A configuration that loads is complete: its keys
// are read, its user and group exist, its values are in range.
#ifndef DKIM_APPS_MILTER_CONFIG_H_
#define DKIM_APPS_MILTER_CONFIG_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "milter/network.h"
#include "utils/ossl_ptr.h"

namespace dkim::milter {

// Where the daemon listens, as libmilter takes it ("inet:8891@127.0.0.1", "unix:/path").
struct SocketSpec {
  std::string text;  // handed to smfi_setconn
  bool isUnix = false;
  std::string path;  // unix: the socket's path
};

// What happens to a message: the words of on_failure, on_temporary and on_error.
enum class Action { kAccept, kReject, kTempfail };
[[nodiscard]] const char* actionName(Action action);

enum class LogTarget { kSyslog, kStderr };

// One signing key of a domain, read from its file when the configuration loads.
struct SigningKey {
  std::string selector;
  std::string file;
  std::string algorithm;  // "rsa-sha256" or "ed25519-sha256", from the key (checked against the file)
  UniquePtr<EVP_PKEY> key;
};

// A sender domain that is signed: the From domain matches `name` exactly, or ends in "." `name`
// when `subdomains` is set.
struct SigningDomain {
  std::string name;  // lower case, no final dot
  bool subdomains = false;
  std::vector<SigningKey> keys;
};

struct Config {
  std::string path;  // the file it came from

  // The daemon. socket, user, pid_file, spool_dir, background and the log settings take effect
  // at start only; a reload keeps the running ones.
  SocketSpec socket;
  mode_t socketMode = 0660;  // unix sockets
  bool socketGroupSet = false;
  gid_t socketGroup = 0;
  std::string socketGroupName;
  std::string user;  // empty: keep the user it was started as
  uid_t userId = 0;
  gid_t userGroup = 0;
  std::string pidFile;
  std::string spoolDir = "/var/spool/dkim-milter";
  bool background = false;
  LogTarget log = LogTarget::kSyslog;
  int logFacility = 0;  // LOG_MAIL, set by the loader
  Action onError = Action::kTempfail;  // a message the milter cannot handle (spool, signing)

  // The DNS lookup companion; no servers: the system's resolver configuration.
  std::vector<std::string> dnsServers;  // "ADDR@PORT"
  unsigned int dnsTimeoutMs = 5000;
  std::string dnsTrustAnchor;

  // Signing.
  std::vector<Network> signNetworks;
  bool signAuthenticated = true;
  uint32_t signFlags = 0;  // DKIM_FL_ canonicalization bits (relaxed/relaxed by default) and t=
  std::vector<std::string> signHeaders;
  std::vector<std::string> oversignHeaders;
  int64_t signExpiry = 0;  // seconds; 0: no x=
  std::vector<SigningDomain> domains;

  // Verifying.
  bool verifyEnabled = true;
  std::string authservId;
  Action onFailure = Action::kAccept;
  Action onTemporary = Action::kAccept;
};

// Reads and checks the configuration file `path`. Returns the configuration, or null with every
// mistake found in `errors`, one line each: "FILE:LINE:COLUMN: KEY: REASON" (the place and the key
// when there are some).
[[nodiscard]] std::shared_ptr<const Config> configLoad(const std::string& path,
                                                       std::vector<std::string>* errors);
// The same from the text of a file (`path` names it in messages; key files are read from disk).
[[nodiscard]] std::shared_ptr<const Config> configParse(std::string_view text, const std::string& path,
                                                        std::vector<std::string>* errors);

// The signing domain of the From domain `domain` (lower case): the entry named exactly so, else
// the longest entry with subdomains set that `domain` ends in ("." name). Null when none.
[[nodiscard]] const SigningDomain* configFindDomain(const Config& config, std::string_view domain);

// The names of the settings that differ between `running` and `loaded` and take effect only at
// start, joined with ", " (empty when none): a reload says that it keeps them.
[[nodiscard]] std::string configStartOnlyChanges(const Config& running, const Config& loaded);

}  // namespace dkim::milter

#endif  // DKIM_APPS_MILTER_CONFIG_H_
