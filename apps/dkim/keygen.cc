// dkim keygen (a key file and the zone-file line to publish) and dkim record (the key record of a
// key file).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "cli.h"
#include "dkim.h"
#include "files.h"
#include "keys.h"
#include "names.h"

namespace dkim_cli {

namespace {

// DNS character-strings hold at most 255 bytes.
constexpr size_t kTxtStringMax = 255;

// `SELECTOR._domainkey IN TXT ( "..." "..." )`: the record in strings of at most 255 bytes.
std::string zoneFileLine(const std::string& selector, const std::string& record) {
  std::string line = selector + "._domainkey IN TXT (";
  // A 400-byte record becomes two strings, of 255 and 145 bytes. Readers of a TXT record join the
  // strings with nothing between them, so a cut may fall anywhere, even inside the key data.
  for (size_t at = 0; at < record.size(); at += kTxtStringMax) line += " \"" + record.substr(at, kTxtStringMax) + "\"";
  return line + " )\n";
}

// Saves the key under `path`: written beside it and then linked into place (refused when `path`
// exists) or, with `replace`, renamed over it. The key file is the caller's only, mode 0600.
[[nodiscard]] bool keyFilePlace(const std::string& path, EVP_PKEY* key, bool replace, Failure* failure) {
  const size_t slash = path.rfind('/');
  std::string temporary = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                          ".dkim-key-XXXXXX";
  // mkstemp creates the file with mode 0600, so the private key is not written into a file that
  // others can open. Only the name is needed afterwards, as the library writes by path.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    *failure = {kExitCantCreat, "cannot create " + path + ": " + errnoText(errno)};
    return false;
  }
  ::close(fd);
  if (!dkimSavePrivKey(temporary.c_str(), key, nullptr)) {
    ::unlink(temporary.c_str());
    *failure = {kExitIoErr, "cannot write " + path};
    return false;
  }
  // link refuses an existing target even if it appeared after keygenFlow() looked for it, so
  // without `replace` an existing key is not overwritten.
  const bool placed = replace ? ::rename(temporary.c_str(), path.c_str()) == 0
                              : ::link(temporary.c_str(), path.c_str()) == 0;
  // Saved before unlink, which may change errno.
  const int error = errno;
  if (!replace || !placed) ::unlink(temporary.c_str());
  if (!placed) {
    *failure = {kExitCantCreat, "cannot create " + path + ": " + errnoText(error)};
    return false;
  }
  return true;
}

// Runs the checks from cheap to costly: arguments, directory, existing files, and only then key
// generation. Each failing step fills `failure` and returns its code, and files are written only
// once both the key and its record exist in memory.
[[nodiscard]] Exit keygenFlow(const KeygenArgs& args, Failure* failure) {
  if (!dnsNameValid(args.domain)) {
    *failure = {kExitUsage, "-d " + args.domain + ": not a domain name"};
    return failure->code;
  }
  if (!dnsNameValid(args.selector)) {
    *failure = {kExitUsage, "-s " + args.selector + ": not a selector (letters, digits, \"-\", \"_\", dots)"};
    return failure->code;
  }
  // Every type other than "ed25519" is handled as RSA from here on.
  const bool ed25519 = args.type == "ed25519";
  if (ed25519 && args.bits != 0) {
    *failure = {kExitUsage, "-b applies to RSA keys only (an Ed25519 key has one size)"};
    return failure->code;
  }
  // For RSA, 0 stands for "not given" and becomes 2048; an Ed25519 key passes 0 on to the
  // generator, having no size to choose.
  const unsigned int bits = ed25519 ? 0 : (args.bits == 0 ? 2048 : args.bits);
  if (!ed25519 && bits != 1024 && bits != 2048 && bits != 3072 && bits != 4096) {
    *failure = {kExitUsage, "-b " + std::to_string(bits) + ": RSA keys are 1024, 2048, 3072 or 4096 bits"};
    return failure->code;
  }
  struct stat info;
  if (::stat(args.directory.c_str(), &info) != 0) {
    *failure = {kExitCantCreat, "cannot create files in " + args.directory + ": " + errnoText(errno)};
    return failure->code;
  }
  if (!S_ISDIR(info.st_mode)) {
    *failure = {kExitCantCreat, "cannot create files in " + args.directory + ": not a directory"};
    return failure->code;
  }
  // An empty directory name has already failed at stat, so back() has a character to read.
  // Directory "keys" or "keys/" with selector "s1" gives "keys/s1" either way.
  const std::string base = args.directory + (args.directory.back() == '/' ? "" : "/") + args.selector;
  const std::string keyPath = base + ".private";
  const std::string zonePath = base + ".txt";
  // Looks at both names before any work, so that an old .txt file alone also stops the command
  // before a new key is made. The final link repeats the refusal for each file.
  if (!args.force) {
    for (const std::string& path : {keyPath, zonePath}) {
      if (pathExists(path)) {
        *failure = {kExitCantCreat, path + " exists and is kept (--force replaces it)"};
        return failure->code;
      }
    }
  }

  KeyPtr key(dkimGenerateKey(ed25519 ? DKIM_KEY_ED25519 : DKIM_KEY_RSA, bits));
  if (!key) {
    *failure = {kExitSoftware, "key generation failed"};
    return failure->code;
  }
  std::string record;
  // Made before the first file is written, so a failure here leaves the directory as it was.
  if (!keyRecordOf(key.get(), &record)) {
    *failure = {kExitSoftware, "cannot make the key record"};
    return failure->code;
  }
  // The key goes first; if it cannot be placed, no zone file appears for a key that was not saved.
  if (!keyFilePlace(keyPath, key.get(), args.force, failure)) return failure->code;
  if (!writeFileAtomically(zonePath, zoneFileLine(args.selector, record), 0644, args.force, failure)) {
    // The pair belongs together: a key whose record could not be written is not left behind.
    if (!args.force) ::unlink(keyPath.c_str());
    return failure->code;
  }
  return kExitOk;
}

}  // namespace

Exit keygenRun(const KeygenArgs& args) {
  Failure failure{kExitOk, ""};
  // keygenFlow() only describes a failure; printing happens here, once.
  const Exit code = keygenFlow(args, &failure);
  return code == kExitOk ? code : reportFailure(failure);
}

Exit recordRun(const RecordArgs& args) {
  Failure failure{kExitOk, ""};
  KeyPtr key;
  // A public key is enough, since the record holds only the public half.
  if (!keyFileLoad(args.keyFile, true, &key, &failure)) return reportFailure(failure);
  std::string record;
  if (!keyRecordOf(key.get(), &record)) {
    return reportFailure({kExitDataErr, args.keyFile + ": neither an RSA nor an Ed25519 key"});
  }
  record += '\n';
  // stdout is buffered, so fwrite can succeed while the output is still in memory; the flush
  // brings out errors such as a full disk before success is returned.
  if (std::fwrite(record.data(), 1, record.size(), stdout) != record.size() || std::fflush(stdout) != 0) {
    return reportFailure({kExitIoErr, "cannot write to standard output: " + errnoText(errno)});
  }
  return kExitOk;
}

}  // namespace dkim_cli
