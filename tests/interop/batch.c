/* batch.c - batch files, key tables and result lines of the C interop drivers (see batch.h). */
#define _POSIX_C_SOURCE 200809L

#include "batch.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

int batchOpen(Batch *batch, const char *path) {
  /* Cleared before the open, so batchClose() may also follow a failed one. */
  memset(batch, 0, sizeof *batch);
  batch->file = fopen(path, "rb");
  if (batch->file == NULL) {
    fprintf(stderr, "cannot open batch file %s\n", path);
    return 0;
  }
  return 1;
}

int batchNext(Batch *batch) {
  for (;;) {
    /* getline reuses the buffer and may move it, which is why fields of the previous case are no
       longer valid. */
    ssize_t n = getline(&batch->line, &batch->capacity, batch->file);
    if (n < 0) return 0;
    while (n > 0 && (batch->line[n - 1] == '\n' || batch->line[n - 1] == '\r')) batch->line[--n] = '\0';
    if (n == 0) continue;
    batch->count = 0;
    char *field = batch->line;
    /* Empty fields count: "a", TAB, TAB, "b" gives three. Whatever follows a ninth TAB is dropped
       and the count stays 9. */
    while (batch->count < BATCH_MAX_FIELDS) {
      batch->fields[batch->count++] = field;
      char *tab = strchr(field, '\t');
      if (tab == NULL) break;
      *tab = '\0';
      field = tab + 1;
    }
    /* Clears pointers left from a longer line before, so an absent field reads as NULL. */
    for (int i = batch->count; i < BATCH_MAX_FIELDS; i++) batch->fields[i] = NULL;
    return 1;
  }
}

void batchClose(Batch *batch) {
  if (batch->file != NULL) fclose(batch->file);
  free(batch->line);
  memset(batch, 0, sizeof *batch);
}

void resultPrint(const char *id, const char *status, const char *detail) {
  fputs(id, stdout);
  putchar('\t');
  fputs(status, stdout);
  putchar('\t');
  for (const char *p = detail; p != NULL && *p != '\0'; p++) {
    putchar(*p == '\t' || *p == '\r' || *p == '\n' ? ' ' : *p);
  }
  putchar('\n');
  /* Flushed per case, so the results so far survive a crash in a later one. */
  fflush(stdout);
}

int keyTableRead(KeyTable *table, const char *path) {
  memset(table, 0, sizeof *table);
  FILE *file = fopen(path, "rb");
  if (file == NULL) {
    fprintf(stderr, "cannot open key table %s\n", path);
    return 0;
  }
  char *line = NULL;
  size_t capacity = 0;
  ssize_t n;
  int ok = 1;
  while (ok && (n = getline(&line, &capacity, file)) >= 0) {
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    if (n == 0) continue;
    /* Splits at the first TAB, so the record text may contain more of them. */
    char *tab = strchr(line, '\t');
    if (tab == NULL) {
      fprintf(stderr, "key table %s: a line without TAB\n", path);
      ok = 0;
      break;
    }
    *tab = '\0';
    /* On failure the old array is still owned by the table and is released by keyTableFree()
       below. */
    KeyRecord *grown = realloc(table->records, (table->count + 1) * sizeof *grown);
    if (grown == NULL) {
      ok = 0;
      break;
    }
    table->records = grown;
    KeyRecord *record = &table->records[table->count];
    record->name = strdup(line);
    record->record = strdup(tab + 1);
    record->cached = NULL;
    /* Counted before the check, so that keyTableFree() also releases the one copy that succeeded
       when the other failed. */
    table->count++;
    if (record->name == NULL || record->record == NULL) ok = 0;
  }
  free(line);
  fclose(file);
  if (!ok) keyTableFree(table);
  return ok;
}

/* Compares the name in three pieces instead of building it. For "main" and
   "main._domainkey.example.com" it skips 4 characters, then the 12 of the infix, and compares the
   rest in full; selector "mai" fails at the infix. The first match wins. */
KeyRecord *keyTableFind(KeyTable *table, const char *domain, const char *selector) {
  size_t selectorLength = strlen(selector);
  static const char kInfix[] = "._domainkey.";
  for (size_t i = 0; i < table->count; i++) {
    const char *name = table->records[i].name;
    if (strncasecmp(name, selector, selectorLength) != 0) continue;
    name += selectorLength;
    if (strncasecmp(name, kInfix, sizeof kInfix - 1) != 0) continue;
    if (strcasecmp(name + sizeof kInfix - 1, domain) == 0) return &table->records[i];
  }
  return NULL;
}

void keyTableFree(KeyTable *table) {
  for (size_t i = 0; i < table->count; i++) {
    free(table->records[i].name);
    free(table->records[i].record);
  }
  free(table->records);
  memset(table, 0, sizeof *table);
}

char *fileReadAll(const char *path, size_t *length) {
  FILE *file = fopen(path, "rb");
  if (file == NULL) return NULL;
  size_t size = 0, capacity = 65536;
  char *data = malloc(capacity + 1);
  while (data != NULL) {
    size_t n = fread(data + size, 1, capacity - size, file);
    size += n;
    if (n == 0) break;
    /* Growing as soon as the buffer is full keeps the next fread from asking for 0 bytes, whose
       result of 0 would look like the end of the file. The extra byte holds the NUL. */
    if (size == capacity) {
      char *grown = realloc(data, capacity * 2 + 1);
      if (grown == NULL) {
        free(data);
        data = NULL;
        break;
      }
      data = grown;
      capacity *= 2;
    }
  }
  /* fread returns 0 for an error as well as for the end, so a partial read is discarded here. */
  if (data != NULL && ferror(file)) {
    free(data);
    data = NULL;
  }
  fclose(file);
  if (data == NULL) return NULL;
  data[size] = '\0';
  if (length != NULL) *length = size;
  return data;
}

/* Starts at the current position of `in`. Output may still sit in the buffer of `out`, so the
   caller must check its fclose too. */
int fileCopyRest(FILE *in, FILE *out) {
  char block[65536];
  size_t n;
  while ((n = fread(block, 1, sizeof block, in)) > 0) {
    if (fwrite(block, 1, n, out) != n) return 0;
  }
  return !ferror(in);
}
