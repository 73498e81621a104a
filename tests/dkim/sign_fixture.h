// Helpers of the signing tests: Ed25519 keys from seeds and their records, the DKIM-Signature
// fields of a signed message, independent Ed25519 signing and checking through OpenSSL, and
// python3-dkim's verdict on every signature of a message.
#ifndef DKIM_TESTS_DKIM_SIGN_FIXTURE_H_
#define DKIM_TESTS_DKIM_SIGN_FIXTURE_H_

#include <openssl/evp.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ossl_ptr.h"

namespace dkim_test {

// The private seed of RFC 8463 A.2 (selector brisbane), base64.
inline constexpr char kRfc8463Seed[] = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
// Another seed, for a second Ed25519 key.
inline constexpr char kOtherSeed[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The Ed25519 private key of a 32-byte seed given in base64.
dkim::UniquePtr<EVP_PKEY> ed25519FromSeed(std::string_view base64Seed);
// "v=DKIM1; k=ed25519; p=<base64 of the raw public key>".
std::string ed25519Record(EVP_PKEY* key);

// The SHA-256 digest of `bytes`, raw, through libcrypto.
std::string sha256Of(std::string_view bytes);
// Ed25519 (PureEdDSA) signature of `message` by `key`, base64, through libcrypto alone.
std::string ed25519SignBase64(EVP_PKEY* key, std::string_view message);
// Whether the base64 signature `b64` (whitespace allowed) is `key`'s Ed25519 signature of
// `message`, through EVP_DigestVerify.
bool ed25519Verifies(EVP_PKEY* key, std::string_view message, std::string_view b64);

// The DKIM-Signature fields of a message in order, each whole: its lines and their line ends.
std::vector<std::string> signatureFields(const std::string& message);

// python3-dkim's verdict on each signature of the message file, top first, joined by spaces
// ("pass fail"). `records` maps a selector to its key record text.
std::string pythonVerdicts(const std::string& messagePath, const std::map<std::string, std::string>& records);

}  // namespace dkim_test

#endif  // DKIM_TESTS_DKIM_SIGN_FIXTURE_H_
