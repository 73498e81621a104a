// dkim: make keys, sign and verify mail, check a published key, from the shell.
//
// The command line is parsed by CLI11; every argument error exits 64 (EX_USAGE), --help 0.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "cli.h"

namespace dkim_cli {

namespace {

// The exit statuses, for every subcommand's --help.
constexpr const char* kExitStatuses =
    "Exit status: 0 success; 1 a failure (verify: a message fails or has no signature; testkey: a\n"
    "mismatch or no record); 2 a temporary failure (DNS; verify: temperror), which outranks 1;\n"
    "64 usage, 65 bad input data, 66 missing input, 73 cannot create the output, 74 an I/O error.";

// Shared by verify and testkey, so both take the same DNS options. CLI11 keeps references to the
// fields of `*dns` and fills them during parse(), so the struct must still be alive then.
void addDnsOptions(CLI::App* command, DnsArgs* dns) {
  command->add_option("--dns-server", dns->servers,
                      "ask this server (recursive, or holding the zone) instead of the system resolver: "
                      "ADDR or ADDR:PORT, an IPv6 ADDR in brackets; repeatable")
      ->type_name("ADDR[:PORT]")
      ->allow_extra_args(false);
  // PositiveNumber refuses 0 and negative values while parsing, so they end as a usage error and
  // not as a lookup without time.
  command->add_option("--timeout", dns->timeoutSeconds, "give up a DNS lookup after this long (default 5)")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber);
  command->add_option("--trust-anchor", dns->trustAnchor,
                      "validate answers with DNSSEC from the DS or DNSKEY records in FILE")
      ->type_name("FILE");
}

}  // namespace

// Binds each subcommand's options to an argument struct, parses once, then hands the struct of the
// chosen subcommand to its run function. The structs are locals of this function because CLI11
// writes into them through references during parse(); moving one into an inner block would leave
// its options dangling.
int run(int argc, char** argv) {
  CLI::App app("Sign and verify mail with DKIM signatures (RFC 6376, RFC 8463).", "dkim");
  // Exactly one subcommand must be given; the dispatch at the end relies on it.
  app.require_subcommand(1);
  app.footer(kExitStatuses);

  KeygenArgs keygen;
  CLI::App* keygenCommand = app.add_subcommand(
      "keygen", "make a key: DIR/SELECTOR.private (PEM PKCS#8, mode 0600) and DIR/SELECTOR.txt, the DNS "
                "record to publish as a zone-file line");
  keygenCommand->add_option("-d", keygen.domain, "the domain the key signs for")->required()->type_name("DOMAIN");
  keygenCommand->add_option("-s", keygen.selector, "the selector")->required()->type_name("SELECTOR");
  // IsMember compares the whole value with case, so "RSA" is refused.
  keygenCommand->add_option("-t", keygen.type, "key type (default rsa)")
      ->type_name("rsa|ed25519")
      ->check(CLI::IsMember({"rsa", "ed25519"}));
  // The option object is kept because its count() later tells whether -b was typed, which the
  // value in keygen.bits cannot tell.
  CLI::Option* bitsOption =
      keygenCommand->add_option("-b", keygen.bits, "RSA key size: 1024, 2048 (default), 3072 or 4096")
          ->type_name("BITS");
  keygenCommand->add_option("-D", keygen.directory, "write the files here (default: the current directory)")
      ->type_name("DIR");
  keygenCommand->add_flag("--force", keygen.force, "replace existing files");
  keygenCommand->footer(kExitStatuses);

  RecordArgs record;
  CLI::App* recordCommand =
      app.add_subcommand("record", "print the key record of a key file: v=DKIM1; k=rsa|ed25519; p=...");
  recordCommand->add_option("-k", record.keyFile, "the key file (PEM, private or public)")
      ->required()
      ->type_name("KEYFILE");
  recordCommand->footer(kExitStatuses);

  SignArgs sign;
  CLI::App* signCommand = app.add_subcommand(
      "sign", "sign messages: FILE to -o OUT, FILEs --in-place, or standard input to standard output");
  signCommand->add_option("-k", sign.keyFile, "the private key file (PEM)")->required()->type_name("KEYFILE");
  signCommand->add_option("-d", sign.domain, "the signing domain (d=)")->required()->type_name("DOMAIN");
  signCommand->add_option("-s", sign.selector, "the selector (s=)")->required()->type_name("SELECTOR");
  // Only the spelling is checked here. Whether the algorithm suits the key is known once the key
  // file is loaded, so signPlanMake() decides that.
  signCommand
      ->add_option("-a", sign.algorithm, "algorithm (default rsa-sha256 for RSA keys, ed25519-sha256 for Ed25519)")
      ->type_name("ALG")
      ->check(CLI::IsMember({"rsa-sha256", "rsa-sha1", "ed25519-sha256"}));
  // No check is attached: the text is taken as given and canonicalizationFlags() refuses a bad one
  // later, also with the usage status.
  signCommand->add_option("-c", sign.canonicalization, "canonicalization (default relaxed/relaxed)")
      ->type_name("HEADER/BODY");
  signCommand->add_option("-H", sign.headers, "fields to sign, as the library's header selection (\"+\" always)")
      ->type_name("NAMES");
  signCommand->add_option("-i", sign.identity, "the identity (i=), @DOMAIN or @ a subdomain")->type_name("IDENTITY");
  signCommand->add_flag("-l", sign.bodyLength, "write l= (the body length signed)");
  signCommand->add_flag("-t", sign.timestamp, "write t= (the signing time)");
  signCommand->add_option("-x", sign.expiry, "write t= and x= that many seconds after it")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber);
  // Kept, like the --in-place option below, so that the two can be declared exclusive.
  CLI::Option* outputOption =
      signCommand->add_option("-o", sign.output, "write the signed message to OUT (never over an existing file)")
          ->type_name("OUT");
  CLI::Option* inPlaceOption = signCommand->add_flag("--in-place", sign.inPlace, "rewrite each FILE signed");
  // The exclusion works in both directions whichever option comes first. The signing code builds
  // on it: with --in-place the output name is empty.
  outputOption->excludes(inPlaceOption);
  // Both bounds are allowed: 1 signs the files one after another, while 0 and 1025 are refused.
  signCommand->add_option("-j", sign.jobs, "sign N files at a time (default 1)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u));
  signCommand->add_flag("-q", sign.quiet, "no progress line");
  // A positional list takes what no option claimed, so files may stand before or between the
  // options.
  signCommand->add_option("FILE", sign.files, "messages (none or \"-\": standard input)");
  signCommand->footer(kExitStatuses);

  VerifyArgs verify;
  CLI::App* verifyCommand = app.add_subcommand(
      "verify", "verify every signature of each message (standard input when no FILE); one line per signature");
  addDnsOptions(verifyCommand, &verify.dns);
  // As with --dns-server, one value per use keeps the FILE arguments after it from being read as
  // further records.
  verifyCommand
      ->add_option("--key-record", verify.keyRecords,
                   "answer NAME (selector._domainkey.domain) from FILE, which holds the record text; repeatable")
      ->type_name("NAME=FILE")
      ->allow_extra_args(false);
  CLI::Option* jsonOption = verifyCommand->add_flag("--json", verify.json, "one JSON object per message per line");
  CLI::Option* authOption =
      verifyCommand
          ->add_option("--auth-results", verify.authResults,
                       "print each message's Authentication-Results field for AUTHSERV-ID")
          ->type_name("AUTHSERV-ID");
  // Each of the two replaces the form of the output, so asking for both is a usage error.
  jsonOption->excludes(authOption);
  verifyCommand->add_option("-j", verify.jobs, "verify N files at a time; results in argument order")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u));
  verifyCommand->add_flag("-q", verify.quiet, "no progress line");
  verifyCommand->add_option("FILE", verify.files, "messages (\"-\": standard input)");
  verifyCommand->footer(kExitStatuses);

  TestkeyArgs testkey;
  CLI::App* testkeyCommand = app.add_subcommand(
      "testkey", "check that the record published for DOMAIN and SELECTOR holds the public half of KEYFILE");
  testkeyCommand->add_option("-d", testkey.domain, "the domain")->required()->type_name("DOMAIN");
  testkeyCommand->add_option("-s", testkey.selector, "the selector")->required()->type_name("SELECTOR");
  testkeyCommand->add_option("-k", testkey.keyFile, "the private key file (PEM)")->required()->type_name("KEYFILE");
  addDnsOptions(testkeyCommand, &testkey.dns);
  testkeyCommand->footer(kExitStatuses);

  try {
    // Fills the argument structs. CLI11 reports a request for help by an exception too, so the
    // handler has to tell it from a real error.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help arrives as a ParseError with the Success code; exit() prints the help text and
    // returns 0.
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
    // An unknown argument says more than the missing option CLI11 would name first.
    const std::vector<std::string> unknown = app.remaining(true);
    // The message is copied since it may be replaced below by one about the unknown argument.
    std::string reason = error.what();
    if (!unknown.empty()) {
      // Without a recognized subcommand the stray word may have been meant as one: "dkim sgin"
      // gives "unknown subcommand or argument: sgin", while "dkim sign --foo" gives "unknown
      // argument: --foo". Only the first unknown word is named.
      reason = "unknown " + std::string(app.get_subcommands().empty() ? "subcommand or argument" : "argument") +
               ": " + unknown[0];
    }
    // Points at the help of the subcommand in use, such as "dkim sign --help", or at the general
    // help when none was recognized.
    const std::string help =
        app.get_subcommands().empty() ? std::string("dkim --help") : "dkim " + app.get_subcommands()[0]->get_name() + " --help";
    reportError(reason + " (" + help + " shows the usage)");
    // CLI11's own error codes are dropped, so that scripts see one status for every kind of
    // argument error.
    return kExitUsage;
  }
  // An error reading or writing a pipe is reported like any other, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);

  // At most one parsed() is true, so the order of these tests does not matter.
  if (keygenCommand->parsed()) {
    // A typed 0 is caught here, where count() shows that -b was given; keygenRun() sees only the
    // number and could not tell it from a field nobody set.
    if (bitsOption->count() != 0 && keygen.bits == 0) {
      reportError("-b 0: RSA keys are 1024, 2048, 3072 or 4096 bits");
      return kExitUsage;
    }
    return keygenRun(keygen);
  }
  if (recordCommand->parsed()) return recordRun(record);
  if (signCommand->parsed()) return signRun(sign);
  if (verifyCommand->parsed()) return verifyRun(verify);
  if (testkeyCommand->parsed()) return testkeyRun(testkey);
  // A fallback only: parse() has already refused a command line without a subcommand.
  return kExitUsage;
}

}  // namespace dkim_cli

// Last stop for exceptions: whatever run() lets through becomes a one-line error and an exit
// status instead of a call to std::terminate. std::bad_alloc derives from std::exception, so its
// handler must come first to be reached.
int main(int argc, char** argv) {
  try {
    return dkim_cli::run(argc, argv);
  } catch (const std::bad_alloc&) {
    dkim_cli::reportError("memory exhausted");
    return dkim_cli::kExitSoftware;
  } catch (const std::exception& error) {
    dkim_cli::reportError(error.what());
    return dkim_cli::kExitSoftware;
  }
}
