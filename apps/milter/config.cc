// Reading and checking the configuration file. toml++ reads the TOML; this file reads the
// daemon's settings, [dns] and [verifying] (config_signing.cc reads [signing] and loads the keys)
// and applies the defaults, collecting every mistake before it gives up.
#include "milter/config.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <toml++/toml.h>

#include "dkim.h"
#include "milter/config_reader.h"
#include "milter/config_values.h"
#include "utils/internal.h"

namespace dkim::milter {

// Builds a checked Config from TOML text, or returns null with the mistakes listed. configLoad
// reads a regular file of limited size and passes its text to configParse, which parses it, puts
// defaults in place and lets a reader for each section overwrite them. The readers report through
// one shared ConfigReader, and its failed state is looked at only at the end, so one run can list
// mistakes from several sections; a TOML syntax error stops at once. configFindDomain and
// configStartOnlyChanges query finished configurations.
const char* actionName(Action action) {
  switch (action) {
    case Action::kAccept:
      return "accept";
    case Action::kReject:
      return "reject";
    case Action::kTempfail:
      return "tempfail";
    default:
      return "?";
  }
}

namespace {

// A configuration file larger than this is a mistake (a log file named by accident, say).
constexpr size_t kMaxConfigBytes = 1 << 20;

// The header fields signed when the configuration lists none: those of DKIM_DEFAULT_HEADERS and
// the MIME fields that say how the body is to be read.
const char* const kDefaultHeaders[] = {
    "From",       "Reply-To",    "Subject",    "Date",         "To",           "Cc",          "Resent-Date",
    "Resent-From", "Resent-To",  "Resent-Cc",  "In-Reply-To",  "References",   "List-Id",     "List-Help",
    "List-Unsubscribe", "List-Subscribe", "List-Post", "List-Owner", "List-Archive", "MIME-Version",
    "Content-Type", "Content-Transfer-Encoding"};

struct Facility {
  const char* name;
  int value;
};
const Facility kFacilities[] = {{"mail", LOG_MAIL},     {"daemon", LOG_DAEMON}, {"user", LOG_USER},
                                {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},
                                {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
                                {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7}};

// Reads the top-level keys. The socket comes first because socket_mode and socket_group are
// checked against its kind. A bad value is reported and reading goes on, so later keys are still
// checked.
void readDaemon(ConfigReader* reader, const toml::table& root, Config* config) {
  reader->onlyKeys(root, "",
                   {"socket", "socket_mode", "socket_group", "user", "pid_file", "spool_dir", "background", "log",
                    "log_facility", "on_error", "dns", "signing", "verifying"});
  std::string text;
  const toml::node* where = nullptr;
  if (!reader->string(root, "", "socket", &text, &where)) {
    // A null `where` tells an absent key from one that is present but unusable; only the absent
    // one gets the "missing" message here.
    if (where == nullptr) {
      reader->error(nullptr, "socket",
                    "missing: where the milter listens, \"inet:PORT@ADDRESS\" or \"unix:PATH\"");
    }
  } else {
    std::string reason;
    if (!socketSpecParse(text, &config->socket, &reason)) reader->error(where, "socket", reason);
  }

  if (const toml::node* mode = root.get("socket_mode")) {
    std::string reason;
    if (const toml::value<std::string>* value = mode->as_string()) {
      if (!fileModeParse(value->get(), &config->socketMode, &reason)) reader->error(mode, "socket_mode", reason);
    } else if (const toml::value<int64_t>* number = mode->as_integer();
               number != nullptr && (number->flags() & toml::value_flags::format_as_octal) != toml::value_flags::none &&
               number->get() >= 0 && number->get() <= 0777) {
      config->socketMode = static_cast<mode_t>(number->get());
    } else {
      reader->error(mode, "socket_mode", "must be octal: \"0660\" or 0o660");
    }
    // An empty text means that no socket was read. Its kind is then unknown, so a missing socket
    // does not cause a second, misleading error here.
    if (!config->socket.isUnix && !config->socket.text.empty()) {
      reader->error(mode, "socket_mode", "applies to a unix socket only");
    }
  }

  if (reader->string(root, "", "socket_group", &config->socketGroupName, &where)) {
    if (!config->socket.isUnix && !config->socket.text.empty()) {
      reader->error(where, "socket_group", "applies to a unix socket only");
    }
    errno = 0;
    // The entry belongs to the C library and a later lookup may overwrite it, so the group id is
    // copied out at once. The user lookup below does the same with its two ids.
    const group* found = ::getgrnam(config->socketGroupName.c_str());
    if (found == nullptr) {
      reader->error(where, "socket_group", "there is no group \"" + config->socketGroupName + "\"");
    } else {
      config->socketGroupSet = true;
      config->socketGroup = found->gr_gid;
    }
  }

  if (reader->string(root, "", "user", &config->user, &where)) {
    const passwd* found = ::getpwnam(config->user.c_str());
    if (found == nullptr) {
      reader->error(where, "user", "there is no user \"" + config->user + "\"");
    } else {
      config->userId = found->pw_uid;
      config->userGroup = found->pw_gid;
    }
  }
  reader->path(root, "", "pid_file", &config->pidFile);
  reader->path(root, "", "spool_dir", &config->spoolDir);
  (void)reader->boolean(root, "", "background", &config->background);

  if (reader->string(root, "", "log", &text, &where)) {
    if (text == "syslog") {
      config->log = LogTarget::kSyslog;
    } else if (text == "stderr") {
      config->log = LogTarget::kStderr;
    } else {
      reader->error(where, "log", "\"" + text + "\" is not \"syslog\" or \"stderr\"");
    }
  }
  // Set before the key is read, so that an absent log_facility leaves LOG_MAIL rather than the
  // zero from the struct.
  config->logFacility = LOG_MAIL;
  if (reader->string(root, "", "log_facility", &text, &where)) {
    bool found = false;
    for (const Facility& facility : kFacilities) {
      if (text == facility.name) {
        config->logFacility = facility.value;
        found = true;
      }
    }
    if (!found) reader->error(where, "log_facility", "\"" + text + "\" is not mail, daemon, user or local0 to local7");
  }
  reader->action(root, "", "on_error", true, &config->onError);
}

void readDns(ConfigReader* reader, const toml::table& table, Config* config) {
  const std::string prefix = "dns";
  reader->onlyKeys(table, prefix, {"servers", "timeout_ms", "trust_anchor"});
  // Servers are gathered in a local list in the form dnsServerParse gives them, and replace the
  // configured ones only if the whole read succeeds. A list with a bad entry never gets in
  // halfway.
  std::vector<std::string> servers;
  if (reader->strings(table, prefix, "servers", [&servers](const std::string& text, std::string* reason) {
        std::string server;
        if (!dnsServerParse(text, &server, reason)) return false;
        servers.push_back(server);
        return true;
      })) {
    config->dnsServers = servers;
  }
  int64_t timeout = 0;
  // The range, 1 to 600000 ms (ten minutes), also makes the narrowing cast below lossless.
  if (reader->integer(table, prefix, "timeout_ms", 1, 600000, &timeout)) {
    config->dnsTimeoutMs = static_cast<unsigned int>(timeout);
  }
  // The node is looked up separately because reader->path hands back no place, and the readability
  // error below needs one.
  const toml::node* where = table.get("trust_anchor");
  reader->path(table, prefix, "trust_anchor", &config->dnsTrustAnchor);
  if (!config->dnsTrustAnchor.empty() && ::access(config->dnsTrustAnchor.c_str(), R_OK) != 0) {
    reader->error(where, "dns.trust_anchor",
                  "cannot read \"" + config->dnsTrustAnchor + "\": " + std::strerror(errno));
  }
}

void readVerifying(ConfigReader* reader, const toml::table& table, Config* config) {
  const std::string prefix = "verifying";
  reader->onlyKeys(table, prefix, {"enabled", "authserv_id", "on_failure", "on_temporary"});
  (void)reader->boolean(table, prefix, "enabled", &config->verifyEnabled);
  const toml::node* where = nullptr;
  // Only an id given in the file is checked here. When there is none, configParse fills in the
  // host name after this function has run.
  if (reader->string(table, prefix, "authserv_id", &config->authservId, &where) && !isToken(config->authservId)) {
    reader->error(where, "verifying.authserv_id",
                  "\"" + config->authservId + "\" is not a host name or other token (no space, none of ()<>@,;:\\\"/[]?=)");
  }
  reader->action(table, prefix, "on_failure", true, &config->onFailure);
  reader->action(table, prefix, "on_temporary", false, &config->onTemporary);
}

}  // namespace

std::shared_ptr<const Config> configParse(std::string_view text, const std::string& path,
                                          std::vector<std::string>* errors) {
  ConfigReader reader(path, errors);
  toml::table root;
  try {
    root = toml::parse(text, std::string_view(path));
  } catch (const toml::parse_error& e) {
    std::string place = path;
    if (e.source().begin.line != 0) {
      place += ":" + std::to_string(e.source().begin.line) + ":" + std::to_string(e.source().begin.column);
    }
    errors->push_back(printable(place + ": " + std::string(e.description())));
    return nullptr;
  }

  auto config = std::make_shared<Config>();
  config->path = path;
  // Defaults go in before any section is read, so an absent key or section simply leaves them
  // standing. Signing starts out relaxed for header and body, with a timestamp, From oversigned
  // and the loopback networks as signing networks.
  config->signFlags = DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY | DKIM_FL_TIMESTAMP;
  for (const char* name : kDefaultHeaders) config->signHeaders.emplace_back(name);
  config->oversignHeaders.emplace_back("From");
  for (const char* network : {"127.0.0.0/8", "::1"}) {
    Network parsed;
    std::string unused;
    if (networkParse(network, &parsed, &unused)) config->signNetworks.push_back(parsed);
  }

  readDaemon(&reader, root, config.get());
  if (const toml::table* dns = reader.table(root, "", "dns")) readDns(&reader, *dns, config.get());
  if (const toml::table* signing = reader.table(root, "", "signing")) readSigning(&reader, *signing, config.get());
  if (const toml::table* verifying = reader.table(root, "", "verifying")) {
    readVerifying(&reader, *verifying, config.get());
  }
  // This has to follow readVerifying, which may set the id or turn verifying off; with verifying
  // off, no id is required.
  if (config->authservId.empty() && config->verifyEnabled) {
    char host[256] = "";
    // The array starts zero-filled and the call is given one byte less than its size, so the last
    // byte stays zero and a truncated name is still terminated.
    if (::gethostname(host, sizeof host - 1) != 0 || !isToken(host)) {
      reader.error(nullptr, "verifying.authserv_id", "missing, and the host name cannot stand in for it");
    }
    config->authservId = host;
  }
  if (reader.failed()) return nullptr;
  return config;
}

std::shared_ptr<const Config> configLoad(const std::string& path, std::vector<std::string>* errors) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errors->push_back(path + ": cannot open: " + std::strerror(errno));
    return nullptr;
  }
  struct stat info {};
  // Type and size are taken from the open descriptor, not the path, so they describe the very file
  // that is read below even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    errors->push_back(path + ": is not a regular file");
    ::close(fd);
    return nullptr;
  }
  // The limit is inclusive: a file of exactly 1048576 bytes is still read.
  if (static_cast<uint64_t>(info.st_size) > kMaxConfigBytes) {
    errors->push_back(path + ": is larger than " + std::to_string(kMaxConfigBytes) + " bytes");
    ::close(fd);
    return nullptr;
  }
  std::string text(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  // One read may return less than asked, so the loop continues from `done`. An interrupted read is
  // retried. If the file shrinks meanwhile, read returns 0 and the text is cut to what arrived;
  // bytes added after fstat are not read.
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errors->push_back(path + ": cannot read: " + std::strerror(errno));
      ::close(fd);
      return nullptr;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(done);
  return configParse(text, path, errors);
}

// An exact name wins at once, whatever its `subdomains` flag. Otherwise the longest parent wins:
// with example.com and mail.example.com both covering subdomains, a.mail.example.com matches both
// and gets the second, 16 characters against 11. The pointer refers into `config`, so it is valid
// only as long as that configuration lives.
const SigningDomain* configFindDomain(const Config& config, std::string_view domain) {
  const SigningDomain* best = nullptr;
  for (const SigningDomain& entry : config.domains) {
    if (entry.name == domain) return &entry;
    // The domain must be longer than the name plus a dot, which also keeps the subtractions below
    // from wrapping around.
    if (!entry.subdomains || domain.size() <= entry.name.size() + 1) continue;
    const std::string_view tail = domain.substr(domain.size() - entry.name.size());
    // The dot check keeps matches on label boundaries: badexample.com ends in example.com, but the
    // character before the tail is "d", so it is no subdomain.
    if (tail == entry.name && domain[domain.size() - entry.name.size() - 1] == '.' &&
        (best == nullptr || best->name.size() < entry.name.size())) {
      best = &entry;
    }
  }
  return best;
}

// Compares values as configured, such as the socket's text and the group's name. A change in
// either the log target or the facility is noted once as "log", so a new socket and a new facility
// give "socket, log". A setting that takes effect only at start needs a line here to be announced.
std::string configStartOnlyChanges(const Config& running, const Config& loaded) {
  std::string changed;
  const auto note = [&changed](bool differs, const char* name) {
    if (!differs) return;
    if (!changed.empty()) changed += ", ";
    changed += name;
  };
  note(running.socket.text != loaded.socket.text, "socket");
  note(running.socketMode != loaded.socketMode, "socket_mode");
  note(running.socketGroupName != loaded.socketGroupName, "socket_group");
  note(running.user != loaded.user, "user");
  note(running.pidFile != loaded.pidFile, "pid_file");
  note(running.spoolDir != loaded.spoolDir, "spool_dir");
  note(running.background != loaded.background, "background");
  note(running.log != loaded.log || running.logFacility != loaded.logFacility, "log");
  return changed;
}

}  // namespace dkim::milter
