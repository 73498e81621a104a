// The [signing] table of the configuration: who is signed and how, and the table of domains
// with their keys, each key file read and checked when the configuration loads.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dkim.h"
#include "milter/config_reader.h"
#include "utils/internal.h"

namespace dkim::milter {

namespace {

// Reads the private key of `key->file` and checks it against `key->algorithm` (when given).
void loadKey(ConfigReader* reader, const toml::node* where, const toml::node* algorithmWhere, const std::string& prefix,
             SigningKey* key) {
  // Opened here first so that the reason of a failure can be told (the library gives none), and
  // without waiting: a FIFO or a device named by mistake would hold the start (or a reload) for
  // ever, where a key file is a regular file.
  const int fd = ::open(key->file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // The three messages that follow (cannot open, not a regular file, no PEM key) tell apart
  // failures that would otherwise all end as a null key from the library.
  if (fd < 0) {
    reader->error(where, prefix + ".file", "cannot open \"" + key->file + "\": " + std::strerror(errno));
    return;
  }
  struct stat info {};
  // fstat looks at the descriptor just opened, so the verdict is about that very file. A directory
  // also opens read-only without error and is turned away here. The descriptor serves only this
  // test and is closed before the result is acted on, so no return below has to close it.
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  if (!regular) {
    reader->error(where, prefix + ".file", "\"" + key->file + "\" is not a regular file");
    return;
  }
  char noPassphrase[] = "";  // an encrypted key fails instead of asking on a terminal
  UniquePtr<EVP_PKEY> pkey(dkimLoadPrivKey(key->file.c_str(), noPassphrase));
  // From here on `pkey` owns the key, so each early return frees it.
  if (pkey == nullptr) {
    reader->error(where, prefix + ".file",
                  "\"" + key->file + "\" holds no private key in PEM form (or it is encrypted)");
    return;
  }
  // The algorithm is derived from the key itself, never from what the file claims; the configured
  // name is only compared with it further down.
  std::string algorithm;
  switch (EVP_PKEY_get_base_id(pkey.get())) {
    case EVP_PKEY_RSA:
      // The limit is exclusive: a 512-bit key is refused, one of exactly 1024 bits passes. Ed25519
      // keys have one fixed size and need no such check.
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
  // An empty algorithm means that none was given or that readDomain has already refused it and
  // cleared it; both skip the comparison, so one mistake doesn't produce a second error.
  if (!key->algorithm.empty() && key->algorithm != algorithm) {
    reader->error(algorithmWhere, prefix + ".algorithm",
                  "is \"" + key->algorithm + "\" but \"" + key->file + "\" is a key for " + algorithm);
    return;
  }
  // Reached only when every check has passed. On any earlier return `key->key` keeps its former
  // value, which for readDomain's fresh SigningKey means that no key was loaded. An omitted
  // algorithm is filled in here.
  key->algorithm = algorithm;
  key->key = std::move(pkey);
}

// Reads one [[signing.domain]] entry, with `prefix` such as "signing.domain[0]" leading its error
// messages. A mistake doesn't stop the reading: it is reported and the remaining keys are still
// checked, so one run shows them all. The entry is appended to `config` even when parts of it
// failed, so `config` may be used only after the reader's failed() has been found false.
void readDomain(ConfigReader* reader, const toml::table& table, const std::string& prefix, Config* config) {
  reader->onlyKeys(table, prefix, {"name", "subdomains", "key"});
  SigningDomain domain;
  std::string name;
  const toml::node* where = nullptr;
  if (!reader->string(table, prefix, "name", &name, &where)) {
    // string() returns false both for an absent key and for a refused value, which it has already
    // reported. `where` tells them apart: it is null only when the key is absent.
    if (where == nullptr) reader->error(&table, prefix + ".name", "missing: the sender domain to sign for");
  } else {
    std::string reason;
    if (!domainNameParse(name, &domain.name, &reason)) {
      reader->error(where, prefix + ".name", reason);
    } else {
      // Only entries read earlier are in the list, so a repeated domain is reported at its later
      // place. Both names are in lower case by now, so "A.example" and "a.example" clash under
      // plain ==.
      for (const SigningDomain& other : config->domains) {
        if (other.name == domain.name) reader->error(where, prefix + ".name", "\"" + name + "\" is listed twice");
      }
    }
  }
  (void)reader->boolean(table, prefix, "subdomains", &domain.subdomains);

  const toml::array* keys = reader->tables(table, prefix, "key");
  if (keys == nullptr || keys->empty()) {
    // A "key" of the wrong type also gives null but was reported by tables(); only an absent one
    // still needs its error.
    if (table.get("key") == nullptr) {
      reader->error(&table, prefix + ".key", "missing: at least one [[signing.domain.key]] with selector and file");
    }
  } else {
    for (size_t i = 0; i < keys->size(); ++i) {
      // as_table() can't be null here: tables() returns only arrays whose elements are all tables.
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
          // Cleared so that a malformed selector, already reported, takes no part in the search
          // for duplicates, neither here nor when later keys are compared with this one.
          key.selector.clear();
        }
        // Selectors are compared within one domain only; two domains may use the same one. Case is
        // ignored because a selector becomes part of a DNS name, where "Mail" and "mail" are the
        // same.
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
          // An empty algorithm makes loadKey skip its comparison, so the refused name isn't
          // reported again as a mismatch with the key.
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
        // Must come after the algorithm has been read, since loadKey compares the key with it.
        // `algorithmNode` is null when none was given; loadKey uses it only for a mismatch, which
        // needs a given name.
        loadKey(reader, fileNode, algorithmNode, keyPrefix, &key);
      }
      // Appended even after an error, so that the selectors of later keys are still compared with
      // this one.
      domain.keys.push_back(std::move(key));
    }
  }
  // An entry whose name was refused goes in with an empty name. It can't cause a false duplicate,
  // since a name that domainNameParse accepts is never empty.
  config->domains.push_back(std::move(domain));
}

}  // namespace

// Overlays the [signing] table on `config`: a key that is absent or refused leaves the value
// `config` already had. There is no result to return; mistakes go to `reader`, and the caller
// learns of them from failed().
void readSigning(ConfigReader* reader, const toml::table& table, Config* config) {
  const std::string prefix = "signing";
  reader->onlyKeys(table, prefix,
                   {"networks", "authenticated", "canonicalization", "headers", "oversign", "timestamp", "expiry",
                    "domain"});
  // Collected aside and copied only when every element parsed, so a list with one bad network
  // doesn't replace the former one in part. An absent key makes strings() return false and changes
  // nothing.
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
      // Both relaxed bits are cleared before the new ones are set, because "simple" is the absence
      // of a bit: with a plain OR, "simple/simple" (flags 0) could not switch off a relaxed
      // default. The other flags stay.
      config->signFlags = (config->signFlags & ~(DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY)) | flags;
    }
  }
  bool timestamp = true;
  (void)reader->boolean(table, prefix, "timestamp", &timestamp);
  // Only an explicit false changes the flag; true or an absent key leaves the bit as `config`
  // brought it.
  if (!timestamp) config->signFlags &= ~DKIM_FL_TIMESTAMP;
  (void)reader->integer(table, prefix, "expiry", 0, int64_t{10} * 365 * 86400, &config->signExpiry);

  // Both lists follow the same rules. `names` starts empty for each, so a name may stand in
  // "headers" and in "oversign", but not twice in one of them, whatever its case: "From" and
  // "from" clash.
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
  // Checked only when the configuration sets the list itself; the built-in default isn't examined.
  if (table.get("headers") != nullptr) {
    bool hasFrom = false;
    for (const std::string& name : config->signHeaders) hasFrom = hasFrom || asciiEqualsIgnoreCase(name, "From");
    if (!hasFrom) reader->error(table.get("headers"), "signing.headers", "must list From (RFC 6376 5.4)");
  }

  if (const toml::array* domains = reader->tables(table, prefix, "domain")) {
    // Entries are read in file order, and each is compared with those already in
    // `config->domains`, so the index in an error message matches the position in the file,
    // counted from 0.
    for (size_t i = 0; i < domains->size(); ++i) {
      readDomain(reader, *domains->get(i)->as_table(), "signing.domain[" + std::to_string(i) + "]", config);
    }
  }
}

}  // namespace dkim::milter
