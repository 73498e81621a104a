// The daemon's log.
#include "milter/log.h"

#include <unistd.h>

#include "utils/internal.h"

namespace dkim::milter {

namespace {

// A plain global without a lock: logOpen must set it before other threads log.
LogTarget gTarget = LogTarget::kStderr;

// The word stands only in lines for standard error; syslog receives the priority itself. Notices
// and below get no word.
[[nodiscard]] const char* levelWord(int priority) {
  switch (priority) {
    case LOG_EMERG:
    case LOG_ALERT:
    case LOG_CRIT:
    case LOG_ERR:
      return "error: ";
    case LOG_WARNING:
      return "warning: ";
    default:
      return "";
  }
}

}  // namespace

void logOpen(LogTarget target, int facility) {
  gTarget = target;
  // LOG_NDELAY connects at once instead of at the first message.
  if (target == LogTarget::kSyslog) ::openlog("dkim-milter", LOG_PID | LOG_NDELAY, facility);
}

std::string logSafe(std::string_view text) {
  std::string safe(text);
  for (char& c : safe) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Replaced byte for byte, so the length stays the same.
    if (u < ' ' || u == 127) c = '?';
  }
  return safe;
}

void logLine(int priority, std::string_view text) {
  const std::string safe = logSafe(text);
  // The text goes through "%s", so a "%" in it isn't read as a format.
  if (gTarget == LogTarget::kSyslog) {
    ::syslog(priority, "%s", safe.c_str());
    return;
  }
  // One write per line, so that lines of different threads never mix.
  const std::string line = std::string("dkim-milter: ") + levelWord(priority) + safe + "\n";
  (void)fdWriteAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace dkim::milter
