// dkim testkey: does the record published for DOMAIN and SELECTOR hold the public half of KEYFILE?
// It signs a short message with the key and verifies it against DNS, as a receiver would, so a
// record that a verifier cannot use (a wrong key, a key of another type, a service or hash
// restriction that shuts out mail) counts as a mismatch.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "cli.h"
#include "dkim.h"
#include "files.h"
#include "keys.h"
#include "lookup.h"
#include "names.h"
#include "report.h"

namespace dkim_cli {

namespace {

struct ResultsDeleter {
  void operator()(DkimVerifyResults* results) const { dkimFree(results); }
};
using ResultsPtr = std::unique_ptr<DkimVerifyResults, ResultsDeleter>;

// The result of one signature made with `key` (rsa-sha1 when `sha1`) and checked against DNS.
[[nodiscard]] bool signAndCheck(const TestkeyArgs& args, EVP_PKEY* key, bool sha1, KeySource* source,
                                DkimSignatureResult* outcome, Failure* failure) {
  UnnamedFile message;
  UnnamedFile signedCopy;
  if (!message.create(failure) || !signedCopy.create(failure)) return false;
  const std::string text = "From: dkim-testkey@" + args.domain +
                           "\r\nSubject: key test\r\n\r\nThis message tests the published key.\r\n";
  if (::write(message.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    *failure = {kExitIoErr, "cannot write a temporary file: " + errnoText(errno)};
    return false;
  }
  DkimSignOptions sign;
  dkimSignOptionsInit(&sign);
  sign.key = key;
  sign.flags = DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY | DKIM_FL_OVERWRITE | (sha1 ? DKIM_FL_SHA1 : 0);
  sign.domain = args.domain.c_str();
  sign.selector = args.selector.c_str();
  if (dkimSignMessage(message.path().c_str(), signedCopy.path().c_str(), &sign) != DKIM_OK) {
    *failure = {kExitSoftware, "cannot sign a test message with " + args.keyFile};
    return false;
  }
  DkimVerifyOptions verify;
  dkimVerifyOptionsInit(&verify);
  verify.lookup = KeySource::lookup;
  verify.user = source;
  DkimVerifyResults* raw = nullptr;
  const int status = dkimVerifyMessage(signedCopy.path().c_str(), &verify, &raw);
  ResultsPtr results(raw);
  if (status != DKIM_OK || !results || results->count != 1) {
    *failure = {kExitSoftware, "cannot verify the test message"};
    return false;
  }
  *outcome = results->signatures[0];
  outcome->domain = outcome->selector = outcome->identity = outcome->algorithm = outcome->canonicalization =
      outcome->bPrefix = "";  // the strings go with the results block
  return true;
}

}  // namespace

Exit testkeyRun(const TestkeyArgs& args) {
  if (!dnsNameValid(args.domain)) return reportFailure({kExitUsage, "-d " + args.domain + ": not a domain name"});
  if (!dnsNameValid(args.selector)) return reportFailure({kExitUsage, "-s " + args.selector + ": not a selector"});
  Failure failure{kExitOk, ""};
  KeyPtr key;
  if (!keyFileLoad(args.keyFile, false, &key, &failure)) return reportFailure(failure);
  const bool rsa = keyIsRsa(key.get());
  if (!rsa && !keyIsEd25519(key.get())) {
    return reportFailure({kExitDataErr, args.keyFile + ": neither an RSA nor an Ed25519 key"});
  }
  KeySource source;
  if (!source.setUp(args.dns, {}, &failure)) return reportFailure(failure);
  const std::string name = keyRecordName(args.selector, args.domain);

  DkimSignatureResult outcome{};
  if (!signAndCheck(args, key.get(), false, &source, &outcome, &failure)) return reportFailure(failure);
  // A record that allows sha1 alone refuses an rsa-sha256 signature: try the hash it allows.
  bool sha1Only = false;
  if (rsa && outcome.result == DKIM_ERR_NO_KEY) {
    DkimSignatureResult sha1{};
    if (!signAndCheck(args, key.get(), true, &source, &sha1, &failure)) return reportFailure(failure);
    if (sha1.result == DKIM_OK) {
      outcome = sha1;
      sha1Only = true;
    }
  }
  std::printf("%s: dnssec %s\n", name.c_str(), dnssecWord(outcome.dnssec));
  switch (outcome.result) {
    case DKIM_OK:
      break;
    case DKIM_ERR_TRY_LATER:
      return reportFailure({kExitTemporary, name + ": the lookup failed for now (a timeout, a server failure" +
                                                std::string(outcome.dnssec == DKIM_DNSSEC_BOGUS ? ", DNSSEC bogus" : "") +
                                                "); try again later"});
    case DKIM_ERR_NO_KEY:
      return reportFailure({kExitFail, name + ": no key record usable with " + args.keyFile +
                                           " (none published, or a key of another type or for other uses)"});
    default:
      return reportFailure({kExitFail, name + ": the published record does not hold the public half of " +
                                           args.keyFile + " (" + dkimResultReason(outcome.result) + ")"});
  }
  std::printf("%s: the published record holds the public half of %s\n", name.c_str(), args.keyFile.c_str());
  if (outcome.testing) {
    std::printf("warning: the record says t=y: the domain is testing DKIM, and verifiers may treat its mail as unsigned\n");
  }
  if (rsa && keyBits(key.get()) < 2048) {
    std::printf("warning: a %d-bit RSA key: keys under 2048 bits are weak (RFC 8301); make a 2048-bit one\n",
                keyBits(key.get()));
  }
  if (sha1Only) {
    std::printf("warning: the record allows sha1 only (h=sha1): verifiers refuse rsa-sha1 (RFC 8301); "
                "allow sha256\n");
  }
  if (std::fflush(stdout) != 0) return reportFailure({kExitIoErr, "cannot write to standard output"});
  return kExitOk;
}

}  // namespace dkim_cli
