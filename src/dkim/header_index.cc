// The header field index: the fields sorted by name once, each name's run found by binary search,
// each run taken bottom-up by a count.
#include "dkim/header_index.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace dkim {

namespace {

// An order of names, equal exactly when asciiEqualsIgnoreCase says so: by length, then by bytes
// with ASCII case ignored. Names of one length that are the same bytes (a message of many fields
// of one name) compare at memcmp's speed.
[[nodiscard]] int compareNames(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  if (std::memcmp(a.data(), b.data(), a.size()) == 0) return 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = asciiToLower(static_cast<unsigned char>(a[i]));
    const unsigned char y = asciiToLower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

[[nodiscard]] std::string_view entryName(const HeaderIndex::Entry& entry) {
  return std::string_view(entry.text, entry.nameLength);
}

// The run of entries named `name`: [first, last).
void findRun(const HeaderIndex& index, std::string_view name, size_t* first, size_t* last) {
  using Entry = HeaderIndex::Entry;
  const auto begin = index.entries.begin();
  const auto low = std::lower_bound(begin, index.entries.end(), name, [](const Entry& entry, std::string_view n) {
    return compareNames(entryName(entry), n) < 0;
  });
  const auto high = std::upper_bound(low, index.entries.end(), name, [](std::string_view n, const Entry& entry) {
    return compareNames(n, entryName(entry)) < 0;
  });
  *first = static_cast<size_t>(low - begin);
  *last = static_cast<size_t>(high - begin);
}

}  // namespace

bool headerIndexBuild(const HeaderList& list, HeaderIndex* index) {
  try {
    index->list = &list;
    index->entries.clear();
    index->entries.reserve(list.count);
    for (uint32_t i = 0; i < list.count; ++i) {
      std::string_view name;
      if (!headerFieldName(*list.fields[i], &name)) continue;
      index->entries.push_back({list.fields[i]->text, i, static_cast<uint32_t>(name.size())});
    }
    using Entry = HeaderIndex::Entry;
    std::sort(index->entries.begin(), index->entries.end(), [](const Entry& a, const Entry& b) {
      const int order = compareNames(entryName(a), entryName(b));
      return order < 0 || (order == 0 && a.position < b.position);
    });
    index->taken.assign(index->entries.size(), 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void headerIndexRewind(HeaderIndex* index, const char* names) {
  for (std::string_view name(names); !name.empty(); name = std::string_view(name.data() + name.size() + 1)) {
    size_t first = 0;
    size_t last = 0;
    findRun(*index, name, &first, &last);
    if (first < last) index->taken[first] = 0;
  }
}

HeaderField* headerIndexTake(HeaderIndex* index, std::string_view name) {
  if (name.empty()) return nullptr;
  size_t first = 0;
  size_t last = 0;
  findRun(*index, name, &first, &last);
  if (first == last || index->taken[first] == last - first) return nullptr;
  const size_t at = last - 1 - index->taken[first];
  index->taken[first] += 1;
  return index->list->fields[index->entries[at].position];
}

}  // namespace dkim
