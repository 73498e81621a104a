// The tag-list reader of received DKIM-Signature fields: tagGetValue, the TagList that
// verification reads once, tagSplitHeaderNames, sigBlankB and tagListHasDuplicate. The input is
// the field text (up to its first NUL, as the readers take C strings).
//
// Properties: the TagList gives exactly tagGetValue's results for every name; values fit the
// buffer and hold no fold; the h= names are non-empty, trimmed and free of ":"; sigBlankB never
// grows the text, keeps it a subsequence and is stable when run again; tagListHasDuplicate agrees
// with a plain split at ";".
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dkim.h"
#include "dkim/internal.h"
#include "fuzz_support.h"

namespace {

using dkim_fuzz::fail;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && dkim::asciiIsSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && dkim::asciiIsSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The duplicate check as its header describes it: elements split at every ";", names before "=".
int referenceHasDuplicate(std::string_view field) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view rest = field.substr(colon + 1);
  std::set<std::string_view> seen;
  while (!rest.empty()) {
    const size_t semicolon = rest.find(';');
    const std::string_view element = rest.substr(0, semicolon);
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    const size_t equals = element.find('=');
    if (equals == std::string_view::npos) continue;
    if (!seen.insert(trimmed(element.substr(0, equals))).second) return 1;
  }
  return 0;
}

void checkNames(const char* names, size_t valueLength) {
  size_t total = 0;
  for (const char* name = names; *name != '\0'; name += std::strlen(name) + 1) {
    const std::string_view view(name);
    FUZZ_CHECK(view.find(':') == std::string_view::npos, "an h= name holds a colon");
    FUZZ_CHECK(trimmed(view) == view, "an h= name keeps surrounding whitespace");
    total += view.size() + 1;
  }
  FUZZ_CHECK(total + 1 <= valueLength + 2, "the name list is longer than its value");
}

bool isSubsequence(std::string_view part, std::string_view whole) {
  size_t at = 0;
  for (char c : part) {
    at = whole.find(c, at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string field(reinterpret_cast<const char*>(data), size);
  const char* text = field.c_str();
  const std::string_view textView(text);

  dkim::TagList tags;
  dkim::tagListRead(text, &tags);
  std::vector<std::string> names = {"v", "a", "b", "bh", "c", "d", "h", "i", "l", "q", "s", "t", "x", "z", ""};
  for (size_t i = 0; i < tags.count; ++i) names.emplace_back(tags.elements[i].name);

  static char direct[4096];
  static char listed[4096];
  for (const std::string& name : names) {
    for (size_t bufSize : {size_t{0}, size_t{1}, size_t{8}, size_t{1024}, sizeof direct}) {
      const int got = dkim::tagGetValue(text, name.c_str(), bufSize, direct);
      const int fromList = dkim::tagListGetValue(tags, name.c_str(), bufSize, listed);
      FUZZ_CHECK(got == fromList, "TagList and tagGetValue differ for \"" + name + "\"");
      FUZZ_CHECK(got >= -2, "tagGetValue returned an undocumented value");
      if (got < 0) continue;
      FUZZ_CHECK(static_cast<size_t>(got) < bufSize, "a value longer than its buffer");
      FUZZ_CHECK(std::strlen(direct) == static_cast<size_t>(got), "a value length that is not its text's");
      FUZZ_CHECK(std::memcmp(direct, listed, static_cast<size_t>(got) + 1) == 0, "TagList and tagGetValue texts differ");
      FUZZ_CHECK(std::strchr(direct, '\n') == nullptr, "a value keeps a fold");
      if (name == "h") {
        dkim::UniqueChars split(dkim::tagSplitHeaderNames(static_cast<size_t>(got), direct));
        FUZZ_CHECK(split != nullptr, "tagSplitHeaderNames failed");
        checkNames(split.get(), static_cast<size_t>(got));
      }
    }
  }

  // The raw bytes up to their first NUL as an h= value: only that many bytes may be read.
  {
    const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
    dkim::UniqueChars split(dkim::tagSplitHeaderNames(length, reinterpret_cast<const char*>(data)));
    FUZZ_CHECK(split != nullptr, "tagSplitHeaderNames failed");
    checkNames(split.get(), length);
  }

  dkim::UniqueChars blanked(dkim::sigBlankB(text));
  FUZZ_CHECK(blanked != nullptr, "sigBlankB failed");
  const std::string_view blankedView(blanked.get());
  FUZZ_CHECK(blankedView.size() <= textView.size(), "sigBlankB grew the field");
  FUZZ_CHECK(isSubsequence(blankedView, textView), "sigBlankB wrote bytes the field does not hold");
  dkim::UniqueChars again(dkim::sigBlankB(blanked.get()));
  FUZZ_CHECK(again != nullptr, "sigBlankB failed");
  std::string_view expected = blankedView;
  if (expected.size() >= 2 && expected.substr(expected.size() - 2) == "\r\n") expected.remove_suffix(2);
  FUZZ_CHECK(expected == again.get(), "sigBlankB is not stable when run on its own result");

  FUZZ_CHECK(dkim::tagListHasDuplicate(text) == referenceHasDuplicate(textView), "tagListHasDuplicate is wrong");
  return 0;
}
