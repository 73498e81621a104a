// The sign -> verify round trip as a property: whatever the message, header selection, flags,
// body limit, identity and key, a message that dkimSignatureSet signs verifies with the same key
// (unless it has more than one From field, which verification refuses by rule); a change of the
// body verifies exactly when it leaves the canonical body within l= as it was; a change of the
// From field never verifies. A refused call leaves no output.
//
// Input: the message, then the header selection (its length in the first control byte; 0: none,
// the default selection), then 32 control bytes (flags, key, limit, identity, the body change).
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dkim.h"
#include "dkim/internal.h"
#include "fuzz_support.h"

namespace {

using dkim_fuzz::readFile;
using dkim_fuzz::writeFile;

EVP_PKEY* ed25519Key() {
  // The Ed25519 key of RFC 8463 A.2; its public half is tests/data/vectors' brisbane record.
  static EVP_PKEY* key = [] {
    unsigned char seed[32];
    const char* text = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
    unsigned char decoded[48];
    FUZZ_CHECK(EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text), 44) == 33, "bad seed text");
    std::memcpy(seed, decoded, sizeof seed);
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  }();
  return key;
}

EVP_PKEY* signingKey(int choice) {
  switch (choice) {
    case 1:
      return dkim_fuzz::fixedPrivateKey("rsa2048.pem");
    case 2:
      return ed25519Key();
    default:
      return dkim_fuzz::fixedPrivateKey("rsa1024.pem");
  }
}

// Hands out the signing key itself (a private key verifies too), one reference per call.
EVP_PKEY* sameKey(const char*, const char*, const char*, void* user) {
  auto* key = static_cast<EVP_PKEY*>(user);
  return EVP_PKEY_up_ref(key) == 1 ? key : nullptr;
}

const char* identityChoice(int choice) {
  static const std::string longIdentity = std::string(1100, 'u') + "@example.com";
  switch (choice) {
    case 1:
      return "@example.com";
    case 2:
      return "user@Sub.Example.COM";
    case 3:
      return "we;ird= \x01\x7f\xc3\xa9@example.com";
    case 4:
      return longIdentity.c_str();
    default:
      return nullptr;
  }
}

struct Header {
  size_t bodyStart = 0;
  int fromFields = 0;
  std::string signature;  // the first DKIM-Signature field
  std::string from;       // the last From field, and where it starts
  size_t fromAt = 0;
};

// Reads the header block of `path`; false when the library's reader refuses it.
bool readHeader(const std::string& path, Header* header) {
  dkim::MessageReader reader;
  if (dkim::messageReaderOpen(&reader, path.c_str()) != DKIM_OK) return false;
  dkim::HeaderListOwner list;
  if (dkim::headerListRead(&reader, &list.list) != DKIM_OK) return false;
  header->bodyStart = static_cast<size_t>(dkim::messageReaderTell(reader));
  size_t offset = 0;
  for (uint32_t i = 0; i < list.list.count; ++i) {
    const std::string_view text(list.list.fields[i]->text, list.list.fields[i]->length);
    const std::string_view name = dkim::asciiTrimTrailingSpace(text.substr(0, text.find(':')));
    if (header->signature.empty() && dkim::asciiEqualsIgnoreCase(name, "DKIM-Signature")) header->signature = text;
    if (dkim::asciiEqualsIgnoreCase(name, "From")) {
      header->fromFields += 1;
      header->from = text;
      header->fromAt = offset;
    }
    offset += text.size();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kControl = 32;
  if (size < kControl) return 0;
  FuzzedDataProvider control(data + size - kControl, kControl);
  const size_t selectionLength = std::min<size_t>(control.ConsumeIntegral<uint8_t>(), size - kControl);
  const std::string selection(reinterpret_cast<const char*>(data) + size - kControl - selectionLength, selectionLength);
  const std::string message(reinterpret_cast<const char*>(data), size - kControl - selectionLength);

  const uint32_t flags = control.ConsumeIntegral<uint8_t>() &
                         (DKIM_FL_RELAXED_BODY | DKIM_FL_RELAXED_HEADER | DKIM_FL_KEEP_LENGTH | DKIM_FL_SHA1 |
                          DKIM_FL_DOT_STUFFED | DKIM_FL_TIMESTAMP);
  EVP_PKEY* key = signingKey(control.ConsumeIntegralInRange(0, 5));
  FUZZ_CHECK(key != nullptr, "a fixed key is missing");
  uint64_t limit = DKIM_NO_LIMIT;
  switch (control.ConsumeIntegralInRange(0, 3)) {
    case 1:
      limit = control.ConsumeIntegralInRange<uint64_t>(0, 400);
      break;
    case 2:
      limit = DKIM_NO_LIMIT + 10;
      break;
    default:
      break;
  }
  const char* identity = identityChoice(control.ConsumeIntegralInRange(0, 7));
  const size_t changeAt = control.ConsumeIntegral<uint32_t>();
  const int changeKind = control.ConsumeIntegralInRange(0, 2);
  const char changeByte = control.ConsumeIntegral<char>();

  const std::string& dir = dkim_fuzz::scratchDir();
  const std::string in = dir + "/in.eml";
  const std::string out = dir + "/out.eml";
  const std::string changed = dir + "/changed.eml";
  writeFile(in, message);
  unlink(out.c_str());
  const char* headerSpec = selectionLength > 0 ? selection.c_str() : nullptr;
  const int signedResult =
      dkimSignatureSet(in.c_str(), out.c_str(), key, flags, headerSpec, limit, "example.com", identity, "sel");
  FUZZ_CHECK(readFile(in) == message, "signing changed the message");
  if (signedResult != DKIM_OK) {
    FUZZ_CHECK(signedResult == DKIM_ERR_FAILED || signedResult == DKIM_ERR_MESSAGE,
               "dkimSignatureSet gave " + std::to_string(signedResult));
    FUZZ_CHECK(!dkim_fuzz::fileExists(out), "a refused signing left its output");
    return 0;
  }

  const uint32_t verifyFlags = flags & (DKIM_FL_DOT_STUFFED | DKIM_FL_BARE_LF);
  Header header;
  FUZZ_CHECK(readHeader(out, &header), "the signed message's header cannot be read");
  FUZZ_CHECK(!header.signature.empty(), "the signed message has no DKIM-Signature field");
  const int verified = dkimSignatureValidate(out.c_str(), verifyFlags, sameKey, key);
  if (header.fromFields > 1) {
    FUZZ_CHECK(verified == DKIM_ERR_MESSAGE, "a message with two From fields gave " + std::to_string(verified));
    return 0;
  }
  FUZZ_CHECK(verified == DKIM_OK, "the library refuses its own signature: " + std::to_string(verified));

  // A change of the body: it must verify exactly when the canonical body within l= is unchanged.
  const std::string signedMessage = readFile(out);
  const std::string body = signedMessage.substr(header.bodyStart);
  std::string changedBody = body;
  const size_t at = changeAt % (body.size() + 1);
  if (changeKind == 0 || at == body.size()) {
    changedBody.insert(at, 1, changeByte);
  } else if (changeKind == 1) {
    changedBody[at] = changeByte;
  } else {
    changedBody.erase(at, 1);
  }
  char lengthText[64];
  uint64_t hashedLimit = DKIM_NO_LIMIT;
  if (dkim::tagGetValue(header.signature.c_str(), "l", sizeof lengthText, lengthText) > 0)
    hashedLimit = std::strtoull(lengthText, nullptr, 10);
  const bool same = dkim_fuzz::referenceBodyCanon(body, flags, hashedLimit) ==
                    dkim_fuzz::referenceBodyCanon(changedBody, flags, hashedLimit);
  writeFile(changed, signedMessage.substr(0, header.bodyStart) + changedBody);
  const int afterBodyChange = dkimSignatureValidate(changed.c_str(), verifyFlags, sameKey, key);
  FUZZ_CHECK(afterBodyChange == (same ? DKIM_OK : DKIM_ERR_BODY_HASH),
             std::string(same ? "an unchanged canonical body" : "a changed body") + " gave " +
                 std::to_string(afterBodyChange));

  // A change of the From field's value.
  if (header.fromFields == 1) {
    const size_t fieldAt = header.fromAt;
    std::string from = header.from;
    size_t end = from.size();
    if (end > 0 && from[end - 1] == '\n') --end;
    if (end > 0 && from[end - 1] == '\r') --end;
    from.insert(end, "x");
    writeFile(changed, signedMessage.substr(0, fieldAt) + from + signedMessage.substr(fieldAt + header.from.size()));
    const int afterFromChange = dkimSignatureValidate(changed.c_str(), verifyFlags, sameKey, key);
    FUZZ_CHECK(afterFromChange == DKIM_ERR_VERIFY, "a changed From field gave " + std::to_string(afterFromChange));
  }
  return 0;
}
