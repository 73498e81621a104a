// The library's side of DkimKeyAnswer: what a DkimKeyLookup callback added.
#ifndef DKIM_SRC_DKIM_KEY_ANSWER_H_
#define DKIM_SRC_DKIM_KEY_ANSWER_H_

#include <cstddef>

#include "dkim.h"
#include "utils/ossl_ptr.h"

struct DkimKeyAnswer {
  // A name seldom holds more than two key records (a rotation); the bound keeps a hostile zone
  // from making one lookup cost hundreds of key builds.
  static constexpr size_t kMaxRecords = 16;

  struct Record {
    dkim::UniqueChars text;  // NUL-terminated copy (a record holding a NUL ends there for readers)
    size_t length = 0;
  };

  int dnssec = DKIM_DNSSEC_NONE;
  size_t count = 0;
  Record records[kMaxRecords];
};

#endif  // DKIM_SRC_DKIM_KEY_ANSWER_H_
