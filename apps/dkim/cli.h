// The dkim command: its subcommands' settings (filled in by the argument parser in main.cc), their
// entry points, and the exit statuses every subcommand shares.
#ifndef DKIM_APPS_DKIM_CLI_H_
#define DKIM_APPS_DKIM_CLI_H_

#include <string>
#include <vector>

namespace dkim_cli {

// Exit statuses: 0, 1 and 2 for verdicts, sysexits for the rest.
enum Exit : int {
  kExitOk = 0,
  kExitFail = 1,        // a failure: verify a message fails or has no signature; testkey a mismatch
  kExitTemporary = 2,   // a temporary failure: DNS, a temperror
  kExitUsage = 64,      // EX_USAGE: an argument error
  kExitDataErr = 65,    // EX_DATAERR: bad input data (a malformed message, a file that holds no key)
  kExitNoInput = 66,    // EX_NOINPUT: an input file missing or unreadable
  kExitSoftware = 70,   // EX_SOFTWARE: an internal failure (memory exhausted)
  kExitCantCreat = 73,  // EX_CANTCREAT: the output cannot be created (an existing -o OUT)
  kExitIoErr = 74,      // EX_IOERR: reading or writing failed
};

// The status of several outcomes: errors that stopped work outrank verdicts, 2 outranks 1.
[[nodiscard]] Exit exitWorst(Exit a, Exit b);

// A failure to report: standard error gets "dkim: " + message, the command exits with `code`.
struct Failure {
  Exit code;
  std::string message;
};

struct KeygenArgs {
  std::string domain;
  std::string selector;
  std::string type = "rsa";
  unsigned int bits = 0;  // 0: the default for the type
  std::string directory = ".";
  bool force = false;
};

struct RecordArgs {
  std::string keyFile;
};

struct SignArgs {
  std::string keyFile;
  std::string domain;
  std::string selector;
  std::string algorithm;  // "" : the key's default
  std::string canonicalization = "relaxed/relaxed";
  std::string headers;  // "" : the library's default selection
  std::string identity;
  bool bodyLength = false;
  bool timestamp = false;
  long long expiry = 0;  // seconds; 0: no x=
  std::string output;
  bool inPlace = false;
  unsigned int jobs = 1;
  bool quiet = false;
  std::vector<std::string> files;
};

// The settings of a DNS lookup, shared by verify and testkey.
struct DnsArgs {
  std::vector<std::string> servers;  // as given: ADDR or ADDR:PORT, IPv6 in brackets
  double timeoutSeconds = 0;         // 0: the companion's default
  std::string trustAnchor;
};

struct VerifyArgs {
  DnsArgs dns;
  std::vector<std::string> keyRecords;  // NAME=FILE
  bool json = false;
  std::string authResults;  // authserv-id; "" : none
  unsigned int jobs = 1;
  bool quiet = false;
  std::vector<std::string> files;
};

struct TestkeyArgs {
  std::string domain;
  std::string selector;
  std::string keyFile;
  DnsArgs dns;
};

[[nodiscard]] Exit keygenRun(const KeygenArgs& args);
[[nodiscard]] Exit recordRun(const RecordArgs& args);
[[nodiscard]] Exit signRun(const SignArgs& args);
[[nodiscard]] Exit verifyRun(const VerifyArgs& args);
[[nodiscard]] Exit testkeyRun(const TestkeyArgs& args);

// Writes "dkim: " + message and a newline to standard error.
void reportError(const std::string& message);
// Reports `failure` and returns its code.
[[nodiscard]] Exit reportFailure(const Failure& failure);

}  // namespace dkim_cli

#endif  // DKIM_APPS_DKIM_CLI_H_
