// Where verify and testkey get keys: records given with --key-record NAME=FILE, and DNS (the DNS
// companion, with the servers, timeout and trust anchor of the command line) for every other name.
#ifndef DKIM_APPS_DKIM_LOOKUP_H_
#define DKIM_APPS_DKIM_LOOKUP_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "dkim.h"
#include "dkim_dns.h"

namespace dkim_cli {

// The record text of a --key-record file: the strings of a zone-file line (as keygen writes
// SELECTOR.txt) joined, or else the whole text with its line breaks and outer white space removed.
[[nodiscard]] std::string keyRecordFileText(std::string_view content);

class KeySource {
 public:
  KeySource() = default;
  KeySource(const KeySource&) = delete;
  KeySource& operator=(const KeySource&) = delete;

  // Reads the --key-record files and configures DNS. Fails with 64 for a bad argument, 66 for a
  // missing file, 65 for a trust anchor file that holds no valid anchor.
  [[nodiscard]] bool setUp(const DnsArgs& dns, const std::vector<std::string>& keyRecords, Failure* failure);

  // A DkimKeyLookup; `user` is the KeySource.
  static int lookup(const char* query, const char* domain, const char* selector, DkimKeyAnswer* answer,
                    void* user);

 private:
  struct DnsDeleter {
    void operator()(DkimDns* dns) const { dkimDnsFree(dns); }
  };
  std::map<std::string, std::string> records_;  // by name in lower case
  std::unique_ptr<DkimDns, DnsDeleter> dns_;
};

}  // namespace dkim_cli

#endif  // DKIM_APPS_DKIM_LOOKUP_H_
