// The libmilter side of the daemon: the callbacks, one session per SMTP connection (each on a
// libmilter thread), one Message per mail transaction, and the setup in force, which a reload
// replaces for the messages that start after it.
#ifndef DKIM_APPS_MILTER_MILTER_H_
#define DKIM_APPS_MILTER_MILTER_H_

#include <libmilter/mfapi.h>

#include <memory>

#include "milter/message.h"
#include "milter/spool.h"

namespace dkim::milter {

// Sets the spool (kept until the process ends) and the first setup.
void milterInit(SpoolDirectory* spool, std::shared_ptr<const Setup> setup);
// The setup new messages get; the one in force before stays with the messages that have it.
void milterReplaceSetup(std::shared_ptr<const Setup> setup);
[[nodiscard]] std::shared_ptr<const Setup> milterCurrentSetup();

// The filter description for smfi_register.
[[nodiscard]] smfiDesc milterDescription();

}  // namespace dkim::milter

#endif  // DKIM_APPS_MILTER_MILTER_H_
