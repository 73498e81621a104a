/*
 * dkim.h - DomainKeys Identified Mail (RFC 6376) signing and verification.
 *
 * The library signs a message file with an RSA key (rsa-sha256 or rsa-sha1, simple or relaxed
 * canonicalization) and verifies the first DKIM-Signature field of a message file with a public key
 * that the caller supplies through a callback. It also generates RSA keys, reads and writes PEM key
 * files and builds public keys from DKIM key records. It does no networking: fetching a key record
 * from DNS is the caller's business.
 *
 * Conventions:
 *  1. There is no initialisation or shutdown call and no global state. Every function runs to
 *     completion on the caller's thread. Calls on different messages may run on different threads.
 *  2. Keys are OpenSSL EVP_PKEY handles. A function that returns a key hands it to the caller, who
 *     releases it with dkimFreeKey(). A function that takes a key borrows it, with one exception:
 *     the key returned by a DkimPubKeyLookup callback passes to the library, which releases it.
 *  3. Text arguments are NUL-terminated 8-bit strings; paths are native file names. Messages are
 *     Internet Message Format files with CR LF line endings.
 *  4. The two message operations return DKIM_OK or one of the DKIM_ERR_ codes below. The key
 *     functions report failure with NULL, 0 or -1 and no reason. Nothing is printed or logged, and
 *     OpenSSL's error queue is left as OpenSSL leaves it.
 *  5. No function aborts: running out of memory is reported like any other failure.
 */
#ifndef DKIM_H_
#define DKIM_H_

#include <stdint.h>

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
#define DKIM_FL_SHA1 0x40u           /* signing: rsa-sha1 (else rsa-sha256) */

/* Result codes of the two message operations. */
#define DKIM_OK 0             /* signed message written / signature valid */
#define DKIM_ERR_FAILED 1     /* memory exhausted, an OpenSSL step failed, a read error */
#define DKIM_ERR_OPEN 2       /* the message file cannot be opened (or repositioned) */
#define DKIM_ERR_WRITE 4      /* the output cannot be created, written or put in place */
#define DKIM_ERR_EXISTS 8     /* the named output exists and DKIM_FL_OVERWRITE is not set */
#define DKIM_ERR_MESSAGE 9    /* the header block of the message is malformed */
#define DKIM_ERR_NO_KEY 10    /* signing: no key given; verification: the callback gave no key */
#define DKIM_ERR_SIGNATURE 11 /* no DKIM-Signature field, or a required tag missing or unusable */
#define DKIM_ERR_BODY_HASH 12 /* bh= missing or different from the body hash computed */
#define DKIM_ERR_VERIFY 13    /* the RSA signature does not match the header hash */
#define DKIM_ERR_VERSION 14   /* v= is not exactly "1" */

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
 * `key` is borrowed. `headerSpec` selects the fields to sign (NULL: DKIM_DEFAULT_HEADERS).
 * `bodyLimit` caps the canonical body bytes hashed (DKIM_NO_LIMIT: the whole body); when the cap
 * cuts the body, or with DKIM_FL_KEEP_LENGTH, the field carries l=. `domain` is d=, `selector` s=,
 * `identity` i= (NULL or empty: no i= tag; otherwise it must end in "@" d= or "@" a subdomain).
 *
 * Returns DKIM_OK, or DKIM_ERR_NO_KEY, DKIM_ERR_OPEN, DKIM_ERR_MESSAGE, DKIM_ERR_FAILED,
 * DKIM_ERR_EXISTS or DKIM_ERR_WRITE. On failure the message file is unchanged and no output is left.
 */
DKIM_EXPORT int dkimSignatureSet(const char *msgPath, const char *outPath, EVP_PKEY *key,
                                 uint32_t flags, const char *headerSpec, uint64_t bodyLimit,
                                 const char *domain, const char *identity,
                                 const char *selector) DKIM_NOEXCEPT;

/*
 * Verifies the first DKIM-Signature field of the message file `msgPath`. The canonicalization and
 * the algorithm come from the signature; of `flags` only DKIM_FL_DOT_STUFFED is read. `lookup` is
 * asked for the public key, with `user` passed through.
 *
 * Refused as RFC 6376 and RFC 8301 require: a message with more than one From field
 * (DKIM_ERR_MESSAGE); a signature that names a tag twice, has an a= other than rsa-sha256 or
 * rsa-sha1, an i= outside d= or its subdomains, or an h= without From (DKIM_ERR_SIGNATURE); an RSA
 * key under 1024 bits (DKIM_ERR_NO_KEY). A NULL `lookup` gives DKIM_ERR_NO_KEY without opening
 * the message; a read error gives DKIM_ERR_FAILED.
 *
 * Returns DKIM_OK when the signature is valid, else DKIM_ERR_OPEN, DKIM_ERR_MESSAGE,
 * DKIM_ERR_SIGNATURE, DKIM_ERR_VERSION, DKIM_ERR_BODY_HASH, DKIM_ERR_NO_KEY, DKIM_ERR_VERIFY or
 * DKIM_ERR_FAILED.
 */
DKIM_EXPORT int dkimSignatureValidate(const char *msgPath, uint32_t flags, DkimPubKeyLookup lookup,
                                      void *user) DKIM_NOEXCEPT;

/* Generates an RSA key with exponent 65537: 2048 bits when `large` is nonzero, else 1024 bits.
 * Returns a new key (release with dkimFreeKey) or NULL. */
DKIM_EXPORT EVP_PKEY *dkimGeneratePrivKey(int large) DKIM_NOEXCEPT;

/* Reads a private key from the PEM file `path` (PKCS#8, encrypted PKCS#8, traditional RSA).
 * `passArg` is OpenSSL's pass-phrase argument: the pass phrase of an encrypted file, as a
 * NUL-terminated string. With NULL, OpenSSL asks for the pass phrase of an encrypted file on the
 * terminal. Returns a new key (release with dkimFreeKey) or NULL. */
DKIM_EXPORT EVP_PKEY *dkimLoadPrivKey(const char *path, void *passArg) DKIM_NOEXCEPT;

/* Writes `key` (borrowed) to `path` as an unencrypted PKCS#8 PEM file with mode 0600, also when
 * the file existed (a path that is not a regular file, such as a device, keeps its mode).
 * `passArg` is handed to OpenSSL and has no effect on the file. A key that cannot be written
 * (one without its private part) or an existing file whose mode cannot be set leaves the file as
 * it was; a failed write can leave it partly written.
 * Returns nonzero on success, 0 on failure. */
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
 * inside the p= value is ignored. A v= other than "DKIM1" or a k= other than "rsa" refuses the
 * record; the last p= counts, and it must hold the base64 of a DER SubjectPublicKeyInfo of 1 to
 * 1023 bytes (RSA keys of 4096 bits take 550). The text is split in place (each ";" that ends a
 * field read becomes a NUL) and must not be shared during the call.
 * Returns a new key (release with dkimFreeKey) or NULL. */
DKIM_EXPORT EVP_PKEY *dkimCreatePubKeyDNSTXT(char *record) DKIM_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* DKIM_H_ */
