// Owners for OpenSSL objects and C heap blocks: one deleter per type, so every object the library
// creates is released exactly once on every path. release() is used only where a result is handed
// up to the caller.
#ifndef DKIM_SRC_UTILS_OSSL_PTR_H_
#define DKIM_SRC_UTILS_OSSL_PTR_H_

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

namespace dkim {

template <typename T>
struct Deleter;

#define DKIM_MAKE_DELETER(type, freeFunction)                 \
  template <>                                                 \
  struct Deleter<type> {                                      \
    void operator()(type* object) const { freeFunction(object); } \
  };

DKIM_MAKE_DELETER(EVP_PKEY, EVP_PKEY_free)
DKIM_MAKE_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free)
DKIM_MAKE_DELETER(EVP_MD_CTX, EVP_MD_CTX_free)
DKIM_MAKE_DELETER(BIO, BIO_free_all)
DKIM_MAKE_DELETER(BIGNUM, BN_free)
DKIM_MAKE_DELETER(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free)
DKIM_MAKE_DELETER(OSSL_PARAM, OSSL_PARAM_free)
DKIM_MAKE_DELETER(X509_PUBKEY, X509_PUBKEY_free)

#undef DKIM_MAKE_DELETER

template <typename T>
using UniquePtr = std::unique_ptr<T, Deleter<T>>;

// Heap blocks from malloc/realloc, which is what the library hands up as result strings.
struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};
template <typename T>
using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;
using UniqueChars = UniqueMalloc<char>;

}  // namespace dkim

#endif  // DKIM_SRC_UTILS_OSSL_PTR_H_
