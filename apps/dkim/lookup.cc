/*
 * Answers key queries from records given on the command line and turns to DNS for other names.
 * setUp() must succeed first: it reads each record file into records_, under the lower-cased name,
 * and prepares the resolver in dns_. lookup() is the callback that later uses both, reaching them
 * through its `user` pointer. A name found in records_ causes no DNS query.
 */
#include "lookup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "files.h"
#include "names.h"

namespace dkim_cli {

namespace {

// A record file is a few hundred bytes; a large file is a mistake.
constexpr size_t kRecordFileLimit = 64 * 1024;

[[nodiscard]] bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The content of the quoted strings of a zone-file line, joined; "\X" stands for X and "\DDD" for
// the byte of that decimal value, as in zone files.
std::string quotedStringsJoined(std::string_view content) {
  std::string out;
  bool inside = false;
  for (size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    // Outside quotes, the name, "IN TXT" and parentheses are dropped: s1 IN TXT ( "v=DKIM1; "
    // "p=AB" ) gives v=DKIM1; p=AB. A semicolon starts a comment only here; inside quotes it is
    // part of the record.
    if (!inside) {
      if (c == ';') {  // a comment runs to the end of the line
        while (i < content.size() && content[i] != '\n') ++i;
      } else if (c == '"') {
        inside = true;
      }
      continue;
    }
    if (c == '"') {
      inside = false;
    } else if (c == '\\' && i + 1 < content.size()) {
      // "\059" gives 0*100 + 5*10 + 9 = 59, the byte ";". i moves on by 3 and the loop's own step
      // passes the last digit. A backslash that ends the content has nothing to escape and is kept
      // as it is.
      if (i + 3 < content.size() && isDigit(content[i + 1]) && isDigit(content[i + 2]) && isDigit(content[i + 3])) {
        const int value = (content[i + 1] - '0') * 100 + (content[i + 2] - '0') * 10 + (content[i + 3] - '0');
        out.push_back(static_cast<char>(value & 0xFF));
        i += 3;
      } else {
        out.push_back(content[++i]);
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// NAME of --key-record NAME=FILE: selector._domainkey.domain.
[[nodiscard]] bool keyRecordNameValid(const std::string& name) {
  // The search uses a lower-cased copy, so "_DomainKey" matches too. In
  // "s1._domainkey.example.com" the match is at 2; a match at 0 would mean an empty selector.
  const size_t middle = asciiLower(name).find("._domainkey.");
  return middle != std::string::npos && middle != 0 && dnsNameValid(name);
}

}  // namespace

std::string keyRecordFileText(std::string_view content) {
  // A single quote character anywhere selects the zone-file reading. Otherwise the file is the
  // bare record: line breaks are removed, which joins a record split over lines, and blanks at
  // both ends are trimmed, while inner blanks stay.
  if (content.find('"') != std::string_view::npos) return quotedStringsJoined(content);
  std::string out;
  for (const char c : content) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  const size_t first = out.find_first_not_of(" \t");
  // Nothing but blanks gives an empty string, which setUp() reports as a file without a record.
  if (first == std::string::npos) return std::string();
  const size_t last = out.find_last_not_of(" \t");
  return out.substr(first, last - first + 1);
}

bool KeySource::setUp(const DnsArgs& dns, const std::vector<std::string>& keyRecords, Failure* failure) {
  for (const std::string& argument : keyRecords) {
    // Splits at the first "=", so FILE may itself contain that character.
    const size_t equals = argument.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == argument.size()) {
      *failure = {kExitUsage, "--key-record " + argument + ": expected NAME=FILE"};
      return false;
    }
    const std::string name = argument.substr(0, equals);
    const std::string file = argument.substr(equals + 1);
    if (!keyRecordNameValid(name)) {
      *failure = {kExitUsage, "--key-record " + argument + ": NAME must be selector._domainkey.domain"};
      return false;
    }
    std::string content;
    if (!readSmallFile(file, kRecordFileLimit, &content, failure)) return false;
    const std::string record = keyRecordFileText(content);
    if (record.empty()) {
      *failure = {kExitDataErr, file + ": holds no key record text"};
      return false;
    }
    // When a name is given twice, in whatever letter case, the later file wins.
    records_[asciiLower(name)] = record;
  }

  dns_.reset(dkimDnsNew());
  if (!dns_) {
    *failure = {kExitSoftware, "memory exhausted"};
    return false;
  }
  for (const std::string& server : dns.servers) {
    std::string address;
    // An argument that cannot be parsed never reaches the resolver, which may then have no error
    // text; the fixed wording below fills in.
    if (!dnsServerArgument(server, &address) || !dkimDnsAddServer(dns_.get(), address.c_str())) {
      const std::string reason = dns_ && dkimDnsError(dns_.get())[0] != '\0' ? dkimDnsError(dns_.get())
                                                                             : "expected ADDR or ADDR:PORT";
      *failure = {kExitUsage, "--dns-server " + server + ": " + reason + " (IPv6 as [ADDR]:PORT)"};
      return false;
    }
  }
  if (dns.timeoutSeconds > 0) {
    // Rounding up keeps a tiny positive timeout from becoming 0: 0.0004 s is 0.4 ms and becomes 1.
    // The range is tested before the cast, because converting a double too large for unsigned int
    // is undefined.
    const double milliseconds = std::ceil(dns.timeoutSeconds * 1000.0);
    if (milliseconds > 4294967295.0 || !dkimDnsSetTimeout(dns_.get(), static_cast<unsigned int>(milliseconds))) {
      *failure = {kExitUsage, "--timeout: out of range"};
      return false;
    }
  }
  if (!dns.trustAnchor.empty()) {
    // stat tells a missing file (66) from one whose content the resolver refuses (65).
    struct stat info;
    if (::stat(dns.trustAnchor.c_str(), &info) != 0) {
      *failure = {kExitNoInput, dns.trustAnchor + ": " + errnoText(errno)};
      return false;
    }
    if (!dkimDnsSetTrustAnchorFile(dns_.get(), dns.trustAnchor.c_str())) {
      *failure = {kExitDataErr, dkimDnsError(dns_.get())};
      return false;
    }
  }
  return true;
}

int KeySource::lookup(const char* query, const char* domain, const char* selector, DkimKeyAnswer* answer,
                      void* user) {
  auto* source = static_cast<KeySource*>(user);
  // A query lacking either name cannot be matched against records_ and goes straight to DNS.
  if (!source->records_.empty() && selector != nullptr && domain != nullptr) {
    const auto found = source->records_.find(keyRecordName(selector, domain));
    if (found != source->records_.end()) {
      // A record from a local file has no DNSSEC validation behind it, so the answer says so.
      dkimKeyAnswerSetDnssec(answer, DKIM_DNSSEC_NONE);
      // Failing to store the record is reported as temporary, not as a missing key, which would
      // count against the message.
      if (!dkimKeyAnswerAddRecord(answer, found->second.data(), found->second.size())) return DKIM_LOOKUP_TRY_LATER;
      return DKIM_LOOKUP_FOUND;
    }
  }
  return dkimDnsLookup(query, domain, selector, answer, source->dns_.get());
}

}  // namespace dkim_cli
