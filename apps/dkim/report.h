// What dkim verify prints for a message: its verdict, one line per signature, a JSON object, and
// the verdict's exit status.
#ifndef DKIM_APPS_DKIM_REPORT_H_
#define DKIM_APPS_DKIM_REPORT_H_

#include <string>
#include <string_view>

#include "cli.h"
#include "dkim.h"

namespace dkim_cli {

enum class Verdict { kPass, kFail, kNone, kTemperror };

// pass when a signature passes; none without signatures; temperror when none passes and one
// failed temporarily; fail otherwise.
[[nodiscard]] Verdict messageVerdict(const DkimVerifyResults& results);
[[nodiscard]] const char* verdictWord(Verdict verdict);
// 0 for pass, 2 for temperror, 1 otherwise.
[[nodiscard]] Exit verdictExit(Verdict verdict);
// "secure", "insecure", "bogus" or "none".
[[nodiscard]] const char* dnssecWord(int dnssec);

// One line per signature, "NAME RESULT d=... s=... a=... dnssec=..." and for a signature that does
// not pass ` error="reason"`; "NAME none" for a message without signatures. Bytes that could
// break a line (controls) print as "?".
[[nodiscard]] std::string reportLines(std::string_view name, const DkimVerifyResults& results);

// {"file": ..., "result": ..., "signatures": [...]} on one line, bytes that are not UTF-8 as U+FFFD.
[[nodiscard]] std::string reportJson(std::string_view name, const DkimVerifyResults& results);

}  // namespace dkim_cli

#endif  // DKIM_APPS_DKIM_REPORT_H_
