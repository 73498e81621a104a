// One message through the milter: spooled as it arrives, then signed or verified at its end. The
// outcome says what the mail server is to do (fields to remove and add, accept, reject or
// tempfail) and what the log line says; the libmilter glue only carries it out.
#ifndef DKIM_APPS_MILTER_MESSAGE_H_
#define DKIM_APPS_MILTER_MESSAGE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dkim.h"
#include "dkim_dns.h"
#include "milter/config.h"
#include "milter/spool.h"

namespace dkim::milter {

// A configuration in force: the checked file and the DNS context made from its settings. Each
// message holds the one in force when it began, so a reload never changes a message in progress;
// the DNS context is released with the last message that uses it.
struct Setup {
  std::shared_ptr<const Config> config;
  DkimDns* dns = nullptr;  // owned

  Setup() = default;
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
  ~Setup() { dkimDnsFree(dns); }
};

// The setup of `config`: its DNS context configured (servers, timeout, trust anchor). Null with
// the reason in `errors` ("FILE: dns: REASON") when the DNS library refuses a setting.
[[nodiscard]] std::shared_ptr<const Setup> setupMake(std::shared_ptr<const Config> config,
                                                     std::vector<std::string>* errors);

// What the mail server is to do with a message.
struct Outcome {
  Action action = Action::kAccept;
  // Authentication-Results fields to remove, by their number among the fields of that name
  // (1 = the first), highest first so that each removal leaves the others' numbers as they were.
  std::vector<int> removeAuthResults;
  // Fields to insert at the top, in this order; each value starts with its space (the mail
  // server passes and takes header values with the space after the colon, SMFIP_HDR_LEADSPC).
  std::vector<std::pair<std::string, std::string>> insert;
  // The SMTP reply of a reject or tempfail: code, enhanced status, text.
  std::string replyCode, replyStatus, replyText;
  std::string log;  // the log line after the queue id
};

// The action for the results of a message's signatures: accept when one passes (or there is
// none); when none passes, on_temporary if one of them failed for a temporary reason (its key
// could not be had now), else on_failure.
[[nodiscard]] Action verifyAction(const DkimVerifyResults& results, const Config& config);

// The header selection for signing a message whose header has `counts[i]` fields named
// `names[i]`: each name as often as the message has it, once more when it is oversigned, every
// entry "+"-prefixed so that it is listed whether or not the field exists (an oversigned field
// added later then breaks the signature).
[[nodiscard]] std::string signHeaderSpec(const std::vector<std::string>& names, const std::vector<size_t>& counts,
                                         const std::vector<bool>& oversigned);

class Message {
 public:
  // `maySign`: the client may have its mail signed (it is in the signing networks, or it
  // authenticated). `client` names it in the log.
  Message(std::shared_ptr<const Setup> setup, SpoolDirectory* spool, bool maySign, std::string client);

  // The parts of the message as the mail server passes them. A failure (the spool cannot be
  // written) is kept for finish(), which then applies on_error.
  void header(std::string_view name, std::string_view value);
  void endOfHeader();
  void body(std::string_view bytes);

  // Signs or verifies the spooled message and removes the spool file.
  [[nodiscard]] Outcome finish();

  [[nodiscard]] const Setup& setup() const { return *setup_; }

 private:
  void fail(std::string reason);
  [[nodiscard]] bool ensureSpool();
  // Signing: the domain to sign for, or null with the reason it is not signed.
  [[nodiscard]] const SigningDomain* signingDomain(std::string* why) const;
  void sign(const SigningDomain& domain, Outcome* outcome);
  void verify(Outcome* outcome);
  void errorOutcome(const std::string& reason, Outcome* outcome) const;

  std::shared_ptr<const Setup> setup_;
  SpoolDirectory* spoolDirectory_;
  bool maySign_;
  std::string client_;
  SpoolFile spool_;
  bool failed_ = false;
  std::string failure_;
  bool headerEnded_ = false;

  // Read from the header as it passes.
  size_t fromCount_ = 0;
  std::string fromValue_;
  std::vector<std::string> signNames_;  // the headers to sign and the oversigned ones, once each
  std::vector<bool> oversigned_;
  std::vector<size_t> signCounts_;
  int authResultsCount_ = 0;
  std::vector<int> forgedAuthResults_;  // numbers of those claiming our authserv-id
};

}  // namespace dkim::milter

#endif  // DKIM_APPS_MILTER_MESSAGE_H_
