// The fields of a header list by name, built once per message, so that the header hash of a
// signature costs its h= names and not its names times the fields: 100,000 fields under signatures
// whose h= holds hundreds of names the message lacks (or a high cap of signatures) must cost no
// more than reading the message.
#ifndef DKIM_SRC_DKIM_HEADER_INDEX_H_
#define DKIM_SRC_DKIM_HEADER_INDEX_H_

#include <openssl/evp.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "dkim/internal.h"

namespace dkim {

struct HeaderIndex {
  struct Entry {
    const char* text;     // the field's text, which starts with its name
    uint32_t position;    // in the list
    uint32_t nameLength;  // of its name, as headerFieldName reads it
  };
  const HeaderList* list = nullptr;  // borrowed; must not change while the index is used
  std::vector<Entry> entries;        // fields with a name, by name (compareNames), then position
  std::vector<uint32_t> taken;       // at the first entry of a name's run: its fields taken so far
};

// Indexes the fields of `list` that have a name. False when memory runs out.
[[nodiscard]] bool headerIndexBuild(const HeaderList& list, HeaderIndex* index);
// Starts a new selection for the names of `names` (a HeaderNameList): none of their fields taken.
void headerIndexRewind(HeaderIndex* index, const char* names);
// The lowest field named `name` (ASCII case ignored) not yet taken since the rewind, now taken;
// null when there is none. Each name's fields go bottom-up, as the header hash takes them.
[[nodiscard]] HeaderField* headerIndexTake(HeaderIndex* index, std::string_view name);

// headersHash in verification mode, with the fields taken from `index` instead of marks: the
// same fields in the same order, and no mark set or read (the list is only read).
[[nodiscard]] EVP_MD_CTX* headersHashIndexed(HeaderIndex* index, uint32_t flags, const char* names,
                                             const char* sigText);

}  // namespace dkim

#endif  // DKIM_SRC_DKIM_HEADER_INDEX_H_
