// Building a public key from a 2048-bit DKIM key record, beside OpenSSL's general d2i_PUBKEY of
// the same DER in the same run. Target: the record at most 0.1 of d2i_PUBKEY's time.
//
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DDKIM_BUILD_BENCH=ON &&
//   cmake --build build-release -j6 --target dkim_bench &&
//   build-release/bench/dkim_bench --benchmark_filter='KeyRecord|D2iPubKey|PubKeyFromDer'
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "dkim.h"
#include "keys/internal.h"
#include "utils/ossl_ptr.h"

namespace {

struct KeyRecordInput {
  std::string der;     // SubjectPublicKeyInfo of a 2048-bit RSA key
  std::string record;  // "v=DKIM1; k=rsa; p=" and its base64
};

const KeyRecordInput& input2048() {
  static const KeyRecordInput input = [] {
    KeyRecordInput made;
    dkim::UniquePtr<EVP_PKEY> key(dkimGeneratePrivKey(1));
    unsigned char* der = nullptr;
    const int length = key ? i2d_PUBKEY(key.get(), &der) : 0;
    if (length <= 0) return made;
    made.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    std::string base64(4 * ((made.der.size() + 2) / 3) + 1, '\0');
    base64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                                      reinterpret_cast<const unsigned char*>(made.der.data()),
                                                      length)));
    made.record = "v=DKIM1; k=rsa; p=" + base64;
    return made;
  }();
  return input;
}

void BM_KeyRecord2048(benchmark::State& state) {
  const KeyRecordInput& input = input2048();
  // The record is changed in place, so each round works on a fresh copy (a memcpy of 410 bytes).
  std::vector<char> record(input.record.size() + 1);
  for (auto _ : state) {
    std::memcpy(record.data(), input.record.c_str(), record.size());
    EVP_PKEY* key = dkimCreatePubKeyDNSTXT(record.data());
    if (key == nullptr) state.SkipWithError("no key from the record");
    dkimFreeKey(key);
  }
}
BENCHMARK(BM_KeyRecord2048)->Threads(1)->Threads(4)->UseRealTime();

void BM_D2iPubKey2048(benchmark::State& state) {
  const KeyRecordInput& input = input2048();
  for (auto _ : state) {
    const auto* next = reinterpret_cast<const unsigned char*>(input.der.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &next, static_cast<long>(input.der.size()));
    if (key == nullptr) state.SkipWithError("d2i_PUBKEY refused the key");
    EVP_PKEY_free(key);
  }
}
BENCHMARK(BM_D2iPubKey2048)->Threads(1)->Threads(4)->UseRealTime();

// The DER step alone, without the record scan and the base64 decode.
void BM_PubKeyFromDer2048(benchmark::State& state) {
  const KeyRecordInput& input = input2048();
  for (auto _ : state) {
    EVP_PKEY* key = dkim::pubKeyFromDer(reinterpret_cast<const unsigned char*>(input.der.data()), input.der.size());
    if (key == nullptr) state.SkipWithError("no key from the DER");
    EVP_PKEY_free(key);
  }
}
BENCHMARK(BM_PubKeyFromDer2048);

}  // namespace
