// Internal interfaces of key handling: private keys, public keys and DKIM key records.
#ifndef DKIM_SRC_KEYS_INTERNAL_H_
#define DKIM_SRC_KEYS_INTERNAL_H_

namespace dkim {}  // namespace dkim

#endif  // DKIM_SRC_KEYS_INTERNAL_H_
