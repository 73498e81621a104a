// Signing a message file with a 2048-bit key, beside the floor for the same work in the same run:
// read the file, SHA-256 it, one RSA-2048 signature, write the signed file. Targets: at most 1.1 x the
// floor for a 4 KiB message, at most 1.15 x for a 1 MiB message. The ratio is the counter of
// BM_SignBesideFloor, which runs both in turn: apart, each one's rewrite of its output meets the
// disk's writeback of the one before, and the times drift by 10% from run to run. The files go to
// $TMPDIR (else /tmp); TMPDIR=/dev/shm leaves the disk out.
//
// BM_SignEd25519BesideFloor does the same for an Ed25519 key and a 4 KiB message (target at most
// 1.1 x): its floor reads the file, hashes the body with SHA-256, hashes the header block with
// SHA-256, signs that 32-byte digest with Ed25519 once and writes the signed file.
//
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DDKIM_BUILD_BENCH=ON &&
//   cmake --build build-release -j6 --target dkim_bench &&
//   build-release/bench/dkim_bench --benchmark_filter='Sign' --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "utils/ossl_ptr.h"

namespace {

EVP_PKEY* key2048() {
  static const dkim::UniquePtr<EVP_PKEY> key(dkimGeneratePrivKey(1));
  return key.get();
}

// A directory of its own for the run's files, removed at exit.
struct BenchDirectory {
  std::string path;
  BenchDirectory() {
    const char* base = std::getenv("TMPDIR");
    path = std::string(base && *base ? base : "/tmp") + "/dkim-bench-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) std::abort();
  }
  ~BenchDirectory() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
};

const std::string& benchDirectory() {
  static const BenchDirectory directory;
  return directory.path;
}

// A message of about `size` bytes: a usual header block and a body of 72-character lines.
std::string writeMessage(size_t size) {
  std::string message =
      "Return-Path: <joe@football.example.com>\r\n"
      "Received: from mail.football.example.com (mail.football.example.com [192.0.2.1])\r\n"
      "\tby mx.shopping.example.net with ESMTPS id 4Xy3Zk; Fri, 11 Jul 2003 21:00:38 -0700\r\n"
      "From: Joe SixPack <joe@football.example.com>\r\n"
      "To: Suzie Q <suzie@shopping.example.net>\r\n"
      "Cc: Team <team@football.example.com>\r\n"
      "Subject: Is dinner ready?\r\n"
      "Date: Fri, 11 Jul 2003 21:00:37 -0700 (PDT)\r\n"
      "Message-ID: <20030712040037.46341.5F8J@football.example.com>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n"
      "\r\n";
  const std::string line = std::string(70, 'x') + "\r\n";
  for (size_t i = 0; message.size() < size; ++i) {
    std::string numbered = line;
    numbered.replace(0, 8, std::to_string(10000000 + i));
    message += numbered;
  }
  message.resize(size - 2);
  message += "\r\n";
  const std::string path = benchDirectory() + "/msg" + std::to_string(size);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size()) ||
      ::close(fd) != 0) {
    std::abort();
  }
  return path;
}

void BM_SignMessage(benchmark::State& state, uint32_t flags) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string msg = writeMessage(size);
  const std::string out = benchDirectory() + "/signed" + std::to_string(size);
  EVP_PKEY* key = key2048();
  for (auto _ : state) {
    const int result = dkimSignatureSet(msg.c_str(), out.c_str(), key, flags | DKIM_FL_OVERWRITE, nullptr,
                                        DKIM_NO_LIMIT, "football.example.com", nullptr, "brisbane");
    if (result != DKIM_OK) state.SkipWithError("signing failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// In place: a temporary file, fsync and rename on top (the fsync costs what the disk costs).
void BM_SignMessageInPlace(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string msg = writeMessage(size);
  const std::string work = benchDirectory() + "/inplace" + std::to_string(size);
  EVP_PKEY* key = key2048();
  for (auto _ : state) {
    state.PauseTiming();
    if (::link(msg.c_str(), work.c_str()) != 0) state.SkipWithError("link failed");
    state.ResumeTiming();
    const int result = dkimSignatureSet(work.c_str(), nullptr, key, 0, nullptr, DKIM_NO_LIMIT,
                                        "football.example.com", nullptr, "brisbane");
    if (result != DKIM_OK) state.SkipWithError("signing failed");
    state.PauseTiming();
    ::unlink(work.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The floor: read the file whole, SHA-256 it, one RSA-2048 PKCS#1 v1.5 signature, write the
// signed file: as many bytes as the library writes (a stand-in for the signature field, then the
// message), so that both write the same number of pages.
struct Floor {
  std::string msg;
  std::string out;
  std::vector<char> buffer;
  std::vector<unsigned char> signature;
  std::string field;  // as long as the signature field of the library's signed copy
};

// Sizes the floor's field after the library's signed copy at `signedPath`.
void floorMatchOutput(Floor* floor, const std::string& signedPath, size_t size) {
  struct stat st {};
  if (::stat(signedPath.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > size)
    floor->field.assign(static_cast<size_t>(st.st_size) - size, 'x');
}

bool floorWrite(const Floor& floor, size_t size) {
  const int fd = ::open(floor.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  iovec parts[2] = {{const_cast<char*>(floor.field.data()), floor.field.size()},
                    {const_cast<char*>(floor.buffer.data()), size}};
  const bool written = ::writev(fd, parts, 2) == static_cast<ssize_t>(floor.field.size() + size);
  return ::close(fd) == 0 && written;
}

Floor floorSetUp(size_t size) {
  Floor floor;
  floor.msg = writeMessage(size);
  floor.out = benchDirectory() + "/floor" + std::to_string(size);
  floor.buffer.resize(size + 1);
  floor.signature.resize(static_cast<size_t>(EVP_PKEY_get_size(key2048())));
  return floor;
}

bool floorRun(Floor* floor) {
  const int in = ::open(floor->msg.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = ::read(in, floor->buffer.data(), floor->buffer.size());
  ::close(in);
  if (got <= 0) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(floor->buffer.data(), static_cast<size_t>(got), digest, &digestLength, EVP_sha256(), nullptr) != 1)
    return false;
  const dkim::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key2048(), nullptr));
  size_t signatureLength = floor->signature.size();
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), floor->signature.data(), &signatureLength, digest, digestLength) != 1) {
    return false;
  }
  return floorWrite(*floor, static_cast<size_t>(got));
}

void BM_SignFloor(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Floor floor = floorSetUp(size);
  const std::string sized = benchDirectory() + "/floor-sized" + std::to_string(size);
  if (dkimSignatureSet(floor.msg.c_str(), sized.c_str(), key2048(), DKIM_FL_OVERWRITE, nullptr, DKIM_NO_LIMIT,
                       "football.example.com", nullptr, "brisbane") != DKIM_OK)
    state.SkipWithError("signing failed");
  floorMatchOutput(&floor, sized, size);
  for (auto _ : state) {
    if (!floorRun(&floor)) state.SkipWithError("floor failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// Signing and the floor in turn, so that both see the same machine: the counters give each one's
// mean time and their ratio, which the targets are about.
void BM_SignBesideFloor(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Floor floor = floorSetUp(size);
  const std::string msg = floor.msg;
  const std::string out = benchDirectory() + "/signed" + std::to_string(size);
  EVP_PKEY* key = key2048();
  if (dkimSignatureSet(msg.c_str(), out.c_str(), key, DKIM_FL_OVERWRITE, nullptr, DKIM_NO_LIMIT,
                       "football.example.com", nullptr, "brisbane") != DKIM_OK)
    state.SkipWithError("signing failed");
  floorMatchOutput(&floor, out, size);
  double floorSeconds = 0;
  double signSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!floorRun(&floor)) state.SkipWithError("floor failed");
    const auto between = std::chrono::steady_clock::now();
    const int result = dkimSignatureSet(msg.c_str(), out.c_str(), key, DKIM_FL_OVERWRITE, nullptr, DKIM_NO_LIMIT,
                                        "football.example.com", nullptr, "brisbane");
    const auto end = std::chrono::steady_clock::now();
    if (result != DKIM_OK) state.SkipWithError("signing failed");
    floorSeconds += std::chrono::duration<double>(between - start).count();
    signSeconds += std::chrono::duration<double>(end - between).count();
  }
  state.counters["floor_us"] = benchmark::Counter(floorSeconds * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["sign_us"] = benchmark::Counter(signSeconds * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = floorSeconds > 0 ? signSeconds / floorSeconds : 0;
}

EVP_PKEY* keyEd25519() {
  static const dkim::UniquePtr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  return key.get();
}

// The Ed25519 floor: read the file, SHA-256 of the body and of the header block, one Ed25519
// signature of the 32-byte digest (one shot, as OpenSSL 3.0 signs Ed25519), write the signed file.
bool floorEd25519Run(Floor* floor) {
  const int in = ::open(floor->msg.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = ::read(in, floor->buffer.data(), floor->buffer.size());
  ::close(in);
  if (got <= 0) return false;
  const std::string_view message(floor->buffer.data(), static_cast<size_t>(got));
  const size_t split = message.find("\r\n\r\n") + 4;
  unsigned char bodyDigest[EVP_MAX_MD_SIZE];
  unsigned char headerDigest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(message.data() + split, message.size() - split, bodyDigest, &length, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(message.data(), split, headerDigest, &length, EVP_sha256(), nullptr) != 1) {
    return false;
  }
  const dkim::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  size_t signatureLength = floor->signature.size();
  if (ctx == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, keyEd25519()) != 1 ||
      EVP_DigestSign(ctx.get(), floor->signature.data(), &signatureLength, headerDigest, length) != 1) {
    return false;
  }
  return floorWrite(*floor, static_cast<size_t>(got));
}

void BM_SignEd25519BesideFloor(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Floor floor = floorSetUp(size);
  floor.signature.resize(64);
  const std::string out = benchDirectory() + "/signed-ed25519-" + std::to_string(size);
  DkimSignOptions options;
  dkimSignOptionsInit(&options);
  options.key = keyEd25519();
  options.flags = DKIM_FL_OVERWRITE;
  options.domain = "football.example.com";
  options.selector = "brisbane";
  if (dkimSignMessage(floor.msg.c_str(), out.c_str(), &options) != DKIM_OK) state.SkipWithError("signing failed");
  floorMatchOutput(&floor, out, size);
  double floorSeconds = 0;
  double signSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!floorEd25519Run(&floor)) state.SkipWithError("floor failed");
    const auto between = std::chrono::steady_clock::now();
    const int result = dkimSignMessage(floor.msg.c_str(), out.c_str(), &options);
    const auto end = std::chrono::steady_clock::now();
    if (result != DKIM_OK) state.SkipWithError("signing failed");
    floorSeconds += std::chrono::duration<double>(between - start).count();
    signSeconds += std::chrono::duration<double>(end - between).count();
  }
  state.counters["floor_us"] = benchmark::Counter(floorSeconds * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["sign_us"] = benchmark::Counter(signSeconds * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = floorSeconds > 0 ? signSeconds / floorSeconds : 0;
}

// The signature value alone, from a finished header hash, and EVP_SignFinal doing the same.
void BM_SigCreateB(benchmark::State& state) {
  EVP_PKEY* key = key2048();
  for (auto _ : state) {
    const dkim::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx.get(), "header fields and the signature field", 37);
    size_t length = 0;
    char* b64 = nullptr;
    if (dkim::sigCreateB(ctx.get(), key, &length, &b64) != 0) state.SkipWithError("sigCreateB failed");
    std::free(b64);
  }
}

void BM_EvpSignFinal(benchmark::State& state) {
  EVP_PKEY* key = key2048();
  std::vector<unsigned char> signature(static_cast<size_t>(EVP_PKEY_get_size(key)));
  for (auto _ : state) {
    const dkim::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx.get(), "header fields and the signature field", 37);
    unsigned int length = 0;
    if (EVP_SignFinal(ctx.get(), signature.data(), &length, key) != 1) state.SkipWithError("EVP_SignFinal failed");
    benchmark::DoNotOptimize(signature.data());
  }
}

BENCHMARK_CAPTURE(BM_SignMessage, simple, 0u)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SignMessage, relaxed, DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY)
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignFloor)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignBesideFloor)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignEd25519BesideFloor)->Arg(4 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignMessageInPlace)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SigCreateB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EvpSignFinal)->Unit(benchmark::kMicrosecond);

}  // namespace
