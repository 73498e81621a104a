// Verifying every signature with dkimVerifyMessage, and Ed25519 verification, each beside its
// floor in the same loop (the ratio counter is the figure):
// - BM_VerifyDualBesideSingle1MiB: a 1 MiB message signed with RSA-2048 and Ed25519
//   (relaxed/relaxed both) against the same message signed with RSA alone plus one bare Ed25519
//   verification. Target: ratio at most 1.1 (the body is canonicalized and hashed once for both
//   signatures). Keys come from their record texts in the lookup callback on both sides.
// - BM_Ed25519VerifyBesideFloor4KiB: a 4 KiB message signed with Ed25519 (relaxed/relaxed),
//   verified with dkimSignatureValidate and a callback that builds the key from its record,
//   against the floor: read the file, SHA-256 of the body and of the header bytes, the key built
//   from its raw bytes, SHA-256 of the header digest's input and one Ed25519 verification.
//   Target: ratio at most 1.1.
//
//   build-release/bench/dkim_bench --benchmark_filter='Dual|Ed25519Verify' --benchmark_repetitions=5
//     --benchmark_report_aggregates_only=true   (one command line)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "utils/ossl_ptr.h"

namespace {

constexpr char kFrom[] = "From: Joe Sender <joe@example.com>\r\n";
constexpr char kTo[] = "To: Ann Reader <ann@example.org>\r\n";
constexpr char kSubject[] = "Subject: Quarterly figures and the plan for the next meeting\r\n";

// Header fields and a text body of about `bodySize` bytes whose relaxed form is itself.
std::string makeMessage(size_t bodySize) {
  std::string message = std::string("Received: from mx.example.org (mx.example.org [192.0.2.1]) by mail.example.com\r\n"
                                    "\twith ESMTPS id 4Tq9; Tue, 2 Jan 2024 10:00:00 +0000\r\n") +
                        kFrom + kTo + kSubject +
                        "Date: Tue, 2 Jan 2024 10:00:00 +0000\r\n"
                        "Message-ID: <20240102100000.1234@example.com>\r\n"
                        "MIME-Version: 1.0\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n"
                        "\r\n";
  const std::string line = "The quick brown fox jumps over the lazy dog, again and again.\r\n";
  std::string body;
  while (body.size() + line.size() <= bodySize) body += line;
  return message + body;
}

std::string base64(const unsigned char* bytes, size_t length) {
  std::string text(4 * ((length + 2) / 3) + 1, '\0');
  text.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes,
                                                  static_cast<int>(length))));
  return text;
}

std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), length);
}

std::string relaxed(const std::string& fieldText) {
  std::vector<char> out(fieldText.size() + 2);
  out.resize(static_cast<size_t>(dkim::headerRelax(fieldText.c_str(), out.data())));
  return std::string(out.begin(), out.end());
}

std::string ed25519Sign(EVP_PKEY* key, const std::string& message) {
  dkim::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  unsigned char signature[64];
  size_t length = sizeof signature;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return {};
  return std::string(reinterpret_cast<char*>(signature), length);
}

// An ed25519-sha256 field (relaxed/relaxed, s=ed) over From, To and Subject, made with OpenSSL:
// the SHA-256 of the relaxed header hash input, signed with PureEdDSA (RFC 8463 3).
std::string ed25519Field(EVP_PKEY* key, const std::string& body, std::string* headerInput) {
  const std::string digest = sha256(body);
  const std::string unsignedField =
      "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=example.com; s=ed; h=From:To:Subject; bh=" +
      base64(reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) + "; b=";
  *headerInput = relaxed(kFrom) + relaxed(kTo) + relaxed(kSubject) + relaxed(unsignedField);
  const std::string signature = ed25519Sign(key, sha256(*headerInput));
  return unsignedField + base64(reinterpret_cast<const unsigned char*>(signature.data()), signature.size()) + "\r\n";
}

std::string fileText(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, got);
    std::fclose(file);
  }
  return text;
}

bool writeText(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

struct Inputs {
  std::string dir;
  std::string rsaOnly, dual, ed4k;  // message paths
  std::string rsaRecord, edRecord;
  dkim::UniquePtr<EVP_PKEY> edPublic;
  std::string edDigest;     // SHA-256 of the dual message's Ed25519 header hash input
  std::string edSignature;  // its signature
  size_t ed4kBodyOffset = 0;
  size_t ed4kSize = 0;
  std::string ed4kFloorSignature;  // over the SHA-256 of its header bytes, for the floor
  bool ready = false;

  ~Inputs() {
    for (const std::string* path : {&rsaOnly, &dual, &ed4k}) {
      if (!path->empty()) std::remove(path->c_str());
    }
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};

const Inputs& inputs() {
  static Inputs made;
  static const bool once = [] {
    char dir[] = "/tmp/dkim-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    made.dir = dir;
    dkim::UniquePtr<EVP_PKEY> rsa(dkimGenerateKey(DKIM_KEY_RSA, 2048));
    dkim::UniquePtr<EVP_PKEY> ed(dkimGenerateKey(DKIM_KEY_ED25519, 0));
    char record[1024];
    if (!rsa || !ed || dkimQueryKeyRecord(rsa.get(), sizeof record, record) <= 0) return false;
    made.rsaRecord = record;
    if (dkimQueryKeyRecord(ed.get(), sizeof record, record) <= 0) return false;
    made.edRecord = record;
    unsigned char raw[32];
    size_t rawLength = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(ed.get(), raw, &rawLength) != 1) return false;
    made.edPublic.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, rawLength));

    // 1 MiB signed with RSA by the library, then with Ed25519 on top.
    const std::string message = makeMessage(1024 * 1024);
    const std::string plain = made.dir + "/plain.eml";
    made.rsaOnly = made.dir + "/rsa.eml";
    made.dual = made.dir + "/dual.eml";
    if (!writeText(plain, message) ||
        dkimSignatureSet(plain.c_str(), made.rsaOnly.c_str(), rsa.get(),
                         DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY | DKIM_FL_OVERWRITE, nullptr, DKIM_NO_LIMIT,
                         "example.com", nullptr, "rsa") != DKIM_OK)
      return false;
    std::remove(plain.c_str());
    std::string headerInput;
    const std::string edField = ed25519Field(ed.get(), message.substr(message.find("\r\n\r\n") + 4), &headerInput);
    if (!writeText(made.dual, edField + fileText(made.rsaOnly))) return false;
    made.edDigest = sha256(headerInput);
    made.edSignature = ed25519Sign(ed.get(), made.edDigest);

    // 4 KiB signed with Ed25519 alone.
    std::string small = makeMessage(3600);
    const size_t bodyOffset = small.find("\r\n\r\n") + 4;
    const std::string smallField = ed25519Field(ed.get(), small.substr(bodyOffset), &headerInput);
    small = smallField + small;
    made.ed4k = made.dir + "/ed4k.eml";
    made.ed4kBodyOffset = bodyOffset + smallField.size();
    made.ed4kSize = small.size();
    made.ed4kFloorSignature = ed25519Sign(ed.get(), sha256(small.substr(0, made.ed4kBodyOffset)));
    made.ready = writeText(made.ed4k, small) && made.edPublic != nullptr;
    return made.ready;
  }();
  (void)once;
  return made;
}

int recordAnswer(const char*, const char*, const char* selector, DkimKeyAnswer* answer, void* user) {
  const auto* in = static_cast<const Inputs*>(user);
  const std::string& record = std::strcmp(selector, "ed") == 0 ? in->edRecord : in->rsaRecord;
  return dkimKeyAnswerAddRecord(answer, record.data(), record.size()) == 1 ? DKIM_LOOKUP_FOUND : DKIM_LOOKUP_TRY_LATER;
}

// All signatures of `path` pass.
bool verifyAll(const Inputs& in, const std::string& path, size_t expected) {
  DkimVerifyOptions options;
  dkimVerifyOptionsInit(&options);
  options.lookup = recordAnswer;
  options.user = const_cast<Inputs*>(&in);
  DkimVerifyResults* results = nullptr;
  bool ok = dkimVerifyMessage(path.c_str(), &options, &results) == DKIM_OK && results->count == expected;
  for (size_t i = 0; ok && i < results->count; ++i) ok = results->signatures[i].result == DKIM_OK;
  dkimFree(results);
  return ok;
}

bool bareEd25519(const Inputs& in, const std::string& digest, const std::string& signature) {
  dkim::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, in.edPublic.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
}

using Clock = std::chrono::steady_clock;

void BM_VerifyDualBesideSingle1MiB(benchmark::State& state) {
  const Inputs& in = inputs();
  if (!in.ready) {
    state.SkipWithError("no signed messages");
    return;
  }
  double single = 0;
  double dual = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool singleOk = verifyAll(in, in.rsaOnly, 1) && bareEd25519(in, in.edDigest, in.edSignature);
    const auto between = Clock::now();
    const bool dualOk = verifyAll(in, in.dual, 2);
    const auto end = Clock::now();
    if (!singleOk || !dualOk) {
      state.SkipWithError("a signature did not verify");
      break;
    }
    single += std::chrono::duration<double>(between - start).count();
    dual += std::chrono::duration<double>(end - between).count();
  }
  state.counters["single_us"] = benchmark::Counter(single * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["dual_us"] = benchmark::Counter(dual * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = single > 0 ? dual / single : 0;
}

EVP_PKEY* keyFromRecord(const char*, const char*, const char*, void* user) {
  char text[256];
  std::snprintf(text, sizeof text, "%s", static_cast<const Inputs*>(user)->edRecord.c_str());
  return dkimCreatePubKeyDNSTXT(text);
}

// The least an Ed25519 verifier does for the 4 KiB message.
bool ed25519Floor(const Inputs& in, std::vector<unsigned char>* buffer) {
  const int fd = ::open(in.ed4k.c_str(), O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  ssize_t n = 0;
  while (fd >= 0 && (n = ::read(fd, buffer->data() + got, buffer->size() - got)) > 0) got += static_cast<size_t>(n);
  if (fd >= 0) ::close(fd);
  if (n != 0 || got != in.ed4kSize) return false;
  unsigned char bodyDigest[EVP_MAX_MD_SIZE];
  unsigned char headerDigest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(buffer->data() + in.ed4kBodyOffset, got - in.ed4kBodyOffset, bodyDigest, &length, EVP_sha256(), nullptr);
  EVP_Digest(buffer->data(), in.ed4kBodyOffset, headerDigest, &length, EVP_sha256(), nullptr);
  benchmark::DoNotOptimize(bodyDigest);
  benchmark::DoNotOptimize(headerDigest);
  // The key from its record's raw bytes, as the record reader builds it.
  const std::string& record = in.edRecord;
  unsigned char raw[64];
  const std::string p = record.substr(record.find("p=") + 2);
  if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(p.data()), static_cast<int>(p.size())) < 32)
    return false;
  dkim::UniquePtr<EVP_PKEY> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, 32));
  dkim::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // A real signature over the digest of the header bytes as they stand.
  const std::string& signature = in.ed4kFloorSignature;
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          headerDigest, 32) == 1;
}

void BM_Ed25519VerifyBesideFloor4KiB(benchmark::State& state) {
  const Inputs& in = inputs();
  if (!in.ready) {
    state.SkipWithError("no signed messages");
    return;
  }
  std::vector<unsigned char> buffer(64 * 1024);
  double floorSeconds = 0;
  double verifySeconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool floorOk = ed25519Floor(in, &buffer);
    const auto between = Clock::now();
    const int result = dkimSignatureValidate(in.ed4k.c_str(), 0, keyFromRecord, const_cast<Inputs*>(&in));
    const auto end = Clock::now();
    if (!floorOk || result != DKIM_OK) {
      state.SkipWithError(floorOk ? "the signature did not verify" : "the floor failed");
      break;
    }
    floorSeconds += std::chrono::duration<double>(between - start).count();
    verifySeconds += std::chrono::duration<double>(end - between).count();
  }
  state.counters["floor_us"] = benchmark::Counter(floorSeconds * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["verify_us"] = benchmark::Counter(verifySeconds * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = floorSeconds > 0 ? verifySeconds / floorSeconds : 0;
}

BENCHMARK(BM_VerifyDualBesideSingle1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ed25519VerifyBesideFloor4KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
