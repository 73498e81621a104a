// Private keys: generation, PEM files, release.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

#include "dkim.h"
#include "keys/internal.h"
#include "utils/internal.h"
#include "utils/ossl_ptr.h"

namespace dkim {
namespace {

// The raw key of an Ed25519 key: `isPrivate` picks the private half. True when it is 32 bytes.
[[nodiscard]] bool ed25519RawKeyIs32Bytes(EVP_PKEY* key, bool isPrivate) {
  unsigned char raw[64];
  size_t length = sizeof raw;
  const int got = isPrivate ? EVP_PKEY_get_raw_private_key(key, raw, &length)
                            : EVP_PKEY_get_raw_public_key(key, raw, &length);
  OPENSSL_cleanse(raw, sizeof raw);
  return got == 1 && length == 32;
}

[[nodiscard]] bool rsaParamIsPositive(EVP_PKEY* key, const char* name, BN_ULONG word) {
  BIGNUM* read = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &read) != 1) return false;
  UniquePtr<BIGNUM> number(read);
  if (word != 0) return BN_is_word(number.get(), word) == 1;
  return BN_is_zero(number.get()) == 0 && BN_is_negative(number.get()) == 0;
}

}  // namespace

bool privKeyIsSound(EVP_PKEY* key, int type, unsigned int bits) {
  if (key == nullptr) return false;
  switch (type) {
    case DKIM_KEY_RSA:
      if (EVP_PKEY_get_id(key) != EVP_PKEY_RSA) return false;
      if (EVP_PKEY_get_bits(key) != static_cast<int>(bits)) return false;
      // The private exponent is cleared with BN_clear_free when its owner goes.
      return rsaParamIsPositive(key, OSSL_PKEY_PARAM_RSA_E, RSA_F4) &&
             rsaParamIsPositive(key, OSSL_PKEY_PARAM_RSA_D, 0);
    case DKIM_KEY_ED25519:
      if (bits != 256 || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 || EVP_PKEY_get_bits(key) != 256) return false;
      return ed25519RawKeyIs32Bytes(key, false) && ed25519RawKeyIs32Bytes(key, true);
    default:
      return false;
  }
}

EVP_PKEY* privKeyGenerate(int type, unsigned int bits) {
  UniquePtr<EVP_PKEY_CTX> context;
  switch (type) {
    case DKIM_KEY_RSA:
      if (bits != 1024 && bits != 2048 && bits != 3072 && bits != 4096) return nullptr;
      context.reset(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
      break;
    case DKIM_KEY_ED25519:
      if (bits != 0 && bits != 256) return nullptr;
      bits = 256;
      context.reset(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
      break;
    default:
      return nullptr;
  }
  if (!context || EVP_PKEY_keygen_init(context.get()) <= 0) return nullptr;
  if (type == DKIM_KEY_RSA) {
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) <= 0) return nullptr;
    // set1 copies the exponent, so ours is released here whatever happens.
    UniquePtr<BIGNUM> exponent(BN_new());
    if (!exponent || BN_set_word(exponent.get(), RSA_F4) != 1) return nullptr;
    if (EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) <= 0) return nullptr;
  }
  EVP_PKEY* made = nullptr;  // on failure EVP_PKEY_generate releases what it made
  if (EVP_PKEY_generate(context.get(), &made) <= 0) return nullptr;
  UniquePtr<EVP_PKEY> key(made);
  // An allocation that fails late inside OpenSSL's generation can still report success, with a
  // key of 0 bits: only a key that is what was asked for leaves.
  if (!privKeyIsSound(key.get(), type, bits)) return nullptr;
  return key.release();
}

namespace {

// Closes the descriptor unless release() handed it on.
struct FdOwner {
  int fd = -1;
  ~FdOwner() {
    if (fd >= 0) ::close(fd);
  }
  [[nodiscard]] int release() { return std::exchange(fd, -1); }
};

// Removes the named file unless keep() was called: the temporary file of a save that failed.
struct TempFileOwner {
  const char* name = nullptr;
  ~TempFileOwner() {
    if (name != nullptr) (void)::unlink(name);
  }
  void keep() { name = nullptr; }
};

// The longest file name on the file systems the library meets (NAME_MAX).
constexpr size_t kNameMax = 255;
constexpr std::string_view kTempSuffix = ".dkim-key-XXXXXX";

// The mkostemp pattern of the temporary file beside `path`: the directory part of `path`, then
// "." and the file's name (cut to fit the name limit) and kTempSuffix, so an operator can tell a
// file left by a process killed during the save. False for a path without a file name.
[[nodiscard]] bool privKeyTempPattern(std::string_view path, TextBuilder* pattern) {
  const size_t slash = path.rfind('/');
  const std::string_view directory = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return false;
  name = name.substr(0, std::min(name.size(), kNameMax - 1 - kTempSuffix.size()));
  return textAppend(pattern, directory) && textAppendChar(pattern, '.') && textAppend(pattern, name) &&
         textAppend(pattern, kTempSuffix);
}

// Makes the rename that put the key file in place durable. A failure changes nothing the caller
// could act on: the key is in place either way.
void directorySync(std::string_view path) {
  const size_t slash = path.rfind('/');
  TextBuilder directory;
  if (slash == std::string_view::npos) {
    if (!textAppend(&directory, ".")) return;
  } else if (!textAppend(&directory, path.substr(0, slash + 1))) {
    return;
  }
  FdOwner fd{::open(directory.data, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd.fd >= 0) (void)::fsync(fd.fd);
}

// Puts `text` at `path` as a new file of mode 0600 owned by the caller: written beside it, flushed
// to disk and renamed over it, so `path` holds the old content or all of the new and nothing else.
// A symbolic link at `path` is replaced, not followed; anything else that is no regular file is
// refused without being opened (opening a FIFO for writing would block, a device is no key file).
[[nodiscard]] bool privKeyWriteFile(const char* path, const char* text, size_t length) {
  struct stat status;
  if (::lstat(path, &status) == 0) {
    if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  TextBuilder pattern;
  if (!privKeyTempPattern(path, &pattern)) return false;
  // Created exclusively under a fresh name: no file another user planted is ever written.
  FdOwner file{::mkostemp(pattern.data, O_CLOEXEC)};
  if (file.fd < 0) return false;
  TempFileOwner temp{pattern.data};
  // mkostemp's 0600 is narrowed by the umask; the owner must still be able to read the key.
  if (::fchmod(file.fd, 0600) != 0) return false;
  if (!fdWriteAll(file.fd, text, length)) return false;
  if (::fsync(file.fd) != 0) return false;
  if (::close(file.release()) != 0) return false;
  if (::rename(pattern.data, path) != 0) return false;
  temp.keep();
  directorySync(path);
  return true;
}

}  // namespace
}  // namespace dkim

extern "C" {

EVP_PKEY* dkimGeneratePrivKey(int large) noexcept {
  try {
    return dkim::privKeyGenerate(DKIM_KEY_RSA, large != 0 ? 2048 : 1024);
  } catch (...) {
    return nullptr;
  }
}

EVP_PKEY* dkimGenerateKey(int type, unsigned int bits) noexcept {
  try {
    return dkim::privKeyGenerate(type, bits);
  } catch (...) {
    return nullptr;
  }
}

EVP_PKEY* dkimLoadPrivKey(const char* path, void* passArg) noexcept {
  try {
    if (path == nullptr) return nullptr;
    dkim::UniqueFile file(std::fopen(path, "re"));
    if (!file) return nullptr;
    return PEM_read_PrivateKey(file.get(), nullptr, nullptr, passArg);
  } catch (...) {
    return nullptr;
  }
}

int dkimSavePrivKey(const char* path, EVP_PKEY* key, void* passArg) noexcept {
  try {
    if (path == nullptr || key == nullptr) return 0;
    // The text is made before the file is touched, so a key that cannot be written (a public key,
    // say) leaves an existing file as it was. The secure memory BIO clears the text when released.
    dkim::UniquePtr<BIO> text(BIO_new(BIO_s_secmem()));
    if (!text) return 0;
    if (PEM_write_bio_PrivateKey(text.get(), key, nullptr, nullptr, 0, nullptr, passArg) != 1) return 0;
    BUF_MEM* memory = nullptr;
    if (BIO_get_mem_ptr(text.get(), &memory) <= 0 || memory == nullptr) return 0;
    return dkim::privKeyWriteFile(path, memory->data, memory->length) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void dkimFreeKey(EVP_PKEY* key) noexcept { EVP_PKEY_free(key); }

}  // extern "C"
