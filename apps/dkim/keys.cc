/*
 * Turns key files into owned EVP_PKEY objects and those into DNS record text. The caller's KeyPtr
 * frees the key.
 */
#include "keys.h"

#include <openssl/evp.h>

#include <vector>

#include "files.h"

namespace dkim_cli {

bool keyFileLoad(const std::string& path, bool allowPublic, KeyPtr* key, Failure* failure) {
  if (!inputReadable(path, failure)) return false;
  key->reset(dkimLoadPrivKey(path.c_str(), nullptr));
  // Tried only after the private form fails, so a file holding both yields the private key.
  if (!*key && allowPublic) key->reset(dkimLoadPubKey(path.c_str(), nullptr));
  if (*key) return true;
  *failure = {kExitDataErr, path + (allowPublic ? ": no private or public key in PEM form" : ": no private key in PEM form")};
  return false;
}

bool keyIsEd25519(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519; }
bool keyIsRsa(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }
int keyBits(EVP_PKEY* key) { return EVP_PKEY_get_bits(key); }

bool keyRecordOf(EVP_PKEY* key, std::string* record) {
  std::vector<char> buffer(1024);
  while (true) {
    const int length = dkimQueryKeyRecord(key, static_cast<unsigned int>(buffer.size()), buffer.data());
    if (length < 0) return false;
    // Only a length below the buffer's size counts as complete; otherwise the buffer doubles, from
    // 1024 up to 65536 bytes, before giving up.
    if (static_cast<size_t>(length) < buffer.size()) {
      record->assign(buffer.data(), static_cast<size_t>(length));
      return true;
    }
    if (buffer.size() >= 64 * 1024) return false;
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace dkim_cli
