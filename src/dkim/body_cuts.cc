// Prefix digests of one canonical body: the digest is fed up to each cut, copied and the copy
// finished, then fed on. The canonical body cut at a limit is the prefix of the uncut one, so
// every l= of one canonicalization and hash shares one canonicalizer.
#include <openssl/evp.h>

#include "dkim/internal.h"
#include "utils/ossl_ptr.h"

namespace dkim {

namespace {

[[nodiscard]] bool takeCut(EVP_MD_CTX* digest, BodyCut* cut) {
  UniquePtr<EVP_MD_CTX> copy(EVP_MD_CTX_new());
  return copy && EVP_MD_CTX_copy_ex(copy.get(), digest) == 1 &&
         EVP_DigestFinal_ex(copy.get(), cut->md, &cut->mdLength) == 1;
}

}  // namespace

bool bodyDigestFeed(EVP_MD_CTX* digest, BodyCuts* cuts, const void* bytes, size_t n) {
  const auto* at = static_cast<const unsigned char*>(bytes);
  if (cuts != nullptr) {
    while (cuts->next < cuts->count && cuts->cuts[cuts->next].at - cuts->fed <= static_cast<int64_t>(n)) {
      BodyCut* cut = &cuts->cuts[cuts->next];
      const auto part = static_cast<size_t>(cut->at - cuts->fed);
      if (part > 0 && EVP_DigestUpdate(digest, at, part) != 1) return false;
      if (!takeCut(digest, cut)) return false;
      at += part;
      n -= part;
      cuts->fed = cut->at;
      cuts->next += 1;
    }
    cuts->fed += static_cast<int64_t>(n);
  }
  return n == 0 || EVP_DigestUpdate(digest, at, n) == 1;
}

bool bodyCutsFinish(EVP_MD_CTX* digest, BodyCuts* cuts) {
  if (cuts == nullptr) return true;
  for (; cuts->next < cuts->count; ++cuts->next) {
    if (!takeCut(digest, &cuts->cuts[cuts->next])) return false;
  }
  return true;
}

}  // namespace dkim
