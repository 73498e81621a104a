// The libmilter callbacks. Each runs on the thread libmilter gives the SMTP connection; the
// session's state is reached only from there. No exception leaves a callback: a failure becomes
// the configured error action.
#include "milter/milter.h"

#include <libmilter/mfapi.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <string>

#include "milter/log.h"
#include "milter/network.h"

namespace dkim::milter {

namespace {

std::mutex gSetupMutex;
std::shared_ptr<const Setup> gSetup;  // guarded by gSetupMutex
SpoolDirectory* gSpool = nullptr;

struct Session {
  sockaddr_storage address{};
  bool hasAddress = false;
  std::string client = "unknown";
  std::unique_ptr<Message> message;
};

// The header edits the milter makes.
constexpr unsigned long kActions = SMFIF_ADDHDRS | SMFIF_CHGHDRS;
// The only protocol option asked for is SMFIP_HDR_LEADSPC: no step is left out and every step is
// answered. A step left out (SMFIP_NORCPT, ...) still has its macros sent, and a step without a
// reply (SMFIP_NR_HDR, ...) is a packet sent with no answer awaited: over TCP the mail server's
// next packet then waits for the delayed acknowledgement of that one (Nagle's algorithm on its
// side), some 40 ms a message, where a reply costs microseconds.

[[nodiscard]] Session* sessionOf(SMFICTX* ctx) {
  auto* session = static_cast<Session*>(smfi_getpriv(ctx));
  if (session == nullptr) {
    session = new Session;
    smfi_setpriv(ctx, session);
  }
  return session;
}

// The action of an exception or other failure outside the message logic.
[[nodiscard]] sfsistat failureStatus() {
  const std::shared_ptr<const Setup> setup = milterCurrentSetup();
  const Action action = setup ? setup->config->onError : Action::kTempfail;
  return action == Action::kAccept ? SMFIS_CONTINUE : action == Action::kReject ? SMFIS_REJECT : SMFIS_TEMPFAIL;
}

sfsistat onNegotiate(SMFICTX* ctx, unsigned long actions, unsigned long steps, unsigned long, unsigned long,
                     unsigned long* wantActions, unsigned long* wantSteps, unsigned long* want2, unsigned long* want3) {
  try {
    if ((actions & kActions) != kActions) {
      logLine(LOG_ERR, "the mail server does not let the milter add and change header fields: not used");
      return SMFIS_REJECT;
    }
    if ((steps & SMFIP_HDR_LEADSPC) == 0) {
      // Without it the header fields arrive without the space after the colon, and a signature
      // over them (simple header canonicalization) could not be rebuilt.
      logLine(LOG_ERR, "the mail server cannot pass header fields as received (SMFIP_HDR_LEADSPC): not used");
      return SMFIS_REJECT;
    }
    (void)sessionOf(ctx);
    *wantActions = kActions | (actions & SMFIF_SETSYMLIST);
    *wantSteps = SMFIP_HDR_LEADSPC;
    *want2 = 0;
    *want3 = 0;
    if (actions & SMFIF_SETSYMLIST) {
      char authMacros[] = "{auth_authen}";
      char eomMacros[] = "i";
      (void)smfi_setsymlist(ctx, SMFIM_ENVFROM, authMacros);
      (void)smfi_setsymlist(ctx, SMFIM_EOM, eomMacros);
    }
    return SMFIS_CONTINUE;
  } catch (...) {
    return SMFIS_REJECT;
  }
}

sfsistat onConnect(SMFICTX* ctx, char*, _SOCK_ADDR* address) {
  try {
    Session* session = sessionOf(ctx);
    if (address != nullptr) {
      const size_t size = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                          : address->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                           : 0;
      if (size != 0) {
        std::memcpy(&session->address, address, size);
        session->hasAddress = true;
      }
    }
    session->client = session->hasAddress ? networkAddressText(reinterpret_cast<sockaddr*>(&session->address))
                                          : std::string("local");
    return SMFIS_CONTINUE;
  } catch (...) {
    return failureStatus();
  }
}

sfsistat onEnvfrom(SMFICTX* ctx, char**) {
  try {
    Session* session = sessionOf(ctx);
    std::shared_ptr<const Setup> setup = milterCurrentSetup();
    const Config& config = *setup->config;
    // Mail with no client address was submitted on this host (the sendmail command).
    bool maySign = !session->hasAddress ||
                   networkListContains(config.signNetworks, reinterpret_cast<sockaddr*>(&session->address));
    char authMacro[] = "{auth_authen}";
    const char* user = smfi_getsymval(ctx, authMacro);
    if (config.signAuthenticated && user != nullptr && *user != '\0') maySign = true;
    session->message.reset();
    session->message = std::make_unique<Message>(std::move(setup), gSpool, maySign, session->client);
    return SMFIS_CONTINUE;
  } catch (...) {
    return failureStatus();
  }
}

sfsistat onHeader(SMFICTX* ctx, char* name, char* value) {
  try {
    Session* session = sessionOf(ctx);
    if (session->message) session->message->header(name ? name : "", value ? value : "");
    return SMFIS_CONTINUE;
  } catch (...) {
    return failureStatus();
  }
}

sfsistat onEndOfHeader(SMFICTX* ctx) {
  try {
    Session* session = sessionOf(ctx);
    if (session->message) session->message->endOfHeader();
    return SMFIS_CONTINUE;
  } catch (...) {
    return failureStatus();
  }
}

sfsistat onBody(SMFICTX* ctx, unsigned char* bytes, size_t length) {
  try {
    Session* session = sessionOf(ctx);
    if (session->message) session->message->body(std::string_view(reinterpret_cast<char*>(bytes), length));
    return SMFIS_CONTINUE;
  } catch (...) {
    return failureStatus();
  }
}

sfsistat onEndOfMessage(SMFICTX* ctx) {
  Session* session = nullptr;
  try {
    session = sessionOf(ctx);
    if (!session->message) return SMFIS_CONTINUE;
    Outcome outcome = session->message->finish();
    const Config& config = *session->message->setup().config;
    session->message.reset();

    // Removals first, highest number first, then the new fields on top.
    bool edited = true;
    char arName[] = "Authentication-Results";
    for (const int index : outcome.removeAuthResults) {
      edited = edited && smfi_chgheader(ctx, arName, index, nullptr) == MI_SUCCESS;
    }
    for (auto field = outcome.insert.rbegin(); edited && field != outcome.insert.rend(); ++field) {
      edited = smfi_insheader(ctx, 0, field->first.data(), field->second.data()) == MI_SUCCESS;
    }
    if (!edited) {
      outcome.action = config.onError;
      outcome.replyCode = outcome.action == Action::kReject ? "550" : "451";
      outcome.replyStatus = outcome.action == Action::kReject ? "5.3.0" : "4.3.0";
      outcome.replyText = "message cannot be signed or verified now";
      outcome.log += " error=\"the mail server refused a header change\" action=" +
                     std::string(actionName(outcome.action));
    }

    char queueMacro[] = "i";
    const char* queueId = smfi_getsymval(ctx, queueMacro);
    logLine(outcome.action == Action::kAccept && edited ? LOG_INFO : LOG_WARNING,
            std::string(queueId && *queueId ? queueId : "NOQUEUE") + ": " + outcome.log);

    if (outcome.action == Action::kAccept) return SMFIS_CONTINUE;
    (void)smfi_setreply(ctx, outcome.replyCode.data(), outcome.replyStatus.data(), outcome.replyText.data());
    return outcome.action == Action::kReject ? SMFIS_REJECT : SMFIS_TEMPFAIL;
  } catch (...) {
    if (session != nullptr) session->message.reset();
    logLine(LOG_ERR, "a message could not be handled: memory exhausted");
    return failureStatus();
  }
}

sfsistat onAbort(SMFICTX* ctx) {
  Session* session = static_cast<Session*>(smfi_getpriv(ctx));
  if (session != nullptr) session->message.reset();  // removes its spool file
  return SMFIS_CONTINUE;
}

sfsistat onClose(SMFICTX* ctx) {
  delete static_cast<Session*>(smfi_getpriv(ctx));
  smfi_setpriv(ctx, nullptr);
  return SMFIS_CONTINUE;
}

}  // namespace

void milterInit(SpoolDirectory* spool, std::shared_ptr<const Setup> setup) {
  gSpool = spool;
  milterReplaceSetup(std::move(setup));
}

void milterReplaceSetup(std::shared_ptr<const Setup> setup) {
  std::lock_guard<std::mutex> lock(gSetupMutex);
  gSetup = std::move(setup);
}

std::shared_ptr<const Setup> milterCurrentSetup() {
  std::lock_guard<std::mutex> lock(gSetupMutex);
  return gSetup;
}

smfiDesc milterDescription() {
  static char name[] = "dkim-milter";
  smfiDesc description{};
  description.xxfi_name = name;
  description.xxfi_version = SMFI_VERSION;
  description.xxfi_flags = kActions | SMFIF_SETSYMLIST;
  description.xxfi_connect = onConnect;
  description.xxfi_envfrom = onEnvfrom;
  description.xxfi_header = onHeader;
  description.xxfi_eoh = onEndOfHeader;
  description.xxfi_body = onBody;
  description.xxfi_eom = onEndOfMessage;
  description.xxfi_abort = onAbort;
  description.xxfi_close = onClose;
  description.xxfi_negotiate = onNegotiate;
  return description;
}

}  // namespace dkim::milter
