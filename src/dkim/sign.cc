// Signing a message file: the flow of dkimSignatureSet, the signature value, the placement of the
// new field and the output of the signed message, to a named file or in place through a
// temporary file and a rename.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "dkim.h"
#include "dkim/internal.h"
#include "utils/internal.h"
#include "utils/ossl_ptr.h"

namespace dkim {

namespace {

// ---- Writing ----

// fdWriteAll for a gather list; `iov` is consumed.
[[nodiscard]] bool writeVectorAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return true;
}

// The header fields and the empty line, in as few writes as the gather limit allows.
[[nodiscard]] bool writeHeaderBlock(int fd, const HeaderList& list) {
  constexpr int kBatch = 256;
  static constexpr char kEmptyLine[] = "\r\n";
  iovec iov[kBatch];
  uint32_t next = 0;
  for (;;) {
    int n = 0;
    for (; n < kBatch && next < list.count; ++n, ++next) {
      iov[n].iov_base = list.fields[next]->text;
      iov[n].iov_len = list.fields[next]->length;
    }
    const bool last = next == list.count && n < kBatch;
    if (last) {
      iov[n].iov_base = const_cast<char*>(kEmptyLine);
      iov[n].iov_len = 2;
      ++n;
    }
    if (!writeVectorAll(fd, iov, n)) return false;
    if (last) return true;
  }
}

// ---- Copying the body ----

// Bytes asked of one sendfile call; the kernel copies in its own steps.
constexpr size_t kSendRequest = size_t{1} << 30;

// The largest block of a copy through memory. Large writes let the file system keep the output in
// few large page-cache folios, which also makes its writeback and a later truncation cheaper:
// copy_file_range and sendfile move a regular file in 64 KiB steps, and signing a 1 MiB message
// on ext4 took about 10% longer with them than with 1 MiB writes.
constexpr size_t kCopyBlockMax = size_t{1} << 20;

enum class CopyStep {
  kEnd,          // the call reported nothing more to copy
  kUnsupported,  // the kernel cannot copy between these descriptors: try the next way
  kError,        // a read or a write failed
};

// The errors of sendfile that mean "not between these two". A real read or write error shows
// again on the next way.
[[nodiscard]] bool sendUnsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// Copies inside the kernel from `*offset` on, without moving the input's file position; for
// outputs that are not regular files (a pipe, a socket).
[[nodiscard]] CopyStep copyBySendfile(int in, int64_t* offset, int out) {
  for (;;) {
    off_t from = *offset;
    const ssize_t n = ::sendfile(out, in, &from, kSendRequest);
    if (n > 0) {
      *offset = from;
      continue;
    }
    if (n == 0) return CopyStep::kEnd;
    if (errno == EINTR) continue;
    return sendUnsupported(errno) ? CopyStep::kUnsupported : CopyStep::kError;
  }
}

// Reads blocks from `offset` until a read returns nothing, and writes each.
[[nodiscard]] bool copyByRead(int in, int64_t offset, int out, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::pread(in, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!fdWriteAll(out, buffer, static_cast<size_t>(n))) return false;
    offset += n;
  }
}

// ---- Output files ----

// What a failure does with the output.
enum class OutputRemoval {
  kNone,     // the caller's file (a pipe, a device): left as it is
  kByName,   // created by this call under its name (exclusively, or by mkstemp): unlinked
  kIfNamed,  // a regular file this call truncated: unlinked when its name is the file itself
};

// The file being written. Unless committed, a failure closes it and removes it as `removal` says,
// on every path, exceptions included.
struct OutputFile {
  int fd = -1;
  const char* path = nullptr;
  OutputRemoval removal = OutputRemoval::kNone;
  dev_t device = 0;  // of the file opened, for kIfNamed
  ino_t inode = 0;

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();
};

// Removes a failed output. A name that leads elsewhere, a symbolic link such as /dev/stdout to a
// file the shell opened, is never unlinked; the content written through it is dropped instead,
// so that no partial message is left either way.
OutputFile::~OutputFile() {
  if (removal == OutputRemoval::kByName) ::unlink(path);
  if (removal == OutputRemoval::kIfNamed) {
    struct stat named;
    if (::lstat(path, &named) == 0 && S_ISREG(named.st_mode) && named.st_dev == device && named.st_ino == inode) {
      ::unlink(path);
    } else if (fd >= 0) {
      [[maybe_unused]] const int dropped = ::ftruncate(fd, 0);  // nothing more can be done
    }
  }
  if (fd >= 0) ::close(fd);
}

// Closes the output, checking the close: a failed close may mean lost data.
[[nodiscard]] bool outputClose(OutputFile* output) {
  const int fd = output->fd;
  output->fd = -1;
  return ::close(fd) == 0;
}

// Opens the named output without truncating it, so that a path naming the message itself (also
// through a link) is found by its device and inode before anything is written. Sets `*isMessage`
// for that case, with no file open. Returns DKIM_OK, DKIM_ERR_EXISTS or DKIM_ERR_WRITE.
[[nodiscard]] int outputOpenNamed(OutputFile* output, const char* outPath, uint32_t flags,
                                  const struct stat& message, bool* isMessage) {
  const bool exclusive = (flags & DKIM_FL_OVERWRITE) == 0;
  const int openFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (exclusive ? O_EXCL : 0);
  int fd;
  do {
    fd = ::open(outPath, openFlags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == EEXIST ? DKIM_ERR_EXISTS : DKIM_ERR_WRITE;
  output->fd = fd;
  output->path = outPath;

  // An exclusive open creates a regular file under that very name (it does not follow a
  // symbolic link); anything else that is not a regular file is the caller's.
  if (exclusive) output->removal = OutputRemoval::kByName;
  struct stat st;
  if (::fstat(fd, &st) != 0) return DKIM_ERR_WRITE;
  if (st.st_dev == message.st_dev && st.st_ino == message.st_ino) {
    if (!outputClose(output)) return DKIM_ERR_WRITE;
    *isMessage = true;
    return DKIM_OK;
  }
  if (!S_ISREG(st.st_mode)) return DKIM_OK;
  if (!exclusive) {
    output->removal = OutputRemoval::kIfNamed;
    output->device = st.st_dev;
    output->inode = st.st_ino;
  }
  return ::ftruncate(fd, 0) == 0 ? DKIM_OK : DKIM_ERR_WRITE;
}

// Creates the temporary file beside the message: the directory part of `msgPath` (up to its last
// "/" or "\\") and "XXXXXX", with the message's permission bits instead of mkstemp's 0600.
// Returns DKIM_OK, DKIM_ERR_WRITE or DKIM_ERR_FAILED (no memory for the name).
[[nodiscard]] int outputOpenTemporary(OutputFile* output, TextBuilder* name, const char* msgPath,
                                      mode_t messageMode) {
  const std::string_view path(msgPath);
  const size_t separator = path.find_last_of("/\\");
  const size_t directoryLength = separator == std::string_view::npos ? 0 : separator + 1;
  textClear(name);
  if (!textAppend(name, path.substr(0, directoryLength)) || !textAppend(name, "XXXXXX")) return DKIM_ERR_FAILED;
  const int fd = ::mkostemp(name->data, O_CLOEXEC);
  if (fd < 0) return DKIM_ERR_WRITE;
  output->fd = fd;
  output->path = name->data;
  output->removal = OutputRemoval::kByName;
  // Only the permission bits: set-id bits on a file that may now belong to another owner would
  // grant what the message never granted.
  if (::fchmod(fd, messageMode & 0777) != 0) return DKIM_ERR_WRITE;
  return DKIM_OK;
}

// ---- Arguments ----

[[nodiscard]] bool holdsAnyOf(const char* text, const char* bytes) { return std::strpbrk(text, bytes) != nullptr; }

// Refuses values that would break the field or inject header lines, and an identity every
// verifier refuses. An empty identity stands for none.
[[nodiscard]] bool signArgumentsValid(const char* headerSpec, const char* domain, const char* identity,
                                      const char* selector) {
  if (domain == nullptr || selector == nullptr) return false;
  if (holdsAnyOf(domain, "\r\n;") || holdsAnyOf(selector, "\r\n;")) return false;
  if (headerSpec != nullptr && holdsAnyOf(headerSpec, "\r\n")) return false;
  if (identity != nullptr && identity[0] != '\0' && !identityWithinDomain(identity, domain)) return false;
  return true;
}

// ---- The flow ----

// Writes the signed message to `outPath`, or in place of the message, from the finished list.
[[nodiscard]] int signedMessageOutput(MessageReader* reader, const HeaderList& list, const char* msgPath,
                                      const char* outPath, uint32_t flags, const struct stat& message) {
  TextBuilder temporaryName;  // outlives `output`, which removes the file by this name
  OutputFile output;
  bool inPlace = outPath == nullptr || outPath[0] == '\0';
  if (!inPlace) {
    const int opened = outputOpenNamed(&output, outPath, flags, message, &inPlace);
    if (opened != DKIM_OK) return opened;
  }
  if (inPlace) {
    const int opened = outputOpenTemporary(&output, &temporaryName, msgPath, message.st_mode);
    if (opened != DKIM_OK) return opened;
  }
  if (writeSignedMessage(output.fd, reader, &list) != 0) return DKIM_ERR_WRITE;
  // In place the message is replaced, so the new content must be on disk before the rename: a
  // crash then leaves either message whole. A named output's durability is the caller's.
  if (inPlace && ::fsync(output.fd) != 0) return DKIM_ERR_WRITE;
  if (!outputClose(&output)) return DKIM_ERR_WRITE;
  if (inPlace && ::rename(output.path, msgPath) != 0) return DKIM_ERR_WRITE;
  output.removal = OutputRemoval::kNone;
  return DKIM_OK;
}

[[nodiscard]] int signMessage(const char* msgPath, const char* outPath, EVP_PKEY* key, uint32_t flags,
                              const char* headerSpec, uint64_t bodyLimit, const char* domain,
                              const char* identity, const char* selector) {
  if (key == nullptr) return DKIM_ERR_NO_KEY;
  if (!signArgumentsValid(headerSpec, domain, identity, selector)) return DKIM_ERR_FAILED;

  MessageReader reader;
  int result = messageReaderOpen(&reader, msgPath);
  if (result != DKIM_OK) return result;
  struct stat message;
  if (::fstat(reader.fd, &message) != 0) return DKIM_ERR_OPEN;
  HeaderListOwner headers;
  result = headerListRead(&reader, &headers.list);
  if (result != DKIM_OK) return result;
  // A file that ends inside the last header line: the signature field placed below it would be
  // glued to its value, and the line end the output gives it would not match the hash.
  if (headers.list.count > 0) {
    const HeaderField& last = *headers.list.fields[headers.list.count - 1];
    if (last.text[last.length - 1] != '\n') return DKIM_ERR_MESSAGE;
  }

  const int64_t bodyStart = messageReaderTell(reader);
  // Limits above the largest one mean no limit, as that one does.
  const uint64_t limit = bodyLimit < DKIM_NO_LIMIT ? bodyLimit : DKIM_NO_LIMIT;
  int64_t hashed = static_cast<int64_t>(limit);
  const UniqueChars bodyHashText(bodyHash(&reader, flags, &hashed));
  if (bodyHashText == nullptr) return DKIM_ERR_FAILED;
  if (!messageReaderSeek(&reader, bodyStart)) return DKIM_ERR_OPEN;
  // l= is written when the limit cut the body, or always with DKIM_FL_KEEP_LENGTH.
  uint64_t lengthTag = static_cast<uint64_t>(hashed);
  if ((flags & DKIM_FL_KEEP_LENGTH) == 0 && lengthTag < limit) lengthTag = DKIM_NO_LIMIT;

  const UniqueChars names(
      sigSelectHeaders(-1, headerSpec != nullptr ? headerSpec : DKIM_DEFAULT_HEADERS, &headers.list));
  if (names == nullptr) return DKIM_ERR_FAILED;
  TextBuilder field;
  if (!sigComposeHeader(&field, flags, names.get(), bodyHashText.get(), lengthTag, domain, identity, selector)) {
    return DKIM_ERR_FAILED;
  }
  UniqueChars signature;
  size_t signatureLength = 0;
  {
    const UniquePtr<EVP_MD_CTX> digest(headersHash(1, &headers.list, flags, names.get(), field.data));
    if (digest == nullptr) return DKIM_ERR_FAILED;
    char* made = nullptr;
    if (sigCreateB(digest.get(), key, &signatureLength, &made) != 0) return DKIM_ERR_FAILED;
    signature.reset(made);
  }
  if (!sigAppendB(&field, signatureLength, signature.get())) return DKIM_ERR_FAILED;
  if (sigInsertHeader(&headers.list, field.length, field.data) == 0) return DKIM_ERR_FAILED;

  return signedMessageOutput(&reader, headers.list, msgPath, outPath, flags, message);
}

}  // namespace

bool identityWithinDomain(const char* identity, const char* domain) {
  const char* at = std::strrchr(identity, '@');
  if (at == nullptr) return false;
  const std::string_view identityDomain(at + 1);
  const std::string_view signingDomain(domain);
  if (asciiEqualsIgnoreCase(identityDomain, signingDomain)) return true;
  if (signingDomain.empty() || identityDomain.size() <= signingDomain.size()) return false;
  const size_t dot = identityDomain.size() - signingDomain.size() - 1;
  return identityDomain[dot] == '.' && asciiEqualsIgnoreCase(identityDomain.substr(dot + 1), signingDomain);
}

int sigCreateB(EVP_MD_CTX* ctx, EVP_PKEY* key, size_t* length, char** b64) {
  const EVP_MD* md = EVP_MD_CTX_get0_md(ctx);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (md == nullptr || EVP_DigestFinal_ex(ctx, digest, &digestLength) != 1) return 1;

  // PKCS#1 v1.5 is asked for explicitly: a key that cannot give it (EC, RSA-PSS) fails here
  // instead of producing a signature that a= would mislabel.
  const UniquePtr<EVP_PKEY_CTX> pkeyCtx(EVP_PKEY_CTX_new(key, nullptr));
  if (pkeyCtx == nullptr || EVP_PKEY_sign_init(pkeyCtx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pkeyCtx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(pkeyCtx.get(), md) != 1) {
    return 1;
  }
  size_t signatureLength = 0;
  if (EVP_PKEY_sign(pkeyCtx.get(), nullptr, &signatureLength, digest, digestLength) != 1) return 1;
  const UniqueMalloc<unsigned char> signature(static_cast<unsigned char*>(std::malloc(signatureLength)));
  if (signature == nullptr ||
      EVP_PKEY_sign(pkeyCtx.get(), signature.get(), &signatureLength, digest, digestLength) != 1 ||
      signatureLength > INT_MAX) {
    return 1;
  }

  const size_t textSize = (signatureLength + 2) / 3 * 4 + 1;
  UniqueChars text(static_cast<char*>(std::malloc(textSize)));
  if (text == nullptr) return 1;
  const int encoded = utilB64Enc(static_cast<int>(signatureLength), signature.get(), textSize, text.get());
  if (encoded < 0) return 1;
  *length = static_cast<size_t>(encoded);
  *b64 = text.release();
  return 0;
}

int sigInsertHeader(HeaderList* list, size_t length, const char* text) {
  headerListUnmark(list);
  uint32_t index = 0;
  if (headerListFind(list, &index, 1, 14, "DKIM-Signature") == nullptr) {
    // Below the first Return-Path, which the delivering server put on top; else at the top.
    index = headerListFind(list, &index, 1, 11, "Return-Path") != nullptr ? index + 1 : 0;
  }
  return headerListInsert(list, index, length, text);
}

int writeSignedMessage(int fd, MessageReader* reader, const HeaderList* list) {
  if (!writeHeaderBlock(fd, *list)) return DKIM_ERR_WRITE;
  // What the reader holds already comes first; the rest is copied from the file.
  if (reader->begin < reader->end &&
      !fdWriteAll(fd, reader->buffer + reader->begin, reader->end - reader->begin)) {
    return DKIM_ERR_WRITE;
  }
  reader->begin = reader->end;
  int64_t offset = reader->fileOffset;

  struct stat out;
  const bool regularOutput = ::fstat(fd, &out) == 0 && S_ISREG(out.st_mode);
  if (!regularOutput && copyBySendfile(reader->fd, &offset, fd) == CopyStep::kError) return DKIM_ERR_WRITE;

  // The rest through memory, in blocks as large as the body up to kCopyBlockMax; the reader's
  // buffer serves a small body, and any body when there is no memory for more. sendfile also
  // reports nothing for files whose size the kernel does not know (some pseudo files), so only
  // a read that returns nothing ends the body.
  char* buffer = reader->buffer;
  size_t size = reader->bufferSize;
  UniqueChars block;
  struct stat in;
  if (::fstat(reader->fd, &in) == 0 && in.st_size > offset && static_cast<uint64_t>(in.st_size - offset) > size) {
    const uint64_t rest = static_cast<uint64_t>(in.st_size - offset);
    const size_t want = rest < kCopyBlockMax ? static_cast<size_t>(rest) : kCopyBlockMax;
    block.reset(static_cast<char*>(std::malloc(want)));
    if (block != nullptr) {
      buffer = block.get();
      size = want;
    }
  }
  if (!copyByRead(reader->fd, offset, fd, buffer, size)) return DKIM_ERR_WRITE;
  return 0;
}

}  // namespace dkim

extern "C" {

int dkimSignatureSet(const char* msgPath, const char* outPath, EVP_PKEY* key, uint32_t flags,
                     const char* headerSpec, uint64_t bodyLimit, const char* domain, const char* identity,
                     const char* selector) noexcept {
  try {
    return dkim::signMessage(msgPath, outPath, key, flags, headerSpec, bodyLimit, domain, identity, selector);
  } catch (...) {
    return DKIM_ERR_FAILED;
  }
}

}  // extern "C"
