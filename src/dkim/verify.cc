// Verification of the first DKIM-Signature field of a message: its tags read in the fixed order of
// checks, the body hash against bh=, the header hash, the caller's public key and the signature
// check (signature_check.cc holds the steps).
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <new>

#include "dkim.h"
#include "dkim/internal.h"
#include "dkim/signature_check.h"

namespace dkim {

namespace {

// The key the callback returned passes to the library: released exactly once, on every path.
struct LookupKeyDeleter {
  void operator()(EVP_PKEY* key) const { dkimFreeKey(key); }
};
using LookupKey = std::unique_ptr<EVP_PKEY, LookupKeyDeleter>;

[[nodiscard]] int verifyFirstSignature(const char* msgPath, uint32_t flags, DkimPubKeyLookup lookup, void* user) {
  // Without a callback no signature can be checked; the message is not even opened.
  if (lookup == nullptr) return DKIM_ERR_NO_KEY;

  MessageReader reader;
  const int opened = messageReaderOpen(&reader, msgPath);
  if (opened != DKIM_OK) return opened;

  HeaderListOwner headers;
  const int read = headerListRead(&reader, &headers.list, flags);
  if (read != DKIM_OK) return read;
  if (headerListHasRepeatedFrom(headers.list)) return DKIM_ERR_MESSAGE;

  uint32_t position = 0;
  const HeaderField* signature = headerListFind(&headers.list, &position, 1, 14, "DKIM-Signature");
  if (signature == nullptr) return DKIM_ERR_SIGNATURE;

  // About 6 KiB of working buffers: on the heap, not on a small thread stack.
  std::unique_ptr<SignatureCheck> check(new SignatureCheck);
  const int checked = sigCheckRead(signature->text, flags, check.get());
  if (checked != DKIM_OK) return checked;

  // The reader stands at the first body byte.
  int64_t hashedLength = check->bodyLimit;
  UniqueChars bodyDigest(bodyHash(&reader, check->flags, &hashedLength));
  if (!bodyDigest) return DKIM_ERR_FAILED;
  if (check->bodyHashMissing || std::strcmp(check->bodyHash, bodyDigest.get()) != 0) return DKIM_ERR_BODY_HASH;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  HeaderIndex index;
  if (!headerIndexBuild(headers.list, &index)) return DKIM_ERR_FAILED;
  if (!sigCheckHeaderDigest(&index, *check, digest, &digestLength)) return DKIM_ERR_FAILED;
  if (check->signatureMissing) return DKIM_ERR_SIGNATURE;

  LookupKey key(lookup(check->query, check->domain, check->selector, user));
  if (!key) return DKIM_ERR_NO_KEY;
  const int fits = sigCheckKeyFits(key.get(), check->algorithm);
  if (fits != DKIM_OK) return fits;
  return sigCheckSignature(*check, digest, digestLength, key.get());
}

}  // namespace

}  // namespace dkim

extern "C" {

int dkimSignatureValidate(const char* msgPath, uint32_t flags, DkimPubKeyLookup lookup, void* user) noexcept {
  try {
    return dkim::verifyFirstSignature(msgPath, flags, lookup, user);
  } catch (const std::bad_alloc&) {
    return DKIM_ERR_FAILED;
  } catch (...) {
    return DKIM_ERR_FAILED;
  }
}

}  // extern "C"
