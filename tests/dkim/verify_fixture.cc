#include "dkim/verify_fixture.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <vector>

#include "dkim.h"
#include "support/test_util.h"

namespace dkim_test {

std::string dataPath(std::string_view relative) {
  return std::string(DKIM_TEST_DATA_DIR) + "/" + std::string(relative);
}

dkim::UniquePtr<EVP_PKEY> fixturePrivateKey(std::string_view name) {
  const std::string pem = readFile(dataPath("keys/" + std::string(name)));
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


std::string keyRecordOf(EVP_PKEY* key) {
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
  if (counter != nullptr) static_cast<std::atomic<int>*>(counter)->fetch_add(1);
}

int releaseIndex() {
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
  const auto found = self->records.find(selector);
  const std::string& record = found != self->records.end() ? found->second : self->anySelector;
  if (record.empty()) return nullptr;
  // The record is split in place, as a DNS answer buffer would be.
  std::vector<char> text(record.begin(), record.end());
  text.push_back('\0');
  EVP_PKEY* key = dkimCreatePubKeyDNSTXT(text.data());
  if (key == nullptr) return nullptr;
  keyTrackRelease(key, &self->keysReleased);
  self->keysMade.fetch_add(1);
  return key;
}

}  // namespace dkim_test
