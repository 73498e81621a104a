/*
 * Makes one library call per function on the message at the given path and flattens the outcome
 * into integers, status first. The two verifying calls zero the shared lookupCount() beforehand
 * and read it afterwards, so the figure covers that call alone.
 */
#include "hostile/hostile_calls.h"

#include "dkim.h"

namespace dkim_hostile {

std::vector<int64_t> callFirstSignature(const char* path, const HostileKeys& keys) {
  lookupCount() = 0;
  const int status = dkimSignatureValidate(path, 0, hostileLookup, const_cast<HostileKeys*>(&keys));
  return {status, lookupCount()};
}

std::vector<int64_t> callEverySignature(const char* path, const HostileKeys& keys, unsigned int cap) {
  lookupCount() = 0;
  DkimVerifyOptions options;
  dkimVerifyOptionsInit(&options);
  options.keyLookup = hostileLookup;
  options.user = const_cast<HostileKeys*>(&keys);
  options.maxSignatures = cap;
  DkimVerifyResults* results = nullptr;
  const int status = dkimVerifyMessage(path, &options, &results);
  // The -1 entries remain when no results come back; the last entry is a sum, so it starts at 0.
  std::vector<int64_t> figures{status, lookupCount(), -1, -1, -1, 0};
  if (results != nullptr) {
    figures[kCount] = static_cast<int64_t>(results->count);
    figures[kFound] = static_cast<int64_t>(results->found);
    figures[kFirstResult] = results->count > 0 ? results->signatures[0].result : -1;
    // Covers the signatures reported in count, which can be fewer than found when the cap is
    // reached.
    for (size_t i = 0; i < results->count; ++i)
      figures[kVerifyResults] += results->signatures[i].result == DKIM_ERR_VERIFY ? 1 : 0;
  }
  dkimFree(results);
  return figures;
}

std::vector<int64_t> callSignFields(const char* path, EVP_PKEY* key) {
  DkimSignOptions options;
  dkimSignOptionsInit(&options);
  // The key stays the caller's; only the fields are freed here.
  options.key = key;
  options.flags = DKIM_FL_RELAXED_HEADER | DKIM_FL_RELAXED_BODY;
  options.domain = "example.com";
  options.selector = "main";
  const DkimSignOptions* sets[] = {&options};
  DkimField* fields = nullptr;
  const int status = dkimSignFields(path, sets, 1, nullptr, &fields);
  dkimFree(fields);
  return {status};
}

}  // namespace dkim_hostile
