// Keys for the dkim command: loading a key file with a reason on failure, its kind and size, and
// its key record.
#ifndef DKIM_APPS_DKIM_KEYS_H_
#define DKIM_APPS_DKIM_KEYS_H_

#include <memory>
#include <string>

#include "cli.h"
#include "dkim.h"

namespace dkim_cli {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { dkimFreeKey(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Loads the PEM key file `path`: a private key, or with `allowPublic` also a public key. Fails with
// 66 for a missing or unreadable file, 65 for a file that holds no such key.
[[nodiscard]] bool keyFileLoad(const std::string& path, bool allowPublic, KeyPtr* key, Failure* failure);

[[nodiscard]] bool keyIsEd25519(EVP_PKEY* key);
[[nodiscard]] bool keyIsRsa(EVP_PKEY* key);
[[nodiscard]] int keyBits(EVP_PKEY* key);

// "v=DKIM1; k=rsa; p=..." or "v=DKIM1; k=ed25519; p=..." of the key's public half.
[[nodiscard]] bool keyRecordOf(EVP_PKEY* key, std::string* record);

}  // namespace dkim_cli

#endif  // DKIM_APPS_DKIM_KEYS_H_
