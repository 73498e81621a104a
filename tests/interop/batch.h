/*
 * batch.h - the batch files, key tables and result lines shared by the C interop drivers.
 *
 * A batch file holds one case per line, fields separated by TAB:
 *   sign:   id  message  output  private-key.pem  domain  selector  hcanon/bcanon  algorithm  headers
 *   verify: id  message
 * A key table holds one key record per line: "selector._domainkey.domain", TAB, the TXT text.
 * Every case gives one result line on standard output: id, TAB, "pass" / "fail" / "error", TAB,
 * a detail text without TAB or line breaks.
 */
#ifndef DKIM_INTEROP_BATCH_H_
#define DKIM_INTEROP_BATCH_H_

#include <stddef.h>
#include <stdio.h>

#define BATCH_MAX_FIELDS 9

typedef struct {
  FILE *file;
  char *line;
  size_t capacity;
  char *fields[BATCH_MAX_FIELDS];
  int count; /* fields of the current case */
} Batch;

/* Opens `path`; returns 1, or 0 with a message on standard error. */
int batchOpen(Batch *batch, const char *path);
/* Reads the next case into batch->fields (valid until the next call). Returns 1, or 0 at the end
 * of the file. Empty lines are skipped. */
int batchNext(Batch *batch);
void batchClose(Batch *batch);

/* Prints one result line; `detail` may be NULL. TAB, CR and LF in the detail become spaces. */
void resultPrint(const char *id, const char *status, const char *detail);

typedef struct {
  char *name;   /* "selector._domainkey.domain", compared without regard to case */
  char *record; /* the TXT text */
  void *cached; /* the driver's parsed key, or NULL */
} KeyRecord;

typedef struct {
  KeyRecord *records;
  size_t count;
} KeyTable;

/* Reads a key table; returns 1, or 0 with a message on standard error. */
int keyTableRead(KeyTable *table, const char *path);
/* The record of `selector` in `domain`, or NULL. */
KeyRecord *keyTableFind(KeyTable *table, const char *domain, const char *selector);
/* Releases the names and texts; the caller releases what `cached` points to first. */
void keyTableFree(KeyTable *table);

/* The whole content of `path` with a NUL behind it (for key files), or NULL. */
char *fileReadAll(const char *path, size_t *length);

/* Copies the rest of `in` to `out`; returns 1, or 0 on a read or write error. */
int fileCopyRest(FILE *in, FILE *out);

#endif /* DKIM_INTEROP_BATCH_H_ */
