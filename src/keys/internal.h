// Internal interfaces of key handling: private keys, public keys and DKIM key records.
#ifndef DKIM_SRC_KEYS_INTERNAL_H_
#define DKIM_SRC_KEYS_INTERNAL_H_

#include <openssl/types.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string_view>

namespace dkim {

// A stream opened with fopen, closed on every path (key files are only read through it).
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// ---- Private keys (priv_key.cc) ----

// True when `key` holds a private key of `type` (DKIM_KEY_RSA or DKIM_KEY_ED25519) of `bits`
// bits (256 for Ed25519) with both halves; RSA keys also have the exponent 65537.
[[nodiscard]] bool privKeyIsSound(EVP_PKEY* key, int type, unsigned int bits);

// A new key of `type` and `bits` (RSA: 1024, 2048, 3072, 4096; Ed25519: 0 or 256), checked with
// privKeyIsSound before it is returned; null for another type or size or a failure.
[[nodiscard]] EVP_PKEY* privKeyGenerate(int type, unsigned int bits);

// ---- DER reader for RSA SubjectPublicKeyInfo (der_reader.cc) ----

// The two numbers of an RSA public key as big-endian magnitudes without leading zero bytes,
// pointing into the DER they were read from.
struct RsaPublicNumbers {
  std::string_view modulus;
  std::string_view exponent;
};

// Reads `der` when it is exactly one RSA SubjectPublicKeyInfo in strict DER: the rsaEncryption
// algorithm with NULL parameters, a BIT STRING with no unused bits holding
// RSAPublicKey SEQUENCE { INTEGER n, INTEGER e }, definite minimal lengths, positive minimal
// INTEGERs and no bytes left over anywhere. Any other input is refused (false), which says only
// that the input is not in this one form, not that OpenSSL would refuse it.
[[nodiscard]] bool derReadRsaPublicKeyInfo(std::string_view der, RsaPublicNumbers* numbers);

// ---- Public keys (pub_key.cc) ----

// Largest decoded p= value of a key record, in bytes (RSA keys up to 7,900 bits or so; a 4096-bit
// key takes 550 bytes). Larger values are refused.
inline constexpr size_t kKeyDataMaxBytes = 1023;

// An RSA public key built from its numbers with EVP_PKEY_fromdata, or null.
[[nodiscard]] EVP_PKEY* pubKeyFromRsaNumbers(const RsaPublicNumbers& numbers);

// The RSA key of a DER SubjectPublicKeyInfo: the strict form takes the fast route of
// pubKeyFromRsaNumbers; any other encoding (and anything the fast route cannot build) gives the
// key d2i_PUBKEY gives, but only when it is an rsaEncryption key (not RSA-PSS, EC, ...) and no
// bytes follow the key info or the RSAPublicKey inside it. New key or null.
[[nodiscard]] EVP_PKEY* pubKeyFromDer(const unsigned char* der, size_t length);

// Scans the key record text in place, splitting it into fields at ";" as strtok_r does (each ";"
// that ends a field read becomes a NUL). Checks v= ("DKIM1") and k= ("rsa") and finds the last p=.
// Whitespace around the tag letter, around "=" and at the end of a value is not part of it.
// Returns true with `keyData` (the p= value, possibly empty, possibly holding inner whitespace)
// when the record is acceptable and has a p= tag; false otherwise.
[[nodiscard]] bool keyRecordFindKeyData(char* record, std::string_view* keyData);

// The key of a p= value: base64 with any whitespace inside ignored, decoding to 1 to
// kKeyDataMaxBytes bytes of DER SubjectPublicKeyInfo. New key or null.
[[nodiscard]] EVP_PKEY* pubKeyFromKeyData(std::string_view keyData);

}  // namespace dkim

#endif  // DKIM_SRC_KEYS_INTERNAL_H_
