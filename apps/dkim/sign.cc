// dkim sign: one signature per message, into -o OUT, in place, or from standard input to standard
// output.
#include <cstdint>
#include <string>

#include "cli.h"
#include "dkim.h"
#include "files.h"
#include "jobs.h"
#include "keys.h"
#include "names.h"

namespace dkim_cli {

namespace {

// What every message of the run shares.
struct SignPlan {
  // Owns the key; `options` holds only a plain pointer to it, so the plan must outlive every
  // signing call.
  KeyPtr key;
  DkimSignOptions options;  // key, flags, tags; DKIM_FL_BARE_LF is set per message
};

// c=: "simple" or "relaxed", for the header, then optionally "/" and the body's.
[[nodiscard]] bool canonicalizationFlags(const std::string& text, uint32_t* flags) {
  // Without a slash, substr(0, npos) takes the whole text as the header part and the body falls
  // back to simple: "relaxed" means relaxed/simple. "relaxed/" has an empty body part and is
  // refused.
  const size_t slash = text.find('/');
  const std::string header = text.substr(0, slash);
  const std::string body = slash == std::string::npos ? "simple" : text.substr(slash + 1);
  // Collected apart from `*flags`, which stays untouched when either half is bad.
  uint32_t out = 0;
  if (header == "relaxed") {
    out |= DKIM_FL_RELAXED_HEADER;
  } else if (header != "simple") {
    return false;
  }
  if (body == "relaxed") {
    out |= DKIM_FL_RELAXED_BODY;
  } else if (body != "simple") {
    return false;
  }
  *flags |= out;
  return true;
}

// -H: names (printable ASCII) separated by space, tab, ":", "," or ";".
[[nodiscard]] bool headerSelectionValid(const std::string& text) {
  // Separators alone, such as "::", name no field, so at least one other byte is required.
  bool anyName = false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ' || byte == '\t' || byte == ':' || byte == ',' || byte == ';') continue;
    if (byte < 0x21 || byte > 0x7E) return false;
    anyName = true;
  }
  return anyName;
}

// Checks the arguments, loads the key and fills the options all messages share. The options point
// into the strings of `args` without copying them, so `args` must stay alive and unchanged as long
// as the plan is used. On failure the plan may be partly filled and must not be used.
[[nodiscard]] bool signPlanMake(const SignArgs& args, SignPlan* plan, Failure* failure) {
  if (!dnsNameValid(args.domain)) {
    *failure = {kExitUsage, "-d " + args.domain + ": not a domain name"};
    return false;
  }
  if (!dnsNameValid(args.selector)) {
    *failure = {kExitUsage, "-s " + args.selector + ": not a selector (letters, digits, \"-\", \"_\", dots)"};
    return false;
  }
  uint32_t flags = 0;
  if (!canonicalizationFlags(args.canonicalization, &flags)) {
    *failure = {kExitUsage, "-c " + args.canonicalization + ": expected HEADER/BODY, each simple or relaxed"};
    return false;
  }
  if (!args.headers.empty() && !headerSelectionValid(args.headers)) {
    *failure = {kExitUsage, "-H: expected field names (printable ASCII) separated by \":\", \",\", \";\" or spaces"};
    return false;
  }
  if (!args.identity.empty() && !identityWithinDomain(args.identity, args.domain)) {
    *failure = {kExitUsage, "-i " + args.identity + ": must end in @" + args.domain + " or @ a subdomain of it"};
    return false;
  }
  // One output name cannot serve several messages, so more than one file implies --in-place from
  // here on.
  if (args.files.size() > 1 && !args.inPlace) {
    *failure = {kExitUsage, "several files are signed only with --in-place"};
    return false;
  }
  // Standard input cannot be rewritten in place or mixed with files. After this loop a "-" can
  // only be the sole entry, which signRun() relies on.
  for (const std::string& file : args.files) {
    if (file == "-" && (args.inPlace || args.files.size() > 1)) {
      *failure = {kExitUsage, "standard input (\"-\") is signed alone, to standard output or -o OUT"};
      return false;
    }
  }
  if (args.inPlace && args.files.empty()) {
    *failure = {kExitUsage, "--in-place needs FILE arguments"};
    return false;
  }
  // A file is never rewritten unless --in-place asks for it.
  if (args.files.size() == 1 && args.files[0] != "-" && !args.inPlace && args.output.empty()) {
    *failure = {kExitUsage, args.files[0] + ": a FILE is signed to -o OUT or, with --in-place, in place"};
    return false;
  }

  // The key file is read after the checks on names and files, so a mistake there is reported
  // without touching it.
  if (!keyFileLoad(args.keyFile, false, &plan->key, failure)) return false;
  const bool ed25519 = keyIsEd25519(plan->key.get());
  if (!ed25519 && !keyIsRsa(plan->key.get())) {
    *failure = {kExitDataErr, args.keyFile + ": neither an RSA nor an Ed25519 key"};
    return false;
  }
  // Without -a the key type picks the algorithm.
  const std::string algorithm = args.algorithm.empty() ? (ed25519 ? "ed25519-sha256" : "rsa-sha256") : args.algorithm;
  // Both sides say "Ed25519", one for the algorithm and one for the key, and must agree. rsa-sha1
  // with an Ed25519 key compares false with true and is refused; with an RSA key it is false on
  // both sides and goes on.
  if ((algorithm == "ed25519-sha256") != ed25519) {
    *failure = {kExitUsage, "-a " + algorithm + ": " + args.keyFile + " holds " +
                                (ed25519 ? "an Ed25519 key, which signs ed25519-sha256 only"
                                        : "an RSA key, which signs rsa-sha256 or rsa-sha1")};
    return false;
  }
  if (algorithm == "rsa-sha1") flags |= DKIM_FL_SHA1;
  if (args.bodyLength) flags |= DKIM_FL_KEEP_LENGTH;
  if (args.timestamp) flags |= DKIM_FL_TIMESTAMP;

  dkimSignOptionsInit(&plan->options);
  // Initialization comes first, since it would otherwise overwrite the fields set from here on.
  plan->options.key = plan->key.get();
  plan->options.flags = flags;
  // Null stands for an option that was not given, here and for the identity below.
  plan->options.headerSpec = args.headers.empty() ? nullptr : args.headers.c_str();
  plan->options.domain = args.domain.c_str();
  plan->options.selector = args.selector.c_str();
  plan->options.identity = args.identity.empty() ? nullptr : args.identity.c_str();
  plan->options.expiry = args.expiry;
  return true;
}

// The failure of a dkimSignMessage() result for the message called `name`.
Failure signFailure(int result, const std::string& name, const std::string& output) {
  // An empty `output` means signing in place, so the text for a write error can then say that the
  // message is unchanged. Each result also gets the exit status that fits its cause.
  switch (result) {
    case DKIM_ERR_OPEN:
      return {kExitNoInput, name + ": cannot open the message"};
    case DKIM_ERR_MESSAGE:
      return {kExitDataErr, name + ": the header block is malformed (nothing was written)"};
    case DKIM_ERR_EXISTS:
      return {kExitCantCreat, output + " exists (nothing was written)"};
    case DKIM_ERR_WRITE:
      return {kExitIoErr, name + ": cannot write the signed message" +
                              (output.empty() ? std::string(" (the message is unchanged)") : " to " + output)};
    case DKIM_ERR_NO_KEY:
      return {kExitSoftware, name + ": no key"};
    default:
      return {kExitIoErr, name + ": signing failed (a read error, or memory exhausted); the message is unchanged"};
  }
}

// Signs one file of the run. Several calls may be active at once with -j, so the shared plan is
// only read, and an error is returned as text in the result instead of being printed here.
JobResult signFile(const SignPlan& plan, const std::string& path, const std::string& output) {
  JobResult result;
  Failure failure{kExitOk, ""};
  bool bareLf = false;
  // The line ending is looked up for each file, because files of one run may differ.
  if (!firstLineEndsInBareLf(path, &bareLf, &failure)) {
    result.code = failure.code;
    result.err = "dkim: " + failure.message + "\n";
    return result;
  }
  // A copy, so that the bare-LF flag of one file does not leak into the next.
  DkimSignOptions options = plan.options;
  if (bareLf) options.flags |= DKIM_FL_BARE_LF;
  // A null output makes the library rewrite the file itself. signPlanMake() lets a named file come
  // here without an output only when --in-place was given.
  const int signedResult = dkimSignMessage(path.c_str(), output.empty() ? nullptr : output.c_str(), &options);
  if (signedResult != DKIM_OK) {
    failure = signFailure(signedResult, path, output);
    result.code = failure.code;
    result.err = "dkim: " + failure.message + "\n";
  }
  return result;
}

// Standard input to standard output, or to -o OUT: spooled to an unnamed file first, since the
// library reads the message twice.
[[nodiscard]] Exit signStandardInput(const SignPlan& plan, const std::string& output) {
  // `spool` must stay in scope until signing ends, because the library opens the message through
  // its path.
  Failure failure{kExitOk, ""};
  UnnamedFile spool;
  bool bareLf = false;
  if (!spoolStandardInput(&spool, &bareLf, &failure)) return reportFailure(failure);
  DkimSignOptions options = plan.options;
  if (bareLf) options.flags |= DKIM_FL_BARE_LF;
  // DKIM_FL_OVERWRITE is not set on this path, so an OUT that appeared after the check in
  // signRun() still ends as DKIM_ERR_EXISTS.
  if (!output.empty()) {
    const int result = dkimSignMessage(spool.path().c_str(), output.c_str(), &options);
    return result == DKIM_OK ? kExitOk : reportFailure(signFailure(result, "standard input", output));
  }
  // The signed message is completed in a second unnamed file before any byte goes out, so a failed
  // signing leaves standard output empty rather than with half a message.
  UnnamedFile signedCopy;
  if (!signedCopy.create(&failure)) return reportFailure(failure);
  options.flags |= DKIM_FL_OVERWRITE;  // the unnamed file exists already
  const int result = dkimSignMessage(spool.path().c_str(), signedCopy.path().c_str(), &options);
  if (result != DKIM_OK) return reportFailure(signFailure(result, "standard input", "standard output"));
  if (!copyToStandardOutput(signedCopy.fd(), &failure)) return reportFailure(failure);
  return kExitOk;
}

}  // namespace

Exit signRun(const SignArgs& args) {
  SignPlan plan;
  Failure failure{kExitOk, ""};
  if (!signPlanMake(args, &plan, &failure)) return reportFailure(failure);
  // Checked before any message is read, so that a long standard input is not consumed only to be
  // refused.
  if (!args.output.empty() && pathExists(args.output)) {
    return reportFailure({kExitCantCreat, args.output + " exists (nothing was written)"});
  }
  // Looking at the first entry is enough, as "-" is accepted only when it stands alone.
  if (args.files.empty() || args.files[0] == "-") return signStandardInput(plan, args.output);
  const bool progress = progressWanted(args.files.size(), args.quiet);
  // The lambda refers to `plan` and `args` by reference, so every job has to finish before this
  // function returns. With several files args.output is empty, so no two jobs write to the same
  // OUT.
  return jobsRun(args.files.size(), args.jobs, progress,
                 [&](size_t index) { return signFile(plan, args.files[index], args.output); });
}

}  // namespace dkim_cli
