// Helpers of the key tests: the committed keys of tests/data/keys read straight through
// OpenSSL, dkimCreatePubKeyDNSTXT on a writable copy of a record, an RSA key info of any size
// and the raw bytes of an Ed25519 key. Shared by the key record and private key tests.
#ifndef DKIM_TESTS_KEYS_KEY_FIXTURE_H_
#define DKIM_TESTS_KEYS_KEY_FIXTURE_H_

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <string_view>
#include <vector>

#include "dkim.h"
#include "support/test_util.h"
#include "utils/ossl_ptr.h"

namespace dkim_test::key_fixture {

using dkim::UniquePtr;

inline std::string fixturePath(std::string_view name) {
  return std::string(DKIM_TEST_DATA_DIR) + "/keys/" + std::string(name);
}

inline std::string fixtureText(std::string_view name) { return dkim_test::readFile(fixturePath(name)); }

inline UniquePtr<EVP_PKEY> fixturePublicKey(std::string_view name) {
  const std::string pem = fixtureText(name);
  UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return UniquePtr<EVP_PKEY>(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

inline std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Runs dkimCreatePubKeyDNSTXT on a writable copy of `record`; the copy, as the call left it, goes
// to `after`.
inline UniquePtr<EVP_PKEY> keyOfRecord(const std::string& record, std::string* after = nullptr) {
  std::vector<char> text(record.begin(), record.end());
  text.push_back('\0');
  UniquePtr<EVP_PKEY> key(dkimCreatePubKeyDNSTXT(text.data()));
  if (after != nullptr) *after = std::string(text.data(), record.size());
  return key;
}

inline UniquePtr<EVP_PKEY> fixturePrivateKey(std::string_view name) {
  const std::string pem = fixtureText(name);
  UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return UniquePtr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}


// An RSA SubjectPublicKeyInfo of exactly `size` bytes, with a made-up odd modulus.
inline std::string keyInfoOfSize(size_t size) {
  // 30 82 LL LL | algorithm (15) | 03 82 LL LL 00 | 30 82 LL LL | 02 82 LL LL 00 n | 02 03 01 00 01
  const size_t modulusLength = size - 38;
  std::string modulus(1, '\0');
  modulus += '\xc5';
  modulus += std::string(modulusLength - 2, '\x5a');
  modulus += '\x01';
  auto header = [](unsigned char tag, size_t length) {
    return std::string{static_cast<char>(tag), '\x82', static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
  };
  const std::string integers = header(0x02, modulus.size()) + modulus + std::string("\x02\x03\x01\x00\x01", 5);
  const std::string rsaKey = header(0x30, integers.size()) + integers;
  const std::string bits = header(0x03, rsaKey.size() + 1) + std::string(1, '\0') + rsaKey;
  const std::string algorithm("\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00", 15);
  return header(0x30, algorithm.size() + bits.size()) + algorithm + bits;
}

// The raw 32 bytes of an Ed25519 key.
inline std::string rawEd25519(EVP_PKEY* key) {
  unsigned char raw[32];
  size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw) return {};
  return std::string(reinterpret_cast<char*>(raw), length);
}

}  // namespace dkim_test::key_fixture

#endif  // DKIM_TESTS_KEYS_KEY_FIXTURE_H_
