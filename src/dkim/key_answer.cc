// The answer a key-lookup callback fills in: the record texts found at a name, copied, and their
// DNSSEC status.
#include <cstdlib>
#include <cstring>
#include <new>

#include "dkim.h"
#include "dkim/key_answer.h"

extern "C" {

int dkimKeyAnswerAddRecord(DkimKeyAnswer* answer, const char* record, size_t length) noexcept {
  if (answer == nullptr || (record == nullptr && length != 0)) return 0;
  if (answer->count >= DkimKeyAnswer::kMaxRecords || length == SIZE_MAX) return 0;
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return 0;
  if (length != 0) std::memcpy(copy, record, length);
  copy[length] = '\0';
  answer->records[answer->count].text.reset(copy);
  answer->records[answer->count].length = length;
  answer->count += 1;
  return 1;
}

void dkimKeyAnswerSetDnssec(DkimKeyAnswer* answer, int dnssec) noexcept {
  if (answer == nullptr) return;
  answer->dnssec = dnssec;
}

void dkimFree(void* block) noexcept { std::free(block); }

}  // extern "C"
