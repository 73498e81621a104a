/*
 * Builds DKIM test messages as generators that write their bytes to a Sink on demand. The message
 * builders work out the body hash and the valid signature first and capture the finished text in
 * closures. Repeated fields and large bodies come from loops that run with the generator, while
 * long tag and name lists are built in memory beforehand. A refused write ends the loops, and it
 * is the one way out of the endless headers. The key lookup and its call counter serve the
 * verification of these messages.
 */
#include "hostile/hostile_messages.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace dkim_hostile {

namespace {

constexpr char kFrom[] = "From: Joe <joe@example.com>\r\n";
constexpr char kSubject[] = "Subject: Hostile sizes\r\n";
constexpr char kShortBody[] = "Hello\r\n";

// Accepts every write, so a generator run on it must end by itself: an endless header would keep
// headerBytes() from returning.
class CountingSink : public Sink {
 public:
  bool write(std::string_view bytes) override {
    count += bytes.size();
    return true;
  }
  uint64_t count = 0;
};

std::string bodyHashOf(std::string_view body) {
  return digestBase64([body](Sink& out) { (void)out.write(body); });
}

// A b= of the junk key's size (128 bytes), below any 1024-bit modulus, that matches nothing.
std::string junkSignature() {
  unsigned char bytes[128];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
  // The signature is read as a big-endian number. A 1024-bit modulus has its top bit set, so a
  // leading 0x01 keeps the value below it and the check gets as far as the RSA operation.
  bytes[0] = 0x01;
  // EVP_EncodeBlock also writes a NUL, hence the extra byte: 128 bytes give 4 * 43 = 172
  // characters plus 1, and the resize drops the NUL again.
  std::string text(4 * ((sizeof bytes + 2) / 3) + 1, '\0');
  text.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, sizeof bytes)));
  return text;
}

// `format` must hold exactly one %llu conversion, which the cast matches whatever type uint64_t
// is. Text beyond 159 characters is cut off.
std::string numbered(const char* format, uint64_t i) {
  char text[160];
  std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(i));
  return text;
}

// The valid signature over From and Subject with `tags` (ending in "; ") before its b=.
std::string mainSignature(const HostileKeys& keys, const std::string& tags) {
  // The signed data must list the fields in the order of h=from:subject, byte for byte as the
  // message carries them. If signing fails the result is empty and the message has no valid
  // signature.
  return signedField("DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=main; " + tags + "b=\r\n",
                     std::string(kFrom) + kSubject, keys.main);
}

Generator text(std::string bytes) {
  return [bytes = std::move(bytes)](Sink& out) { (void)out.write(bytes); };
}

}  // namespace

EVP_PKEY* hostileLookup(const char*, const char*, const char* selector, void* user) {
  lookupCount() += 1;
  const auto* keys = static_cast<const HostileKeys*>(user);
  EVP_PKEY* key = std::strcmp(selector, "main") == 0 ? keys->main : keys->junk;
  // The caller receives a reference of its own, so releasing it leaves the key in `user` alive.
  return EVP_PKEY_up_ref(key) == 1 ? key : nullptr;
}

int64_t& lookupCount() {
  // The reference lets a caller reset the count. A forked child counts in its own copy, so it has
  // to report its figure itself.
  static int64_t count = 0;
  return count;
}

Generator HostileMessage::whole() const {
  // Captures copies, so the generator may outlive the message it came from.
  return [header = header, body = body](Sink& out) {
    header(out);
    // A generator returns nothing, so this write is what shows whether the reader is still there
    // after the header.
    if (out.write("\r\n")) body(out);
  };
}

uint64_t HostileMessage::headerBytes() const {
  CountingSink counter;
  header(counter);
  return counter.count;
}

HostileMessage manySignatures(const HostileKeys& keys, uint64_t count, bool ownLengths) {
  const std::string bh = bodyHashOf(kShortBody);
  const std::string top = std::string(kFrom) + kSubject + mainSignature(keys, "h=from:subject; bh=" + bh + "; ");
  const std::string tail = "; h=from; bh=" + bh + "; b=" + junkSignature() + "\r\n";
  HostileMessage message;
  message.header = [top, tail, count, ownLengths](Sink& out) {
    if (!out.write(top)) return;
    for (uint64_t i = 0; i < count; ++i) {
      std::string field = numbered("DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=j%07llu", i);
      // The body has 7 bytes, so l=1000, l=1001 and so on all lie beyond its end and no two
      // signatures share a length.
      if (ownLengths) field += numbered("; l=%llu", 1000 + i);
      if (!out.write(field + tail)) return;
    }
  };
  message.body = text(kShortBody);
  return message;
}

HostileMessage manyTags(const HostileKeys& keys, uint64_t count) {
  std::string tags = "h=from:subject; bh=" + bodyHashOf(kShortBody) + ";";
  // The number keeps the tag names distinct, since DKIM forbids a tag name to occur twice in one
  // signature.
  for (uint64_t i = 0; i < count; ++i) tags += numbered("\r\n\tz%llu=1;", i);
  tags += "\r\n\t";
  HostileMessage message;
  message.header = text(std::string(kFrom) + kSubject + mainSignature(keys, tags));
  message.body = text(kShortBody);
  return message;
}

HostileMessage manyFieldsAbsentNames(const HostileKeys& keys, uint64_t fields, int signatures, int absentNames) {
  std::string names = "from:subject";
  // "from:subject" takes 12 bytes and each ":x" 2 more: 505 absent names make 1022 bytes, 506
  // would make 1024.
  for (int i = 0; i < absentNames; ++i) names += ":x";
  const std::string bh = bodyHashOf(kShortBody);
  std::string top = std::string(kFrom) + kSubject + mainSignature(keys, "h=" + names + "; bh=" + bh + "; ");
  for (int i = 1; i < signatures; ++i) {
    top += numbered("DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=j%07llu; ", static_cast<uint64_t>(i)) +
           "h=" + names + "; bh=" + bh + "; b=" + junkSignature() + "\r\n";
  }
  HostileMessage message;
  message.header = [top, fields](Sink& out) {
    if (!out.write(top)) return;
    for (uint64_t i = 0; i < fields; ++i) {
      if (!out.write(numbered("X-Filler-%08llu: v\r\n", i))) return;
    }
  };
  message.body = text(kShortBody);
  return message;
}

HostileMessage hostileBody(const HostileKeys& keys, BodyShape shape, uint64_t n, bool relaxedBody) {
  Generator body;
  Generator canonical;
  switch (shape) {
    case BodyShape::kLines:
      body = [n](Sink& out) { (void)out.repeat("0123456789\r\n", n); };
      break;
    case BodyShape::kLongLine:
      body = [n](Sink& out) { (void)(out.repeat("a", n) && out.write("\r\n")); };
      break;
    case BodyShape::kEmptyLinesInside:
      body = [n](Sink& out) { (void)(out.write("a\r\n") && out.repeat("\r\n", n) && out.write("b\r\n")); };
      break;
    case BodyShape::kEmptyLinesAtEnd:
      body = [n](Sink& out) { (void)(out.write("a\r\n") && out.repeat("\r\n", n)); };
      // Both body canonicalizations drop empty lines at the end, so one hash serves either: for n
      // = 3 the body has 9 bytes, of which 3 are hashed.
      canonical = text("a\r\n");
      break;
    case BodyShape::kSpaceLines:
      body = [n](Sink& out) { (void)(out.write("a\r\n") && out.repeat(" \t \r\n", n) && out.write("b\r\n")); };
      if (relaxedBody) {
        // Relaxed strips the blanks before each CR LF and leaves n empty lines. The closing "b"
        // line keeps them from counting as the end of the body.
        canonical = [n](Sink& out) { (void)(out.write("a\r\n") && out.repeat("\r\n", n) && out.write("b\r\n")); };
      }
      break;
  }
  // The other shapes are already canonical, so the body itself is hashed. digestBase64() runs the
  // generator through once, so the time spent here grows with `n`.
  if (!canonical) canonical = body;
  const std::string tags = std::string("c=simple/") + (relaxedBody ? "relaxed" : "simple") +
                           "; h=from:subject; bh=" + digestBase64(canonical) + "; ";
  HostileMessage message;
  message.header = text(std::string(kFrom) + kSubject + mainSignature(keys, tags));
  message.body = body;
  return message;
}

HostileMessage wrappingLength(const HostileKeys& keys, uint64_t lines) {
  // Cut to 64 bits, the length is 18446744073709551626 - 18446744073709551616 = 10, just the ten
  // digits hashed here.
  const std::string tags = "h=from:subject; l=18446744073709551626; bh=" + bodyHashOf("0123456789") + "; ";
  HostileMessage message;
  message.header = text(std::string(kFrom) + kSubject + mainSignature(keys, tags));
  message.body = [lines](Sink& out) { (void)out.repeat("0123456789\r\n", lines); };
  return message;
}

Generator endlessHeader(EndlessShape shape) {
  switch (shape) {
    case EndlessShape::kFields:
      return [](Sink& out) {
        // 10 bytes of name and separator, 88 of value and 2 of line end make 100.
        const std::string field = "X-Filler: " + std::string(88, 'x') + "\r\n";
        while (out.repeat(field, 1 << 14)) {
        }
      };
    case EndlessShape::kOneLine:
      return [](Sink& out) {
        if (!out.write("X-Filler: ")) return;
        while (out.repeat("x", 1 << 20)) {
        }
      };
    case EndlessShape::kTinyFields:
      return [](Sink& out) {
        while (out.repeat("a:\r\n", 1 << 16)) {
        }
      };
    case EndlessShape::kContinuations:
      // Goes on to the return below the switch, so the function yields a generator for any value
      // of `shape`.
      break;
  }
  return [](Sink& out) {
    if (!out.write("X-Filler: x\r\n")) return;
    // The leading space makes each line a continuation of the one field begun above.
    while (out.repeat(" x\r\n", 1 << 14)) {
    }
  };
}

}  // namespace dkim_hostile
