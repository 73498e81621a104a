// The library calls the hostile tests make in their children, each returning its figures as
// runOnPipe carries them: the result first, then counts.
#ifndef DKIM_TESTS_HOSTILE_HOSTILE_CALLS_H_
#define DKIM_TESTS_HOSTILE_HOSTILE_CALLS_H_

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "hostile/hostile_messages.h"

namespace dkim_hostile {

// dkimSignatureValidate with hostileLookup: {result, lookups}.
std::vector<int64_t> callFirstSignature(const char* path, const HostileKeys& keys);

// Indexes of callEverySignature's figures.
enum EveryFigure { kStatus, kLookups, kCount, kFound, kFirstResult, kVerifyResults };
// dkimVerifyMessage with hostileLookup and `cap` (0: the default): {status, lookups, count,
// found, the first signature's result, the results that are DKIM_ERR_VERIFY}.
std::vector<int64_t> callEverySignature(const char* path, const HostileKeys& keys, unsigned int cap);

// dkimSignFields with `key`, relaxed/relaxed, the default selection: {result}.
std::vector<int64_t> callSignFields(const char* path, EVP_PKEY* key);

}  // namespace dkim_hostile

#endif  // DKIM_TESTS_HOSTILE_HOSTILE_CALLS_H_
