/*
 * dkim.h - DomainKeys Identified Mail (RFC 6376, RFC 8463) signing and verification.
 *
 * The library signs a message file with an RSA key (rsa-sha256 or rsa-sha1) or an Ed25519 key
 * (ed25519-sha256), simple or relaxed canonicalization, and verifies the DKIM-Signature fields of a
 * message file: the first one with dkimSignatureValidate(), or every one, each with its own result,
 * with dkimVerifyMessage(), whose results dkimAuthResults() writes as an Authentication-Results
 * field (RFC 8601). It also generates RSA and Ed25519 keys, reads and writes PEM key files and
 * builds public keys from DKIM key records and key records from keys. It does no networking:
 * public keys come from the caller's callback (the companion library of dkim_dns.h looks them up
 * in DNS).
 *
 * Conventions:
 *  1. There is no initialisation or shutdown call and no global state. Every function runs to
 *     completion on the caller's thread. Calls on different messages may run on different threads.
 *  2. Keys are OpenSSL EVP_PKEY handles. A function that returns a key hands it to the caller, who
 *     releases it with dkimFreeKey(). A function that takes a key borrows it, with one exception:
 *     the key returned by a DkimPubKeyLookup callback passes to the library, which releases it.
 *     Any other block the library returns (results, fields, texts) is released with dkimFree().
 *     Nothing the library returns points into its working memory.
 *  3. Text arguments are NUL-terminated 8-bit strings; paths are native file names. Messages are
 *     Internet Message Format files with CR LF line endings (with DKIM_FL_BARE_LF, LF alone too).
 *  4. The message operations return DKIM_OK or one of the DKIM_ERR_ codes below. The key
 *     functions report failure with NULL, 0 or -1 and no reason. Nothing is printed or logged, and
 *     OpenSSL's error queue is left as OpenSSL leaves it.
 *  5. No function aborts: running out of memory is reported like any other failure.
 *  6. The option structs (DkimSignOptions, DkimVerifyOptions) start with their `size`, which their
 *     init functions set to the size the caller was compiled with. They only ever grow at their
 *     end, and fields beyond a caller's `size` take their defaults, so a program built against an
 *     older header keeps working with a newer library.
 */
#ifndef DKIM_H_
#define DKIM_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/types.h>

#if defined(_WIN32)
#define DKIM_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define DKIM_EXPORT __attribute__((visibility("default")))
#else
#define DKIM_EXPORT
#endif

/* No exception leaves the library: C++ callers see the functions as noexcept. */
#ifdef __cplusplus
#define DKIM_NOEXCEPT noexcept
#else
#define DKIM_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Flag word of dkimSignatureSet() and dkimSignatureValidate(). Other bits are ignored. */
#define DKIM_FL_RELAXED_BODY 0x01u   /* body canonicalization "relaxed" (else "simple") */
#define DKIM_FL_RELAXED_HEADER 0x02u /* header canonicalization "relaxed" (else "simple") */
#define DKIM_FL_KEEP_LENGTH 0x04u    /* signing: always write l= with the body bytes hashed */
#define DKIM_FL_OVERWRITE 0x08u      /* signing: a named output file may be replaced */
#define DKIM_FL_TIMESTAMP 0x10u      /* signing: write t= with the signing time */
#define DKIM_FL_DOT_STUFFED 0x20u    /* the body is SMTP dot-stuffed: one leading "." per line is not hashed */
#define DKIM_FL_SHA1 0x40u           /* signing: rsa-sha1 (else rsa-sha256); refused with an Ed25519 key */
/* Lines may end in LF alone, as mail stored on Unix does: each LF without a CR before it is read as
 * CR LF for canonicalization, and signing writes its DKIM-Signature field with LF line endings (the
 * rest of the message is copied as it is). */
#define DKIM_FL_BARE_LF 0x80u

/* Result codes of the two message operations. */
#define DKIM_OK 0             /* signed message written / signature valid */
#define DKIM_ERR_FAILED 1     /* memory exhausted, an OpenSSL step failed, a read error */
#define DKIM_ERR_OPEN 2       /* the message file cannot be opened (or repositioned) */
#define DKIM_ERR_WRITE 4      /* the output cannot be created, written or put in place */
#define DKIM_ERR_EXISTS 8     /* the named output exists and DKIM_FL_OVERWRITE is not set */
#define DKIM_ERR_MESSAGE 9    /* the header block is malformed or longer than DKIM_MAX_HEADER_BLOCK */
#define DKIM_ERR_NO_KEY 10    /* signing: no key given; verification: the callback gave no key */
#define DKIM_ERR_SIGNATURE 11 /* no DKIM-Signature field, or a required tag missing or unusable */
#define DKIM_ERR_BODY_HASH 12 /* bh= missing or different from the body hash computed */
#define DKIM_ERR_VERIFY 13    /* the RSA signature does not match the header hash */
#define DKIM_ERR_VERSION 14   /* v= is not exactly "1" */
/* Result codes of dkimVerifyMessage() only: */
#define DKIM_ERR_TRY_LATER 15 /* the key could not be had now (DNS timeout or failure, DNSSEC bogus) */
#define DKIM_ERR_EXPIRED 16   /* x= lies in the past */
#define DKIM_ERR_FUTURE 17    /* t= lies further in the future than the allowed clock skew */

/* The largest header block the message operations read, in bytes: its fields with their line
 * endings (the empty line after them not counted), each field counted 48 bytes more for the
 * memory it takes beside its text. The fields read are held in memory, so the cap bounds that
 * memory whatever their length. Real mail's header block is a few KiB; the cap lets a message of
 * 100,000 DKIM-Signature fields of 500 bytes through, yet a header block that never ends (a file
 * or a pipe without the empty line) stops here with DKIM_ERR_MESSAGE, read no further. */
#define DKIM_MAX_HEADER_BLOCK (64u * 1024u * 1024u)

/* Body length limit meaning "no limit" (the largest signed 64-bit value). */
#define DKIM_NO_LIMIT UINT64_C(0x7FFFFFFFFFFFFFFF)

/* Header-selection text used when dkimSignatureSet() gets none. Names are separated by any run of
 * space, tab, ":", "," and ";". A name with a leading "+" is always signed; the others only when
 * the message has such a field. From is always signed. */
#define DKIM_DEFAULT_HEADERS                                                                       \
  "+From,Reply-To,+Subject,Date,To,Cc,Resent-Date,Resent-From,Resent-To,Resent-Cc,In-Reply-To,"    \
  "References,List-Id,List-Help,List-Unsubscribe,List-Subscribe,List-Post,List-Owner,List-Archive"

/*
 * Key-lookup callback of dkimSignatureValidate(). It gets the received q= value (empty when q= is
 * absent, empty or longer than 1023 bytes), the d= domain, the s= selector and the caller's `user`
 * pointer; the strings are valid during the call only. It returns the public key, or NULL.
 *
 * The returned key passes to the library, which releases it after the signature check whatever
 * the outcome; the caller must not release it. A callback that keeps a key cached across messages
 * hands back an extra reference (EVP_PKEY_up_ref) each time: the library's release then drops only
 * that reference, and the verification costs little more than its hashes and one RSA operation.
 * The callback runs on the caller's thread, after both hashes are computed, so a message whose
 * body hash does not match or whose signature is malformed costs no lookup.
 */
typedef EVP_PKEY *(*DkimPubKeyLookup)(const char *query, const char *domain, const char *selector,
                                      void *user);

/*
 * Signs the message file `msgPath` and writes the signed message to `outPath`, or, when `outPath`
 * is NULL or empty, replaces `msgPath` with it (through a temporary file beside it and a rename).
 * The DKIM-Signature field goes above the first existing DKIM-Signature field, else below the first
 * Return-Path field, else at the top; every other byte of the message is kept.
 *
 * `key` is borrowed: an RSA key signs rsa-sha256 (rsa-sha1 with DKIM_FL_SHA1), an Ed25519 key
 * ed25519-sha256; any other key, and an Ed25519 key with DKIM_FL_SHA1, refuses the call.
 * `headerSpec` selects the fields to sign (NULL: DKIM_DEFAULT_HEADERS); a name in it is printable
 * ASCII without ":" (RFC 5322), and any other byte in a name (a control such as a form feed, an
 * 8-bit byte) refuses the call. DKIM-Signature, with "+" or without, is signed no more often than
 * the message has such fields: a further one would be, at verification, the new field itself.
 * `bodyLimit` caps the canonical body bytes hashed (DKIM_NO_LIMIT: the whole body); when the cap
 * cuts the body, or with DKIM_FL_KEEP_LENGTH, the field carries l=. `domain` is d=, `selector` s=,
 * `identity` i= (NULL or empty: no i= tag; otherwise it must end in "@" d= or "@" a subdomain).
 *
 * The field is written only when the library's own verifier can read it back: d= of at most 511
 * bytes, s= of at most 255 and every other tag value (h=, i= as written, b=) of at most 1023 bytes;
 * anything longer (an h= of many long names, an RSA key over 6120 bits) refuses the call: the
 * key, d=, s= and i= before any file is touched, h= once the header block is read and before any
 * output is created.
 *
 * In place, the signed copy is written to a hidden file beside the message, named ".<name>.dkim-"
 * and a part unique to the process and call, then renamed over the message: at every moment the
 * message is the original or the whole signed copy. A signer killed meanwhile leaves that hidden
 * file, which an operator can tell from mail by its name and remove.
 *
 * Returns DKIM_OK, or DKIM_ERR_NO_KEY, DKIM_ERR_OPEN, DKIM_ERR_MESSAGE, DKIM_ERR_FAILED (also for
 * a refused argument, before any file is touched), DKIM_ERR_EXISTS or DKIM_ERR_WRITE. On failure
 * the message file is unchanged and no output is left. dkimSignMessage() takes the same settings
 * and more in an options struct.
 */
DKIM_EXPORT int dkimSignatureSet(const char *msgPath, const char *outPath, EVP_PKEY *key,
                                 uint32_t flags, const char *headerSpec, uint64_t bodyLimit,
                                 const char *domain, const char *identity,
                                 const char *selector) DKIM_NOEXCEPT;

/*
 * Verifies the first DKIM-Signature field of the message file `msgPath`. The canonicalization and
 * the algorithm come from the signature; of `flags` only DKIM_FL_DOT_STUFFED and DKIM_FL_BARE_LF
 * are read. `lookup` is asked for the public key, with `user` passed through. t= and x= are not
 * read (dkimVerifyMessage() reads them).
 *
 * Refused as RFC 6376, RFC 8301 and RFC 8463 require: a message with more than one From field
 * (DKIM_ERR_MESSAGE); a signature that names a tag twice, has an a= other than rsa-sha256,
 * rsa-sha1 or ed25519-sha256, a c= that names no canonicalization (also one over 1023 bytes), an
 * i= outside d= or its subdomains, or an h= without From (DKIM_ERR_SIGNATURE); an RSA key under 1024 bits, or a key whose type does not match a= (an
 * Ed25519 key for rsa-sha256, an RSA key for ed25519-sha256, any other kind of key)
 * (DKIM_ERR_NO_KEY). A NULL `lookup` gives DKIM_ERR_NO_KEY without opening the message; a read
 * error, or a failure inside the signature check that is no mismatch (memory exhausted), gives
 * DKIM_ERR_FAILED, never DKIM_ERR_VERIFY.
 *
 * Returns DKIM_OK when the signature is valid, else DKIM_ERR_OPEN, DKIM_ERR_MESSAGE,
 * DKIM_ERR_SIGNATURE, DKIM_ERR_VERSION, DKIM_ERR_BODY_HASH, DKIM_ERR_NO_KEY, DKIM_ERR_VERIFY or
 * DKIM_ERR_FAILED.
 */
DKIM_EXPORT int dkimSignatureValidate(const char *msgPath, uint32_t flags, DkimPubKeyLookup lookup,
                                      void *user) DKIM_NOEXCEPT;

/* Generates an RSA key with exponent 65537: 2048 bits when `large` is nonzero, else 1024 bits.
 * The key made is checked (type, size, exponent) before it is returned.
 * Returns a new key (release with dkimFreeKey) or NULL. dkimGenerateKey() makes other kinds. */
DKIM_EXPORT EVP_PKEY *dkimGeneratePrivKey(int large) DKIM_NOEXCEPT;

/* Reads a private key from the PEM file `path` (PKCS#8, encrypted PKCS#8, traditional RSA).
 * `passArg` is OpenSSL's pass-phrase argument: the pass phrase of an encrypted file, as a
 * NUL-terminated string. With NULL, OpenSSL asks for the pass phrase of an encrypted file on the
 * terminal. Returns a new key (release with dkimFreeKey) or NULL. */
DKIM_EXPORT EVP_PKEY *dkimLoadPrivKey(const char *path, void *passArg) DKIM_NOEXCEPT;

/* Writes `key` (borrowed, RSA or Ed25519) to `path` as an unencrypted PKCS#8 PEM file. The text
 * goes to a new file beside `path` (created exclusively, mode 0600, owned by the caller), which is
 * flushed to disk and renamed over `path`: afterwards `path` holds the old content or the new key
 * and nothing else, and only the caller can read it, whoever owned a file there before. A symbolic
 * link at `path` is replaced by the key file; its target is left unchanged. Anything at `path` that
 * is not a regular file or a symbolic link (a device such as /dev/null, a FIFO, a directory) is
 * refused without being opened. The directory of `path` must let the caller create files. The
 * new file is named "." and the name of `path` (cut to fit the name limit) and ".dkim-key-" and
 * six random characters: a process killed during the save leaves that hidden file, no half key.
 * `passArg` is handed to OpenSSL and has no effect on the file.
 * On failure (a key without its private part, a write error, a full disk) `path` is as it was and
 * no temporary file is left. Returns nonzero on success, 0 on failure. */
DKIM_EXPORT int dkimSavePrivKey(const char *path, EVP_PKEY *key, void *passArg) DKIM_NOEXCEPT;

/* Releases a key returned by this library. NULL is allowed. */
DKIM_EXPORT void dkimFreeKey(EVP_PKEY *key) DKIM_NOEXCEPT;

/* Writes the public part of `key` (borrowed) into `buf` as PEM text (SubjectPublicKeyInfo) with a
 * terminating NUL. Returns the length of the text; `bufSize` itself, with `buf` untouched, when the
 * text and its NUL do not fit; -1 on failure. A 512-byte buffer holds a 2048-bit key's text. */
DKIM_EXPORT int dkimQueryPEMPubKey(EVP_PKEY *key, unsigned int bufSize, char *buf) DKIM_NOEXCEPT;

/* Reads a public key from the PEM file `path`. Returns a new key (release with dkimFreeKey) or
 * NULL. */
DKIM_EXPORT EVP_PKEY *dkimLoadPubKey(const char *path, void *passArg) DKIM_NOEXCEPT;

/* Builds the public key of the DKIM key record text `record` (as published in DNS, for example
 * "v=DKIM1; k=rsa; p=MIIB..."). Tags are one letter; whitespace around a tag, around "=" and
 * inside the p= value is ignored. A v= other than "DKIM1", a k= other than "rsa" or "ed25519", or
 * two k= of different types refuse the record; the last p= counts, and its base64 is whole groups
 * of four characters. With k=rsa (or no k=) it must hold the DER SubjectPublicKeyInfo of an RSA
 * (rsaEncryption) key, 1 to 1023 bytes (RSA keys of 4096 bits take 550) with nothing after the
 * key; with k=ed25519, the raw 32-byte public key (RFC 8463) in its one base64 text. The record's
 * h=, s= and t= tags do not refuse it here (dkimVerifyMessage() applies them).
 * The text is split in place (each ";" that ends a field read becomes a NUL) and must not be
 * shared during the call. Returns a new key (release with dkimFreeKey) or NULL. */
DKIM_EXPORT EVP_PKEY *dkimCreatePubKeyDNSTXT(char *record) DKIM_NOEXCEPT;


/* ================================================================================================
 * Keys of every kind
 * ============================================================================================== */

/* Key types of dkimGenerateKey(). */
#define DKIM_KEY_RSA 1     /* RSA, exponent 65537; bits 1024, 2048, 3072 or 4096 */
#define DKIM_KEY_ED25519 2 /* Ed25519 (RFC 8463); bits 0 or 256 */

/* Generates a key of `type` and size `bits`, checked (type, size, exponent) before it is returned.
 * Returns a new key (release with dkimFreeKey), or NULL for an unknown type or size or a failure. */
DKIM_EXPORT EVP_PKEY *dkimGenerateKey(int type, unsigned int bits) DKIM_NOEXCEPT;

/* Writes the DKIM key record of the public part of `key` (borrowed) into `buf`, with a terminating
 * NUL: "v=DKIM1; k=rsa; p=<base64 SubjectPublicKeyInfo>" for an RSA key, "v=DKIM1; k=ed25519;
 * p=<base64 of the raw 32-byte key>" for an Ed25519 key, on one line, as one text (DNS tools split
 * it into strings of at most 255 bytes). Returns the length of the text; `bufSize` itself, with
 * `buf` untouched, when the text and its NUL do not fit; -1 on failure or for another kind of key
 * (RSA-PSS, EC, ...) or an RSA key whose key data would exceed the 1023 bytes that
 * dkimCreatePubKeyDNSTXT() reads (keys over about 7,900 bits). A 512-byte buffer holds a 2048-bit
 * key's record, 1024 bytes a 4096-bit key's; an Ed25519 key's record is 66 bytes long. */
DKIM_EXPORT int dkimQueryKeyRecord(EVP_PKEY *key, unsigned int bufSize, char *buf) DKIM_NOEXCEPT;

/* Releases a block returned by this library (results, fields, texts). NULL is allowed. */
DKIM_EXPORT void dkimFree(void *block) DKIM_NOEXCEPT;

/* ================================================================================================
 * Signing with options
 * ============================================================================================== */

/* Everything one signature needs. Set it up with dkimSignOptionsInit(), then fill in what the
 * signature needs: at least `key`, `domain` and `selector`. */
typedef struct DkimSignOptions {
  size_t size;            /* sizeof (DkimSignOptions) of the caller: set by dkimSignOptionsInit */
  EVP_PKEY *key;          /* borrowed; RSA or Ed25519 */
  uint32_t flags;         /* DKIM_FL_ bits, as for dkimSignatureSet() */
  const char *headerSpec; /* NULL: DKIM_DEFAULT_HEADERS */
  uint64_t bodyLimit;     /* DKIM_NO_LIMIT (the default): the whole body */
  const char *domain;     /* d= */
  const char *identity;   /* i=; NULL or empty: none */
  const char *selector;   /* s= */
  int64_t now;            /* the signing time for t= and x=, seconds since 1970; 0: the clock */
  int64_t expiry;         /* > 0: writes t= and x= that many seconds after it; 0: no x= */
} DkimSignOptions;

/* Sets every field to its default: no key, no flags, no limit, the clock, no expiry. */
static inline void dkimSignOptionsInit(DkimSignOptions *options) {
  memset(options, 0, sizeof *options);
  options->size = sizeof *options;
  options->bodyLimit = DKIM_NO_LIMIT;
}

/* dkimSignatureSet() with its settings, the signing time and the expiry in `options` (borrowed).
 * t= is written with DKIM_FL_TIMESTAMP or an expiry; both read the clock once when `now` is 0.
 * A NULL `options`, or one whose `size` is smaller than the first version of the struct, gives
 * DKIM_ERR_FAILED; so does DKIM_FL_SHA1 with an Ed25519 key, a negative `now` or `expiry`, or a
 * t= or x= of more than twelve digits (RFC 6376 3.5), before any file is touched. Same results
 * as dkimSignatureSet(), which is this call with `now` and `expiry` 0. */
DKIM_EXPORT int dkimSignMessage(const char *msgPath, const char *outPath,
                                const DkimSignOptions *options) DKIM_NOEXCEPT;

/* One header field made by the library: `name` ("DKIM-Signature") and `value`, the text after the
 * colon without its first space and without the final line ending; folded lines inside `value` end
 * in the line ending the caller asked for. Placed in a message, the field reads
 * name ": " value line-ending. */
typedef struct DkimField {
  const char *name;
  const char *value;
} DkimField;

/* Computes the DKIM-Signature field that dkimSignMessage() would place into `msgPath` with each of
 * the `count` option sets (several keys, such as RSA and Ed25519 for one domain), without writing
 * anything, in one pass over the body: the body is hashed once per distinct (body
 * canonicalization, hash, l=), whatever the number of keys. Every set must read the message alike
 * (the same DKIM_FL_DOT_STUFFED and DKIM_FL_BARE_LF bits). `lineEnding` is "\r\n" (also for NULL)
 * or "\n": a milter hands LF-folded values to its mail server.
 * On DKIM_OK, *fields receives an array of `count` fields in the order of `options`, in one block
 * that the caller releases with dkimFree(); on failure *fields is NULL. Results as
 * dkimSignMessage(), without DKIM_ERR_EXISTS and DKIM_ERR_WRITE. */
DKIM_EXPORT int dkimSignFields(const char *msgPath, const DkimSignOptions *const *options,
                               size_t count, const char *lineEnding,
                               DkimField **fields) DKIM_NOEXCEPT;

/* ================================================================================================
 * Verifying every signature
 * ============================================================================================== */

/* Status a DkimKeyLookup callback returns. */
#define DKIM_LOOKUP_FOUND 0     /* the name has TXT records: those added to the answer */
#define DKIM_LOOKUP_NO_KEY 1    /* permanent: no such name, no TXT data at it */
#define DKIM_LOOKUP_TRY_LATER 2 /* temporary: a timeout, a server failure; a DNS timeout is no missing key */

/* DNSSEC status of a key's answer. */
#define DKIM_DNSSEC_NONE 0     /* not from DNS (given by the caller), or no answer */
#define DKIM_DNSSEC_INSECURE 1 /* from DNS, not validated */
#define DKIM_DNSSEC_SECURE 2   /* from DNS, validated */
#define DKIM_DNSSEC_BOGUS 3    /* validation failed: always a temporary failure, no record is used */

/* The answer a DkimKeyLookup callback fills in: owned by the library, valid during the call. */
typedef struct DkimKeyAnswer DkimKeyAnswer;

/* Adds one key record text found at the name (`length` bytes, no NUL needed; the character-strings
 * of one TXT record joined with nothing between them). The library copies it and later reads it
 * with every rule of dkimCreatePubKeyDNSTXT() plus the record's h=, s= and t= tags; records it
 * cannot use (an SPF record beside the key, say) are passed over. Returns 1, or 0 when the text is
 * not kept (memory exhausted, or more than 16 records already added). */
DKIM_EXPORT int dkimKeyAnswerAddRecord(DkimKeyAnswer *answer, const char *record,
                                       size_t length) DKIM_NOEXCEPT;
/* Sets the DNSSEC status of the answer (DKIM_DNSSEC_NONE until set). */
DKIM_EXPORT void dkimKeyAnswerSetDnssec(DkimKeyAnswer *answer, int dnssec) DKIM_NOEXCEPT;

/*
 * Key-lookup callback of dkimVerifyMessage(): gets the q= value (as for DkimPubKeyLookup), the d=
 * domain, the s= selector and the caller's `user` pointer, adds the key records found at
 * "selector._domainkey.domain" to `answer`, sets their DNSSEC status, and returns a DKIM_LOOKUP_
 * status. The strings and the answer are valid during the call only. It is asked once per distinct
 * (q=, d=, s=) of a message (compared ignoring ASCII case, as DNS compares names), on the caller's
 * thread, only for signatures whose hashes match. DKIM_LOOKUP_FOUND with no usable record is a
 * missing key (permanent); DKIM_LOOKUP_TRY_LATER or DKIM_DNSSEC_BOGUS is a temporary failure, and
 * so is a status or a DNSSEC value not named here. Records are read only with DKIM_LOOKUP_FOUND.
 */
typedef int (*DkimKeyLookup)(const char *query, const char *domain, const char *selector,
                             DkimKeyAnswer *answer, void *user);

/* Signatures checked at most when the caller sets no cap: real mail carries one to a few (author,
 * list, forwarder), and each signature checked can cost a DNS lookup and a public-key operation,
 * so a message with thousands of fields must not buy thousands of them. A higher cap costs
 * time and memory in proportion: each signature checked holds about 1.5 KiB besides its field
 * and costs its lookup and its check, while the body is canonicalized once per distinct body
 * canonicalization and hash (at most four, about 64 KiB each), whatever the l= values. */
#define DKIM_DEFAULT_MAX_SIGNATURES 8
/* Seconds a t= may lie in the future when the caller sets no allowance (clocks differ). */
#define DKIM_DEFAULT_CLOCK_SKEW 300

typedef struct DkimVerifyOptions {
  size_t size;                /* sizeof (DkimVerifyOptions) of the caller: set by dkimVerifyOptionsInit */
  uint32_t flags;             /* DKIM_FL_DOT_STUFFED, DKIM_FL_BARE_LF; other bits are ignored */
  unsigned int maxSignatures; /* 0: DKIM_DEFAULT_MAX_SIGNATURES */
  DkimKeyLookup lookup;       /* the key lookup ... */
  DkimPubKeyLookup keyLookup; /* ... or, when `lookup` is NULL, a key-returning callback (a NULL
                                 key is then a missing key, and the DNSSEC status "none") */
  void *user;                 /* passed to the callback */
  int64_t now;                /* the time for x= and t=, seconds since 1970; 0: the clock */
  int64_t clockSkew;          /* seconds t= may lie ahead; 0: DKIM_DEFAULT_CLOCK_SKEW; < 0: no
                                 allowance (t= must not lie ahead of `now`) */
} DkimVerifyOptions;

static inline void dkimVerifyOptionsInit(DkimVerifyOptions *options) {
  memset(options, 0, sizeof *options);
  options->size = sizeof *options;
}

/* The result of one signature. The strings are never NULL ("" for a tag that is absent, or that
 * the signature holds in a form that cannot be reported, such as one too long: a value is never
 * cut short). */
typedef struct DkimSignatureResult {
  int result;                   /* DKIM_OK or a DKIM_ERR_ code, as dkimSignatureValidate() gives
                                   them, plus DKIM_ERR_TRY_LATER, DKIM_ERR_EXPIRED, DKIM_ERR_FUTURE */
  int dnssec;                   /* DKIM_DNSSEC_ status of its key's answer */
  int testing;                  /* nonzero: the key record says t=y (the domain is testing DKIM) */
  const char *domain;           /* d= */
  const char *selector;         /* s= */
  const char *identity;         /* i=, decoded from dkim-quoted-printable */
  const char *algorithm;        /* a= */
  const char *canonicalization; /* c= as written; "" when absent (simple/simple) */
  const char *bPrefix;          /* the shortest prefix of b= (whitespace removed), of at least 8
                                   characters, that no other signature's b= starts with
                                   (RFC 6008 header.b); all of b= when shorter */
} DkimSignatureResult;

/* Every result of one message, in one block released with dkimFree(). */
typedef struct DkimVerifyResults {
  size_t count;                    /* results in `signatures`: the fields checked */
  size_t found;                    /* DKIM-Signature fields in the message (more than `count` when
                                      the cap left some unchecked) */
  DkimSignatureResult *signatures; /* top first */
} DkimVerifyResults;

/*
 * Verifies the DKIM-Signature fields of the message file `msgPath` from the top down, up to the
 * cap of `options` (borrowed), each with its own result: the header block and the body are read
 * once whatever the number of signatures (one body canonicalizer per distinct body
 * canonicalization and hash, whatever the l= values), and each distinct (q=, d=, s=) is looked
 * up once. Each record of
 * an answer is read with the rules of dkimCreatePubKeyDNSTXT() and its h= (the hashes the key may
 * sign with), s= (service "email" or "*") and t=s (i= must not be a subdomain of d=); every usable
 * key of the answer is tried in turn, so a message signed with either key of a rotation passes.
 * t= and x= are runs of digits (anything else is DKIM_ERR_SIGNATURE); an x= not after t= makes
 * the signature malformed (DKIM_ERR_SIGNATURE, RFC 6376 3.5); x= before `now` gives
 * DKIM_ERR_EXPIRED; t= more than the clock skew ahead of `now` gives DKIM_ERR_FUTURE. These come
 * after the checks dkimSignatureValidate() makes of the tags and before the body hash. When a
 * signature has several usable keys and none passes, the result is DKIM_ERR_FAILED if a check
 * failed internally (it might have passed), else DKIM_ERR_VERIFY. A sound record whose key cannot
 * be built for want of memory counts as such a check: memory running out gives DKIM_ERR_FAILED,
 * never DKIM_ERR_NO_KEY.
 *
 * Returns DKIM_OK with *results set (count 0: the message has no signature), or DKIM_ERR_OPEN,
 * DKIM_ERR_MESSAGE (the header block cannot be read: malformed, or longer than
 * DKIM_MAX_HEADER_BLOCK) or DKIM_ERR_FAILED (also for NULL or too small options, or neither
 * callback) with *results NULL. A message with more than one From field gives each signature
 * DKIM_ERR_MESSAGE.
 */
DKIM_EXPORT int dkimVerifyMessage(const char *msgPath, const DkimVerifyOptions *options,
                                  DkimVerifyResults **results) DKIM_NOEXCEPT;

/* ================================================================================================
 * Authentication-Results (RFC 8601)
 * ============================================================================================== */

/* The RFC 8601 result word of a signature's result code, one table for every program of the
 * project: DKIM_OK "pass"; DKIM_ERR_BODY_HASH and DKIM_ERR_VERIFY "fail"; DKIM_ERR_SIGNATURE and
 * DKIM_ERR_VERSION "neutral"; DKIM_ERR_NO_KEY and DKIM_ERR_MESSAGE "permerror";
 * DKIM_ERR_TRY_LATER and DKIM_ERR_FAILED (and any other code) "temperror"; DKIM_ERR_EXPIRED and
 * DKIM_ERR_FUTURE "policy". A static string. */
DKIM_EXPORT const char *dkimResultWord(int result) DKIM_NOEXCEPT;
/* The reason for a result code in a few words ("body hash mismatch", ...). A static string. */
DKIM_EXPORT const char *dkimResultReason(int result) DKIM_NOEXCEPT;

/*
 * Formats `results` (NULL, or no signature: "dkim=none") as the value of an Authentication-Results
 * field for `authservId`, that is the text after "Authentication-Results: ":
 * "authserv-id; dkim=pass header.d=... header.i=... header.s=... header.a=... header.b=..." with
 * one result per signature in the order given (a t=y key's pass with the comment "(test mode)").
 * With `lineEnding` NULL the value is one line; with "\r\n" or "\n" it is folded between results
 * with that line ending and a tab, before each result. Properties with an empty value are left
 * out. Values come from the sender: one outside the RFC 8601 value syntax (a token; for header.i
 * also [local-part] "@" domain-name) is written as a quoted-string with "\" before '"' and "\",
 * and bytes no quoted-string may carry (CR, LF, other controls, 8-bit bytes that are not UTF-8,
 * RFC 6532) become "?", so no value can break the field or add a line. The authserv-id is written
 * by the same rule.
 * Returns a new NUL-terminated text (release with dkimFree), or NULL (memory exhausted, a NULL or
 * empty `authservId`, another `lineEnding`).
 */
DKIM_EXPORT char *dkimAuthResults(const DkimVerifyResults *results, const char *authservId,
                                  const char *lineEnding) DKIM_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* DKIM_H_ */
