// Reading the tag list of a received DKIM-Signature field: one tag's value, the h= names, the
// field with its b= value removed, and the check for a tag named twice.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "dkim/internal.h"
#include "utils/ossl_ptr.h"

namespace dkim {

namespace {

bool isSpace(unsigned char c) { return asciiIsSpace(c); }
bool isSpaceOrColon(unsigned char c) { return c == ':' || asciiIsSpace(c); }

std::string_view trimSpace(std::string_view text) {
  Cursor cursor = cursorOf(text);
  cursorSkipWhile(&cursor, isSpace);
  return asciiTrimTrailingSpace(cursorView(cursor));
}

// Tag names are short and mostly differ in length or first byte: those are compared inline.
[[nodiscard]] inline bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a == b));
}

// The tag list: everything behind the field's first ":". False when there is no ":".
bool tagListOf(const char* fieldText, Cursor* list) {
  const char* colon = std::strchr(fieldText, ':');
  if (colon == nullptr) return false;
  *list = cursorOf(colon + 1);
  return true;
}

// Reads up to the next `delimiter` and past it, or to the end. Returns whether one was found.
bool takeUntilOrEnd(Cursor* cursor, char delimiter, std::string_view* out) {
  if (!cursorGetUntil(cursor, delimiter, out)) {
    *out = cursorView(*cursor);
    (void)cursorSkip(cursor, cursor->len);
    return false;
  }
  (void)cursorSkip(cursor, 1);
  return true;
}

// Copies `value` without its folds: each line loses its trailing whitespace, each continuation
// line its leading whitespace.
int copyUnfolded(std::string_view value, size_t bufSize, char* buf) {
  Cursor rest = cursorOf(value);
  size_t copied = 0;
  for (;;) {
    std::string_view line;
    const bool folded = takeUntilOrEnd(&rest, '\n', &line);
    line = asciiTrimTrailingSpace(line);
    if (line.size() >= bufSize - copied) return -2;
    std::memcpy(buf + copied, line.data(), line.size());
    copied += line.size();
    if (!folded) break;
    cursorSkipWhile(&rest, isSpace);
  }
  if (copied > INT_MAX) return -2;
  buf[copied] = '\0';
  return static_cast<int>(copied);
}

// Reads the next element of a tag list: its name, and its value without the whitespace around
// it (folds inside it stay). False at the end of the list, or when no "=" follows.
[[nodiscard]] bool tagNextElement(Cursor* list, TagElement* element) {
  cursorSkipWhile(list, isSpace);
  // The name runs to the next "=" even past a ";": an element without "=" hides the next tag.
  std::string_view name;
  if (!cursorGetUntil(list, '=', &name)) return false;
  (void)cursorSkip(list, 1);
  element->name = asciiTrimTrailingSpace(name);
  cursorSkipWhile(list, isSpace);
  std::string_view value;
  (void)takeUntilOrEnd(list, ';', &value);  // without a ";" it takes the rest: nothing follows
  element->value = asciiTrimTrailingSpace(value);
  return true;
}

}  // namespace

int tagGetValue(const char* fieldText, const char* tag, size_t bufSize, char* buf) {
  Cursor list;
  if (!tagListOf(fieldText, &list)) return -1;
  if (bufSize != 0) buf[0] = '\0';
  const std::string_view wanted(tag);
  TagElement element;
  while (tagNextElement(&list, &element)) {
    if (sameName(element.name, wanted)) return copyUnfolded(element.value, bufSize, buf);
  }
  return -1;
}

void tagListRead(const char* fieldText, TagList* list) {
  list->fieldText = fieldText;
  list->count = 0;
  list->complete = true;
  Cursor rest;
  list->hasColon = tagListOf(fieldText, &rest);
  if (!list->hasColon) return;
  TagElement element;
  while (tagNextElement(&rest, &element)) {
    if (list->count == TagList::kCapacity) {
      list->complete = false;
      return;
    }
    list->elements[list->count++] = element;
  }
}

int tagListGetValue(const TagList& list, const char* tag, size_t bufSize, char* buf) {
  if (!list.hasColon) return -1;
  if (bufSize != 0) buf[0] = '\0';
  const std::string_view wanted(tag);
  for (size_t i = 0; i < list.count; ++i) {
    if (sameName(list.elements[i].name, wanted)) return copyUnfolded(list.elements[i].value, bufSize, buf);
  }
  // Not among the elements held: the first of the others, if any, is what tagGetValue finds.
  return list.complete ? -1 : tagGetValue(list.fieldText, tag, bufSize, buf);
}

char* tagSplitHeaderNames(size_t length, const char* value) {
  if (length > SIZE_MAX - 2) return nullptr;
  UniqueChars names(static_cast<char*>(std::malloc(length + 2)));
  if (names == nullptr) return nullptr;
  Cursor rest{value, length};
  size_t used = 0;
  for (;;) {
    cursorSkipWhile(&rest, isSpaceOrColon);
    if (rest.len == 0) break;
    std::string_view name;
    (void)takeUntilOrEnd(&rest, ':', &name);
    name = asciiTrimTrailingSpace(name);
    std::memcpy(names.get() + used, name.data(), name.size());
    used += name.size();
    names.get()[used++] = '\0';
  }
  names.get()[used] = '\0';
  return names.release();
}

char* sigBlankB(const char* fieldText) {
  const size_t length = std::strlen(fieldText);
  UniqueChars blanked(static_cast<char*>(std::malloc(length + 1)));
  if (blanked == nullptr) return nullptr;
  char* out = blanked.get();

  const char* colon = std::strchr(fieldText, ':');
  const size_t head = colon == nullptr ? length : static_cast<size_t>(colon - fieldText) + 1;
  std::memcpy(out, fieldText, head);
  size_t used = head;

  enum class State { kBetweenTags, kInName, kAfterName, kBeforeValue, kInValue };
  State state = State::kBetweenTags;
  size_t nameStart = 0;
  bool isB = false;
  bool blanking = false;
  for (size_t i = head; i < length; ++i) {
    if (state == State::kInValue) {
      // Only the ";" that ends a value changes the state: the bytes before it go in one step.
      const void* semicolon = std::memchr(fieldText + i, ';', length - i);
      const size_t runEnd =
          semicolon == nullptr ? length : static_cast<size_t>(static_cast<const char*>(semicolon) - fieldText);
      if (!blanking) {
        std::memcpy(out + used, fieldText + i, runEnd - i);
        used += runEnd - i;
      }
      i = runEnd;
      if (i == length) break;
    }
    const auto c = static_cast<unsigned char>(fieldText[i]);
    const bool space = asciiIsSpace(c);
    bool blankFromNext = false;
    switch (state) {
      case State::kBetweenTags:
        if (!space && c != ';') {
          nameStart = i;
          state = State::kInName;
        }
        break;
      case State::kInName:
        if (space || c == '=') {
          isB = i - nameStart == 1 && fieldText[nameStart] == 'b';
          blankFromNext = c == '=' && isB;
          state = c == '=' ? State::kBeforeValue : State::kAfterName;
        }
        break;
      case State::kAfterName:
        if (!space) {
          blankFromNext = isB;
          state = State::kBeforeValue;
        }
        break;
      case State::kBeforeValue:
        if (c == ';') {
          blanking = false;
          state = State::kBetweenTags;
        } else if (!space) {
          state = State::kInValue;
        }
        break;
      case State::kInValue:
        if (c == ';') {
          blanking = false;
          state = State::kBetweenTags;
        }
        break;
      default:
        break;
    }
    if (!blanking) out[used++] = static_cast<char>(c);
    if (blankFromNext) blanking = true;
  }

  if (used >= 2 && out[used - 2] == '\r' && out[used - 1] == '\n') used -= 2;
  out[used] = '\0';
  return blanked.release();
}

int tagListHasDuplicate(const char* fieldText) {
  Cursor list;
  if (!tagListOf(fieldText, &list)) return 0;
  try {
    // The names of a usual list are compared pair by pair on the stack; a long hostile list goes
    // to the heap and is sorted, so that it does not cost a comparison of every pair.
    constexpr size_t kFew = 16;
    std::string_view few[kFew];
    size_t fewCount = 0;
    std::vector<std::string_view> many;
    while (list.len != 0) {
      // Elements are split at every ";", as other verifiers split them, so a tag that an element
      // without "=" hides from tagGetValue still counts.
      std::string_view element;
      (void)takeUntilOrEnd(&list, ';', &element);
      const size_t equals = element.find('=');
      if (equals == std::string_view::npos) continue;
      const std::string_view name = trimSpace(element.substr(0, equals));
      if (fewCount == kFew) {
        many.push_back(name);
        continue;
      }
      for (size_t i = 0; i < fewCount; ++i) {
        if (sameName(few[i], name)) return 1;
      }
      few[fewCount++] = name;
    }
    if (many.empty()) return 0;
    many.insert(many.end(), few, few + fewCount);
    std::sort(many.begin(), many.end());
    return std::adjacent_find(many.begin(), many.end()) != many.end() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

}  // namespace dkim
