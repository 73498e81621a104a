// Public keys: PEM text and files, and keys built from their DER or raw bytes.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dkim.h"
#include "keys/internal.h"
#include "utils/internal.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "OSSL_PARAM integers are read in the native byte order");

// Copies a big-endian magnitude into `out` in the byte order OSSL_PARAM integers use.
void toNativeOrder(std::string_view bigEndian, unsigned char* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::reverse_copy(bigEndian.begin(), bigEndian.end(), out);
  } else {
    std::copy(bigEndian.begin(), bigEndian.end(), out);
  }
}

}  // namespace

EVP_PKEY* pubKeyFromRsaNumbers(const RsaPublicNumbers& numbers) {
  std::array<unsigned char, kKeyDataMaxBytes> modulus;
  std::array<unsigned char, kKeyDataMaxBytes> exponent;
  if (numbers.modulus.size() > modulus.size() || numbers.exponent.size() > exponent.size()) return nullptr;
  // The bits of the modulus (the strict reader gives it without leading zeros, but a caller may not).
  std::string_view magnitude = numbers.modulus;
  while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
  if (magnitude.empty()) return nullptr;
  const int bits = static_cast<int>(8 * magnitude.size()) - std::countl_zero(static_cast<unsigned char>(magnitude.front()));
  toNativeOrder(numbers.modulus, modulus.data());
  toNativeOrder(numbers.exponent, exponent.data());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_N, modulus.data(), numbers.modulus.size()),
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_E, exponent.data(), numbers.exponent.size()),
      OSSL_PARAM_construct_end(),
  };
  UniquePtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!context || EVP_PKEY_fromdata_init(context.get()) <= 0) return nullptr;
  EVP_PKEY* key = nullptr;  // on failure EVP_PKEY_fromdata releases what it made
  if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) return nullptr;
  // An allocation that fails late inside OpenSSL can still report success, with a key of 0 bits
  // that no check accepts: such a key is no key.
  UniquePtr<EVP_PKEY> made(key);
  if (EVP_PKEY_get_bits(made.get()) != bits) return nullptr;
  return made.release();
}

namespace {

// d2i_PUBKEY's key of `der`, when it is an rsaEncryption key with no bytes after the key info or
// after the RSAPublicKey inside it; null otherwise (and when an allocation failed).
[[nodiscard]] EVP_PKEY* pubKeyFromOtherDer(const unsigned char* der, size_t length) {
  // What d2i_PUBKEY does not ask: the DER ends with the key info, the algorithm is rsaEncryption
  // (not RSA-PSS, EC or any other key a record for k=rsa does not describe), and RSAPublicKey
  // fills its bit string.
  const unsigned char* next = der;
  UniquePtr<X509_PUBKEY> info(d2i_X509_PUBKEY(nullptr, &next, static_cast<long>(length)));
  if (!info || next != der + length) return nullptr;
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* bits = nullptr;
  int bitsLength = 0;
  if (X509_PUBKEY_get0_param(&algorithm, &bits, &bitsLength, nullptr, info.get()) != 1) return nullptr;
  if (OBJ_obj2nid(algorithm) != NID_rsaEncryption) return nullptr;
  const unsigned char* contents = bits;
  long contentsLength = 0;
  int tag = 0;
  int tagClass = 0;
  // 0x80 flags an error (or a length past the end), 0x21 the indefinite form.
  const int header = ASN1_get_object(&contents, &contentsLength, &tag, &tagClass, bitsLength);
  if ((header & 0x80) != 0 || header == 0x21) return nullptr;
  if (contents - bits + contentsLength != bitsLength) return nullptr;
  UniquePtr<EVP_PKEY> key(X509_PUBKEY_get(info.get()));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  // An allocation failing late inside OpenSSL can leave a key without its numbers (d2i_PUBKEY's
  // key of a zero modulus has them: it stays d2i_PUBKEY's key).
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  const bool whole = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                     EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  BN_free(n);
  BN_free(e);
  if (!whole) return nullptr;
  return key.release();
}

}  // namespace

EVP_PKEY* pubKeyFromDer(const unsigned char* der, size_t length, bool* failed) {
  if (length > LONG_MAX) return nullptr;
  // OpenSSL's general decoder costs about twenty times as much as building the key from its
  // numbers, and key records nearly always hold this one form.
  RsaPublicNumbers numbers;
  const bool strict = derReadRsaPublicKeyInfo(std::string_view(reinterpret_cast<const char*>(der), length), &numbers);
  if (strict) {
    if (EVP_PKEY* key = pubKeyFromRsaNumbers(numbers)) return key;
  }
  // Other encodings of the same structure are left to OpenSSL, which refuses a malformed key every
  // time, while an allocation that failed inside it (it makes dozens) may pass on a second try. A
  // key in the strict form is sound: when neither route builds it, the failure is the library's
  // own, not the record's.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (EVP_PKEY* key = pubKeyFromOtherDer(der, length)) return key;
    if (strict) break;
  }
  if (failed != nullptr) *failed = strict;
  return nullptr;
}

EVP_PKEY* pubKeyFromEd25519(std::string_view raw) {
  if (raw.size() != kEd25519KeyBytes) return nullptr;
  UniquePtr<EVP_PKEY> key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr,
                                                         reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  // Only a key that holds those bytes leaves (not one that a failing allocation left empty).
  unsigned char back[kEd25519KeyBytes];
  size_t length = sizeof back;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), back, &length) != 1 || length != sizeof back ||
      std::memcmp(back, raw.data(), sizeof back) != 0)
    return nullptr;
  return key.release();
}

}  // namespace dkim

extern "C" {

int dkimQueryPEMPubKey(EVP_PKEY* key, unsigned int bufSize, char* buf) noexcept {
  try {
    if (key == nullptr || (buf == nullptr && bufSize != 0)) return -1;
    dkim::UniquePtr<BIO> text(BIO_new(BIO_s_mem()));
    if (!text || PEM_write_bio_PUBKEY(text.get(), key) != 1) return -1;
    BUF_MEM* memory = nullptr;
    if (BIO_get_mem_ptr(text.get(), &memory) <= 0 || memory == nullptr || memory->length > INT_MAX) return -1;
    // Too small: the size itself tells the caller, and the buffer stays as it was.
    if (memory->length >= bufSize) return static_cast<int>(bufSize);
    std::memcpy(buf, memory->data, memory->length);
    buf[memory->length] = '\0';
    return static_cast<int>(memory->length);
  } catch (...) {
    return -1;
  }
}

EVP_PKEY* dkimLoadPubKey(const char* path, void* passArg) noexcept {
  try {
    if (path == nullptr) return nullptr;
    dkim::UniqueFile file(std::fopen(path, "re"));
    if (!file) return nullptr;
    return PEM_read_PUBKEY(file.get(), nullptr, nullptr, passArg);
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
