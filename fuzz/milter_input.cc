// The milter's readers of a message as the mail server passes it: header fields and body chunks
// into the spool file, the From field's domains (the signing table's key) and the authserv-id of
// existing Authentication-Results fields (the forged ones are removed).
//
// Checks: the spool file holds name ":" value CR LF per field, an empty line and the body, each
// LF that has no CR before it given one (whatever the chunking of the body, a CR at a chunk's end
// included), size() is the file's size, the file is 0600 in a 0700 directory and gone after
// remove(); fromDomains answers the same twice, leaves its output alone on failure, gives only
// lower-case dot-separated atoms or a domain literal, no more domains than "@"s, and reads each
// plain domain back out of "x@DOMAIN"; authResultsServId gives a non-empty id, a token when not
// quoted, read back from "ID; none" and claimed case-insensitively.
//
// Input: byte 0 sets the body chunk size (1 to 256 bytes); then header fields separated by 0xFE,
// each split at its first ":" into name and value; a 0xFF byte ends the header, the rest is the
// body.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "milter/address.h"
#include "milter/auth_results.h"
#include "milter/spool.h"
#include "utils/internal.h"

namespace {

// Each LF without a CR before it gets one (what comes before `text` in the spool ends in no CR).
std::string withCrlf(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

bool isAtextByte(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool isTokenByte(unsigned char c) { return c > ' ' && c < 127 && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr; }

void checkFrom(std::string_view value) {
  std::vector<std::string> domains{"untouched"};
  std::string error;
  const bool ok = dkim::milter::fromDomains(value, &domains, &error);
  std::vector<std::string> again{"untouched"};
  std::string error2;
  FUZZ_CHECK(dkim::milter::fromDomains(value, &again, &error2) == ok && again == domains && error2 == error,
             "fromDomains answers differently the second time");
  if (!ok) {
    FUZZ_CHECK(domains.size() == 1 && domains[0] == "untouched", "a failed read changed the domains");
    FUZZ_CHECK(!error.empty(), "a failed read without a reason");
    return;
  }
  size_t ats = 0;
  for (const char c : value) ats += c == '@' ? 1 : 0;
  FUZZ_CHECK(domains.size() <= ats, "more domains than \"@\"s");
  for (const std::string& domain : domains) {
    FUZZ_CHECK(!domain.empty(), "an empty domain");
    if (domain[0] == '[') {
      FUZZ_CHECK(domain.size() >= 2 && domain.back() == ']', "a domain literal without its brackets");
      continue;
    }
    FUZZ_CHECK(domain.front() != '.' && domain.back() != '.' && domain.find("..") == std::string::npos,
               "a domain with an empty label: " + domain);
    for (const char c : domain) {
      const auto u = static_cast<unsigned char>(c);
      FUZZ_CHECK(c == '.' || isAtextByte(u), "a domain holds a byte that is no atext: " + domain);
      FUZZ_CHECK(!(u >= 'A' && u <= 'Z'), "a domain not in lower case: " + domain);
    }
    std::vector<std::string> single;
    FUZZ_CHECK(dkim::milter::fromDomains("x@" + domain, &single, &error) && single.size() == 1 && single[0] == domain,
               "a domain read does not read back from x@" + domain);
  }
}

void checkAuthResults(std::string_view value) {
  std::string id = "untouched";
  if (!dkim::milter::authResultsServId(value, &id)) {
    FUZZ_CHECK(id == "untouched", "a failed read changed the id");
    FUZZ_CHECK(!dkim::milter::authResultsClaims(value, ""), "an unreadable id claims the empty id");
    return;
  }
  FUZZ_CHECK(!id.empty(), "an empty authserv-id");
  FUZZ_CHECK(dkim::milter::authResultsClaims(value, id), "a value does not claim its own id");
  std::string upper = id;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  FUZZ_CHECK(dkim::milter::authResultsClaims(value, upper), "an id's case matters");
  bool token = true;
  for (const char c : id) token = token && isTokenByte(static_cast<unsigned char>(c));
  if (!token) {
    // Only a quoted string gives anything else.
    size_t at = 0;
    while (at < value.size() && value[at] != '"') ++at;
    FUZZ_CHECK(at < value.size(), "an id that is no token, read from no quoted string: " + id);
    return;
  }
  std::string back;
  FUZZ_CHECK(dkim::milter::authResultsServId(" (c) " + id + "; none", &back) && back == id,
             "a token id does not read back: " + id);
}

void checkSpool(const std::vector<std::pair<std::string_view, std::string_view>>& fields, std::string_view body,
                size_t chunk) {
  static std::unique_ptr<dkim::milter::SpoolDirectory> directory;
  static std::string directoryPath;
  if (!directory) {
    directoryPath = dkim_fuzz::scratchDir() + "/spool";
    std::string error;
    directory = dkim::milter::SpoolDirectory::open(directoryPath, ::geteuid(), ::getegid(), false, &error);
    FUZZ_CHECK(directory != nullptr, "the spool directory cannot be opened: " + error);
    struct stat info {};
    FUZZ_CHECK(::stat(directoryPath.c_str(), &info) == 0 && (info.st_mode & 0777) == 0700,
               "the spool directory is not 0700");
  }
  std::string expected;
  std::string path;
  {
    dkim::milter::SpoolFile file;
    std::string error;
    FUZZ_CHECK(file.create(directory.get(), &error), "a spool file cannot be created: " + error);
    path = file.path();
    struct stat info {};
    FUZZ_CHECK(::stat(path.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600, "a spool file is not 0600");
    for (const auto& [name, value] : fields) {
      FUZZ_CHECK(file.addHeader(name, value), "a header field cannot be spooled");
      expected += std::string(name) + ":" + withCrlf(value) + "\r\n";
    }
    FUZZ_CHECK(file.endHeader(), "the end of the header cannot be spooled");
    expected += "\r\n";
    for (size_t at = 0; at < body.size(); at += chunk) {
      FUZZ_CHECK(file.addBody(body.substr(at, chunk)), "a body chunk cannot be spooled");
    }
    expected += withCrlf(body);
    FUZZ_CHECK(file.finish(), "the spool file cannot be finished");
    const std::string written = dkim_fuzz::readFile(path);
    FUZZ_CHECK(written == expected, "the spool file is not the message with CR LF line ends");
    FUZZ_CHECK(file.size() == written.size(), "size() is not the file's size");
    FUZZ_CHECK(directory->openFiles() == 1, "the directory does not count its open file");
    // The destructor removes it.
  }
  FUZZ_CHECK(!dkim_fuzz::fileExists(path), "a spool file is left after its owner is gone");
  FUZZ_CHECK(directory->openFiles() == 0, "the directory still counts a removed file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = static_cast<size_t>(data[0]) + 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t end = rest.find('\xff');
  const std::string_view header = rest.substr(0, end);
  const std::string_view body = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

  std::vector<std::pair<std::string_view, std::string_view>> fields;
  for (size_t at = 0; at <= header.size() && !header.empty();) {
    size_t next = header.find('\xfe', at);
    if (next == std::string_view::npos) next = header.size();
    const std::string_view field = header.substr(at, next - at);
    const size_t colon = field.find(':');
    fields.emplace_back(field.substr(0, colon), colon == std::string_view::npos ? std::string_view()
                                                                               : field.substr(colon + 1));
    at = next + 1;
  }

  for (const auto& [name, value] : fields) {
    checkFrom(value);
    checkAuthResults(value);
  }
  checkSpool(fields, body, chunk);
  return 0;
}
