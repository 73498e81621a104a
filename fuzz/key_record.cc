// The key record reader, dkimCreatePubKeyDNSTXT and keyRecordRead, on the record text (up to its
// first NUL), and the DER route under it on the raw bytes.
//
// Properties: a key built from a record is an RSA key (an Ed25519 key for k=ed25519) that fills
// the whole decoded p= value (its DER, or for Ed25519 its raw 32 bytes), no more; the text is changed only where
// a ";" became a NUL; keyRecordRead gives the same key, of the type it reports, and the record's
// rules are those of its defaults when it has no h=, s= or t=; the record dkimQueryKeyRecord
// writes for the key reads back as the same key; pubKeyFromDer gives d2i_PUBKEY's key, and only
// for an RSA (rsaEncryption) key that takes up all the bytes.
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
  // The DER route: the library's fast RSA reader must not change what OpenSSL's decoder gives,
  // and gives nothing for another kind of key or for bytes after the key.
  {
    dkim::UniquePtr<EVP_PKEY> fast(dkim::pubKeyFromDer(data, size));
    const unsigned char* next = data;
    dkim::UniquePtr<EVP_PKEY> general(d2i_PUBKEY(nullptr, &next, static_cast<long>(size)));
    if (fast) {
      FUZZ_CHECK(sameKey(fast.get(), general.get()), "pubKeyFromDer differs from d2i_PUBKEY");
      FUZZ_CHECK(next == data + size, "pubKeyFromDer took a key with bytes after it");
      FUZZ_CHECK(EVP_PKEY_get_id(fast.get()) == EVP_PKEY_RSA, "pubKeyFromDer gave a key that is not RSA");
    } else if (general && next == data + size && EVP_PKEY_get_id(general.get()) == EVP_PKEY_RSA) {
      // OpenSSL takes encodings the library refuses (an RSAPublicKey with bytes after it in its
      // bit string); a key in its own DER is always taken.
      FUZZ_CHECK(derOf(general.get()) != std::string(reinterpret_cast<const char*>(data), size),
                 "pubKeyFromDer refused an RSA key in its own DER");
    }
  }

  const std::string original(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  std::vector<char> record(original.begin(), original.end());
  record.push_back('\0');
  dkim::UniquePtr<EVP_PKEY> key(dkimCreatePubKeyDNSTXT(record.data()));
  for (size_t i = 0; i < original.size(); ++i) {
    FUZZ_CHECK(record[i] == original[i] || (original[i] == ';' && record[i] == '\0'),
               "the record text changed elsewhere than at a \";\"");
  }

  // keyRecordRead is the same reader with the record's rules beside the key.
  std::vector<char> again(original.begin(), original.end());
  again.push_back('\0');
  dkim::KeyRecordInfo info;
  dkim::UniquePtr<EVP_PKEY> read(dkim::keyRecordRead(again.data(), &info));
  FUZZ_CHECK(std::equal(record.begin(), record.end(), again.begin()), "keyRecordRead splits the text otherwise");
  FUZZ_CHECK(sameKey(key.get(), read.get()), "keyRecordRead and dkimCreatePubKeyDNSTXT differ");
  if (key == nullptr) return 0;
  FUZZ_CHECK(info.type == (EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519 ? DKIM_KEY_ED25519 : DKIM_KEY_RSA),
             "keyRecordRead reports another key type");
  // A tag can only be read where its letter stands before an "=".
  auto mayHold = [&original](char tag) {
    for (size_t at = original.find(tag); at != std::string::npos; at = original.find(tag, at + 1)) {
      if (original.find('=', at) != std::string::npos) return true;
    }
    return false;
  };
  if (!mayHold('h')) FUZZ_CHECK(info.allowsSha256 && info.allowsSha1, "hashes refused without h=");
  if (!mayHold('s')) FUZZ_CHECK(info.emailService, "service refused without s=");
  if (!mayHold('t')) FUZZ_CHECK(!info.testing && !info.strictIdentity, "flags without t=");

  // The record the library writes for the key gives the key back.
  {
    char written[2048];
    const int length = dkimQueryKeyRecord(key.get(), sizeof written, written);
    FUZZ_CHECK(length > 0 && static_cast<size_t>(length) < sizeof written, "no record for a key read from one");
    dkim::UniquePtr<EVP_PKEY> back(dkimCreatePubKeyDNSTXT(written));
    FUZZ_CHECK(sameKey(back.get(), key.get()), "the written record gives another key");
  }

  const bool ed25519 = EVP_PKEY_is_a(key.get(), "ED25519") == 1;
  FUZZ_CHECK(EVP_PKEY_is_a(key.get(), "RSA") == 1 || ed25519, "a record gave a key that is neither RSA nor Ed25519");
  FUZZ_CHECK(!ed25519 || original.find("ed25519") != std::string::npos, "an Ed25519 key from a record without k=ed25519");
  FUZZ_CHECK(EVP_PKEY_get_bits(key.get()) > 0, "a key without size");
  // The last p= holds the key.
  std::string text;
  {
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
  }
  if (ed25519) {
    // Its base64, whitespace removed, is exactly that of the raw key.
    unsigned char raw[32];
    size_t rawLength = sizeof raw;
    FUZZ_CHECK(EVP_PKEY_get_raw_public_key(key.get(), raw, &rawLength) == 1 && rawLength == 32,
               "an Ed25519 key without its 32 bytes");
    char encoded[45];
    FUZZ_CHECK(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), raw, 32) == 44 && text == encoded,
               "the Ed25519 key is not the p= value");
  } else {
    // The p= value, whitespace removed, decodes to the key's DER and nothing more: OpenSSL reads
    // that key from it and every byte of it.
    std::vector<unsigned char> decoded(text.size() + 3);
    const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    FUZZ_CHECK(n > 0 && text.size() % 4 == 0, "a key from a p= value that is not whole base64");
    size_t length = static_cast<size_t>(n);
    for (size_t pad = text.size(); pad > 0 && text[pad - 1] == '='; --pad) --length;
    const unsigned char* next = decoded.data();
    dkim::UniquePtr<EVP_PKEY> reference(d2i_PUBKEY(nullptr, &next, static_cast<long>(length)));
    FUZZ_CHECK(sameKey(reference.get(), key.get()), "the key is not OpenSSL's key of the p= value");
    FUZZ_CHECK(next == decoded.data() + length, "the key's DER is not the whole p= value");
  }
  return 0;
}
