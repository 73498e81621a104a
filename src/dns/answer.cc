// Reading what DNS answers (TXT rdata, libunbound's result) and checking what goes into a query.
#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "dns/internal.h"
#include "utils/internal.h"

namespace dkim {

namespace {

constexpr int kRcodeNoError = 0;
constexpr int kRcodeNxDomain = 3;
// dkimKeyAnswerAddRecord() keeps at most this many records; a refusal below it is lack of memory.
constexpr size_t kAnswerMaxRecords = 16;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 253;

// Checks the labels of a dotted name; `absoluteAllowed` lets it end in one dot.
[[nodiscard]] bool dnsLabelsValid(std::string_view name, bool absoluteAllowed) {
  if (absoluteAllowed && !name.empty() && name.back() == '.') name.remove_suffix(1);
  Cursor cursor = cursorOf(name);
  while (true) {
    std::string_view label;
    const bool more = cursorGetUntil(&cursor, '.', &label);
    if (!more) label = cursorView(cursor);
    if (label.empty() || label.size() > kMaxLabel) return false;
    for (const char c : label) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte <= 0x20 || byte >= 0x7F || byte == '\\') return false;
    }
    if (!more) return true;
    if (!cursorSkip(&cursor, 1)) return false;
  }
}

}  // namespace

bool dnsTxtRdataJoin(std::string_view rdata, std::string* out) {
  if (rdata.empty()) return false;
  // Check the whole rdata before touching `out`, so a bad record leaves it as it was.
  Cursor cursor = cursorOf(rdata);
  size_t total = 0;
  while (cursor.len != 0) {
    unsigned char length = 0;
    std::string_view piece;
    if (!cursorGetByte(&cursor, &length) || !cursorGetBytes(&cursor, length, &piece)) return false;
    total += piece.size();
  }
  out->reserve(out->size() + total);
  cursor = cursorOf(rdata);
  while (cursor.len != 0) {
    unsigned char length = 0;
    std::string_view piece;
    if (!cursorGetByte(&cursor, &length) || !cursorGetBytes(&cursor, length, &piece)) return false;
    out->append(piece);
  }
  return true;
}

int dnsAnswerRead(int err, const ub_result* result, DkimKeyAnswer* answer) {
  if (err != 0 || result == nullptr) return DKIM_LOOKUP_TRY_LATER;
  // A bogus answer carries rcode 0 and the data it was given: none of it may be used.
  if (result->bogus) {
    dkimKeyAnswerSetDnssec(answer, DKIM_DNSSEC_BOGUS);
    return DKIM_LOOKUP_TRY_LATER;
  }
  const int dnssec = result->secure ? DKIM_DNSSEC_SECURE : DKIM_DNSSEC_INSECURE;
  if (result->rcode == kRcodeNxDomain) {
    dkimKeyAnswerSetDnssec(answer, dnssec);
    return DKIM_LOOKUP_NO_KEY;
  }
  // SERVFAIL, REFUSED and the rest: no answer now, perhaps one later.
  if (result->rcode != kRcodeNoError) return DKIM_LOOKUP_TRY_LATER;
  dkimKeyAnswerSetDnssec(answer, dnssec);
  if (!result->havedata || result->data == nullptr || result->len == nullptr) return DKIM_LOOKUP_NO_KEY;

  size_t added = 0;
  for (size_t i = 0; result->data[i] != nullptr; ++i) {
    if (result->len[i] < 0) continue;
    std::string text;
    // A malformed record is passed over like any record the library cannot read.
    if (!dnsTxtRdataJoin(std::string_view(result->data[i], static_cast<size_t>(result->len[i])), &text))
      continue;
    if (!dkimKeyAnswerAddRecord(answer, text.data(), text.size())) {
      if (added < kAnswerMaxRecords) return DKIM_LOOKUP_TRY_LATER;  // memory exhausted
      break;
    }
    ++added;
  }
  return DKIM_LOOKUP_FOUND;
}

bool dnsKeyName(std::string_view domain, std::string_view selector, std::string* name) {
  if (!dnsLabelsValid(selector, false) || !dnsLabelsValid(domain, true)) return false;
  constexpr std::string_view kMiddle = "._domainkey.";
  std::string_view relative = domain;
  if (!relative.empty() && relative.back() == '.') relative.remove_suffix(1);
  if (selector.size() + kMiddle.size() + relative.size() > kMaxName) return false;
  std::string text;
  text.reserve(selector.size() + kMiddle.size() + domain.size());
  text.append(selector).append(kMiddle).append(domain);
  *name = std::move(text);
  return true;
}

bool dnsQueryAllowsTxt(std::string_view query) {
  Cursor cursor = cursorOf(query);
  cursorSkipWhile(&cursor, asciiIsSpace);
  if (cursor.len == 0) return true;
  cursor = cursorOf(query);
  while (true) {
    std::string_view item;
    const bool more = cursorGetUntil(&cursor, ':', &item);
    if (!more) item = cursorView(cursor);
    while (!item.empty() && asciiIsSpace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    if (asciiEqualsIgnoreCase(asciiTrimTrailingSpace(item), "dns/txt")) return true;
    if (!more || !cursorSkip(&cursor, 1)) return false;
  }
}

bool dnsServerAddress(std::string_view text, std::string* out, std::string* reason) {
  std::string_view address = text;
  uint64_t port = 53;
  const size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    address = text.substr(0, at);
    Cursor digits = cursorOf(text.substr(at + 1));
    if (!cursorGetDecimal(&digits, UINT64_MAX, &port) || digits.len != 0 || port == 0 || port > 65535) {
      *reason = "the port of \"" + std::string(text) + "\" is not a number from 1 to 65535";
      return false;
    }
  }
  const std::string host(address);
  unsigned char buffer[sizeof(struct in6_addr)];
  if (host.empty() || (inet_pton(AF_INET, host.c_str(), buffer) != 1 &&
                       inet_pton(AF_INET6, host.c_str(), buffer) != 1)) {
    *reason = "\"" + std::string(text) + "\" is not an IPv4 or IPv6 address (ADDR or ADDR@PORT)";
    return false;
  }
  *out = host + "@" + std::to_string(port);
  return true;
}

}  // namespace dkim
