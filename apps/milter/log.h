// The daemon's log: syslog or standard error, one line per event, with the bytes a sender chose
// (addresses, field values) made harmless.
#ifndef DKIM_APPS_MILTER_LOG_H_
#define DKIM_APPS_MILTER_LOG_H_

#include <syslog.h>

#include <string>
#include <string_view>

#include "milter/config.h"

namespace dkim::milter {

// Sends what follows to `target` (standard error until called). Not thread-safe: called at start.
void logOpen(LogTarget target, int facility);

// Writes one line at `priority` (LOG_ERR, LOG_WARNING, LOG_INFO); control bytes in `text` become
// "?" so no text can start a line of its own. Safe from any thread.
void logLine(int priority, std::string_view text);

// `text` with control bytes replaced by "?".
[[nodiscard]] std::string logSafe(std::string_view text);

}  // namespace dkim::milter

#endif  // DKIM_APPS_MILTER_LOG_H_
