/*
 * Turns the verification results of one message into a verdict, an exit status and printable text.
 * The verdict is computed from the signature results; the JSON form carries its word, and
 * verdictExit() maps it to a status, while the text lines show each signature's own result.
 * Nothing is printed or kept here: the functions read the results and return strings or constants,
 * so the caller decides when output appears.
 */
#include "report.h"

#include <cstring>

#include <nlohmann/json.hpp>

namespace dkim_cli {

namespace {

// Appends `text` with the bytes that could break a line (controls) as "?".
void appendPrintable(std::string* out, std::string_view text) {
  // Only the bytes added by this call are examined, so line ends already in the buffer from
  // earlier lines survive.
  const size_t start = out->size();
  out->append(text);
  for (size_t i = start; i < out->size(); ++i) {
    const auto byte = static_cast<unsigned char>((*out)[i]);
    if (byte < 0x20 || byte == 0x7F) (*out)[i] = '?';
  }
}

}  // namespace

Verdict messageVerdict(const DkimVerifyResults& results) {
  if (results.count == 0) return Verdict::kNone;
  bool temporary = false;
  for (size_t i = 0; i < results.count; ++i) {
    const int result = results.signatures[i].result;
    // One passing signature settles the message, whatever the others did: temperror followed by
    // pass is a pass.
    if (result == DKIM_OK) return Verdict::kPass;
    if (std::strcmp(dkimResultWord(result), "temperror") == 0) temporary = true;
  }
  // A temporary failure outranks a permanent one, since a later try might still pass.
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

// No signature and a failed signature share one status; only a temporary failure gets its own, so
// that a script can retry.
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
  // One buffer for every line: a run over many files prints one or two lines per file.
  std::string out;
  // An estimate that saves reallocations, not a limit. A message without signatures still needs
  // room for one line.
  out.reserve((name.size() + 128) * (results.count == 0 ? 1 : results.count));
  if (results.count == 0) {
    appendPrintable(&out, name);
    return out.append(" none\n");
  }
  for (size_t i = 0; i < results.count; ++i) {
    const DkimSignatureResult& s = results.signatures[i];
    appendPrintable(&out, name);
    out.append(" ").append(dkimResultWord(s.result)).append(" d=");
    // The tag values come from the message itself, so they go through appendPrintable(); the words
    // and reasons come from the library and are appended directly.
    appendPrintable(&out, s.domain);
    out.append(" s=");
    appendPrintable(&out, s.selector);
    out.append(" a=");
    appendPrintable(&out, s.algorithm);
    out.append(" dnssec=").append(dnssecWord(s.dnssec));
    if (s.result != DKIM_OK) out.append(" error=\"").append(dkimResultReason(s.result)).append("\"");
    out.push_back('\n');
  }
  return out;
}

std::string reportJson(std::string_view name, const DkimVerifyResults& results) {
  nlohmann::ordered_json signatures = nlohmann::ordered_json::array();
  for (size_t i = 0; i < results.count; ++i) {
    const DkimSignatureResult& s = results.signatures[i];
    // ordered_json keeps the keys in the order written here, where plain json would sort them by
    // name.
    nlohmann::ordered_json one = {
        {"result", dkimResultWord(s.result)}, {"d", s.domain},    {"s", s.selector},
        {"i", s.identity},                   {"a", s.algorithm}, {"b", s.bPrefix},
        {"dnssec", dnssecWord(s.dnssec)},
    };
    // The "error" key is present only for a signature that did not pass.
    if (s.result != DKIM_OK) one["error"] = dkimResultReason(s.result);
    signatures.push_back(std::move(one));
  }
  // dump() with indent -1 writes no line breaks, which keeps each message on one line.
  const nlohmann::ordered_json message = {
      {"file", std::string(name)},
      {"result", verdictWord(messageVerdict(results))},
      {"signatures", std::move(signatures)},
  };
  // Values come from the message: bytes that are not UTF-8 are written as U+FFFD.
  return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace dkim_cli
