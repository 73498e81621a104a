#include "report.h"

#include <cstring>

#include <nlohmann/json.hpp>

namespace dkim_cli {

namespace {

std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return out;
}

}  // namespace

Verdict messageVerdict(const DkimVerifyResults& results) {
  if (results.count == 0) return Verdict::kNone;
  bool temporary = false;
  for (size_t i = 0; i < results.count; ++i) {
    const int result = results.signatures[i].result;
    if (result == DKIM_OK) return Verdict::kPass;
    if (std::strcmp(dkimResultWord(result), "temperror") == 0) temporary = true;
  }
  return temporary ? Verdict::kTemperror : Verdict::kFail;
}

const char* verdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPass:
      return "pass";
    case Verdict::kNone:
      return "none";
    case Verdict::kTemperror:
      return "temperror";
    case Verdict::kFail:
    default:
      return "fail";
  }
}

Exit verdictExit(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPass:
      return kExitOk;
    case Verdict::kTemperror:
      return kExitTemporary;
    case Verdict::kNone:
    case Verdict::kFail:
    default:
      return kExitFail;
  }
}

const char* dnssecWord(int dnssec) {
  switch (dnssec) {
    case DKIM_DNSSEC_SECURE:
      return "secure";
    case DKIM_DNSSEC_INSECURE:
      return "insecure";
    case DKIM_DNSSEC_BOGUS:
      return "bogus";
    case DKIM_DNSSEC_NONE:
    default:
      return "none";
  }
}

std::string reportLines(std::string_view name, const DkimVerifyResults& results) {
  const std::string shownName = printable(name);
  if (results.count == 0) return shownName + " none\n";
  std::string out;
  for (size_t i = 0; i < results.count; ++i) {
    const DkimSignatureResult& s = results.signatures[i];
    out += shownName + " " + dkimResultWord(s.result) + " d=" + printable(s.domain) + " s=" + printable(s.selector) +
           " a=" + printable(s.algorithm) + " dnssec=" + dnssecWord(s.dnssec);
    if (s.result != DKIM_OK) out += std::string(" error=\"") + dkimResultReason(s.result) + "\"";
    out += '\n';
  }
  return out;
}

std::string reportJson(std::string_view name, const DkimVerifyResults& results) {
  nlohmann::ordered_json signatures = nlohmann::ordered_json::array();
  for (size_t i = 0; i < results.count; ++i) {
    const DkimSignatureResult& s = results.signatures[i];
    nlohmann::ordered_json one = {
        {"result", dkimResultWord(s.result)}, {"d", s.domain},    {"s", s.selector},
        {"i", s.identity},                   {"a", s.algorithm}, {"b", s.bPrefix},
        {"dnssec", dnssecWord(s.dnssec)},
    };
    if (s.result != DKIM_OK) one["error"] = dkimResultReason(s.result);
    signatures.push_back(std::move(one));
  }
  const nlohmann::ordered_json message = {
      {"file", std::string(name)},
      {"result", verdictWord(messageVerdict(results))},
      {"signatures", std::move(signatures)},
  };
  // Values come from the message: bytes that are not UTF-8 are written as U+FFFD.
  return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace dkim_cli
