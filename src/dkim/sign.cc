// Signing a message file: the settings of one signature checked before any file is touched, the
// finished field of one signature (names, composition, header hash, signature value), its
// placement, and the flow of dkimSignMessage and dkimSignatureSet.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "dkim.h"
#include "dkim/internal.h"
#include "utils/internal.h"
#include "utils/ossl_ptr.h"

namespace dkim {

namespace {

// ---- Settings ----

// The struct as the first header that had it declared it: every field up to `expiry`.
constexpr size_t kSignOptionsFirstSize = offsetof(DkimSignOptions, expiry) + sizeof(int64_t);

// The flag bits the header defines; the others are ignored.
constexpr uint32_t kKnownFlags = DKIM_FL_RELAXED_BODY | DKIM_FL_RELAXED_HEADER | DKIM_FL_KEEP_LENGTH |
                                 DKIM_FL_OVERWRITE | DKIM_FL_TIMESTAMP | DKIM_FL_DOT_STUFFED | DKIM_FL_SHA1 |
                                 DKIM_FL_BARE_LF;

// An RSA signature of more bytes has a b= longer than kMaxTagValueLength base64 characters (6120
// bits at most).
constexpr int kMaxRsaSignatureBytes = static_cast<int>(kMaxTagValueLength / 4 * 3);

// t= and x= have at most twelve digits (RFC 6376 3.5).
constexpr int64_t kMaxTime = INT64_C(999999999999);

[[nodiscard]] bool holdsAnyOf(const char* text, const char* bytes) { return std::strpbrk(text, bytes) != nullptr; }

// A header-selection text is names (printable ASCII without ":", RFC 5322 2.2) and separators:
// any other byte would name a field that no verifier reads back as written.
[[nodiscard]] bool selectionTextValid(const char* text) {
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    const unsigned char c = *p;
    if (c == ' ' || c == '\t' || c == ':' || c == ',' || c == ';') continue;
    if (c < 33 || c > 126) return false;
  }
  return true;
}

// Refuses values that would break the field or inject header lines, values longer than the
// verifier reads, and an identity every verifier refuses. An empty identity stands for none.
[[nodiscard]] bool signArgumentsValid(const char* headerSpec, const char* domain, const char* identity,
                                      const char* selector) {
  if (domain == nullptr || selector == nullptr) return false;
  if (holdsAnyOf(domain, "\r\n;") || holdsAnyOf(selector, "\r\n;")) return false;
  if (std::strlen(domain) > kMaxDomainLength || std::strlen(selector) > kMaxSelectorLength) return false;
  if (headerSpec != nullptr && !selectionTextValid(headerSpec)) return false;
  if (identity == nullptr || identity[0] == '\0') return true;
  if (!identityWithinDomain(identity, domain)) return false;
  // i= is written quoted-printable; the encoder fails only for want of memory.
  const UniqueChars encoded(utilQuotedPrintableEncNew(identity));
  return encoded != nullptr && std::strlen(encoded.get()) <= kMaxTagValueLength;
}

// The algorithm `key` signs with under `flags`, or false for a key that cannot sign a= of any
// kind here: another key type, an RSA key whose b= would be too long, Ed25519 with SHA-1.
[[nodiscard]] bool keyAlgorithm(EVP_PKEY* key, uint32_t flags, SigAlgorithm* algorithm) {
  const bool sha1 = (flags & DKIM_FL_SHA1) != 0;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      if (EVP_PKEY_get_size(key) > kMaxRsaSignatureBytes) return false;
      *algorithm = sha1 ? SigAlgorithm::kRsaSha1 : SigAlgorithm::kRsaSha256;
      return true;
    case EVP_PKEY_ED25519:
      // RFC 8463 defines ed25519-sha256 only.
      if (sha1) return false;
      *algorithm = SigAlgorithm::kEd25519Sha256;
      return true;
    default:
      return false;
  }
}

// ---- Signature values ----

// `signature` as base64 text for b=.
[[nodiscard]] int encodeSignature(const unsigned char* signature, size_t signatureLength, size_t* length,
                                  char** b64) {
  if (signatureLength > INT_MAX / 2) return 1;
  const size_t textSize = (signatureLength + 2) / 3 * 4 + 1;
  UniqueChars text(static_cast<char*>(std::malloc(textSize)));
  if (text == nullptr) return 1;
  const int encoded = utilB64Enc(static_cast<int>(signatureLength), signature, textSize, text.get());
  if (encoded < 0) return 1;
  *length = static_cast<size_t>(encoded);
  *b64 = text.release();
  return 0;
}

// ---- The flow ----

// The line between the header fields and the body, as the message has it: the bytes that reading
// the header block took beyond its fields. A message without one gets the line end of the flags.
[[nodiscard]] std::string_view messageEmptyLine(const HeaderList& list, int64_t bodyStart, uint32_t flags) {
  uint64_t fields = 0;
  for (uint32_t i = 0; i < list.count; ++i) fields += list.fields[i]->length;
  const uint64_t gap = static_cast<uint64_t>(bodyStart) - fields;
  if (gap == 1) return "\n";
  if (gap == 0 && (flags & DKIM_FL_BARE_LF) != 0) return "\n";
  return "\r\n";
}

[[nodiscard]] int signMessageFile(const char* msgPath, const char* outPath, const DkimSignOptions* options) {
  SignJob job;
  int result = signJobPrepare(options, &job);
  if (result != DKIM_OK) return result;

  MessageReader reader;
  result = messageReaderOpen(&reader, msgPath);
  if (result != DKIM_OK) return result;
  struct stat message;
  if (::fstat(reader.fd, &message) != 0) return DKIM_ERR_OPEN;
  HeaderListOwner headers;
  result = headerListRead(&reader, &headers.list, job.flags);
  if (result != DKIM_OK) return result;
  // A file that ends inside the last header line: the signature field placed below it would be
  // glued to its value, and the line end the output gives it would not match the hash.
  if (headers.list.count > 0) {
    const HeaderField& last = *headers.list.fields[headers.list.count - 1];
    if (last.text[last.length - 1] != '\n') return DKIM_ERR_MESSAGE;
  }

  const int64_t bodyStart = messageReaderTell(reader);
  const std::string_view emptyLine = messageEmptyLine(headers.list, bodyStart, job.flags);
  BodyHashJob body;
  body.flags = job.flags;
  body.limit = job.limit;
  if (!bodyHashAll(&reader, &body, 1)) return DKIM_ERR_FAILED;
  if (!messageReaderSeek(&reader, bodyStart)) return DKIM_ERR_OPEN;

  TextBuilder field;
  result = signJobField(job, &headers.list, body.digest.get(), body.hashed, &field);
  if (result != DKIM_OK) return result;
  if ((job.flags & DKIM_FL_BARE_LF) != 0) textCrLfToLf(&field);
  if (sigInsertHeader(&headers.list, field.length, field.data) == 0) return DKIM_ERR_FAILED;

  return signedMessageOutput(&reader, headers.list, emptyLine, msgPath, outPath, job.flags, message);
}

}  // namespace

int signJobPrepare(const DkimSignOptions* given, SignJob* job) {
  if (given == nullptr || given->size < kSignOptionsFirstSize) return DKIM_ERR_FAILED;
  // Fields beyond the caller's struct keep their defaults.
  DkimSignOptions options;
  dkimSignOptionsInit(&options);
  std::memcpy(&options, given, given->size < sizeof options ? given->size : sizeof options);

  if (options.key == nullptr) return DKIM_ERR_NO_KEY;
  *job = SignJob{};
  job->key = options.key;
  job->flags = options.flags & kKnownFlags;
  if (!keyAlgorithm(options.key, job->flags, &job->algorithm)) return DKIM_ERR_FAILED;
  if (!signArgumentsValid(options.headerSpec, options.domain, options.identity, options.selector))
    return DKIM_ERR_FAILED;
  job->headerSpec = options.headerSpec != nullptr ? options.headerSpec : DKIM_DEFAULT_HEADERS;
  // Limits above the largest one mean no limit, as that one does.
  job->limit = static_cast<int64_t>(options.bodyLimit < DKIM_NO_LIMIT ? options.bodyLimit : DKIM_NO_LIMIT);
  job->domain = options.domain;
  job->identity = options.identity != nullptr && options.identity[0] != '\0' ? options.identity : nullptr;
  job->selector = options.selector;

  if (options.now < 0 || options.expiry < 0) return DKIM_ERR_FAILED;
  job->timestamp = (job->flags & DKIM_FL_TIMESTAMP) != 0 || options.expiry > 0;
  if (!job->timestamp) return DKIM_OK;
  // The clock is read once, so that x= lies exactly `expiry` after t=.
  job->now = options.now != 0 ? options.now : static_cast<int64_t>(std::time(nullptr));
  if (job->now < 0 || job->now > kMaxTime) return DKIM_ERR_FAILED;
  if (options.expiry > 0) {
    if (options.expiry > kMaxTime - job->now) return DKIM_ERR_FAILED;
    job->expires = job->now + options.expiry;
  }
  return DKIM_OK;
}

int signJobField(const SignJob& job, HeaderList* list, const char* bodyHash, int64_t hashed, TextBuilder* field) {
  headerListUnmark(list);
  // l= is written when the limit cut the body, or always with DKIM_FL_KEEP_LENGTH.
  uint64_t lengthTag = static_cast<uint64_t>(hashed);
  if ((job.flags & DKIM_FL_KEEP_LENGTH) == 0 && lengthTag < static_cast<uint64_t>(job.limit))
    lengthTag = DKIM_NO_LIMIT;

  const UniqueChars names(sigSelectHeaders(-1, job.headerSpec, list));
  if (names == nullptr) return DKIM_ERR_FAILED;
  SigFieldValues values;
  values.flags = job.flags;
  values.algorithm = job.algorithm;
  values.bodyHash = bodyHash;
  values.bodyLength = lengthTag;
  values.domain = job.domain;
  values.identity = job.identity;
  values.selector = job.selector;
  values.timestamp = job.timestamp;
  values.now = job.now;
  values.expires = job.expires;
  if (!sigComposeField(field, values, names.get())) return DKIM_ERR_FAILED;

  UniqueChars signature;
  size_t signatureLength = 0;
  {
    const UniquePtr<EVP_MD_CTX> digest(headersHash(1, list, job.flags, names.get(), field->data));
    if (digest == nullptr) return DKIM_ERR_FAILED;
    char* made = nullptr;
    const int failed = job.algorithm == SigAlgorithm::kEd25519Sha256
                           ? sigCreateEd25519B(digest.get(), job.key, &signatureLength, &made)
                           : sigCreateB(digest.get(), job.key, &signatureLength, &made);
    if (failed != 0) return DKIM_ERR_FAILED;
    signature.reset(made);
  }
  if (!sigAppendB(field, signatureLength, signature.get())) return DKIM_ERR_FAILED;
  // The verifier must be able to read back what was written (an h= of many long names may not).
  return sigFieldReadable(field->data) ? DKIM_OK : DKIM_ERR_FAILED;
}

void textCrLfToLf(TextBuilder* text) {
  if (text->data == nullptr) return;
  size_t out = 0;
  for (size_t in = 0; in < text->length; ++in) {
    if (text->data[in] == '\r' && in + 1 < text->length && text->data[in + 1] == '\n') continue;
    text->data[out++] = text->data[in];
  }
  text->length = out;
  text->data[out] = '\0';
}

bool identityWithinDomain(const char* identity, const char* domain) {
  const char* at = std::strrchr(identity, '@');
  if (at == nullptr) return false;
  const std::string_view identityDomain(at + 1);
  const std::string_view signingDomain(domain);
  if (asciiEqualsIgnoreCase(identityDomain, signingDomain)) return true;
  if (signingDomain.empty() || identityDomain.size() <= signingDomain.size()) return false;
  const size_t dot = identityDomain.size() - signingDomain.size() - 1;
  return identityDomain[dot] == '.' && asciiEqualsIgnoreCase(identityDomain.substr(dot + 1), signingDomain);
}

int sigCreateB(EVP_MD_CTX* ctx, EVP_PKEY* key, size_t* length, char** b64) {
  const EVP_MD* md = EVP_MD_CTX_get0_md(ctx);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (md == nullptr || EVP_DigestFinal_ex(ctx, digest, &digestLength) != 1) return 1;

  // PKCS#1 v1.5 is asked for explicitly: a key that cannot give it (EC, RSA-PSS) fails here
  // instead of producing a signature that a= would mislabel.
  const UniquePtr<EVP_PKEY_CTX> pkeyCtx(EVP_PKEY_CTX_new(key, nullptr));
  if (pkeyCtx == nullptr || EVP_PKEY_sign_init(pkeyCtx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pkeyCtx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(pkeyCtx.get(), md) != 1) {
    return 1;
  }
  size_t signatureLength = 0;
  if (EVP_PKEY_sign(pkeyCtx.get(), nullptr, &signatureLength, digest, digestLength) != 1) return 1;
  const UniqueMalloc<unsigned char> signature(static_cast<unsigned char*>(std::malloc(signatureLength)));
  if (signature == nullptr ||
      EVP_PKEY_sign(pkeyCtx.get(), signature.get(), &signatureLength, digest, digestLength) != 1) {
    return 1;
  }
  return encodeSignature(signature.get(), signatureLength, length, b64);
}

int sigCreateEd25519B(EVP_MD_CTX* ctx, EVP_PKEY* key, size_t* length, char** b64) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  const EVP_MD* md = EVP_MD_CTX_get0_md(ctx);
  if (md == nullptr || EVP_MD_get_type(md) != NID_sha256) return 1;
  if (EVP_DigestFinal_ex(ctx, digest, &digestLength) != 1 || digestLength != 32) return 1;
  // PureEdDSA over the 32-byte digest: no digest of its own (a NULL md), one call, no updates.
  const UniquePtr<EVP_MD_CTX> signer(EVP_MD_CTX_new());
  if (signer == nullptr || EVP_DigestSignInit(signer.get(), nullptr, nullptr, nullptr, key) != 1) return 1;
  unsigned char signature[64];
  size_t signatureLength = sizeof signature;
  if (EVP_DigestSign(signer.get(), signature, &signatureLength, digest, digestLength) != 1) return 1;
  return encodeSignature(signature, signatureLength, length, b64);
}

int sigInsertHeader(HeaderList* list, size_t length, const char* text) {
  headerListUnmark(list);
  uint32_t index = 0;
  if (headerListFind(list, &index, 1, 14, "DKIM-Signature") == nullptr) {
    // Below the first Return-Path, which the delivering server put on top; else at the top.
    index = headerListFind(list, &index, 1, 11, "Return-Path") != nullptr ? index + 1 : 0;
  }
  return headerListInsert(list, index, length, text);
}

}  // namespace dkim

extern "C" {

int dkimSignMessage(const char* msgPath, const char* outPath, const DkimSignOptions* options) noexcept {
  try {
    return dkim::signMessageFile(msgPath, outPath, options);
  } catch (...) {
    return DKIM_ERR_FAILED;
  }
}

int dkimSignatureSet(const char* msgPath, const char* outPath, EVP_PKEY* key, uint32_t flags,
                     const char* headerSpec, uint64_t bodyLimit, const char* domain, const char* identity,
                     const char* selector) noexcept {
  DkimSignOptions options;
  dkimSignOptionsInit(&options);
  options.key = key;
  options.flags = flags;
  options.headerSpec = headerSpec;
  options.bodyLimit = bodyLimit;
  options.domain = domain;
  options.identity = identity;
  options.selector = selector;
  return dkimSignMessage(msgPath, outPath, &options);
}

}  // extern "C"
