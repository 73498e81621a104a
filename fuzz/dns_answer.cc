// The DNS companion's readers of what a server sends: TXT rdata (dnsTxtRdataJoin) and a whole
// libunbound result (dnsAnswerRead), and its checks of the names a signature supplies
// (dnsKeyName, dnsQueryAllowsTxt).
//
// Input: one byte of result flags (rcode in the low 4 bits, 0x10 secure, 0x20 bogus, 0x40 no
// data), then records, each a 2-byte big-endian length and that many rdata bytes; what is left
// after the last whole record is split at its first NUL into a domain and a selector.
//
// Properties: a joined rdata is its bytes without the length bytes, exactly what a plain walk
// gives, and a refused rdata leaves the output as it was; the answer holds exactly the
// well-formed records (up to the cap) for NOERROR with data, none otherwise, and never one of a
// bogus answer; the status follows the rcode and the flags; a name built has its parts, fits DNS
// and holds no byte a resolver would read as an escape.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dkim/key_answer.h"
#include "dns/internal.h"
#include "fuzz_support.h"

namespace {

// The character-strings of an rdata joined, by the plainest walk; false when malformed.
bool referenceJoin(std::string_view rdata, std::string* out) {
  if (rdata.empty()) return false;
  std::string joined;
  size_t at = 0;
  while (at < rdata.size()) {
    const size_t length = static_cast<unsigned char>(rdata[at]);
    if (rdata.size() - at - 1 < length) return false;
    joined.append(rdata.substr(at + 1, length));
    at += 1 + length;
  }
  *out = joined;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const unsigned flags = static_cast<unsigned char>(input[0]);
  std::vector<std::string> rdatas;
  size_t at = 1;
  while (size - at >= 2) {
    const size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
    if (size - at - 2 < length) break;
    rdatas.emplace_back(input.substr(at + 2, length));
    at += 2 + length;
  }
  const std::string_view rest = input.substr(at);

  // Each rdata alone.
  std::vector<std::string> expected;
  for (const std::string& rdata : rdatas) {
    std::string joined = "before";
    std::string reference;
    const bool ok = dkim::dnsTxtRdataJoin(rdata, &joined);
    FUZZ_CHECK(ok == referenceJoin(rdata, &reference), "rdata accepted differently from the plain walk");
    if (!ok) {
      FUZZ_CHECK(joined == "before", "a refused rdata changed the output");
      continue;
    }
    FUZZ_CHECK(joined == "before" + reference, "joined rdata differs from the plain walk");
    expected.push_back(reference);
  }

  // The whole result.
  std::vector<char*> pointers;
  std::vector<int> lengths;
  for (std::string& rdata : rdatas) {
    pointers.push_back(rdata.data());
    lengths.push_back(static_cast<int>(rdata.size()));
  }
  pointers.push_back(nullptr);
  ub_result result{};
  result.qtype = 16;
  result.qclass = 1;
  result.rcode = static_cast<int>(flags & 0x0F);
  result.secure = (flags & 0x10) != 0;
  result.bogus = (flags & 0x20) != 0;
  result.havedata = (flags & 0x40) == 0 && !rdatas.empty();
  result.nxdomain = result.rcode == 3;
  result.data = pointers.data();
  result.len = lengths.data();
  DkimKeyAnswer answer;
  const int status = dkim::dnsAnswerRead(0, &result, &answer);
  if (result.bogus) {
    FUZZ_CHECK(status == DKIM_LOOKUP_TRY_LATER && answer.dnssec == DKIM_DNSSEC_BOGUS && answer.count == 0,
               "a bogus answer was used");
  } else if (result.rcode == 3) {
    FUZZ_CHECK(status == DKIM_LOOKUP_NO_KEY && answer.count == 0, "NXDOMAIN gave records");
  } else if (result.rcode != 0) {
    FUZZ_CHECK(status == DKIM_LOOKUP_TRY_LATER && answer.count == 0, "a failed answer gave records");
  } else if (!result.havedata) {
    FUZZ_CHECK(status == DKIM_LOOKUP_NO_KEY && answer.count == 0, "no data gave records");
  } else {
    FUZZ_CHECK(status == DKIM_LOOKUP_FOUND, "an answer with data was not found");
    const size_t kept = expected.size() < DkimKeyAnswer::kMaxRecords ? expected.size() : DkimKeyAnswer::kMaxRecords;
    FUZZ_CHECK(answer.count == kept, "the answer does not hold exactly the well-formed records");
    for (size_t i = 0; i < answer.count; ++i) {
      FUZZ_CHECK(std::string_view(answer.records[i].text.get(), answer.records[i].length) == expected[i],
                 "a record text differs from its rdata");
    }
  }
  if (!result.bogus && (result.rcode == 0 || result.rcode == 3)) {
    FUZZ_CHECK(answer.dnssec == (result.secure ? DKIM_DNSSEC_SECURE : DKIM_DNSSEC_INSECURE), "wrong DNSSEC status");
  }

  // The query name from the rest.
  const size_t nul = rest.find('\0');
  const std::string_view domain = rest.substr(0, nul);
  const std::string_view selector = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  std::string name = "unchanged";
  if (dkim::dnsKeyName(domain, selector, &name)) {
    FUZZ_CHECK(name == std::string(selector) + "._domainkey." + std::string(domain), "the name lost its parts");
    std::string_view relative = name;
    if (relative.back() == '.') relative.remove_suffix(1);
    FUZZ_CHECK(relative.size() <= 253, "a name longer than DNS carries");
    for (const char c : name) {
      const auto byte = static_cast<unsigned char>(c);
      FUZZ_CHECK(byte > 0x20 && byte < 0x7F && byte != '\\', "a name with a byte a resolver reads differently");
    }
    FUZZ_CHECK(relative.find("..") == std::string_view::npos && relative.front() != '.', "an empty label");
  } else {
    FUZZ_CHECK(name == "unchanged", "a refused name changed the output");
  }
  (void)dkim::dnsQueryAllowsTxt(rest);
  return 0;
}
