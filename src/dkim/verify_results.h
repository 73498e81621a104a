// What dkimVerifyMessage reports of each signature, and the one block it hands to the caller.
#ifndef DKIM_SRC_DKIM_VERIFY_RESULTS_H_
#define DKIM_SRC_DKIM_VERIFY_RESULTS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "dkim.h"

namespace dkim {

// One signature's result and the tag values reported with it, as the sender wrote them ("" for
// a tag that is absent or cannot be reported whole).
struct ReportedSignature {
  int result = DKIM_OK;
  int dnssec = DKIM_DNSSEC_NONE;
  int testing = 0;
  std::string domain;            // d=
  std::string selector;          // s=
  std::string identity;          // i=, decoded
  std::string algorithm;         // a=
  std::string canonicalization;  // c=
  std::string b;                 // b=, whitespace removed
  bool unreportable = false;     // a tag is present but cannot be reported whole
};

// Reads the values to report from the DKIM-Signature field `fieldText` into `reported`, each
// on its own, whatever the checks make of the field: the first occurrence of a tag, unfolded, up
// to the sizes verification reads (d= 511, s= 255, the others 1023 bytes); a longer value, or an
// i= that cannot be decoded, is "" and sets `unreportable`.
void reportedSignatureRead(const char* fieldText, ReportedSignature* reported);

// For each of `bs`, the length of its shortest prefix of at least 8 characters that no other of
// `bs` starts with (RFC 6008 header.b); all of it when it is shorter or no prefix tells it apart.
[[nodiscard]] std::vector<size_t> bPrefixLengths(const std::vector<const std::string*>& bs);

// The results as one malloc'd block: the DkimVerifyResults, its array and every string, which
// the caller releases with dkimFree(). Null when memory runs out.
[[nodiscard]] DkimVerifyResults* verifyResultsBuild(const std::vector<ReportedSignature>& signatures,
                                                    size_t found);

}  // namespace dkim

#endif  // DKIM_SRC_DKIM_VERIFY_RESULTS_H_
