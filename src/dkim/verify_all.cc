// Verification of every DKIM-Signature field of a message, each with its own result: the header
// block and the body read once (one body canonicalizer per distinct body canonicalization and
// hash, each l= a cut of it), one key lookup per distinct (q=, d=, s=), every usable key of an
// answer tried in turn.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "dkim/key_answer.h"
#include "dkim/signature_check.h"
#include "dkim/verify_results.h"
#include "keys/internal.h"

namespace dkim {

namespace {

// A key from either callback passes to the library: released exactly once, on every path.
struct LookupKeyDeleter {
  void operator()(EVP_PKEY* key) const { dkimFreeKey(key); }
};
using LookupKey = std::unique_ptr<EVP_PKEY, LookupKeyDeleter>;

// The settings of one call, with the defaults of the fields the caller's struct lacks.
struct Settings {
  uint32_t flags = 0;
  size_t maxSignatures = DKIM_DEFAULT_MAX_SIGNATURES;
  DkimKeyLookup lookup = nullptr;
  DkimPubKeyLookup keyLookup = nullptr;
  void* user = nullptr;
  int64_t now = 0;
  int64_t clockSkew = DKIM_DEFAULT_CLOCK_SKEW;
};

// One signature of the message on its way through the checks. Its SignatureCheck (some 6 KiB of
// buffers) lives only while the signature is worked on, before the body and again after it: a
// high cap of signatures holds what each reports, not a check for each.
struct Signature {
  const HeaderField* field = nullptr;
  ReportedSignature reported;  // reported.result is the first failure so far
  size_t canon = 0;            // its body canonicalizer
};

// The body as the signatures of one body canonicalization and hash need it: one canonicalizer,
// whose limit is the largest of their l= values, and a cut for each smaller one, so that a high
// cap of signatures with l= values of their own costs one pass, not one canonicalizer each.
struct BodyEntry {
  uint32_t flags = 0;
  std::vector<int64_t> limits;  // ascending and distinct once the signatures are read
  std::vector<BodyCut> cutStore;  // one for each limit but the largest
  BodyCuts cuts;
  BodyCanon canon;
  std::vector<std::string> hashes;  // base64, by limit, once finished
};

// One usable record of an answer (or the key of a key-returning callback, which says nothing
// more about it).
struct AnswerKey {
  LookupKey key;
  bool hasInfo = false;
  KeyRecordInfo info;
};

struct Answer {
  std::string query, domain, selector;
  int status = DKIM_LOOKUP_NO_KEY;
  int dnssec = DKIM_DNSSEC_NONE;
  std::vector<AnswerKey> keys;
  bool keyFailed = false;  // a sound record whose key could not be built (memory exhausted)
};

[[nodiscard]] bool readSettings(const DkimVerifyOptions* options, Settings* settings) {
  if (options == nullptr || options->size < sizeof(DkimVerifyOptions)) return false;
  settings->flags = options->flags;
  if (options->maxSignatures != 0) settings->maxSignatures = options->maxSignatures;
  settings->lookup = options->lookup;
  settings->keyLookup = options->keyLookup;
  settings->user = options->user;
  settings->now = options->now != 0 ? options->now : static_cast<int64_t>(std::time(nullptr));
  if (options->clockSkew > 0) settings->clockSkew = options->clockSkew;
  if (options->clockSkew < 0) settings->clockSkew = 0;
  return settings->lookup != nullptr || settings->keyLookup != nullptr;
}

// t= or x=: 1 and the seconds, 0 when absent, -1 when it is no run of digits (or too long).
[[nodiscard]] int readTime(const TagList& tags, const char* tag, int64_t* seconds) {
  char value[kTagValueSize];
  const int length = tagListGetValue(tags, tag, sizeof value, value);
  if (length == -1) return 0;
  Cursor cursor{value, length < 0 ? 0 : static_cast<size_t>(length)};
  uint64_t parsed = 0;
  if (length <= 0 || !cursorGetDecimal(&cursor, static_cast<uint64_t>(INT64_MAX), &parsed) || cursor.len != 0)
    return -1;
  *seconds = static_cast<int64_t>(parsed);
  return 1;
}

// x= and t= against the time of the call (RFC 6376 3.5): x= not after t= is malformed.
[[nodiscard]] int timeCheck(const TagList& tags, const Settings& settings) {
  int64_t signedAt = 0;
  int64_t expires = 0;
  const int hasSignedAt = readTime(tags, "t", &signedAt);
  const int hasExpiry = readTime(tags, "x", &expires);
  if (hasSignedAt < 0 || hasExpiry < 0) return DKIM_ERR_SIGNATURE;
  if (hasSignedAt > 0 && hasExpiry > 0 && expires <= signedAt) return DKIM_ERR_SIGNATURE;
  if (hasExpiry > 0 && expires < settings.now) return DKIM_ERR_EXPIRED;
  if (hasSignedAt > 0 && signedAt > settings.now && signedAt - settings.now > settings.clockSkew)
    return DKIM_ERR_FUTURE;
  return DKIM_OK;
}

// The one pass over the body: each canonicalizer takes every block until its limit is reached.
// False after a read error or a failed digest step.
[[nodiscard]] bool bodyPass(MessageReader* reader, std::vector<BodyEntry>* entries) {
  for (;;) {
    bool wanted = false;
    for (const BodyEntry& entry : *entries) wanted = wanted || !bodyCanonFull(entry.canon);
    if (!wanted) break;
    std::string_view block;
    const ReadStatus status = messageReaderBlock(reader, &block);
    if (status == ReadStatus::kEnd) break;
    if (status != ReadStatus::kData) return false;
    for (BodyEntry& entry : *entries) {
      if (!bodyCanonFull(entry.canon) && !bodyCanonUpdate(&entry.canon, block.data(), block.size())) return false;
    }
  }
  for (BodyEntry& entry : *entries) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    if (!bodyCanonFinish(&entry.canon, md, &mdLength)) return false;
    entry.hashes.reserve(entry.limits.size());
    for (size_t i = 0; i < entry.limits.size(); ++i) {
      const bool cut = i < entry.cutStore.size();
      char text[EVP_MAX_MD_SIZE * 2];
      if (utilB64Enc(static_cast<int>(cut ? entry.cutStore[i].mdLength : mdLength), cut ? entry.cutStore[i].md : md,
                     sizeof text, text) < 0)
        return false;
      entry.hashes.emplace_back(text);
    }
  }
  return true;
}

// Asks the caller's callback for the key records of (q=, d=, s=) and reads them.
void answerFetch(const Settings& settings, Answer* answer) {
  if (settings.lookup == nullptr) {
    LookupKey key(settings.keyLookup(answer->query.c_str(), answer->domain.c_str(), answer->selector.c_str(),
                                     settings.user));
    if (!key) return;
    answer->status = DKIM_LOOKUP_FOUND;
    answer->keys.emplace_back();
    answer->keys.back().key = std::move(key);
    return;
  }
  DkimKeyAnswer found;
  const int status = settings.lookup(answer->query.c_str(), answer->domain.c_str(), answer->selector.c_str(),
                                     &found, settings.user);
  // A status or DNSSEC value the header does not name is not trusted: a temporary failure.
  answer->status = status == DKIM_LOOKUP_FOUND || status == DKIM_LOOKUP_NO_KEY ? status : DKIM_LOOKUP_TRY_LATER;
  answer->dnssec = found.dnssec >= DKIM_DNSSEC_NONE && found.dnssec <= DKIM_DNSSEC_BOGUS ? found.dnssec
                                                                                          : DKIM_DNSSEC_BOGUS;
  // A bogus answer is never read: its records may be an attacker's.
  if (answer->status != DKIM_LOOKUP_FOUND || answer->dnssec == DKIM_DNSSEC_BOGUS) return;
  for (size_t i = 0; i < found.count; ++i) {
    AnswerKey key;
    key.hasInfo = true;
    bool failed = false;
    key.key.reset(keyRecordRead(found.records[i].text.get(), &key.info, &failed));
    if (key.key) answer->keys.push_back(std::move(key));
    answer->keyFailed = answer->keyFailed || failed;
  }
}

// The answers of one message by (q=, d=, s=) with ASCII case ignored: a high cap of signatures
// with as many selectors costs one look-up each, not a comparison with every earlier answer.
using Answers = std::unordered_map<std::string, std::unique_ptr<Answer>>;

[[nodiscard]] Answer* answerFor(const Settings& settings, const SignatureCheck& check, Answers* answers) {
  // NUL cannot occur in the values: it separates them.
  std::string key;
  for (const char* value : {check.query, check.domain, check.selector}) {
    for (const char* c = value; *c != '\0'; ++c) key += static_cast<char>(asciiToLower(static_cast<unsigned char>(*c)));
    key += '\0';
  }
  std::unique_ptr<Answer>& slot = (*answers)[key];
  if (slot) return slot.get();
  slot = std::make_unique<Answer>();
  Answer* answer = slot.get();
  answer->query = check.query;
  answer->domain = check.domain;
  answer->selector = check.selector;
  answerFetch(settings, answer);
  return answer;
}

// Whether the record allows this signature (RFC 6376 3.6.1): its key type, h=, s= and t=s.
[[nodiscard]] bool recordAllows(const KeyRecordInfo& info, const SignatureCheck& check) {
  const bool ed25519 = check.algorithm == SigAlgorithm::kEd25519Sha256;
  if (info.type != (ed25519 ? DKIM_KEY_ED25519 : DKIM_KEY_RSA)) return false;
  if (!(check.algorithm == SigAlgorithm::kRsaSha1 ? info.allowsSha1 : info.allowsSha256)) return false;
  if (!info.emailService) return false;
  if (info.strictIdentity && check.hasIdentity) {
    const char* at = std::strrchr(check.identity, '@');
    if (at == nullptr || !asciiEqualsIgnoreCase(at + 1, check.domain)) return false;
  }
  return true;
}

// The signature against every usable key of its answer: the first that passes decides; else an
// internal failure (which may have hidden a pass), a mismatch, or no usable key.
void keysCheck(const Answer& answer, const SignatureCheck& check, const unsigned char* digest,
               unsigned int digestLength, ReportedSignature* signature) {
  ReportedSignature& reported = *signature;
  reported.dnssec = answer.dnssec;
  if (answer.status == DKIM_LOOKUP_TRY_LATER || answer.dnssec == DKIM_DNSSEC_BOGUS) {
    reported.result = DKIM_ERR_TRY_LATER;
    return;
  }
  bool anyUsable = false;
  bool mismatch = false;
  // A record whose key could not be built might have held the key that passes: memory running
  // out is no missing key and no mismatch.
  bool failed = answer.keyFailed;
  for (const AnswerKey& key : answer.keys) {
    if (key.hasInfo && !recordAllows(key.info, check)) continue;
    if (sigCheckKeyFits(key.key.get(), check.algorithm) != DKIM_OK) continue;
    if (!anyUsable) reported.testing = key.hasInfo && key.info.testing ? 1 : 0;
    anyUsable = true;
    const int verified = sigCheckSignature(check, digest, digestLength, key.key.get());
    if (verified == DKIM_OK) {
      reported.testing = key.hasInfo && key.info.testing ? 1 : 0;
      reported.result = DKIM_OK;
      return;
    }
    failed = failed || verified == DKIM_ERR_FAILED;
    mismatch = mismatch || verified == DKIM_ERR_VERIFY;
  }
  reported.result = failed ? DKIM_ERR_FAILED : mismatch ? DKIM_ERR_VERIFY : DKIM_ERR_NO_KEY;
}

// The body entry of the signature's canonicalization and hash, its l= added.
[[nodiscard]] size_t bodyEntryFor(const SignatureCheck& check, std::vector<BodyEntry>* entries) {
  const uint32_t flags = check.flags & (DKIM_FL_RELAXED_BODY | DKIM_FL_SHA1);
  size_t i = 0;
  while (i < entries->size() && (*entries)[i].flags != flags) ++i;
  if (i == entries->size()) {
    entries->emplace_back();
    entries->back().flags = flags;
  }
  (*entries)[i].limits.push_back(check.bodyLimit);
  return i;
}

// Starts each entry's canonicalizer once every signature has added its l=.
void bodyEntriesStart(uint32_t callerFlags, std::vector<BodyEntry>* entries) {
  for (BodyEntry& entry : *entries) {
    std::sort(entry.limits.begin(), entry.limits.end());
    entry.limits.erase(std::unique(entry.limits.begin(), entry.limits.end()), entry.limits.end());
    entry.cutStore.resize(entry.limits.size() - 1);
    for (size_t i = 0; i < entry.cutStore.size(); ++i) entry.cutStore[i].at = entry.limits[i];
    entry.cuts.cuts = entry.cutStore.data();
    entry.cuts.count = entry.cutStore.size();
    const uint32_t flags = entry.flags | (callerFlags & ~(DKIM_FL_RELAXED_BODY | DKIM_FL_SHA1));
    if (!bodyCanonInit(&entry.canon, flags, entry.limits.back())) throw std::bad_alloc();
    entry.canon.cuts = &entry.cuts;
  }
}

// The body hash for the signature's l= from its entry.
[[nodiscard]] const std::string& bodyHashFor(const BodyEntry& entry, int64_t limit) {
  const auto at = std::lower_bound(entry.limits.begin(), entry.limits.end(), limit);
  return entry.hashes[static_cast<size_t>(at - entry.limits.begin())];
}

[[nodiscard]] int verifyAll(const char* msgPath, const Settings& settings, DkimVerifyResults** out) {
  MessageReader reader;
  const int opened = messageReaderOpen(&reader, msgPath);
  if (opened != DKIM_OK) return opened;
  HeaderListOwner headers;
  const int read = headerListRead(&reader, &headers.list, settings.flags);
  if (read != DKIM_OK) return read;
  const bool repeatedFrom = headerListHasRepeatedFrom(headers.list);

  // The signatures from the top down, up to the cap; the others are only counted.
  std::vector<Signature> signatures;
  size_t found = 0;
  for (uint32_t position = 0;; position += 1) {
    const HeaderField* field = headerListFind(&headers.list, &position, 1, 14, "DKIM-Signature");
    if (field == nullptr) break;
    found += 1;
    if (signatures.size() == settings.maxSignatures) continue;
    signatures.emplace_back();
    signatures.back().field = field;
  }

  // Every step before the body, each signature on its own.
  std::vector<BodyEntry> bodies;
  std::unique_ptr<SignatureCheck> check;
  for (Signature& signature : signatures) {
    check.reset(new SignatureCheck);
    reportedSignatureRead(signature.field->text, &signature.reported);
    int& result = signature.reported.result;
    result = repeatedFrom ? DKIM_ERR_MESSAGE : sigCheckRead(signature.field->text, settings.flags, check.get());
    if (result == DKIM_OK) result = timeCheck(check->tags, settings);
    if (result == DKIM_OK) signature.canon = bodyEntryFor(*check, &bodies);
  }
  bodyEntriesStart(settings.flags, &bodies);

  // The body, once. The reader stands at its first byte.
  const bool bodyRead = bodyPass(&reader, &bodies);
  HeaderIndex index;
  const bool indexed = signatures.empty() || headerIndexBuild(headers.list, &index);

  // Each signature whose steps so far passed, read again (the same tags give the same verdict):
  // its body hash, its header hash, then its key, each distinct (q=, d=, s=) asked for once, in
  // the order of the signatures.
  Answers answers;
  for (Signature& signature : signatures) {
    int& result = signature.reported.result;
    if (result != DKIM_OK) continue;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    check.reset(new SignatureCheck);
    if (!bodyRead || sigCheckRead(signature.field->text, settings.flags, check.get()) != DKIM_OK) {
      result = DKIM_ERR_FAILED;
    } else if (check->bodyHashMissing || bodyHashFor(bodies[signature.canon], check->bodyLimit) != check->bodyHash) {
      result = DKIM_ERR_BODY_HASH;
    } else if (!indexed || !sigCheckHeaderDigest(&index, *check, digest, &digestLength)) {
      result = DKIM_ERR_FAILED;
    } else if (check->signatureMissing) {
      result = DKIM_ERR_SIGNATURE;
    } else {
      keysCheck(*answerFor(settings, *check, &answers), *check, digest, digestLength, &signature.reported);
    }
  }

  std::vector<ReportedSignature> reported;
  reported.reserve(signatures.size());
  for (Signature& signature : signatures) {
    // A value that cannot be reported whole makes the signature an error, never a cut pass.
    if (signature.reported.unreportable && signature.reported.result == DKIM_OK)
      signature.reported.result = DKIM_ERR_SIGNATURE;
    reported.push_back(std::move(signature.reported));
  }
  *out = verifyResultsBuild(reported, found);
  return *out != nullptr ? DKIM_OK : DKIM_ERR_FAILED;
}

}  // namespace

}  // namespace dkim

extern "C" {

int dkimVerifyMessage(const char* msgPath, const DkimVerifyOptions* options, DkimVerifyResults** results) noexcept {
  if (results == nullptr) return DKIM_ERR_FAILED;
  *results = nullptr;
  try {
    dkim::Settings settings;
    if (!dkim::readSettings(options, &settings)) return DKIM_ERR_FAILED;
    return dkim::verifyAll(msgPath, settings, results);
  } catch (const std::bad_alloc&) {
    return DKIM_ERR_FAILED;
  } catch (...) {
    return DKIM_ERR_FAILED;
  }
}

}  // extern "C"
