// Verifying a 4 KiB message signed with a 2048-bit key (relaxed/relaxed, rsa-sha256), its key
// built from the record text with dkimCreatePubKeyDNSTXT inside the callback for every message,
// beside the floor for the same work in the same run: read the file, the SHA-256 digests of the
// body and of the header bytes, the same key build and one RSA verification.
// Target: BM_Verify4KiB at most 1.15 x BM_VerifyFloor4KiB. The *CachedKey pair is the same
// without the key build, for a callback that keeps its key (EVP_PKEY_up_ref). The ratio counter
// of BM_VerifyBesideFloor4KiB, which runs the two in turn, is the steadier figure on a busy machine.
//
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DDKIM_BUILD_BENCH=ON &&
//   cmake --build build-release -j6 --target dkim_bench &&
//   build-release/bench/dkim_bench --benchmark_filter=Verify --benchmark_repetitions=5
//     --benchmark_report_aggregates_only=true   (one command line)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dkim.h"
#include "utils/ossl_ptr.h"

namespace {

constexpr size_t kMessageSize = 4096;

struct VerifyInput {
  std::string dir;
  std::string signedPath;
  std::string record;  // "v=DKIM1; k=rsa; p=..." of the signer's key
  size_t bodyOffset = 0;
  std::string floorSignature;  // signature over the header bytes, for the floor's RSA check
  dkim::UniquePtr<EVP_PKEY> publicKey;
  bool ready = false;
};

std::string fileText(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char block[8192];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, got);
    std::fclose(file);
  }
  return text;
}

// A typical message of 4 KiB once signed: a dozen header fields and a text body.
std::string makeMessage(size_t bodySize) {
  std::string message =
      "Received: from mx.example.org (mx.example.org [192.0.2.1]) by mail.example.com\r\n"
      "\twith ESMTPS id 4Tq9; Tue, 2 Jan 2024 10:00:00 +0000\r\n"
      "From: Joe Sender <joe@example.com>\r\n"
      "To: Ann Reader <ann@example.org>\r\n"
      "Cc: Bob Reader <bob@example.org>\r\n"
      "Subject: Quarterly figures and the plan for the next meeting\r\n"
      "Date: Tue, 2 Jan 2024 10:00:00 +0000\r\n"
      "Message-ID: <20240102100000.1234@example.com>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n";
  const std::string line = "The quick brown fox jumps over the lazy dog, again and again.\r\n";
  std::string body;
  while (body.size() + line.size() <= bodySize) body += line;
  body.append(bodySize - body.size() - 2, 'x');
  body += "\r\n";
  return message + body;
}

// Removes the bench's files when the program ends.
struct DirCleanup {
  std::string dir;
  ~DirCleanup() {
    if (dir.empty()) return;
    std::remove((dir + "/in.eml").c_str());
    std::remove((dir + "/signed.eml").c_str());
    ::rmdir(dir.c_str());
  }
};

const VerifyInput& verifyInput() {
  static const VerifyInput input = [] {
    VerifyInput made;
    char dir[] = "/tmp/dkim-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return made;
    made.dir = dir;
    dkim::UniquePtr<EVP_PKEY> key(dkimGeneratePrivKey(1));
    if (!key) return made;
    unsigned char* der = nullptr;
    const int derLength = i2d_PUBKEY(key.get(), &der);
    if (derLength <= 0) return made;
    std::string base64(4 * ((static_cast<size_t>(derLength) + 2) / 3) + 1, '\0');
    base64.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der, derLength)));
    OPENSSL_free(der);
    made.record = "v=DKIM1; k=rsa; p=" + base64;

    // Size the body so that the signed message is 4 KiB.
    const std::string in = made.dir + "/in.eml";
    made.signedPath = made.dir + "/signed.eml";
    size_t bodySize = 3000;
    for (int attempt = 0; attempt < 2; ++attempt) {
      FILE* file = std::fopen(in.c_str(), "wb");
      if (file == nullptr) return made;
      const std::string message = makeMessage(bodySize);
      std::fwrite(message.data(), 1, message.size(), file);
      std::fclose(file);
      if (dkimSignatureSet(in.c_str(), made.signedPath.c_str(), key.get(),
                           DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY | DKIM_FL_OVERWRITE, nullptr,
                           DKIM_NO_LIMIT, "example.com", nullptr, "bench") != DKIM_OK)
        return made;
      bodySize += kMessageSize - fileText(made.signedPath).size();
    }
    const std::string text = fileText(made.signedPath);
    made.bodyOffset = text.find("\r\n\r\n") + 4;

    // The floor checks a real signature over the header bytes as they stand.
    dkim::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t signatureLength = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &signatureLength, reinterpret_cast<const unsigned char*>(text.data()),
                       made.bodyOffset) != 1)
      return made;
    made.floorSignature.resize(signatureLength);
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(made.floorSignature.data()), &signatureLength,
                       reinterpret_cast<const unsigned char*>(text.data()), made.bodyOffset) != 1)
      return made;
    made.floorSignature.resize(signatureLength);

    std::vector<char> record(made.record.begin(), made.record.end());
    record.push_back('\0');
    made.publicKey.reset(dkimCreatePubKeyDNSTXT(record.data()));
    made.ready = made.publicKey != nullptr && text.size() == kMessageSize;
    return made;
  }();
  static const DirCleanup cleanup{input.dir};
  return input;
}

// The record text is split in place, so each lookup works on its own copy, as a callback does
// with the DNS answer it received.
EVP_PKEY* keyFromRecord(const std::string& record) {
  char text[1024];
  std::memcpy(text, record.c_str(), record.size() + 1);
  return dkimCreatePubKeyDNSTXT(text);
}

EVP_PKEY* recordLookup(const char*, const char*, const char*, void* user) {
  return keyFromRecord(static_cast<const VerifyInput*>(user)->record);
}

EVP_PKEY* cachedLookup(const char*, const char*, const char*, void* user) {
  EVP_PKEY* key = static_cast<const VerifyInput*>(user)->publicKey.get();
  return EVP_PKEY_up_ref(key) == 1 ? key : nullptr;
}

void runVerify(benchmark::State& state, DkimPubKeyLookup lookup) {
  const VerifyInput& input = verifyInput();
  if (!input.ready) {
    state.SkipWithError("no signed message");
    return;
  }
  for (auto _ : state) {
    if (dkimSignatureValidate(input.signedPath.c_str(), 0, lookup, const_cast<VerifyInput*>(&input)) != DKIM_OK) {
      state.SkipWithError("the signature did not verify");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageSize));
}

// The least any verifier does for this message, with the same OpenSSL calls. Returns an error
// text, or null.
const char* floorOnce(const VerifyInput& input, std::vector<unsigned char>* buffer, bool buildKey) {
  // Read to the end of the file, as any reader of a file of unknown size does.
  const int fd = ::open(input.signedPath.c_str(), O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  ssize_t n = 0;
  while (fd >= 0 && (n = ::read(fd, buffer->data() + got, buffer->size() - got)) > 0) got += static_cast<size_t>(n);
  if (fd >= 0) ::close(fd);
  if (n != 0 || got != kMessageSize) return "cannot read the message";
  unsigned char bodyDigest[EVP_MAX_MD_SIZE];
  unsigned char headerDigest[EVP_MAX_MD_SIZE];
  unsigned int bodyDigestLength = 0;
  unsigned int headerDigestLength = 0;
  EVP_Digest(buffer->data() + input.bodyOffset, kMessageSize - input.bodyOffset, bodyDigest, &bodyDigestLength,
             EVP_sha256(), nullptr);
  EVP_Digest(buffer->data(), input.bodyOffset, headerDigest, &headerDigestLength, EVP_sha256(), nullptr);
  benchmark::DoNotOptimize(bodyDigest);
  EVP_PKEY* key = buildKey ? keyFromRecord(input.record) : input.publicKey.get();
  dkim::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  const bool verified = ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
                        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
                        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) > 0 &&
                        EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(input.floorSignature.data()),
                                        input.floorSignature.size(), headerDigest, headerDigestLength) == 1;
  ctx.reset();
  if (buildKey) EVP_PKEY_free(key);
  return verified ? nullptr : "the floor's signature did not verify";
}

void runFloor(benchmark::State& state, bool buildKey) {
  const VerifyInput& input = verifyInput();
  if (!input.ready) {
    state.SkipWithError("no signed message");
    return;
  }
  std::vector<unsigned char> buffer(64 * 1024);
  for (auto _ : state) {
    if (const char* error = floorOnce(input, &buffer, buildKey)) {
      state.SkipWithError(error);
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageSize));
}

// The floor and the verification (key built from the record) in turn, so that both see the same
// machine: its counters give each one's mean time and their ratio, which varies less from run to
// run than the ratio of two benchmarks run apart on a shared machine.
void BM_VerifyBesideFloor4KiB(benchmark::State& state) {
  const VerifyInput& input = verifyInput();
  if (!input.ready) {
    state.SkipWithError("no signed message");
    return;
  }
  std::vector<unsigned char> buffer(64 * 1024);
  double floorSeconds = 0;
  double verifySeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const char* error = floorOnce(input, &buffer, true);
    const auto between = std::chrono::steady_clock::now();
    const int result =
        dkimSignatureValidate(input.signedPath.c_str(), 0, recordLookup, const_cast<VerifyInput*>(&input));
    const auto end = std::chrono::steady_clock::now();
    if (error != nullptr || result != DKIM_OK) {
      state.SkipWithError(error != nullptr ? error : "the signature did not verify");
      break;
    }
    floorSeconds += std::chrono::duration<double>(between - start).count();
    verifySeconds += std::chrono::duration<double>(end - between).count();
  }
  state.counters["floor_us"] = benchmark::Counter(floorSeconds * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["verify_us"] = benchmark::Counter(verifySeconds * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = floorSeconds > 0 ? verifySeconds / floorSeconds : 0;
}

void BM_Verify4KiB(benchmark::State& state) { runVerify(state, recordLookup); }
void BM_VerifyFloor4KiB(benchmark::State& state) { runFloor(state, true); }
void BM_Verify4KiBCachedKey(benchmark::State& state) { runVerify(state, cachedLookup); }
void BM_VerifyFloor4KiBCachedKey(benchmark::State& state) { runFloor(state, false); }
BENCHMARK(BM_Verify4KiB);
BENCHMARK(BM_VerifyFloor4KiB);
BENCHMARK(BM_Verify4KiBCachedKey);
BENCHMARK(BM_VerifyFloor4KiBCachedKey);
BENCHMARK(BM_VerifyBesideFloor4KiB);

}  // namespace
