// dkim verify: every signature of each message, keys from --key-record files and DNS.
#include <memory>
#include <string>

#include "cli.h"
#include "dkim.h"
#include "files.h"
#include "jobs.h"
#include "lookup.h"
#include "report.h"

namespace dkim_cli {

namespace {

// Verifies the signatures of messages named on the command line, or of standard input when none is
// named, and turns each message into a JobResult with an exit code and text. verifyRun sets up one
// KeySource that all messages share, then hands the files to jobsRun. verifyFile and
// verifyStandardInput first learn whether lines end in a bare LF, then both go through verifyPath,
// which calls the library and formats the outcome. Library memory is owned by smart pointers that
// release it with dkimFree.
struct ResultsDeleter {
  void operator()(DkimVerifyResults* results) const { dkimFree(results); }
};
using ResultsPtr = std::unique_ptr<DkimVerifyResults, ResultsDeleter>;
struct TextDeleter {
  void operator()(char* text) const { dkimFree(text); }
};

// `path` is what gets opened and `name` is what the user reads; they differ for standard input,
// where the spool's path is opened but "-" is reported.
JobResult verifyPath(const VerifyArgs& args, KeySource* source, const std::string& path, const std::string& name,
                     bool bareLf) {
  JobResult job;
  DkimVerifyOptions options;
  dkimVerifyOptionsInit(&options);
  options.lookup = KeySource::lookup;
  options.user = source;
  if (bareLf) options.flags |= DKIM_FL_BARE_LF;
  DkimVerifyResults* raw = nullptr;
  const int status = dkimVerifyMessage(path.c_str(), &options, &raw);
  // Ownership is taken before the status is looked at, so results handed back along with an error
  // are freed too. An OK status without results counts as a failure and ends as kExitIoErr.
  ResultsPtr results(raw);
  if (status != DKIM_OK || !results) {
    job.code = status == DKIM_ERR_OPEN      ? kExitNoInput
               : status == DKIM_ERR_MESSAGE ? kExitDataErr
                                            : kExitIoErr;
    const char* reason = status == DKIM_ERR_OPEN      ? "cannot open the message"
                         : status == DKIM_ERR_MESSAGE ? "the header block is malformed"
                                                      : "verification failed (a read error, or memory exhausted)";
    job.err = "dkim: " + name + ": " + reason + "\n";
    return job;
  }
  const Verdict verdict = messageVerdict(*results);
  job.code = verdictExit(verdict);
  // The header field takes precedence over JSON when both are asked for. If formatting fails,
  // kExitSoftware replaces the code already derived from the verdict.
  if (!args.authResults.empty()) {
    std::unique_ptr<char, TextDeleter> field(dkimAuthResults(results.get(), args.authResults.c_str(), nullptr));
    if (!field) {
      job.code = kExitSoftware;
      job.err = "dkim: " + name + ": cannot format the Authentication-Results field\n";
      return job;
    }
    job.out = std::string("Authentication-Results: ") + field.get() + "\n";
  } else if (args.json) {
    job.out = reportJson(name, *results);
  } else {
    job.out = reportLines(name, *results);
  }
  return job;
}

JobResult verifyFile(const VerifyArgs& args, KeySource* source, const std::string& path) {
  JobResult job;
  Failure failure{kExitOk, ""};
  bool bareLf = false;
  if (!firstLineEndsInBareLf(path, &bareLf, &failure)) {
    job.code = failure.code;
    job.err = "dkim: " + failure.message + "\n";
    return job;
  }
  return verifyPath(args, source, path, path, bareLf);
}

JobResult verifyStandardInput(const VerifyArgs& args, KeySource* source) {
  JobResult job;
  Failure failure{kExitOk, ""};
  // The spool must stay in scope until verifyPath returns, because the message is read back
  // through its path.
  UnnamedFile spool;
  bool bareLf = false;
  if (!spoolStandardInput(&spool, &bareLf, &failure)) {
    job.code = failure.code;
    job.err = "dkim: " + failure.message + "\n";
    return job;
  }
  return verifyPath(args, source, spool.path(), "-", bareLf);
}

}  // namespace

Exit verifyRun(const VerifyArgs& args) {
  size_t standardInputs = 0;
  for (const std::string& file : args.files) standardInputs += file == "-" ? 1 : 0;
  if (standardInputs > 1) return reportFailure({kExitUsage, "standard input (\"-\") can be read once"});
  KeySource source;
  Failure failure{kExitOk, ""};
  if (!source.setUp(args.dns, args.keyRecords, &failure)) return reportFailure(failure);
  if (args.files.empty()) {
    // Verification is finished before jobsRun starts; the single job only hands over the stored
    // result.
    const JobResult job = verifyStandardInput(args, &source);
    return jobsRun(1, 1, false, [&](size_t) { return job; });
  }
  const bool progress = progressWanted(args.files.size(), args.quiet);
  return jobsRun(args.files.size(), args.jobs, progress, [&](size_t index) {
    const std::string& file = args.files[index];
    return file == "-" ? verifyStandardInput(args, &source) : verifyFile(args, &source, file);
  });
}

}  // namespace dkim_cli
