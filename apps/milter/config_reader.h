// The walk of a configuration file's TOML tables, shared by the files that read its sections:
// unknown keys and wrong types refused, each value read with its checks, every mistake collected
// as "FILE:LINE:COLUMN: KEY: REASON" before the loader gives up.
#ifndef DKIM_APPS_MILTER_CONFIG_READER_H_
#define DKIM_APPS_MILTER_CONFIG_READER_H_

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <toml++/toml.h>
#include <vector>

#include "milter/config.h"
#include "milter/config_values.h"

namespace dkim::milter {

// An authserv-id is written as an RFC 2045 token: no space, control or tspecial.
[[nodiscard]] inline bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 127 || std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr) return false;
  }
  return true;
}

// `text` with each control byte written as TOML writes it ("\u000a"): key names may hold any
// byte, and an error is one printable line of the log or the terminal.
[[nodiscard]] inline std::string printable(std::string_view text) {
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

class ConfigReader {
 public:
  ConfigReader(const std::string& path, std::vector<std::string>* errors) : path_(path), errors_(errors) {}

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

// Reads the [signing] table: networks, canonicalization, headers, and the domains with their
// keys (each key file loaded and checked against its algorithm). In config_signing.cc.
void readSigning(ConfigReader* reader, const toml::table& table, Config* config);

}  // namespace dkim::milter

#endif  // DKIM_APPS_MILTER_CONFIG_READER_H_
