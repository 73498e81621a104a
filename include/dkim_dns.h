/*
 * dkim_dns.h - DKIM key lookup in DNS, the companion of dkim.h.
 *
 * dkimDnsLookup() is a ready DkimKeyLookup for dkimVerifyMessage(): it asks DNS for the TXT
 * records at "selector._domainkey.domain", through the system resolver or the servers given, with
 * DNSSEC validation when a trust anchor is given, and within a hard deadline. Link with
 * -ldkim_dns -ldkim (pkg-config dkim-dns; CMake dkim::dkim_dns).
 *
 * Use:
 *
 *     DkimDns *dns = dkimDnsNew();
 *     dkimDnsSetTimeout(dns, 3000);                     // optional set-up, before any lookup
 *     DkimVerifyOptions options;
 *     dkimVerifyOptionsInit(&options);
 *     options.lookup = dkimDnsLookup;
 *     options.user = dns;
 *     ... dkimVerifyMessage(path, &options, &results) on any number of threads ...
 *     dkimDnsFree(dns);
 *
 * Conventions:
 *  1. A context is configured once, by one thread, before its first lookup; from the first lookup
 *     on it is read-only and may serve any number of threads at once. A set-up call made after the
 *     first lookup fails. Nothing is re-read per lookup.
 *  2. Set-up calls return 1 on success and 0 on failure; dkimDnsError() then gives the reason. A
 *     refused setting is always an error, never silently dropped.
 *  3. Answers are cached for their TTL inside the context. The context runs one thread of its own
 *     and the resolver's worker thread (never a child process); both end with dkimDnsFree().
 *  4. No function aborts or prints; running out of memory is a failure like any other (a lookup
 *     then reports DKIM_LOOKUP_TRY_LATER).
 */
#ifndef DKIM_DNS_H_
#define DKIM_DNS_H_

#include "dkim.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A lookup context: the resolver, its settings and its cache. */
typedef struct DkimDns DkimDns;

/* Lookup timeout when dkimDnsSetTimeout() is not called. */
#define DKIM_DNS_DEFAULT_TIMEOUT_MS 5000u

/* A new context that asks the system resolver (the nameservers of /etc/resolv.conf, read at the
 * first lookup), with the default timeout and no DNSSEC trust anchor (every answer "insecure").
 * Returns NULL when memory runs out. Release it with dkimDnsFree(). */
DKIM_EXPORT DkimDns *dkimDnsNew(void) DKIM_NOEXCEPT;

/* Releases the context, its cache and its threads. No lookup may be running on it. NULL is
 * allowed. */
DKIM_EXPORT void dkimDnsFree(DkimDns *dns) DKIM_NOEXCEPT;

/* Asks the server at `address`, "ADDR" (port 53) or "ADDR@PORT", ADDR an IPv4 or IPv6 address
 * (without brackets), PORT 1 to 65535, instead of the system resolver. Several calls add several
 * servers. The server must resolve recursively (or hold the zone itself). Returns 1, or 0 for an
 * address that is not of this form (nothing is added). */
DKIM_EXPORT int dkimDnsAddServer(DkimDns *dns, const char *address) DKIM_NOEXCEPT;

/* Sets the deadline of each lookup, from its start to its answer, in milliseconds (1 or more).
 * A lookup still unanswered at its deadline is cancelled and reports DKIM_LOOKUP_TRY_LATER, also
 * when a server never answers. Returns 1, or 0 for 0. */
DKIM_EXPORT int dkimDnsSetTimeout(DkimDns *dns, unsigned int milliseconds) DKIM_NOEXCEPT;

/* Validates answers with DNSSEC from the trust anchors in the file `path`: DS or DNSKEY records
 * in zone-file form, one per line (as ldns-keygen writes them, or the root anchor). The file is
 * read and checked now; a file that cannot be read, holds a line that is not a valid anchor, or
 * holds no anchor at all is refused. Answers under an anchor are then "secure" or "bogus", others
 * "insecure". Returns 1, or 0. */
DKIM_EXPORT int dkimDnsSetTrustAnchorFile(DkimDns *dns, const char *path) DKIM_NOEXCEPT;

/* The reason the last failed set-up call on `dns` failed, in words; "" when none failed. Valid
 * until the next set-up call on `dns`. */
DKIM_EXPORT const char *dkimDnsError(const DkimDns *dns) DKIM_NOEXCEPT;

/*
 * A DkimKeyLookup: `dns` is the DkimDns context given as the callback's user pointer. Asks for the
 * TXT records at "selector._domainkey.domain" and adds each of them to `answer`, the
 * character-strings of one record joined with nothing between them; the library keeps those it
 * can read as key records (a key beside SPF records; two keys during a rotation). Returns:
 *  - DKIM_LOOKUP_FOUND: the name has TXT records;
 *  - DKIM_LOOKUP_NO_KEY (permanent): the name does not exist or has no TXT data; also a q= that
 *    names no "dns/txt" method, and a domain or selector that cannot form a DNS name (empty
 *    labels, a label over 63 bytes, a name over 253, a byte that is not printable ASCII or is "\");
 *  - DKIM_LOOKUP_TRY_LATER (temporary): no answer by the deadline, a server failure or refusal,
 *    an answer that fails DNSSEC validation (its data is never used), a context that could not
 *    start (no resolv.conf, memory exhausted).
 * The answer's DNSSEC status is set with it: DKIM_DNSSEC_SECURE or DKIM_DNSSEC_INSECURE for an
 * answer, DKIM_DNSSEC_BOGUS for a validation failure, DKIM_DNSSEC_NONE when no answer came.
 */
DKIM_EXPORT int dkimDnsLookup(const char *query, const char *domain, const char *selector,
                              DkimKeyAnswer *answer, void *dns) DKIM_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* DKIM_DNS_H_ */
