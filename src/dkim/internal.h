// Internal interfaces of the DKIM core: the header field list, canonicalization and hashing,
// signature composition, signing, tag reading and verification.
#ifndef DKIM_SRC_DKIM_INTERNAL_H_
#define DKIM_SRC_DKIM_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dkim.h"
#include "utils/internal.h"
#include "utils/ossl_ptr.h"

struct stat;

namespace dkim {

// ---- Header field list (header_list.cc) ----

// One header field: its used mark and its raw bytes (the name line and every continuation line,
// each with its own line ending), NUL-terminated, in one heap block.
struct HeaderField {
  int32_t used;   // set by the header hash once the field is hashed; headerListFind skips it
  size_t length;  // bytes of text before its NUL
  char text[];
};

// The header fields of one message in file order. All zero is the empty list. The list owns the
// array and the fields. count <= capacity; capacity is 0 or 16 * 2^k.
struct HeaderList {
  uint32_t count;
  uint32_t capacity;
  HeaderField** fields;
};

// Position meaning "past the end": appends on insert, starts a backward search at the last field.
inline constexpr uint32_t kHeaderListEnd = UINT32_MAX;

// The header block read at most: its fields with their line endings, without the empty line,
// and for each field the memory it takes beside its text (its block's header and the malloc
// chunk's, its slot in the array and the array's room to grow), so that the cap bounds the
// memory whatever the fields' length.
inline constexpr size_t kMaxHeaderBlock = DKIM_MAX_HEADER_BLOCK;
inline constexpr size_t kHeaderFieldBookkeeping = 48;

// Reads the header block from the start of the message into `list` (set empty first) and leaves
// the reader at the first byte of the body. The block ends at the line CR LF, or with
// DKIM_FL_BARE_LF in `flags` (other bits are ignored) also at the line LF. Returns DKIM_OK,
// DKIM_ERR_MESSAGE (a line that starts a field without ":", a continuation line before the first
// field, a NUL byte, fields that cost more than kMaxHeaderBlock: read no further), or
// DKIM_ERR_FAILED (no memory, a read error); on failure the list is released and empty.
[[nodiscard]] int headerListRead(MessageReader* reader, HeaderList* list, uint32_t flags = 0);
// Inserts a copy of `length` bytes of `text` at slot `index` (at or past `count`: appends).
// Returns 1, or 0 with the list unchanged for no text, a zero length or no memory.
[[nodiscard]] int headerListInsert(HeaderList* list, uint32_t index, size_t length, const char* text);
// Searches from the position behind `index` (none: the first field forward, the last backward)
// for an unmarked field whose name, the text before its first ":" without trailing whitespace,
// equals `nameLength` bytes of `name` (negative: strlen) ignoring ASCII case. On a match writes
// the position behind `index` and returns the field; otherwise returns null and leaves it.
[[nodiscard]] HeaderField* headerListFind(const HeaderList* list, uint32_t* index, int forward,
                                          int32_t nameLength, const char* name);
// The name of a field: the text before its first ":" without trailing whitespace. False when the
// field holds no ":".
[[nodiscard]] bool headerFieldName(const HeaderField& field, std::string_view* name);
// Clears every used mark.
void headerListUnmark(HeaderList* list);
// Releases the fields and the array and leaves the list empty; safe to call twice.
void headerListFree(HeaderList* list);

// Releases a HeaderList when the flow that owns it ends, on every path.
struct HeaderListOwner {
  HeaderList list{};
  HeaderListOwner() = default;
  HeaderListOwner(const HeaderListOwner&) = delete;
  HeaderListOwner& operator=(const HeaderListOwner&) = delete;
  ~HeaderListOwner() { headerListFree(&list); }
};

// ---- Identities (sign.cc) ----

// True when `identity` holds an "@" and the domain after its last "@" is `domain` or a subdomain of
// it, ignoring ASCII case: the i= that a signature for d= may carry (RFC 6376 3.5). Signing refuses
// any other identity, and verification any other i=.
[[nodiscard]] bool identityWithinDomain(const char* identity, const char* domain);

// ---- Body canonicalization and body hash (body_hash.cc) ----
//
// A line is everything up to and including its LF, however long; the body's last line may lack
// the LF. With DKIM_FL_BARE_LF each LF without a CR before it is read as CR LF first. Per line: with DKIM_FL_DOT_STUFFED one leading "." is dropped; "relaxed" then reduces the
// line as bodyRelaxLine does. A line that is then exactly CR LF is empty: empty lines are held back
// and hashed only when a line with text follows, so empty lines at the end drop out. An unterminated
// last line that reduces to nothing adds nothing. At the end "simple" adds CR LF when the last line
// does not end in CR LF or nothing was hashed; "relaxed" adds it when the last line has text and
// does not end in CR LF. Bytes are hashed as they stand, NUL included. The output is cut at the
// limit: a CR LF with one byte of room gives its CR.

// Canonical bytes are collected here and handed to the digest in updates of this size.
inline constexpr size_t kBodyStageSize = 64 * 1024;

enum class BodyLineKind : uint8_t {
  kEmpty,  // the current line reduces to nothing so far
  kCr,     // it reduces to a single CR so far (held back: it may become an empty line)
  kText,   // it has text, already handed on
};

// The digests of shorter prefixes of one canonical body (several l= under one canonicalization
// and hash): the canonicalizer stops its digest at each cut for a copy, so that any number of l=
// values cost one canonicalization and a digest copy each (body_cuts.cc).
struct BodyCut {
  int64_t at = 0;  // canonical bytes in the prefix
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
};
struct BodyCuts {
  BodyCut* cuts = nullptr;  // ascending `at`, each below the canonicalizer's limit
  size_t count = 0;
  size_t next = 0;          // the first cut not yet taken
  int64_t fed = 0;          // canonical bytes given to the digest so far
};
// Hands `n` canonical bytes to `digest`, taking each cut of `cuts` (null: none) they reach.
// False when a digest step fails.
[[nodiscard]] bool bodyDigestFeed(EVP_MD_CTX* digest, BodyCuts* cuts, const void* bytes, size_t n);
// At the end of the body: the cuts not reached lie beyond it and take the whole digest.
[[nodiscard]] bool bodyCutsFinish(EVP_MD_CTX* digest, BodyCuts* cuts);

// Streaming body canonicalizer: takes the body in blocks of any size, carries its state across
// them, and never holds more than one staging block, whatever the body or line length.
struct BodyCanon {
  UniquePtr<EVP_MD_CTX> digest;
  BodyCuts* cuts = nullptr;  // borrowed: the shorter prefixes to take on the way (null: none)
  UniqueChars stage;  // kBodyStageSize bytes in use, plus a little room for whole-vector stores
  size_t staged = 0;
  int64_t limit = 0;   // canonical bytes to hash at most (never negative)
  int64_t count = 0;   // canonical bytes hashed so far (staged bytes included)
  uint64_t deferredEmpty = 0;  // empty lines held back
  bool relaxed = false;
  bool dotStuffed = false;
  bool vectors = true;  // vector code where the CPU has it; tests clear it to run the portable code
  bool healthy = true;  // every digest call so far succeeded
  // The current line.
  bool lineBegin = true;  // no byte of it consumed yet (the dot rule applies to the next byte)
  BodyLineKind lineKind = BodyLineKind::kEmpty;
  bool pendingWsp = false;  // relaxed: a run of SP/TAB not yet written
  bool lastByteCr = false;  // the last byte written for it is CR
  // The last line ended by LF.
  bool anyLine = false;
  bool lastLineCrLf = false;
  // DKIM_FL_BARE_LF: bytes go through a conversion stage (bare LF to CR LF) first.
  UniqueChars lfStage;     // null without the flag
  bool lfAfterCr = false;  // the last byte given was CR
};

// Starts a canonicalizer for DKIM_FL_RELAXED_BODY, DKIM_FL_DOT_STUFFED, DKIM_FL_BARE_LF and
// DKIM_FL_SHA1 of `flags` (other bits ignored) and a limit of `limit` canonical bytes (negative: 0). Returns false when
// there is no memory or the digest cannot start.
[[nodiscard]] bool bodyCanonInit(BodyCanon* canon, uint32_t flags, int64_t limit);
// Canonicalizes and hashes the next `size` body bytes. Returns false once a digest update failed.
[[nodiscard]] bool bodyCanonUpdate(BodyCanon* canon, const char* data, size_t size);
// True once the limit is reached: further body bytes change nothing.
[[nodiscard]] inline bool bodyCanonFull(const BodyCanon& canon) { return canon.count >= canon.limit; }
// Ends the body (final CR LF rule), finishes the digest into `md` (EVP_MAX_MD_SIZE bytes) and sets
// `*mdLength`. Returns false when a digest step failed. canon->count is then the bytes hashed.
[[nodiscard]] bool bodyCanonFinish(BodyCanon* canon, unsigned char* md, unsigned int* mdLength);

// The body hash. `reader` stands at the first body byte; the rest is read in blocks. `*length` is
// the limit on entry (DKIM_NO_LIMIT: none; 0 or negative: nothing is hashed) and the count of
// canonical bytes hashed on return. Returns the base64 digest (SHA-256, or SHA-1 with
// DKIM_FL_SHA1) as a malloc'd string the caller frees with free(), or null on failure: when the
// canonicalizer cannot start *length is left as it was; after a read error (never taken for the
// end of the body) or a failed digest step it holds the bytes hashed so far, of no use.
[[nodiscard]] char* bodyHash(MessageReader* reader, uint32_t flags, int64_t* length);

// One body hash of a pass that computes several.
struct BodyHashJob {
  uint32_t flags = 0;    // as for bodyCanonInit
  int64_t limit = 0;     // as bodyHash's *length on entry
  int64_t hashed = 0;    // on success: the canonical bytes hashed
  UniqueChars digest;    // on success: the base64 digest
};

// Every body hash of `jobs` from one read of the body: each block the reader gives is handed to
// one canonicalizer per job, and reading stops once every job's limit is reached. The caller
// gives each distinct (flags, limit) once. Returns false when a canonicalizer cannot start, a
// read fails (never taken for the end of the body) or a digest step fails; no digest is set then.
[[nodiscard]] bool bodyHashAll(MessageReader* reader, BodyHashJob* jobs, size_t count);

// The relaxed reduction of one line, in place: a run of SP/TAB becomes one SP, or nothing when CR,
// LF or the end of the text follows. Returns the new length; the text never grows.
[[nodiscard]] size_t bodyRelaxLine(char* text);

// ---- Header canonicalization and header hash (header_hash.cc) ----

// The relaxed form of one NUL-terminated field text into `out` (strlen(text) + 2 bytes or more):
// name lower-cased, WSP around the colon dropped, folds and WSP runs in the value to one SP,
// trailing WSP dropped, CR LF at the end only when the text ends in LF. Returns the bytes written
// before the NUL written behind them (at most strlen(text) + 1). Cannot fail.
[[nodiscard]] int headerRelax(const char* text, char* out);
// Feeds one NUL-terminated field text to `ctx`: raw with `relaxed` 0, else its relaxed form, built
// in `scratch`, one buffer that a walk reuses for every field (it only grows). Returns 1, or 0 when
// the scratch cannot grow or the digest update fails.
[[nodiscard]] int headerHashField(EVP_MD_CTX* ctx, const char* text, int relaxed, TextBuilder* scratch);
// The header hash: for each name of `names` (a HeaderNameList: NUL-terminated names, then an empty
// one) the lowest unmarked field of that name (repeats go upward), in list order, then `sigText`
// (NUL-terminated, hashed without a line break added). Reads DKIM_FL_RELAXED_HEADER,
// DKIM_FL_SHA1 and DKIM_FL_BARE_LF of `flags`; with DKIM_FL_BARE_LF each LF without a CR before
// it is read as CR LF, and a bare LF that ends `sigText` is its line end, left out like CR LF; `mode` is 1 when signing, 0 when verifying (same result). Sets `used`
// on every field it hashes and never clears marks (also on failure). Returns a running digest
// context that the caller finishes and frees (EVP_MD_CTX_free), or null on failure.
[[nodiscard]] EVP_MD_CTX* headersHash(int mode, HeaderList* list, uint32_t flags, const char* names,
                                      const char* sigText);

// ---- Signature header composition (sig_compose.cc) ----
//
// A HeaderNameList is a malloc'd block of header names, each followed by a NUL, ended by an
// empty name (one more NUL): "From\0To\0\0". Joined with ":" it is the h= value.

// The signing algorithms, as a= names them.
enum class SigAlgorithm : uint8_t { kRsaSha256, kRsaSha1, kEd25519Sha256 };

// What the tags of one DKIM-Signature field say, b= aside.
struct SigFieldValues {
  uint32_t flags = 0;  // DKIM_FL_RELAXED_HEADER and DKIM_FL_RELAXED_BODY give c=
  SigAlgorithm algorithm = SigAlgorithm::kRsaSha256;
  const char* bodyHash = nullptr;        // bh=
  uint64_t bodyLength = DKIM_NO_LIMIT;   // l=; DKIM_NO_LIMIT: none
  const char* domain = nullptr;          // d=
  const char* identity = nullptr;        // i= before quoted-printable; null or empty: none
  const char* selector = nullptr;        // s=
  bool timestamp = false;                // t= with `now`
  int64_t now = 0;
  int64_t expires = 0;                   // > 0: x= with this time (then t= too)
};

// The largest value lengths the library's verifier reads: a longer d=, s= or other tag value
// makes it refuse the signature, so signing refuses to write one.
inline constexpr size_t kMaxDomainLength = 511;
inline constexpr size_t kMaxSelectorLength = 255;
inline constexpr size_t kMaxTagValueLength = 1023;

// The names to sign, picked from the header-selection text: `length` bytes of `text` (negative:
// up to its NUL; a NUL ends it in any case), names separated by any run of " :,;\t". A name
// written "+Name" is always listed; any other only when `list` has a field of that name (case
// ignored). Names keep the case and the order of the text, and a name written twice is listed
// twice; DKIM-Signature, forced or not, no more often than `list` has such fields. When no name
// taken is "From" (case ignored), "From" is appended last. Returns a new list
// the caller frees with free(), or null when memory runs out.
[[nodiscard]] char* sigSelectHeaders(int32_t length, const char* text, const HeaderList* list);

// Appends one tag, formatted printf-style without a size limit, to a signature text whose last
// line holds `*column` characters, and updates the column. Writes ";" behind the previous tag,
// then " " and the tag, first moving to a new line ("\r\n") unless the line then holds at most
// 75 characters. A tag longer than a fresh line's 74 characters is broken only where folding
// whitespace is allowed, chosen by the tag name before the first "=": h= after a ":" (names are
// placed greedily, a name goes on the next line when it would pass column 75 and the line holds
// another name), bh= every 74 characters (base64 ignores whitespace); any other tag stays whole
// on its line. Returns false, with the text and the column unchanged, when memory runs out.
[[nodiscard]] bool sigAppendTag(TextBuilder* text, int32_t* column, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Clears `text` and writes the DKIM-Signature field up to its empty b= tag:
// "DKIM-Signature: v=1; q=dns/txt; c=<header>/<body>", then a=, bh=, d=, i= (quoted-printable;
// none for a null or empty identity), h= (the names of `names` joined by ":"), l= (unless
// `bodyLength` is DKIM_NO_LIMIT), s=, t= (with DKIM_FL_TIMESTAMP, the clock read once), each
// through sigAppendTag, and last ";\r\n b=". `names` (a sigSelectHeaders list: no name holds a
// ":") is joined in place for h= and restored before the call returns, so no other thread may
// read it meanwhile. `bodyHash`, `domain` and `selector` must not be null; the values are written
// unchecked: the signing flow refuses those that would break the field. Returns false when
// memory runs out (the text is then empty).
[[nodiscard]] bool sigComposeHeader(TextBuilder* text, uint32_t flags, char* names, const char* bodyHash,
                                    uint64_t bodyLength, const char* domain, const char* identity,
                                    const char* selector);
// sigComposeHeader with `now` (seconds since the epoch) as the t= time instead of the clock.
[[nodiscard]] bool sigComposeHeaderAt(TextBuilder* text, uint32_t flags, char* names, const char* bodyHash,
                                      uint64_t bodyLength, const char* domain, const char* identity,
                                      const char* selector, int64_t now);
// sigComposeHeader for any algorithm: the tags of `values`, in the same order, t= and x= behind
// s= ("a=ed25519-sha256" for SigAlgorithm::kEd25519Sha256).
[[nodiscard]] bool sigComposeField(TextBuilder* text, const SigFieldValues& values, char* names);

// The length of h= for a HeaderNameList: its names joined by ":", which is also what the
// verifier reads back from the folded tag.
[[nodiscard]] size_t sigNamesJoinedLength(const char* names);

// Appends `length` characters of `b64`, the b= value, behind a text that ends in " b=": 72
// characters on that line, then 74 per line, lines joined by "\r\n ", and the field's closing
// "\r\n". Returns false, with the text unchanged, when memory runs out.
[[nodiscard]] bool sigAppendB(TextBuilder* text, size_t length, const char* b64);

// ---- Signing settings and signature values (sign.cc) ----

// One signature's settings, checked, with the defaults applied: what a DkimSignOptions says.
struct SignJob {
  EVP_PKEY* key = nullptr;  // borrowed
  SigAlgorithm algorithm = SigAlgorithm::kRsaSha256;
  uint32_t flags = 0;                  // the DKIM_FL_ bits the header defines, no others
  const char* headerSpec = nullptr;    // never null once prepared
  int64_t limit = 0;                   // canonical body bytes hashed at most (DKIM_NO_LIMIT: all)
  const char* domain = nullptr;
  const char* identity = nullptr;      // null: no i=
  const char* selector = nullptr;
  bool timestamp = false;              // t= with `now`
  int64_t now = 0;                     // the signing time, the clock read once when not given
  int64_t expires = 0;                 // > 0: x= with this time
};

// Checks `options` and fills `job`, touching no file: DKIM_OK; DKIM_ERR_NO_KEY for no key;
// DKIM_ERR_FAILED for NULL or too small options, a key that cannot sign (not RSA or Ed25519, an
// RSA key whose b= would pass what the verifier reads, Ed25519 with DKIM_FL_SHA1), a negative
// `now` or `expiry`, an x= past twelve digits, a value that would break the field (CR, LF, ";"
// in d= or s=, a header-selection byte that is neither a separator nor printable ASCII without
// ":"), a d=, s= or i= longer than the verifier reads, or an identity outside d=.
[[nodiscard]] int signJobPrepare(const DkimSignOptions* options, SignJob* job);

// The finished DKIM-Signature field of `job` for the message whose header fields are `list` and
// whose body hash is `bodyHash` (`hashed` canonical bytes): the names picked, the field composed,
// the header hash signed, b= appended. `field` gets the whole field with CR LF line ends, the
// last included. Clears the used marks first and leaves those of the header hash. Returns
// DKIM_OK, or DKIM_ERR_FAILED when memory runs out, the key cannot sign, or a tag value would
// pass what the verifier reads (an h= of too many long names).
[[nodiscard]] int signJobField(const SignJob& job, HeaderList* list, const char* bodyHash, int64_t hashed,
                               TextBuilder* field);

// The RSA PKCS#1 v1.5 signature of the digest running in `ctx` (finished here, not freed) with
// `key`, as base64 text: a new string the caller frees with free(), its length in `*length`.
// Returns 0, or 1 when a digest, signing or encoding step fails (a key that is not a plain RSA
// key among them); `*b64` is then untouched.
[[nodiscard]] int sigCreateB(EVP_MD_CTX* ctx, EVP_PKEY* key, size_t* length, char** b64);
// The same for an Ed25519 key (RFC 8463 3): the SHA-256 digest running in `ctx` is finished and
// its 32 bytes are signed with PureEdDSA, in one shot as OpenSSL 3.0 requires.
[[nodiscard]] int sigCreateEd25519B(EVP_MD_CTX* ctx, EVP_PKEY* key, size_t* length, char** b64);

// `text` with every CR LF turned into LF: a field made with CR LF line ends, for LF output.
void textCrLfToLf(TextBuilder* text);

// Clears the used marks and inserts a copy of `length` bytes of `text` right above the first
// DKIM-Signature field, else right below the first Return-Path field, else at the top.
// Returns nonzero, or 0 when the field cannot be inserted.
[[nodiscard]] int sigInsertHeader(HeaderList* list, size_t length, const char* text);

// ---- Signed-message output (sign_output.cc) ----

// Writes the signed message from the finished list to `outPath` (created exclusively unless
// DKIM_FL_OVERWRITE; a path naming the message itself signs in place only with it), or, for a
// NULL or empty `outPath`, in place: a hidden temporary file beside `msgPath` (".<name>.dkim-",
// the process id, "-" and six random characters, the name cut to fit 255 bytes), flushed to disk
// and renamed over the message. `reader` stands at the first body byte; `message` is the
// message's fstat. `emptyLine` is the line written between the fields and the body. Returns
// DKIM_OK, DKIM_ERR_EXISTS, DKIM_ERR_WRITE or DKIM_ERR_FAILED; on failure no output is left.
[[nodiscard]] int signedMessageOutput(MessageReader* reader, const HeaderList& list, std::string_view emptyLine,
                                      const char* msgPath, const char* outPath, uint32_t flags,
                                      const struct stat& message);

// Writes the fields of `list` in order (gathered into few writes), the empty line, and then
// every byte of the message from the reader's position to the end of the file: the bytes the
// reader holds first (in the same writes), then, unless the reader has seen the end of the file,
// the file from the reader's file offset on, to a regular file with pread/write in blocks of up to
// 1 MiB, to any other output with sendfile where the kernel offers it. Short writes are resumed.
// Returns 0, or DKIM_ERR_WRITE when a write or a read fails: a copy that stopped early is never
// taken for the whole body. The reader's buffered bytes are consumed; the descriptor's file
// position is not moved.
[[nodiscard]] int writeSignedMessage(int fd, MessageReader* reader, const HeaderList* list,
                                     std::string_view emptyLine = "\r\n");

// ---- Signature tag reading (tag.cc) ----
//
// The tag list of a received field starts behind its first ":": elements "name=value" separated
// by ";", whitespace (the POSIX space class, folds included) around names and values. Tag names
// compare exactly, case included.

// Copies the value of the first element named `tag` into `buf`, unfolded (each fold goes away
// with the whitespace on both sides of it) and NUL-terminated. Returns its length, -1 when the
// tag is absent (also for no ":" in the field, and when an element without "=" follows; an element
// without "=" runs into the next one's name), -2 when the value needs `bufSize` bytes or more
// (`buf` then holds no usable text).
[[nodiscard]] int tagGetValue(const char* fieldText, const char* tag, size_t bufSize, char* buf);

// One element of a tag list: its name, and its value without the whitespace around it (folds
// inside it stay).
struct TagElement {
  std::string_view name;
  std::string_view value;
};

// The elements of one field's tag list, read in one pass for a reader of many of its tags. The
// field text must outlive it.
struct TagList {
  static constexpr size_t kCapacity = 32;
  const char* fieldText;
  bool hasColon;
  bool complete;  // false: more elements follow than are held
  size_t count;
  TagElement elements[kCapacity];
};

// Reads the elements of `fieldText` that tagGetValue would meet, in order, up to kCapacity.
void tagListRead(const char* fieldText, TagList* list);
// tagGetValue on the list's field, with the same results: the elements held are searched first,
// and the field itself only when there are more.
[[nodiscard]] int tagListGetValue(const TagList& list, const char* tag, size_t bufSize, char* buf);

// The HeaderNameList of `length` bytes of an h= value (no NUL needed): names split at ":", with
// the whitespace around them removed and empty names dropped. Null when memory runs out.
[[nodiscard]] char* tagSplitHeaderNames(size_t length, const char* value);

// A copy of the field with the value of every tag named exactly "b" removed, whitespace and folds
// around it included, and without a final CR LF: the text the signer hashed. The caller frees it
// with free(). Null when memory runs out.
[[nodiscard]] char* sigBlankB(const char* fieldText);

// 1 when a tag name occurs twice in the tag list (RFC 6376 3.2 makes such a list invalid), else
// 0. The elements are the texts between ";" and the name of one is its text before its first "="
// without surrounding whitespace; an element without "=" names no tag but still ends at its ";",
// so a tag behind it, which tagGetValue does not see, is counted as other readers see it. Also 1
// when memory for the check runs out: a list that cannot be checked is not trusted.
[[nodiscard]] int tagListHasDuplicate(const char* fieldText);

// ---- Signature checks (signature_check.cc; the other steps in signature_check.h) ----

// Checks an RSASSA-PKCS1-v1_5 signature of `sigLen` bytes over the finished digest `md` of
// `mdLen` bytes, SHA-1 when `sha1` is nonzero, else SHA-256. `key` is borrowed. Returns DKIM_OK,
// DKIM_ERR_VERIFY when the signature does not match, or DKIM_ERR_FAILED when the key context
// cannot be set up (a key that is not RSA, for one) or the check fails for another reason than a
// mismatch (an allocation inside OpenSSL: sigRsaRefusalKind tells).
[[nodiscard]] int sigVerifyDigest(int sha1, size_t mdLen, const unsigned char* md, size_t sigLen,
                                  const unsigned char* sig, EVP_PKEY* key);

}  // namespace dkim

#endif  // DKIM_SRC_DKIM_INTERNAL_H_
