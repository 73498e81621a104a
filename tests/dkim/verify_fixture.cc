/*
 * Signs messages with OpenSSL and plays the DNS for the verifier, so the tests can feed it
 * signatures the library did not make. handSignedField fills the body hash first, because the
 * signature covers it, then signs the field with b= empty through signBase64 and puts the result
 * in. keyRecordOf turns a key into record text; FakeKeyLookup::lookup parses such text into a
 * fresh key and marks it with keyTrackRelease, whose free hook counts into the same FakeKeyLookup.
 * That object must therefore outlive the keys it hands out.
 */
#include "dkim/verify_fixture.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "support/test_util.h"

namespace dkim_test {

using dkim::UniquePtr;

std::string dataPath(std::string_view relative) {
  return std::string(DKIM_TEST_DATA_DIR) + "/" + std::string(relative);
}

dkim::UniquePtr<EVP_PKEY> fixturePrivateKey(std::string_view name) {
  const std::string pem = readFile(dataPath("keys/" + std::string(name)));
  // The BIO reads pem in place without a copy, so pem has to be declared before it and outlive it.
  dkim::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  dkim::UniquePtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  EXPECT_TRUE(key) << "cannot read keys/" << name;
  return key;
}

dkim::UniquePtr<EVP_PKEY> fixturePublicKey(std::string_view name) {
  const std::string pem = readFile(dataPath("keys/" + std::string(name)));
  dkim::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  dkim::UniquePtr<EVP_PKEY> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  EXPECT_TRUE(key) << "cannot read keys/" << name;
  return key;
}


std::string digestOf(std::string_view bytes, bool sha1) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &length, sha1 ? EVP_sha1() : EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(md), length);
}

// The signature of `data` as base64: RSASSA-PKCS1-v1_5 over its digest for an RSA key; for an
// Ed25519 key PureEdDSA over its SHA-256 digest (RFC 8463 3).
std::string signBase64(EVP_PKEY* key, bool sha1, std::string_view data) {
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::string ed25519Input;
  if (EVP_PKEY_get_id(key) == EVP_PKEY_ED25519) {
    ed25519Input = digestOf(data, false);
    // data is a view; it can point here because ed25519Input is declared outside this block and
    // lives until both signing calls are done.
    data = ed25519Input;
    // OpenSSL takes no digest for Ed25519 and signs the 32 bytes as given, so sha1 has no effect
    // on this path.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key), 1);
  } else {
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, sha1 ? EVP_sha1() : EVP_sha256(), nullptr, key), 1);
  }
  // The call with a null buffer asks for the largest possible length, 256 for a 2048-bit RSA key;
  // the second call sets the real one, and the string is cut to it.
  size_t length = 0;
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()),
            1);
  std::string signature(length, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  signature.resize(length);
  return base64Of(signature);
}

std::string replaceFirst(std::string text, const std::string& token, const std::string& with) {
  const size_t at = text.find(token);
  // A missing token leaves the text as it is, which lets handSignedField try {bh~} and {bh} in
  // turn without knowing which the template holds.
  if (at != std::string::npos) text.replace(at, token.size(), with);
  return text;
}


namespace {

// A base64 value folded and spaced the way other signers write it.
std::string spread(const std::string& value) {
  std::string out;
  // A 44-character SHA-256 value splits at 20 and 40: a fold with a tab and a space comes before
  // the second piece, two spaces before the third.
  for (size_t i = 0; i < value.size(); i += 20) {
    if (i != 0) out += i == 40 ? "  " : "\r\n\t ";
    out += value.substr(i, 20);
  }
  return out;
}

}  // namespace

std::string handSignedField(const std::string& fieldTemplate, const std::string& signedHeaders,
                            const std::string& signedBody, EVP_PKEY* key, bool sha1, bool relaxed) {
  const std::string bodyDigest = base64Of(digestOf(signedBody, sha1));
  std::string text = replaceFirst(replaceFirst(fieldTemplate, "{bh~}", spread(bodyDigest)), "{bh}", bodyDigest);
  std::string hashed = replaceFirst(replaceFirst(text, "{b~}", ""), "{b}", "");
  if (hashed.size() >= 2 && hashed.compare(hashed.size() - 2, 2, "\r\n") == 0) hashed.resize(hashed.size() - 2);
  if (relaxed) {
    std::vector<char> relaxedForm(hashed.size() + 2);
    relaxedForm.resize(static_cast<size_t>(dkim::headerRelax(hashed.c_str(), relaxedForm.data())));
    hashed.assign(relaxedForm.begin(), relaxedForm.end());
  }
  const std::string signature = signBase64(key, sha1, signedHeaders + hashed);
  // The signature goes into text, not hashed, so the message keeps the field's own spelling, folds
  // and final CR LF.
  return replaceFirst(replaceFirst(text, "{b~}", spread(signature)), "{b}", signature);
}

std::string keyRecordOf(EVP_PKEY* key) {
  if (EVP_PKEY_get_id(key) == EVP_PKEY_ED25519) {
    unsigned char raw[32];
    size_t rawLength = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, raw, &rawLength), 1);
    return "v=DKIM1; k=ed25519; p=" + base64Of(std::string_view(reinterpret_cast<char*>(raw), rawLength));
  }
  // A null der makes i2d_PUBKEY allocate the buffer, hence OPENSSL_free below. On failure the
  // record is empty, which lookup answers with no key.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  EXPECT_GT(length, 0);
  if (length <= 0) return {};
  std::string record = "v=DKIM1; k=rsa; p=" + base64Of(std::string_view(reinterpret_cast<char*>(der), length));
  OPENSSL_free(der);
  return record;
}

namespace {

void countRelease(void* /*parent*/, void* counter, CRYPTO_EX_DATA* /*ad*/, int /*index*/, long /*argl*/,
                  void* /*argp*/) {
  // OpenSSL runs this hook for every EVP_PKEY freed once the index exists; a null counter marks
  // one that was not tracked.
  if (counter != nullptr) static_cast<std::atomic<int>*>(counter)->fetch_add(1);
}

int releaseIndex() {
  // Static, so the hook is registered once however many keys are tracked.
  static const int index = EVP_PKEY_get_ex_new_index(0, nullptr, nullptr, nullptr, countRelease);
  return index;
}

}  // namespace

void keyTrackRelease(EVP_PKEY* key, std::atomic<int>* releases) {
  ASSERT_GE(releaseIndex(), 0);
  ASSERT_EQ(EVP_PKEY_set_ex_data(key, releaseIndex(), releases), 1);
}

EVP_PKEY* FakeKeyLookup::lookup(const char* query, const char* domain, const char* selector, void* user) {
  auto* self = static_cast<FakeKeyLookup*>(user);
  self->calls.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(self->lastMutex);
    self->lastQuery = query;
    self->lastDomain = domain;
    self->lastSelector = selector;
  }
  // The selector alone picks the record, compared byte for byte; query and domain are just noted
  // for the test.
  const auto found = self->records.find(selector);
  const std::string& record = found != self->records.end() ? found->second : self->anySelector;
  if (record.empty()) return nullptr;
  // The record is split in place, as a DNS answer buffer would be.
  std::vector<char> text(record.begin(), record.end());
  text.push_back('\0');
  EVP_PKEY* key = dkimCreatePubKeyDNSTXT(text.data());
  if (key == nullptr) return nullptr;
  // Marked before it is handed out, so keysMade and keysReleased cover the same keys; failed
  // lookups raise calls alone.
  keyTrackRelease(key, &self->keysReleased);
  self->keysMade.fetch_add(1);
  return key;
}

}  // namespace dkim_test
