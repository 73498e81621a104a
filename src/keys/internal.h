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
// bytes follow the key info or the RSAPublicKey inside it. New key or null; with null, `*failed`
// (when given) says whether the DER was sound and the key could not be built for want of memory
// or an OpenSSL step, not because of the DER.
[[nodiscard]] EVP_PKEY* pubKeyFromDer(const unsigned char* der, size_t length, bool* failed = nullptr);

// Bytes of a raw Ed25519 public key (RFC 8032), the p= value of a k=ed25519 record.
inline constexpr size_t kEd25519KeyBytes = 32;

// An Ed25519 public key of its kEd25519KeyBytes raw bytes; null for another length or a failure.
[[nodiscard]] EVP_PKEY* pubKeyFromEd25519(std::string_view raw);

// ---- DKIM key records (key_record.cc) ----

// What a key record says besides its key (RFC 6376 3.6.1), for the verifier to apply.
struct KeyRecordInfo {
  int type = 0;                 // DKIM_KEY_RSA (k=rsa or no k=) or DKIM_KEY_ED25519 (k=ed25519)
  bool testing = false;         // t= has the flag y: the domain is testing DKIM
  bool strictIdentity = false;  // t= has the flag s: i= must not be a subdomain of d=
  bool allowsSha256 = true;     // h= absent, or listing sha256
  bool allowsSha1 = true;       // h= absent, or listing sha1
  bool emailService = true;     // s= absent, or listing "email" or "*"
};

// Reads the key record text `record` with every rule of dkimCreatePubKeyDNSTXT (see dkim.h),
// splitting it in place as that does. h=, s= and t= are colon-separated lists (whitespace around
// an item is not part of it, case is ignored, unknown items are passed over); they never refuse
// the record. A tag given more than once can only narrow what the record allows: h= and s= allow
// what every one of them lists, t= has the flags of any. Returns the record's key, with `info`
// filled in, or null (then `info` is unspecified, and `*failed`, when given, says whether the
// record was sound and its key could not be built for want of memory or an OpenSSL step: no
// reason to call the key missing).
[[nodiscard]] EVP_PKEY* keyRecordRead(char* record, KeyRecordInfo* info, bool* failed = nullptr);

}  // namespace dkim

#endif  // DKIM_SRC_KEYS_INTERNAL_H_
