/*
 * Gives the signing tests a judgement independent of the signer: libcrypto makes keys, digests and
 * signatures, and python3-dkim judges whole messages. Seeds and signatures come in as base64
 * through base64Decode, and keys and signatures go out as text through base64Of. The helpers that
 * make something report an OpenSSL error as a failed EXPECT and still return, while
 * ed25519Verifies returns false, since a bad signature is an answer there.
 */
#include "dkim/sign_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "support/test_util.h"

namespace dkim_test {

namespace {

// EVP_DecodeBlock refuses white space inside the text, so folded b= values are cleaned first. It
// returns -1 for malformed text, which becomes an empty string here, the same as for empty text.
std::string base64Decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean += c;
  }
  std::vector<unsigned char> out(clean.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return {};
  // The decoder writes three bytes for every four characters and counts padding as zero bytes. A
  // 32-byte seed has 44 characters ending in one =, so n is 33 and one byte is dropped; a 64-byte
  // signature has 88 with two, and 66 becomes 64.
  size_t length = static_cast<size_t>(n);
  if (!clean.empty() && clean.back() == '=') --length;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') --length;
  return std::string(reinterpret_cast<char*>(out.data()), length);
}

}  // namespace

dkim::UniquePtr<EVP_PKEY> ed25519FromSeed(std::string_view base64Seed) {
  const std::string seed = base64Decode(base64Seed);
  EXPECT_EQ(seed.size(), 32u);
  dkim::UniquePtr<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  EXPECT_NE(key, nullptr);
  return key;
}

std::string ed25519Record(EVP_PKEY* key) {
  unsigned char raw[32];
  size_t length = sizeof raw;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, raw, &length), 1);
  return "v=DKIM1; k=ed25519; p=" + base64Of(std::string_view(reinterpret_cast<char*>(raw), length));
}

std::string sha256Of(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(md), length);
}

std::string ed25519SignBase64(EVP_PKEY* key, std::string_view message) {
  const dkim::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  unsigned char signature[64];
  size_t length = sizeof signature;
  // The digest argument is null because Ed25519 hashes internally and takes the message in a
  // single EVP_DigestSign call; naming a digest here would make it fail.
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()),
            1);
  return base64Of(std::string_view(reinterpret_cast<char*>(signature), length));
}

bool ed25519Verifies(EVP_PKEY* key, std::string_view message, std::string_view b64) {
  const std::string signature = base64Decode(b64);
  const dkim::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Works on line ends alone, LF or CRLF, and stops at the empty line, so a look-alike in the body
// is not returned. The name is matched case-sensitively.
std::vector<std::string> signatureFields(const std::string& message) {
  std::vector<std::string> fields;
  size_t at = 0;
  while (at < message.size()) {
    size_t end = message.find('\n', at);
    if (end == std::string::npos) break;
    if (end == at || (end == at + 1 && message[at] == '\r')) break;  // the empty line
    // The field runs over its continuation lines.
    while (end + 1 < message.size() && (message[end + 1] == ' ' || message[end + 1] == '\t')) {
      end = message.find('\n', end + 1);
      // A continuation line without a line end runs to the last byte, which also ends both loops.
      if (end == std::string::npos) end = message.size() - 1;
    }
    const std::string field = message.substr(at, end + 1 - at);
    if (field.compare(0, 15, "DKIM-Signature:") == 0) fields.push_back(field);
    at = end + 1;
  }
  return fields;
}

// Records go through files, so their text needs no shell quoting. A selector does stand in the
// command line: it must hold no single quote or =, and no dot, as the script finds the record by
// the first label of the queried name, brisbane in brisbane._domainkey.example.com.
std::string pythonVerdicts(const std::string& messagePath, const std::map<std::string, std::string>& records) {
  TempDir dir;
  std::string arguments;
  for (const auto& [selector, record] : records) {
    arguments += " '" + selector + "=" + dir.write("record-" + selector, record) + "'";
  }
  const std::string script = dir.write("verify.py",
                                       "import sys, dkim\n"
                                       "msg = open(sys.argv[1], 'rb').read()\n"
                                       "records = {}\n"
                                       "for arg in sys.argv[2:]:\n"
                                       "    selector, path = arg.split('=', 1)\n"
                                       "    records[selector] = open(path, 'rb').read()\n"
                                       "def dns(name, timeout=5):\n"
                                       "    if isinstance(name, bytes): name = name.decode()\n"
                                       "    return records.get(name.split('.')[0])\n"
                                       "d = dkim.DKIM(msg)\n"
                                       "count = sum(1 for h in d.headers if h[0].lower() == b'dkim-signature')\n"
                                       "def verdict(i):\n"
                                       "    try:\n"
                                       "        return 'pass' if d.verify(idx=i, dnsfunc=dns) else 'fail'\n"
                                       "    except dkim.DKIMException:\n"
                                       "        return 'fail'\n"
                                       "print(' '.join(verdict(i) for i in range(count)))\n");
  int status = 0;
  // Errors of the interpreter are merged into the output, so a missing module appears as text in
  // the failed comparison.
  std::string out = runCommand("/usr/bin/python3 '" + script + "' '" + messagePath + "'" + arguments + " 2>&1", &status);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace dkim_test
