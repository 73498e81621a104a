// The key record reader, dkimCreatePubKeyDNSTXT, on the record text (up to its first NUL), and the
// DER route under it on the raw bytes.
//
// Properties: a key built from a record is an RSA key (an Ed25519 key for k=ed25519) whose DER
// is exactly the decoded p= value, no more; the text is changed only where a ";" became a NUL;
// pubKeyFromDer gives exactly what d2i_PUBKEY gives for the same bytes.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <string>
#include <vector>

#include "dkim.h"
#include "fuzz_support.h"
#include "keys/internal.h"
#include "utils/internal.h"
#include "utils/ossl_ptr.h"

namespace {

bool sameKey(EVP_PKEY* a, EVP_PKEY* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return EVP_PKEY_eq(a, b) == 1;
}

std::string derOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  FUZZ_CHECK(length > 0, "i2d_PUBKEY failed on a key the library built");
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The DER route: the library's fast RSA reader must not change what OpenSSL's decoder gives.
  {
    dkim::UniquePtr<EVP_PKEY> fast(dkim::pubKeyFromDer(data, size));
    const unsigned char* next = data;
    dkim::UniquePtr<EVP_PKEY> general(d2i_PUBKEY(nullptr, &next, static_cast<long>(size)));
    FUZZ_CHECK(sameKey(fast.get(), general.get()), "pubKeyFromDer differs from d2i_PUBKEY");
  }

  const std::string original(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  std::vector<char> record(original.begin(), original.end());
  record.push_back('\0');
  dkim::UniquePtr<EVP_PKEY> key(dkimCreatePubKeyDNSTXT(record.data()));
  for (size_t i = 0; i < original.size(); ++i) {
    FUZZ_CHECK(record[i] == original[i] || (original[i] == ';' && record[i] == '\0'),
               "the record text changed elsewhere than at a \";\"");
  }
  if (key == nullptr) return 0;

  const bool ed25519 = EVP_PKEY_is_a(key.get(), "ED25519") == 1;
  FUZZ_CHECK(EVP_PKEY_is_a(key.get(), "RSA") == 1 || ed25519, "a record gave a key that is neither RSA nor Ed25519");
  FUZZ_CHECK(!ed25519 || original.find("ed25519") != std::string::npos, "an Ed25519 key from a record without k=ed25519");
  FUZZ_CHECK(EVP_PKEY_get_bits(key.get()) > 0, "a key without size");
  if (!ed25519) {
    // The last p= holds the key: its DER, whitespace removed, must be the key's and nothing more.
    const std::string der = derOf(key.get());
    std::string text;
    bool found = false;
    size_t at = 0;
    while (at <= original.size()) {
      const size_t end = std::min(original.find(';', at), original.size());
      std::string_view element = std::string_view(original).substr(at, end - at);
      at = end + 1;
      while (!element.empty() && dkim::asciiIsSpace(static_cast<unsigned char>(element.front()))) element.remove_prefix(1);
      if (element.empty() || element[0] != 'p') continue;
      element.remove_prefix(1);
      while (!element.empty() && dkim::asciiIsSpace(static_cast<unsigned char>(element.front()))) element.remove_prefix(1);
      if (element.empty() || element[0] != '=') continue;
      found = true;
      text.clear();
      for (char c : element.substr(1)) {
        if (!dkim::asciiIsSpace(static_cast<unsigned char>(c))) text += c;
      }
    }
    FUZZ_CHECK(found, "a key from a record without p=");
    std::vector<unsigned char> decoded(text.size() + 3);
    const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n > 0) {
      size_t length = static_cast<size_t>(n);
      for (size_t pad = text.size(); pad > 0 && text[pad - 1] == '='; --pad) --length;
      FUZZ_CHECK(length == der.size(), "the key's DER is not the whole p= value");
    }
  }
  return 0;
}
