// The key file loaders, dkimLoadPrivKey and dkimLoadPubKey, on a fuzzed file (an in-memory file
// opened by its /proc path). Encrypted files are read with the pass phrase "dkim test pass", the
// one of the encrypted test keys, so that seeds from tests/data/keys decrypt.
//
// Properties: a loaded private key gives its public key as PEM text, which loads back as the same
// key, and saves to a file that loads back as the same key; a loaded public key gives PEM text
// that loads back as the same key.
#include <openssl/evp.h>

#include <string>

#include "dkim.h"
#include "fuzz_support.h"
#include "utils/ossl_ptr.h"

namespace {

char passPhrase[] = "dkim test pass";

// The PEM text of `key`'s public part, checked to load back as the same key.
void checkPublicText(EVP_PKEY* key, dkim_fuzz::MemFile* scratch) {
  static char text[65536];
  const int n = dkimQueryPEMPubKey(key, sizeof text, text);
  if (n == sizeof text) return;  // too large for the buffer: reported as documented
  FUZZ_CHECK(n > 0, "dkimQueryPEMPubKey failed on a loaded key");
  dkim::UniquePtr<EVP_PKEY> back(dkimLoadPubKey(scratch->set(std::string(text, static_cast<size_t>(n))), nullptr));
  FUZZ_CHECK(back != nullptr, "the public key text does not load back");
  FUZZ_CHECK(EVP_PKEY_eq(back.get(), key) == 1, "the public key text loads back as another key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static dkim_fuzz::MemFile file;
  static dkim_fuzz::MemFile scratch;
  const char* path = file.set(std::string(reinterpret_cast<const char*>(data), size));

  dkim::UniquePtr<EVP_PKEY> privateKey(dkimLoadPrivKey(path, passPhrase));
  if (privateKey != nullptr) {
    checkPublicText(privateKey.get(), &scratch);
    const std::string saved = dkim_fuzz::scratchDir() + "/saved.pem";
    if (dkimSavePrivKey(saved.c_str(), privateKey.get(), nullptr) != 0) {
      dkim::UniquePtr<EVP_PKEY> back(dkimLoadPrivKey(saved.c_str(), passPhrase));
      FUZZ_CHECK(back != nullptr && EVP_PKEY_eq(back.get(), privateKey.get()) == 1,
                 "a saved key does not load back as the same key");
    }
  }
  dkim::UniquePtr<EVP_PKEY> publicKey(dkimLoadPubKey(path, passPhrase));
  if (publicKey != nullptr) checkPublicText(publicKey.get(), &scratch);
  return 0;
}
