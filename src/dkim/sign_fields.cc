// The DKIM-Signature fields of several keys for one message, without writing anything: the
// header block read once, the body read once with one canonicalizer per distinct body hash, one
// finished field per key, all handed back in one block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "dkim.h"
#include "dkim/internal.h"
#include "utils/internal.h"
#include "utils/ossl_ptr.h"

namespace dkim {

namespace {

// The flags that decide how the message itself is read: every key must read it alike.
constexpr uint32_t kMessageFlags = DKIM_FL_DOT_STUFFED | DKIM_FL_BARE_LF;
// The flags that make one body hash differ from another (the limit aside).
constexpr uint32_t kBodyFlags = DKIM_FL_RELAXED_BODY | DKIM_FL_SHA1 | kMessageFlags;

constexpr std::string_view kFieldName = "DKIM-Signature";

// The value of a finished field: behind "DKIM-Signature: ", without the final line end.
[[nodiscard]] std::string_view fieldValue(const TextBuilder& field, std::string_view lineEnding) {
  const std::string_view text = textView(field);
  const size_t prefix = kFieldName.size() + 2;
  // A finished field always holds both; the check keeps the arithmetic in bounds.
  if (text.size() < prefix + lineEnding.size()) return {};
  return text.substr(prefix, text.size() - prefix - lineEnding.size());
}

// One block: the DkimField array, then each name and value with its NUL, which the fields point
// to. Null when memory runs out.
[[nodiscard]] DkimField* fieldBlock(const TextBuilder* texts, size_t count, std::string_view lineEnding) {
  size_t size = count * sizeof(DkimField);
  for (size_t i = 0; i < count; ++i) size += kFieldName.size() + 1 + fieldValue(texts[i], lineEnding).size() + 1;
  auto* block = static_cast<DkimField*>(std::malloc(size));
  if (block == nullptr) return nullptr;
  char* strings = reinterpret_cast<char*>(block + count);
  for (size_t i = 0; i < count; ++i) {
    block[i].name = strings;
    std::memcpy(strings, kFieldName.data(), kFieldName.size());
    strings += kFieldName.size();
    *strings++ = '\0';
    const std::string_view value = fieldValue(texts[i], lineEnding);
    block[i].value = strings;
    std::memcpy(strings, value.data(), value.size());
    strings += value.size();
    *strings++ = '\0';
  }
  return block;
}

[[nodiscard]] int signFields(const char* msgPath, const DkimSignOptions* const* options, size_t count,
                             const char* lineEnding, DkimField** fields) {
  if (fields == nullptr) return DKIM_ERR_FAILED;
  *fields = nullptr;
  if (options == nullptr || count == 0) return DKIM_ERR_FAILED;
  const bool lf = lineEnding != nullptr && std::strcmp(lineEnding, "\n") == 0;
  if (!lf && lineEnding != nullptr && std::strcmp(lineEnding, "\r\n") != 0) return DKIM_ERR_FAILED;
  const std::string_view ending = lf ? "\n" : "\r\n";

  const std::unique_ptr<SignJob[]> jobs(new (std::nothrow) SignJob[count]);
  if (jobs == nullptr) return DKIM_ERR_FAILED;
  for (size_t i = 0; i < count; ++i) {
    const int prepared = signJobPrepare(options[i], &jobs[i]);
    if (prepared != DKIM_OK) return prepared;
    if (((jobs[i].flags ^ jobs[0].flags) & kMessageFlags) != 0) return DKIM_ERR_FAILED;
  }

  MessageReader reader;
  int result = messageReaderOpen(&reader, msgPath);
  if (result != DKIM_OK) return result;
  HeaderListOwner headers;
  result = headerListRead(&reader, &headers.list, jobs[0].flags);
  if (result != DKIM_OK) return result;
  // As dkimSignMessage: a field placed below a last line without its line end would be glued to it.
  if (headers.list.count > 0) {
    const HeaderField& last = *headers.list.fields[headers.list.count - 1];
    if (last.text[last.length - 1] != '\n') return DKIM_ERR_MESSAGE;
  }

  // One body hash per distinct (body canonicalization, hash, limit): RSA-SHA-256 and Ed25519
  // keys of one canonicalization share theirs.
  const std::unique_ptr<BodyHashJob[]> bodies(new (std::nothrow) BodyHashJob[count]);
  const std::unique_ptr<size_t[]> bodyOf(new (std::nothrow) size_t[count]);
  if (bodies == nullptr || bodyOf == nullptr) return DKIM_ERR_FAILED;
  size_t distinct = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t bodyFlags = jobs[i].flags & kBodyFlags;
    size_t k = 0;
    while (k < distinct && (bodies[k].flags != bodyFlags || bodies[k].limit != jobs[i].limit)) ++k;
    if (k == distinct) {
      bodies[k].flags = bodyFlags;
      bodies[k].limit = jobs[i].limit;
      ++distinct;
    }
    bodyOf[i] = k;
  }
  if (!bodyHashAll(&reader, bodies.get(), distinct)) return DKIM_ERR_FAILED;

  const std::unique_ptr<TextBuilder[]> texts(new (std::nothrow) TextBuilder[count]);
  if (texts == nullptr) return DKIM_ERR_FAILED;
  for (size_t i = 0; i < count; ++i) {
    const BodyHashJob& body = bodies[bodyOf[i]];
    result = signJobField(jobs[i], &headers.list, body.digest.get(), body.hashed, &texts[i]);
    if (result != DKIM_OK) return result;
    if (lf) textCrLfToLf(&texts[i]);
  }
  *fields = fieldBlock(texts.get(), count, ending);
  return *fields != nullptr ? DKIM_OK : DKIM_ERR_FAILED;
}

}  // namespace

}  // namespace dkim

extern "C" {

int dkimSignFields(const char* msgPath, const DkimSignOptions* const* options, size_t count, const char* lineEnding,
                   DkimField** fields) noexcept {
  try {
    return dkim::signFields(msgPath, options, count, lineEnding, fields);
  } catch (...) {
    if (fields != nullptr) *fields = nullptr;
    return DKIM_ERR_FAILED;
  }
}

}  // extern "C"
