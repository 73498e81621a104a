// Helpers of the tests of signing with options: two small messages, the options for a key, and
// the library's own verdict on a signed file. Shared by sign_limits_test.cc,
// sign_options_test.cc and sign_ed25519_test.cc.
#ifndef DKIM_TESTS_DKIM_SIGN_OPTIONS_FIXTURE_H_
#define DKIM_TESTS_DKIM_SIGN_OPTIONS_FIXTURE_H_

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "dkim.h"
#include "dkim/verify_fixture.h"

namespace dkim_test::sign_options {

inline constexpr char kShortMessage[] = "From: a@example.com\r\n\r\nbody\r\n";

inline constexpr char kJoeMessage[] =
    "From: Joe SixPack <joe@football.example.com>\r\n"
    "To: Suzie Q <suzie@shopping.example.net>\r\n"
    "Subject: Is dinner ready?\r\n"
    "Date: Fri, 11 Jul 2003 21:00:37 -0700 (PDT)\r\n"
    "\r\n"
    "Hi.\r\n"
    "\r\n"
    "We lost the game. Are you hungry yet?\r\n";

inline DkimSignOptions optionsFor(EVP_PKEY* key, uint32_t flags = 0, const char* headerSpec = nullptr) {
  DkimSignOptions options;
  dkimSignOptionsInit(&options);
  options.key = key;
  options.flags = flags;
  options.headerSpec = headerSpec;
  options.domain = "example.com";
  options.selector = "sel";
  return options;
}

// The library's own verdict on the first signature of `path`, the key built from `record`.
inline int ownVerdict(const std::string& path, const std::string& record, uint32_t flags = 0) {
  dkim_test::FakeKeyLookup lookup;
  lookup.anySelector = record;
  return dkimSignatureValidate(path.c_str(), flags, dkim_test::FakeKeyLookup::lookup, &lookup);
}

inline std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace dkim_test::sign_options

#endif  // DKIM_TESTS_DKIM_SIGN_OPTIONS_FIXTURE_H_
