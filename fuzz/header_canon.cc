// The header reader and the canonicalizers, on the paths signing and verification take:
// headerListRead through a reader of a fuzzed buffer size, headerRelax on every field, the header
// hash in both modes, and the body canonicalizer fed in fuzzed pieces, with and without its
// vector code, against the one-shot bodyHash and a plain reference canonicalization.
//
// Input: the message, then 32 control bytes (the buffer size, flags, limit, piece sizes and the
// repeats of the selected names), so a message file with 32 bytes appended is a seed.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dkim.h"
#include "dkim/header_index.h"
#include "dkim/internal.h"
#include "fuzz_support.h"

namespace {

using dkim_fuzz::digestBase64;

std::string base64(const unsigned char* md, unsigned int length) {
  char text[2 * EVP_MAX_MD_SIZE];
  FUZZ_CHECK(dkim::utilB64Enc(static_cast<int>(length), md, sizeof text, text) >= 0, "utilB64Enc failed");
  return text;
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  FUZZ_CHECK(EVP_DigestFinal_ex(ctx, md, &length) == 1, "digest failed");
  return base64(md, length);
}

std::string relaxed(const std::string& text) {
  std::vector<char> out(text.size() + 2);
  const int n = dkim::headerRelax(text.c_str(), out.data());
  FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= text.size() + 1, "headerRelax wrote more than promised");
  FUZZ_CHECK(std::strlen(out.data()) == static_cast<size_t>(n), "headerRelax's length is not its text's");
  return std::string(out.data(), static_cast<size_t>(n));
}

// The name a field is found by: its text before the first ":" without trailing whitespace.
std::string_view fieldName(const dkim::HeaderField& field) {
  const std::string_view text(field.text, field.length);
  return dkim::asciiTrimTrailingSpace(text.substr(0, text.find(':')));
}

void checkHeader(dkim::HeaderList* list, FuzzedDataProvider* input, uint32_t flags) {
  for (uint32_t i = 0; i < list->count; ++i) {
    const dkim::HeaderField& field = *list->fields[i];
    FUZZ_CHECK(field.length > 0 && std::strlen(field.text) == field.length, "a field holds a NUL or is empty");
    FUZZ_CHECK(std::memchr(field.text, ':', field.length) != nullptr, "a field without a colon was read");
    const std::string once = relaxed(field.text);
    FUZZ_CHECK(once.find('\t') == std::string::npos && once.find("  ") == std::string::npos,
               "a relaxed field keeps a tab or a run of spaces");
    // A name with whitespace inside ("A b: c", also "A \r: c") runs into its value by design
    // ("ab: c"), and the form then read again differs; every other field's relaxed form is its
    // own relaxed form. The relaxed form ends a name at SP or TAB, so only those are trimmed here.
    const std::string_view text(field.text, field.length);
    std::string_view name = text.substr(0, text.find(':'));
    while (!name.empty() && dkim::asciiIsWsp(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
    if (name.find_first_of(" \t\r\n") == std::string_view::npos)
      FUZZ_CHECK(relaxed(once) == once, "headerRelax is not stable when run on its own result");
  }

  // Names to select: every field's name with its case changed, some repeated, and absent ones.
  std::string names;
  for (uint32_t i = 0; i < list->count && i < 64; ++i) {
    std::string name(fieldName(*list->fields[i]));
    if (name.empty() || name.find('\0') != std::string::npos) continue;
    if (input->ConsumeBool()) name[0] = static_cast<char>(name[0] ^ 0x20);
    const int repeats = input->ConsumeIntegralInRange(1, 3);
    for (int r = 0; r < repeats; ++r) names += name + '\0';
  }
  names += std::string("X-Absent\0From\0", 14);
  names += '\0';
  const char* sigText = "DKIM-Signature: v=1; a=rsa-sha256; h=...; b=";

  // The reference: each name takes the lowest field of that name not yet taken.
  const bool relax = (flags & DKIM_FL_RELAXED_HEADER) != 0;
  std::string hashed;
  std::vector<bool> taken(list->count, false);
  for (const char* name = names.c_str(); *name != '\0'; name += std::strlen(name) + 1) {
    for (uint32_t i = list->count; i-- > 0;) {
      if (taken[i] || !dkim::asciiEqualsIgnoreCase(fieldName(*list->fields[i]), name)) continue;
      taken[i] = true;
      hashed += relax ? relaxed(list->fields[i]->text) : std::string(list->fields[i]->text);
      break;
    }
  }
  hashed += relax ? relaxed(sigText) : std::string(sigText);
  const std::string expected = digestBase64(hashed, (flags & DKIM_FL_SHA1) != 0);

  for (int mode : {1, 0}) {
    dkim::headerListUnmark(list);
    dkim::UniquePtr<EVP_MD_CTX> ctx(dkim::headersHash(mode, list, flags, names.c_str(), sigText));
    FUZZ_CHECK(ctx != nullptr, "headersHash failed");
    FUZZ_CHECK(finish(ctx.get()) == expected, "the header hash is not that of the fields selected");
    for (uint32_t i = 0; i < list->count; ++i)
      FUZZ_CHECK((list->fields[i]->used != 0) == taken[i], "the used marks are not the fields hashed");
  }

  // The index that verification selects through: the same fields, no marks.
  dkim::headerListUnmark(list);
  dkim::HeaderIndex index;
  FUZZ_CHECK(dkim::headerIndexBuild(*list, &index), "headerIndexBuild failed");
  for (int round = 0; round < 2; ++round) {
    dkim::UniquePtr<EVP_MD_CTX> ctx(dkim::headersHashIndexed(&index, flags, names.c_str(), sigText));
    FUZZ_CHECK(ctx != nullptr, "headersHashIndexed failed");
    FUZZ_CHECK(finish(ctx.get()) == expected, "the indexed header hash is not that of the fields selected");
  }
  for (uint32_t i = 0; i < list->count; ++i) FUZZ_CHECK(list->fields[i]->used == 0, "the index marked a field");
}

void checkBody(std::string_view body, FuzzedDataProvider* input, uint32_t flags, int64_t limit,
               const std::string& oneShot, int64_t oneShotCount) {
  const bool sha1 = (flags & DKIM_FL_SHA1) != 0;
  const std::string reference = dkim_fuzz::referenceBodyCanon(body, flags, static_cast<uint64_t>(limit));
  FUZZ_CHECK(oneShot == digestBase64(reference, sha1), "bodyHash differs from the reference canonicalization");
  FUZZ_CHECK(oneShotCount == static_cast<int64_t>(reference.size()), "bodyHash counts other bytes than the reference");

  std::vector<size_t> cuts;
  size_t at = 0;
  while (at < body.size() && cuts.size() < 24 && input->remaining_bytes() > 0) {
    at += input->ConsumeIntegralInRange<size_t>(0, 80);
    if (at < body.size()) cuts.push_back(at);
  }
  // Prefixes taken on the way (several l= under one canonicalization): each is the reference cut
  // at its length.
  std::vector<dkim::BodyCut> prefixes;
  for (int64_t at = 0; prefixes.size() < 4 && input->remaining_bytes() > 0;) {
    at += input->ConsumeIntegralInRange<int64_t>(0, 200);
    if (at >= limit) break;
    if (prefixes.empty() || prefixes.back().at < at) prefixes.push_back(dkim::BodyCut{at, {}, 0});
  }
  for (bool vectors : {true, false}) {
    dkim::BodyCanon canon;
    FUZZ_CHECK(dkim::bodyCanonInit(&canon, flags, limit), "bodyCanonInit failed");
    canon.vectors = vectors;
    dkim::BodyCuts taken;
    taken.cuts = prefixes.data();
    taken.count = prefixes.size();
    canon.cuts = &taken;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
      const size_t to = i < cuts.size() ? cuts[i] : body.size();
      FUZZ_CHECK(dkim::bodyCanonUpdate(&canon, body.data() + from, to - from), "bodyCanonUpdate failed");
      from = to;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    FUZZ_CHECK(dkim::bodyCanonFinish(&canon, md, &length), "bodyCanonFinish failed");
    FUZZ_CHECK(base64(md, length) == oneShot, vectors ? "pieces differ from one piece" : "portable code differs");
    FUZZ_CHECK(canon.count == oneShotCount, "pieces count other bytes than one piece");
    for (const dkim::BodyCut& prefix : prefixes) {
      const std::string cut = dkim_fuzz::referenceBodyCanon(body, flags, static_cast<uint64_t>(prefix.at));
      FUZZ_CHECK(base64(prefix.md, prefix.mdLength) == digestBase64(cut, sha1), "a prefix differs from the reference cut");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static dkim_fuzz::MemFile file;
  constexpr size_t kControl = 32;
  const size_t control = size < kControl ? size : kControl;
  FuzzedDataProvider input(data + size - control, control);
  const size_t bufferSize = input.ConsumeBool() ? dkim::kReadBlockSize : input.ConsumeIntegralInRange<size_t>(1, 300);
  const auto flags = static_cast<uint32_t>(input.ConsumeIntegral<uint8_t>()) &
                     (DKIM_FL_RELAXED_BODY | DKIM_FL_RELAXED_HEADER | DKIM_FL_SHA1 | DKIM_FL_DOT_STUFFED);
  const int64_t limit = input.ConsumeBool() ? static_cast<int64_t>(DKIM_NO_LIMIT)
                                            : input.ConsumeIntegralInRange<int64_t>(0, 4000);
  const std::string message(reinterpret_cast<const char*>(data), size - control);
  file.set(message);

  dkim::MessageReader reader;
  const int fd = open(file.path(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "cannot open the input file");
  FUZZ_CHECK(dkim::messageReaderAttach(&reader, fd, bufferSize) == DKIM_OK, "messageReaderAttach failed");
  dkim::HeaderListOwner headers;
  const int read = dkim::headerListRead(&reader, &headers.list);
  FUZZ_CHECK(read == DKIM_OK || read == DKIM_ERR_MESSAGE, "headerListRead gave " + std::to_string(read));
  if (read != DKIM_OK) {
    FUZZ_CHECK(headers.list.count == 0 && headers.list.fields == nullptr, "a failed read left fields");
    FUZZ_CHECK(dkim::messageReaderSeek(&reader, 0), "seek failed");
  } else {
    checkHeader(&headers.list, &input, flags);
  }
  // The body: the bytes behind the header block, or the whole input when it has none.
  const int64_t bodyStart = dkim::messageReaderTell(reader);
  FUZZ_CHECK(bodyStart >= 0 && static_cast<size_t>(bodyStart) <= message.size(), "the reader stands outside the file");
  int64_t count = limit;
  dkim::UniqueChars oneShot(dkim::bodyHash(&reader, flags, &count));
  FUZZ_CHECK(oneShot != nullptr, "bodyHash failed");
  checkBody(std::string_view(message).substr(static_cast<size_t>(bodyStart)), &input, flags, limit, oneShot.get(),
            count);
  return 0;
}
