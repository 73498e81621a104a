// One message through the milter.
#include "milter/message.h"

#include <cstring>

#include "milter/address.h"
#include "milter/auth_results.h"
#include "utils/internal.h"

namespace dkim::milter {

namespace {

// A From field longer than this is not read (mail servers cap header fields far below it).
constexpr size_t kMaxFromBytes = 1 << 20;

// Lets std::unique_ptr give blocks allocated by the dkim library back through dkimFree. A
// unique_ptr holding null never calls its deleter, so results the library left null need no
// special case.
struct FreeBlock {
  void operator()(void* block) const { dkimFree(block); }
};

}  // namespace

// Tries each setting even after one is refused, so a single run reports every mistake in the DNS
// settings. The early returns need no cleanup: the half-built Setup owns the DNS context, and its
// destructor frees it.
std::shared_ptr<const Setup> setupMake(std::shared_ptr<const Config> config, std::vector<std::string>* errors) {
  auto setup = std::make_shared<Setup>();
  setup->dns = dkimDnsNew();
  if (setup->dns == nullptr) {
    errors->push_back(config->path + ": dns: memory exhausted");
    return nullptr;
  }
  const auto refused = [&](const std::string& key) {
    errors->push_back(config->path + ": " + key + ": " + dkimDnsError(setup->dns));
  };
  bool ok = true;
  for (const std::string& server : config->dnsServers) {
    if (dkimDnsAddServer(setup->dns, server.c_str()) != 1) {
      refused("dns.servers");
      ok = false;
    }
  }
  if (dkimDnsSetTimeout(setup->dns, config->dnsTimeoutMs) != 1) {
    refused("dns.timeout_ms");
    ok = false;
  }
  if (!config->dnsTrustAnchor.empty() && dkimDnsSetTrustAnchorFile(setup->dns, config->dnsTrustAnchor.c_str()) != 1) {
    refused("dns.trust_anchor");
    ok = false;
  }
  if (!ok) return nullptr;
  // Moved only now because the lambda above captures `config` by reference and reads its path for
  // the messages.
  setup->config = std::move(config);
  return setup;
}

// One pass decides at once, whatever the other signatures gave. Without a pass the order does not
// matter: a "fail" and a "temperror", either way round, give onTemporary, while two "fail" results
// give onFailure.
Action verifyAction(const DkimVerifyResults& results, const Config& config) {
  bool temporary = false;
  for (size_t i = 0; i < results.count; ++i) {
    const std::string_view word = dkimResultWord(results.signatures[i].result);
    if (word == "pass") return Action::kAccept;
    if (word == "temperror") temporary = true;
  }
  if (results.count == 0) return Action::kAccept;
  return temporary ? config.onTemporary : config.onFailure;
}

// The three vectors run in parallel and must have the same length. For example, names From and
// Subject with counts 1 and 0, only From oversigned, give "+From:+From": From is listed once for
// the field present and once more for oversigning, and Subject not at all.
std::string signHeaderSpec(const std::vector<std::string>& names, const std::vector<size_t>& counts,
                           const std::vector<bool>& oversigned) {
  std::string selection;
  for (size_t i = 0; i < names.size(); ++i) {
    const size_t times = counts[i] + (oversigned[i] ? 1 : 0);
    for (size_t n = 0; n < times; ++n) {
      if (!selection.empty()) selection += ':';
      selection += '+';
      selection += names[i];
    }
  }
  return selection;
}

// Merges the two configured lists into one, comparing names without regard to case. Signing "From,
// To" and oversigning "from, Cc" gives From, To, Cc with flags true, false, true. A name listed
// twice would have its fields counted under both entries and so selected too often. When the
// client may not sign, the lists stay empty and header() counts nothing for them.
Message::Message(std::shared_ptr<const Setup> setup, SpoolDirectory* spool, bool maySign, std::string client)
    : setup_(std::move(setup)), spoolDirectory_(spool), maySign_(maySign), client_(std::move(client)) {
  const Config& config = *setup_->config;
  if (!maySign_) return;
  for (const std::string& name : config.signHeaders) {
    signNames_.push_back(name);
    oversigned_.push_back(false);
  }
  for (const std::string& name : config.oversignHeaders) {
    size_t i = 0;
    while (i < signNames_.size() && !asciiEqualsIgnoreCase(signNames_[i], name)) ++i;
    if (i == signNames_.size()) {
      signNames_.push_back(name);
      oversigned_.push_back(true);
    } else {
      oversigned_[i] = true;
    }
  }
  signCounts_.assign(signNames_.size(), 0);
}

// Only the first reason is kept, since later failures tend to follow from it. The spool file goes
// at once, and from then on the other steps return early until finish() reports the reason.
void Message::fail(std::string reason) {
  if (failed_) return;
  failed_ = true;
  failure_ = std::move(reason);
  spool_.remove();
}

// The spool file is created with the first header field or the end of the header, not in the
// constructor, so a transaction given up after the sender address leaves no file to remove.
bool Message::ensureSpool() {
  if (failed_) return false;
  if (spool_.isOpen()) return true;
  std::string error;
  if (!spool_.create(spoolDirectory_, &error)) {
    fail(error);
    return false;
  }
  return true;
}

void Message::header(std::string_view name, std::string_view value) {
  if (!ensureSpool()) return;
  if (!spool_.addHeader(name, value)) {
    fail(spool_.error());
    return;
  }
  if (asciiEqualsIgnoreCase(name, "From")) {
    ++fromCount_;
    // Only the first From value is stored, because signingDomain() refuses a message with several.
    // A value over the limit leaves the string empty, which is refused there too.
    if (fromCount_ == 1 && value.size() <= kMaxFromBytes) fromValue_ = std::string(value);
  }
  for (size_t i = 0; i < signNames_.size(); ++i) {
    if (asciiEqualsIgnoreCase(name, signNames_[i])) ++signCounts_[i];
  }
  if (asciiEqualsIgnoreCase(name, "Authentication-Results")) {
    // Counts every field of this name, not just the forged ones, because the mail server addresses
    // a field by its position among them. If only the second of three claims our authservId, the
    // list holds 2.
    ++authResultsCount_;
    const Config& config = *setup_->config;
    if (config.verifyEnabled && authResultsClaims(value, config.authservId)) {
      forgedAuthResults_.push_back(authResultsCount_);
    }
  }
}

void Message::endOfHeader() {
  if (!ensureSpool()) return;
  // Set before the spool call so that finish() does not end the header a second time.
  headerEnded_ = true;
  if (!spool_.endHeader()) fail(spool_.error());
}

void Message::body(std::string_view bytes) {
  if (failed_ || !spool_.isOpen()) return;
  if (!spool_.addBody(bytes)) fail(spool_.error());
}

// Drops any edits already planned, since finish() fills in the removals before signing or
// verifying. The 451 reply is also filled in when the action is accept; the end-of-message
// callback then returns before using it.
void Message::errorOutcome(const std::string& reason, Outcome* outcome) const {
  const Config& config = *setup_->config;
  outcome->action = config.onError;
  outcome->insert.clear();
  outcome->removeAuthResults.clear();
  if (config.onError == Action::kReject) {
    outcome->replyCode = "550";
    outcome->replyStatus = "5.3.0";
    outcome->replyText = "message cannot be signed or verified";
  } else {
    outcome->replyCode = "451";
    outcome->replyStatus = "4.3.0";
    outcome->replyText = "message cannot be signed or verified now, try again later";
  }
  outcome->log = "client=" + client_ + " action=" + actionName(outcome->action) + " error=\"" + reason + "\"";
}

// Every address in From must lead to the same configured entry, compared by pointer; one domain
// without a key is enough to refuse. Null is no error: finish() then verifies the message if
// verification is enabled, and adds the reason to the log line.
const SigningDomain* Message::signingDomain(std::string* why) const {
  const Config& config = *setup_->config;
  if (fromCount_ == 0) {
    *why = "no From field";
    return nullptr;
  }
  if (fromCount_ > 1) {
    *why = "several From fields";
    return nullptr;
  }
  if (fromValue_.empty()) {
    *why = "the From field is empty or too long";
    return nullptr;
  }
  std::vector<std::string> domains;
  std::string error;
  if (!fromDomains(fromValue_, &domains, &error)) {
    *why = "the From field cannot be read: " + error;
    return nullptr;
  }
  if (domains.empty()) {
    *why = "the From field holds no address";
    return nullptr;
  }
  const SigningDomain* found = nullptr;
  for (const std::string& domain : domains) {
    const SigningDomain* entry = configFindDomain(config, domain);
    if (entry == nullptr) {
      *why = "no key for From domain " + domain;
      return nullptr;
    }
    if (found != nullptr && entry != found) {
      *why = "the From field holds addresses of several signing domains";
      return nullptr;
    }
    found = entry;
  }
  return found;
}

void Message::sign(const SigningDomain& domain, Outcome* outcome) {
  const Config& config = *setup_->config;
  const std::string selection = signHeaderSpec(signNames_, signCounts_, oversigned_);
  // Sized in full before the loop and never grown, because `pointers` holds addresses of its
  // elements. The options also borrow the text of `selection` and `domain`, so both must outlive
  // the signing call.
  std::vector<DkimSignOptions> options(domain.keys.size());
  std::vector<const DkimSignOptions*> pointers;
  for (size_t i = 0; i < domain.keys.size(); ++i) {
    DkimSignOptions& o = options[i];
    dkimSignOptionsInit(&o);
    o.key = domain.keys[i].key.get();
    o.flags = config.signFlags;
    o.headerSpec = selection.c_str();
    o.domain = domain.name.c_str();
    o.selector = domain.keys[i].selector.c_str();
    o.expiry = config.signExpiry;
    pointers.push_back(&o);
  }
  DkimField* fields = nullptr;
  const int rc = dkimSignFields(spool_.path().c_str(), pointers.data(), pointers.size(), "\n", &fields);
  // Takes ownership before the result is checked, so that each return below frees the fields.
  const std::unique_ptr<DkimField, FreeBlock> owned(fields);
  if (rc != DKIM_OK) {
    errorOutcome(std::string("signing failed: ") + dkimResultReason(rc), outcome);
    return;
  }
  std::string signedAs = "d=" + domain.name;
  for (size_t i = 0; i < domain.keys.size(); ++i) {
    // The result holds one field for each key in the order of the options, so index i matches
    // field and key.
    outcome->insert.emplace_back(fields[i].name, std::string(" ") + fields[i].value);
    signedAs += " s=" + domain.keys[i].selector + "/" + domain.keys[i].algorithm;
  }
  outcome->log = "client=" + client_ + " action=accept signed " + signedAs;
}

void Message::verify(Outcome* outcome) {
  const Config& config = *setup_->config;
  DkimVerifyOptions options;
  dkimVerifyOptionsInit(&options);
  options.lookup = dkimDnsLookup;
  options.user = setup_->dns;
  DkimVerifyResults* results = nullptr;
  const int rc = dkimVerifyMessage(spool_.path().c_str(), &options, &results);
  const std::unique_ptr<DkimVerifyResults, FreeBlock> owned(results);
  std::string value;
  std::string line;
  if (rc == DKIM_ERR_MESSAGE) {
    // The header block cannot be read: no signature in it can be checked.
    value = config.authservId + "; dkim=permerror (malformed header block)";
    line = value;
    outcome->action = config.onFailure;
  } else if (rc != DKIM_OK) {
    errorOutcome(std::string("verification failed: ") + dkimResultReason(rc), outcome);
    return;
  } else {
    // Rendered twice: folded with newlines for the header field, and on one line for the log.
    const std::unique_ptr<char, FreeBlock> folded(dkimAuthResults(results, config.authservId.c_str(), "\n"));
    const std::unique_ptr<char, FreeBlock> oneLine(dkimAuthResults(results, config.authservId.c_str(), nullptr));
    if (folded == nullptr || oneLine == nullptr) {
      errorOutcome("memory exhausted", outcome);
      return;
    }
    value = folded.get();
    line = oneLine.get();
    outcome->action = verifyAction(*results, config);
  }
  outcome->insert.emplace_back("Authentication-Results", " " + value);
  if (outcome->action == Action::kReject) {
    outcome->replyCode = "550";
    outcome->replyStatus = "5.7.20";  // no passing DKIM signature (RFC 7372)
    outcome->replyText = "DKIM signature verification failed";
  } else if (outcome->action == Action::kTempfail) {
    outcome->replyCode = "451";
    outcome->replyStatus = "4.7.5";  // a cryptographic check could not be made now (RFC 3463)
    outcome->replyText = "DKIM signature cannot be verified now, try again later";
  }
  // A message that is refused or deferred is not delivered from here, so the field added above is
  // dropped.
  if (outcome->action != Action::kAccept) outcome->insert.clear();
  outcome->log = "client=" + client_ + " action=" + actionName(outcome->action) + " verified " + line;
}

Outcome Message::finish() {
  Outcome outcome;
  // endOfHeader() can itself fail, so failed_ is tested again before the spool is finished.
  if (!failed_ && !headerEnded_) endOfHeader();  // a message without a header block
  if (!failed_ && !spool_.finish()) fail(spool_.error());
  if (failed_) {
    errorOutcome(failure_, &outcome);
    spool_.remove();
    return outcome;
  }
  const Config& config = *setup_->config;
  if (config.verifyEnabled) {
    // Reversed because the numbers were collected in ascending order: 1 and 3 become 3 and 1.
    // Removing 1 first would turn the third field into the second.
    outcome.removeAuthResults.assign(forgedAuthResults_.rbegin(), forgedAuthResults_.rend());
  }

  std::string notSigned;
  // `notSigned` is filled only for a client that may sign, so mail from others gets no "not
  // signed" note in the log.
  const SigningDomain* domain = maySign_ ? signingDomain(&notSigned) : nullptr;
  if (domain != nullptr) {
    sign(*domain, &outcome);
  } else if (config.verifyEnabled) {
    verify(&outcome);
  } else {
    outcome.log = "client=" + client_ + " action=accept";
  }
  if (!notSigned.empty()) outcome.log += " (not signed: " + notSigned + ")";
  // errorOutcome() may have emptied the removal list, and then nothing is reported as removed.
  if (!forgedAuthResults_.empty() && !outcome.removeAuthResults.empty()) {
    outcome.log += " removed=" + std::to_string(outcome.removeAuthResults.size()) + " Authentication-Results";
  }
  spool_.remove();
  return outcome;
}

}  // namespace dkim::milter
