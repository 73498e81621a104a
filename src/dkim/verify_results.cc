// The values reported with each signature's result, the RFC 6008 b= prefixes, and the one block
// of results that dkimVerifyMessage hands to the caller.
#include "dkim/verify_results.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dkim/internal.h"
#include "dkim/signature_check.h"

namespace dkim {

namespace {

// The value of `tag` into `out`, whole or not at all (then "" and `unreportable`).
void reportTag(const TagList& tags, const char* tag, size_t limit, std::string* out, bool* unreportable) {
  char value[kTagValueSize];
  // A negative length stores nothing, so `out` keeps the "" it started with. An absent tag (-1)
  // leaves the flag alone. Only -2 sets it, and no call clears it again, so one flag gathers the
  // outcome of every tag; verifyAll() then turns a pass into DKIM_ERR_SIGNATURE.
  const int length = tagListGetValue(tags, tag, limit, value);
  if (length == -2) *unreportable = true;
  if (length > 0) out->assign(value, static_cast<size_t>(length));
}

// The block holds the strings behind the array, each with its NUL.
[[nodiscard]] size_t stringsSize(const ReportedSignature& s, size_t bLength) {
  // The 6 is one NUL for each of the five tag values and one for the b= prefix. It must match the
  // putString() calls in verifyResultsBuild(), or the strings would overrun the block.
  return s.domain.size() + s.selector.size() + s.identity.size() + s.algorithm.size() +
         s.canonicalization.size() + bLength + 6;
}

// Copies without a bounds check: the room was counted by stringsSize(). `*at` moves past the NUL
// to where the next string starts, so an empty value still takes one byte.
[[nodiscard]] const char* putString(char** at, const char* text, size_t length) {
  char* start = *at;
  std::memcpy(start, text, length);
  start[length] = '\0';
  *at = start + length + 1;
  return start;
}

}  // namespace

void reportedSignatureRead(const char* fieldText, ReportedSignature* reported) {
  TagList tags;
  tagListRead(fieldText, &tags);
  bool& unreportable = reported->unreportable;
  reportTag(tags, "d", kDomainSize, &reported->domain, &unreportable);
  reportTag(tags, "s", kSelectorSize, &reported->selector, &unreportable);
  reportTag(tags, "a", kTagValueSize, &reported->algorithm, &unreportable);
  reportTag(tags, "c", kTagValueSize, &reported->canonicalization, &unreportable);

  char value[kTagValueSize];
  const int identityLength = tagListGetValue(tags, "i", sizeof value, value);
  if (identityLength == -2) unreportable = true;
  if (identityLength > 0) {
    // The decoding works on `value` itself, which is why the buffer is copied only after it
    // succeeds.
    if (sigIdentityDecode(value)) {
      reported->identity = value;
    } else {
      unreportable = true;
    }
  }

  const int bLength = tagListGetValue(tags, "b", sizeof value, value);
  if (bLength == -2) unreportable = true;
  // A negative length skips the loop and leaves `b` empty. Folding whitespace is dropped so that
  // prefixes are compared and cut by signature characters alone.
  for (int i = 0; i < bLength; ++i) {
    if (!asciiIsSpace(static_cast<unsigned char>(value[i]))) reported->b += value[i];
  }
}

std::vector<size_t> bPrefixLengths(const std::vector<const std::string*>& bs) {
  constexpr size_t kMinimum = 8;
  // The longest prefix a b= shares with any other is the one it shares with a neighbour in
  // sorted order: a cap of thousands of signatures costs a sort, not a comparison of every pair.
  std::vector<size_t> order(bs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return *bs[a] < *bs[b]; });
  auto common = [&](size_t a, size_t b) {
    const std::string& x = *bs[a];
    const std::string& y = *bs[b];
    size_t n = 0;
    while (n < x.size() && n < y.size() && x[n] == y[n]) ++n;
    return n;
  };
  std::vector<size_t> lengths(bs.size());
  for (size_t k = 0; k < order.size(); ++k) {
    size_t needed = kMinimum;
    // One character past the shared part tells two values apart. "abcdefghijK" and "abcdefghijQ"
    // share 10, so each needs 11; "abcdxxxxxxxx" shares 4 with its neighbour, and 5 is raised to
    // the minimum of 8.
    if (k > 0) needed = std::max(needed, common(order[k], order[k - 1]) + 1);
    if (k + 1 < order.size()) needed = std::max(needed, common(order[k], order[k + 1]) + 1);
    // Stored by original index, so the lengths line up with `bs` and not with the sorted order.
    // The cap handles equal values, where common() + 1 is one past the end, and values under 8
    // characters, including an empty one.
    lengths[order[k]] = std::min(needed, bs[order[k]]->size());
  }
  return lengths;
}

DkimVerifyResults* verifyResultsBuild(const std::vector<ReportedSignature>& signatures, size_t found) {
  const size_t count = signatures.size();
  std::vector<const std::string*> bs;
  bs.reserve(count);
  for (const ReportedSignature& s : signatures) bs.push_back(&s.b);
  const std::vector<size_t> prefixes = bPrefixLengths(bs);
  size_t size = sizeof(DkimVerifyResults) + count * sizeof(DkimSignatureResult);
  for (size_t i = 0; i < count; ++i) size += stringsSize(signatures[i], prefixes[i]);
  static_assert(sizeof(DkimVerifyResults) % alignof(DkimSignatureResult) == 0, "the array follows the header");

  // The vectors above may throw, but they do so before the block exists. Nothing below allocates,
  // so the raw pointer cannot leak.
  auto* results = static_cast<DkimVerifyResults*>(std::malloc(size));
  if (results == nullptr) return nullptr;
  auto* array = reinterpret_cast<DkimSignatureResult*>(results + 1);
  // The strings come last because char needs no alignment. With no signatures the block is the
  // header alone.
  char* strings = reinterpret_cast<char*>(array + count);
  new (results) DkimVerifyResults{count, found, array};
  for (size_t i = 0; i < count; ++i) {
    const ReportedSignature& s = signatures[i];
    DkimSignatureResult* r = new (&array[i]) DkimSignatureResult{};
    r->result = s.result;
    r->dnssec = s.dnssec;
    r->testing = s.testing;
    r->domain = putString(&strings, s.domain.data(), s.domain.size());
    r->selector = putString(&strings, s.selector.data(), s.selector.size());
    r->identity = putString(&strings, s.identity.data(), s.identity.size());
    r->algorithm = putString(&strings, s.algorithm.data(), s.algorithm.size());
    r->canonicalization = putString(&strings, s.canonicalization.data(), s.canonicalization.size());
    // Must use the same prefix length that was counted into `size`.
    r->bPrefix = putString(&strings, s.b.data(), prefixes[i]);
  }
  return results;
}

}  // namespace dkim
