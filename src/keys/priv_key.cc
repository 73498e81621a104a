// Private keys: generation, PEM files, release.
#include <openssl/evp.h>

#include "dkim.h"

extern "C" {

void dkimFreeKey(EVP_PKEY* key) { EVP_PKEY_free(key); }

}  // extern "C"
