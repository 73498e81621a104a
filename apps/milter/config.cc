// Reading and checking the configuration file. toml++ reads the TOML; this file walks the tables,
// refuses unknown keys and wrong types, reads each value through its own reader and loads the
// signing keys, collecting every mistake before it gives up.
#include "milter/config.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <toml++/toml.h>

#include "dkim.h"
#include "milter/config_values.h"
#include "utils/internal.h"

namespace dkim::milter {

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

// An authserv-id is written as an RFC 2045 token: no space, control or tspecial.
[[nodiscard]] bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 127 || std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr) return false;
  }
  return true;
}

// `text` with each control byte written as TOML writes it ("\u000a"): key names may hold any
// byte, and an error is one printable line of the log or the terminal.
[[nodiscard]] std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= ' ' && u != 127) {
      out.push_back(c);
      continue;
    }
    static const char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 15]);
  }
  return out;
}

class Reader {
 public:
  Reader(const std::string& path, std::vector<std::string>* errors) : path_(path), errors_(errors) {}

  [[nodiscard]] bool failed() const { return failed_; }

  // "FILE:LINE:COLUMN: KEY: REASON", the place of `where` when it has one.
  void error(const toml::node* where, std::string_view key, std::string_view reason) {
    error(where != nullptr ? &where->source() : nullptr, key, reason);
  }
  void error(std::nullptr_t, std::string_view key, std::string_view reason) {
    error(static_cast<const toml::source_region*>(nullptr), key, reason);
  }
  void error(const toml::source_region* where, std::string_view key, std::string_view reason) {
    std::string line = path_;
    if (where != nullptr && where->begin.line != 0) {
      line += ":" + std::to_string(where->begin.line) + ":" + std::to_string(where->begin.column);
    }
    line += ": ";
    if (!key.empty()) line += std::string(key) + ": ";
    line += reason;
    errors_->push_back(printable(line));
    failed_ = true;
  }

  // Every key of `table` must be one of `known`.
  void onlyKeys(const toml::table& table, const std::string& prefix, std::initializer_list<std::string_view> known) {
    for (auto&& [name, node] : table) {
      bool found = false;
      for (const std::string_view k : known) found = found || name.str() == k;
      if (!found) error(&name.source(), join(prefix, name.str()), "unknown key");
    }
  }

  [[nodiscard]] static std::string join(const std::string& prefix, std::string_view name) {
    return prefix.empty() ? std::string(name) : prefix + "." + std::string(name);
  }

  // A string value. Absent: false without an error (the default stays). A string holding a
  // control byte is refused: every value ends up in a path, a log line or a header field.
  [[nodiscard]] bool string(const toml::table& table, const std::string& prefix, std::string_view name,
                            std::string* out, const toml::node** where = nullptr) {
    const toml::node* node = table.get(name);
    if (where != nullptr) *where = node;
    if (node == nullptr) return false;
    const toml::value<std::string>* value = node->as_string();
    if (value == nullptr) {
      error(node, join(prefix, name), "must be a string");
      return false;
    }
    if (textHasControl(value->get())) {
      error(node, join(prefix, name), "holds a control character");
      return false;
    }
    *out = value->get();
    return true;
  }

  [[nodiscard]] bool boolean(const toml::table& table, const std::string& prefix, std::string_view name, bool* out) {
    const toml::node* node = table.get(name);
    if (node == nullptr) return false;
    if (!node->is_boolean()) {
      error(node, join(prefix, name), "must be true or false");
      return false;
    }
    *out = node->as_boolean()->get();
    return true;
  }

  [[nodiscard]] bool integer(const toml::table& table, const std::string& prefix, std::string_view name,
                             int64_t minimum, int64_t maximum, int64_t* out) {
    const toml::node* node = table.get(name);
    if (node == nullptr) return false;
    if (!node->is_integer()) {
      error(node, join(prefix, name), "must be a whole number");
      return false;
    }
    const int64_t value = node->as_integer()->get();
    if (value < minimum || value > maximum) {
      error(node, join(prefix, name),
            "must be from " + std::to_string(minimum) + " to " + std::to_string(maximum) + ", not " +
                std::to_string(value));
      return false;
    }
    *out = value;
    return true;
  }

  // An array of strings; each element is checked by `check` (which reports its own mistakes).
  template <typename Check>
  [[nodiscard]] bool strings(const toml::table& table, const std::string& prefix, std::string_view name,
                             Check check) {
    const toml::node* node = table.get(name);
    if (node == nullptr) return false;
    const toml::array* array = node->as_array();
    if (array == nullptr) {
      error(node, join(prefix, name), "must be an array of strings");
      return false;
    }
    bool ok = true;
    for (size_t i = 0; i < array->size(); ++i) {
      const toml::node& element = *array->get(i);
      const std::string key = join(prefix, name) + "[" + std::to_string(i) + "]";
      const toml::value<std::string>* value = element.as_string();
      if (value == nullptr) {
        error(&element, key, "must be a string");
        ok = false;
        continue;
      }
      if (textHasControl(value->get())) {
        error(&element, key, "holds a control character");
        ok = false;
        continue;
      }
      std::string reason;
      if (!check(value->get(), &reason)) {
        error(&element, key, reason);
        ok = false;
      }
    }
    return ok;
  }

  // A table (or absent: null without an error).
  [[nodiscard]] const toml::table* table(const toml::table& parent, const std::string& prefix, std::string_view name) {
    const toml::node* node = parent.get(name);
    if (node == nullptr) return nullptr;
    if (!node->is_table()) {
      error(node, join(prefix, name), "must be a table ([" + join(prefix, name) + "])");
      return nullptr;
    }
    return node->as_table();
  }

  // An array of tables ([[name]]), or absent: null.
  [[nodiscard]] const toml::array* tables(const toml::table& parent, const std::string& prefix, std::string_view name) {
    const toml::node* node = parent.get(name);
    if (node == nullptr) return nullptr;
    const toml::array* array = node->as_array();
    if (array == nullptr || !array->is_array_of_tables()) {
      error(node, join(prefix, name), "must be an array of tables ([[" + join(prefix, name) + "]])");
      return nullptr;
    }
    return array;
  }

  // "accept", "tempfail" and, where `rejectAllowed`, "reject".
  void action(const toml::table& table, const std::string& prefix, std::string_view name, bool rejectAllowed,
              Action* out) {
    std::string word;
    const toml::node* where = nullptr;
    if (!string(table, prefix, name, &word, &where)) return;
    if (word == "accept") {
      *out = Action::kAccept;
    } else if (word == "tempfail") {
      *out = Action::kTempfail;
    } else if (word == "reject" && rejectAllowed) {
      *out = Action::kReject;
    } else {
      error(where, join(prefix, name),
            "\"" + word + "\" is not " + (rejectAllowed ? "\"accept\", \"reject\" or \"tempfail\"" : "\"accept\" or \"tempfail\""));
    }
  }

  // An absolute path.
  void path(const toml::table& table, const std::string& prefix, std::string_view name, std::string* out) {
    std::string value;
    const toml::node* where = nullptr;
    if (!string(table, prefix, name, &value, &where)) return;
    if (value.empty() || value.front() != '/') {
      error(where, join(prefix, name), "\"" + value + "\" is not an absolute path");
      return;
    }
    *out = value;
  }

 private:
  std::string path_;
  std::vector<std::string>* errors_;
  bool failed_ = false;
};

// Reads the private key of `key->file` and checks it against `key->algorithm` (when given).
void loadKey(Reader* reader, const toml::node* where, const toml::node* algorithmWhere, const std::string& prefix,
             SigningKey* key) {
  // Opened here first so that the reason of a failure can be told (the library gives none), and
  // without waiting: a FIFO or a device named by mistake would hold the start (or a reload) for
  // ever, where a key file is a regular file.
  const int fd = ::open(key->file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    reader->error(where, prefix + ".file", "cannot open \"" + key->file + "\": " + std::strerror(errno));
    return;
  }
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  if (!regular) {
    reader->error(where, prefix + ".file", "\"" + key->file + "\" is not a regular file");
    return;
  }
  char noPassphrase[] = "";  // an encrypted key fails instead of asking on a terminal
  UniquePtr<EVP_PKEY> pkey(dkimLoadPrivKey(key->file.c_str(), noPassphrase));
  if (pkey == nullptr) {
    reader->error(where, prefix + ".file",
                  "\"" + key->file + "\" holds no private key in PEM form (or it is encrypted)");
    return;
  }
  std::string algorithm;
  switch (EVP_PKEY_get_base_id(pkey.get())) {
    case EVP_PKEY_RSA:
      if (EVP_PKEY_get_bits(pkey.get()) < 1024) {
        reader->error(where, prefix + ".file",
                      "\"" + key->file + "\" is an RSA key of " + std::to_string(EVP_PKEY_get_bits(pkey.get())) +
                          " bits; verifiers refuse keys under 1024 bits (RFC 8301)");
        return;
      }
      algorithm = "rsa-sha256";
      break;
    case EVP_PKEY_ED25519:
      algorithm = "ed25519-sha256";
      break;
    default:
      reader->error(where, prefix + ".file", "\"" + key->file + "\" is neither an RSA nor an Ed25519 key");
      return;
  }
  if (!key->algorithm.empty() && key->algorithm != algorithm) {
    reader->error(algorithmWhere, prefix + ".algorithm",
                  "is \"" + key->algorithm + "\" but \"" + key->file + "\" is a key for " + algorithm);
    return;
  }
  key->algorithm = algorithm;
  key->key = std::move(pkey);
}

void readDomain(Reader* reader, const toml::table& table, const std::string& prefix, Config* config) {
  reader->onlyKeys(table, prefix, {"name", "subdomains", "key"});
  SigningDomain domain;
  std::string name;
  const toml::node* where = nullptr;
  if (!reader->string(table, prefix, "name", &name, &where)) {
    if (where == nullptr) reader->error(&table, prefix + ".name", "missing: the sender domain to sign for");
  } else {
    std::string reason;
    if (!domainNameParse(name, &domain.name, &reason)) {
      reader->error(where, prefix + ".name", reason);
    } else {
      for (const SigningDomain& other : config->domains) {
        if (other.name == domain.name) reader->error(where, prefix + ".name", "\"" + name + "\" is listed twice");
      }
    }
  }
  (void)reader->boolean(table, prefix, "subdomains", &domain.subdomains);

  const toml::array* keys = reader->tables(table, prefix, "key");
  if (keys == nullptr || keys->empty()) {
    if (table.get("key") == nullptr) {
      reader->error(&table, prefix + ".key", "missing: at least one [[signing.domain.key]] with selector and file");
    }
  } else {
    for (size_t i = 0; i < keys->size(); ++i) {
      const toml::table& keyTable = *keys->get(i)->as_table();
      const std::string keyPrefix = prefix + ".key[" + std::to_string(i) + "]";
      reader->onlyKeys(keyTable, keyPrefix, {"selector", "file", "algorithm"});
      SigningKey key;
      const toml::node* selectorNode = nullptr;
      if (!reader->string(keyTable, keyPrefix, "selector", &key.selector, &selectorNode)) {
        if (selectorNode == nullptr) reader->error(&keyTable, keyPrefix + ".selector", "missing");
      } else {
        std::string reason;
        if (!selectorParse(key.selector, &reason)) {
          reader->error(selectorNode, keyPrefix + ".selector", reason);
          key.selector.clear();
        }
        for (const SigningKey& other : domain.keys) {
          if (!key.selector.empty() && asciiEqualsIgnoreCase(other.selector, key.selector)) {
            reader->error(selectorNode, keyPrefix + ".selector", "\"" + key.selector + "\" is listed twice");
          }
        }
      }
      const toml::node* algorithmNode = nullptr;
      if (reader->string(keyTable, keyPrefix, "algorithm", &key.algorithm, &algorithmNode)) {
        if (key.algorithm == "rsa-sha1") {
          reader->error(algorithmNode, keyPrefix + ".algorithm", "rsa-sha1 must not be used for signing (RFC 8301)");
          key.algorithm.clear();
        } else if (key.algorithm != "rsa-sha256" && key.algorithm != "ed25519-sha256") {
          reader->error(algorithmNode, keyPrefix + ".algorithm",
                        "\"" + key.algorithm + "\" is not \"rsa-sha256\" or \"ed25519-sha256\"");
          key.algorithm.clear();
        }
      }
      const toml::node* fileNode = nullptr;
      if (!reader->string(keyTable, keyPrefix, "file", &key.file, &fileNode)) {
        if (fileNode == nullptr) reader->error(&keyTable, keyPrefix + ".file", "missing: the private key's PEM file");
      } else {
        loadKey(reader, fileNode, algorithmNode, keyPrefix, &key);
      }
      domain.keys.push_back(std::move(key));
    }
  }
  config->domains.push_back(std::move(domain));
}

void readDaemon(Reader* reader, const toml::table& root, Config* config) {
  reader->onlyKeys(root, "",
                   {"socket", "socket_mode", "socket_group", "user", "pid_file", "spool_dir", "background", "log",
                    "log_facility", "on_error", "dns", "signing", "verifying"});
  std::string text;
  const toml::node* where = nullptr;
  if (!reader->string(root, "", "socket", &text, &where)) {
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
    if (!config->socket.isUnix && !config->socket.text.empty()) {
      reader->error(mode, "socket_mode", "applies to a unix socket only");
    }
  }

  if (reader->string(root, "", "socket_group", &config->socketGroupName, &where)) {
    if (!config->socket.isUnix && !config->socket.text.empty()) {
      reader->error(where, "socket_group", "applies to a unix socket only");
    }
    errno = 0;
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

void readDns(Reader* reader, const toml::table& table, Config* config) {
  const std::string prefix = "dns";
  reader->onlyKeys(table, prefix, {"servers", "timeout_ms", "trust_anchor"});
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
  if (reader->integer(table, prefix, "timeout_ms", 1, 600000, &timeout)) {
    config->dnsTimeoutMs = static_cast<unsigned int>(timeout);
  }
  const toml::node* where = table.get("trust_anchor");
  reader->path(table, prefix, "trust_anchor", &config->dnsTrustAnchor);
  if (!config->dnsTrustAnchor.empty() && ::access(config->dnsTrustAnchor.c_str(), R_OK) != 0) {
    reader->error(where, "dns.trust_anchor",
                  "cannot read \"" + config->dnsTrustAnchor + "\": " + std::strerror(errno));
  }
}

void readSigning(Reader* reader, const toml::table& table, Config* config) {
  const std::string prefix = "signing";
  reader->onlyKeys(table, prefix,
                   {"networks", "authenticated", "canonicalization", "headers", "oversign", "timestamp", "expiry",
                    "domain"});
  std::vector<Network> networks;
  if (reader->strings(table, prefix, "networks", [&networks](const std::string& text, std::string* reason) {
        Network network;
        if (!networkParse(text, &network, reason)) return false;
        networks.push_back(network);
        return true;
      })) {
    config->signNetworks = networks;
  }
  (void)reader->boolean(table, prefix, "authenticated", &config->signAuthenticated);

  std::string text;
  const toml::node* where = nullptr;
  if (reader->string(table, prefix, "canonicalization", &text, &where)) {
    uint32_t flags = 0;
    std::string reason;
    if (!canonicalizationParse(text, &flags, &reason)) {
      reader->error(where, "signing.canonicalization", reason);
    } else {
      config->signFlags = (config->signFlags & ~(DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY)) | flags;
    }
  }
  bool timestamp = true;
  (void)reader->boolean(table, prefix, "timestamp", &timestamp);
  if (!timestamp) config->signFlags &= ~DKIM_FL_TIMESTAMP;
  (void)reader->integer(table, prefix, "expiry", 0, int64_t{10} * 365 * 86400, &config->signExpiry);

  for (const std::string_view list : {std::string_view("headers"), std::string_view("oversign")}) {
    std::vector<std::string> names;
    if (reader->strings(table, prefix, list, [&names](const std::string& name, std::string* reason) {
          if (!headerNameParse(name, reason)) return false;
          for (const std::string& other : names) {
            if (asciiEqualsIgnoreCase(other, name)) {
              *reason = "\"" + name + "\" is listed twice";
              return false;
            }
          }
          names.push_back(name);
          return true;
        })) {
      (list == "headers" ? config->signHeaders : config->oversignHeaders) = names;
    }
  }
  if (table.get("headers") != nullptr) {
    bool hasFrom = false;
    for (const std::string& name : config->signHeaders) hasFrom = hasFrom || asciiEqualsIgnoreCase(name, "From");
    if (!hasFrom) reader->error(table.get("headers"), "signing.headers", "must list From (RFC 6376 5.4)");
  }

  if (const toml::array* domains = reader->tables(table, prefix, "domain")) {
    for (size_t i = 0; i < domains->size(); ++i) {
      readDomain(reader, *domains->get(i)->as_table(), "signing.domain[" + std::to_string(i) + "]", config);
    }
  }
}

void readVerifying(Reader* reader, const toml::table& table, Config* config) {
  const std::string prefix = "verifying";
  reader->onlyKeys(table, prefix, {"enabled", "authserv_id", "on_failure", "on_temporary"});
  (void)reader->boolean(table, prefix, "enabled", &config->verifyEnabled);
  const toml::node* where = nullptr;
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
  Reader reader(path, errors);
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
  if (config->authservId.empty() && config->verifyEnabled) {
    char host[256] = "";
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
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    errors->push_back(path + ": is not a regular file");
    ::close(fd);
    return nullptr;
  }
  if (static_cast<uint64_t>(info.st_size) > kMaxConfigBytes) {
    errors->push_back(path + ": is larger than " + std::to_string(kMaxConfigBytes) + " bytes");
    ::close(fd);
    return nullptr;
  }
  std::string text(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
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

const SigningDomain* configFindDomain(const Config& config, std::string_view domain) {
  const SigningDomain* best = nullptr;
  for (const SigningDomain& entry : config.domains) {
    if (entry.name == domain) return &entry;
    if (!entry.subdomains || domain.size() <= entry.name.size() + 1) continue;
    const std::string_view tail = domain.substr(domain.size() - entry.name.size());
    if (tail == entry.name && domain[domain.size() - entry.name.size() - 1] == '.' &&
        (best == nullptr || best->name.size() < entry.name.size())) {
      best = &entry;
    }
  }
  return best;
}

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
