/* The program that in_place_kill_test.cc kills, calling the shared library as a library user's
 * program would:
 *   signer sign KEY-FILE MESSAGE-FILE   signs the message in place with the key
 *   signer save KEY-FILE PATH           saves the key read from KEY-FILE to PATH
 * Exit status: the result code of the signing, 0 for a save (1 when it fails), 100 when the key
 * cannot be read, 101 for a wrong call. */
#include <dkim.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[1], "sign") != 0 && strcmp(argv[1], "save") != 0)) {
    fprintf(stderr, "usage: %s sign|save KEY-FILE FILE\n", argv[0]);
    return 101;
  }
  EVP_PKEY *key = dkimLoadPrivKey(argv[2], "");
  if (key == NULL) return 100;
  int result;
  if (strcmp(argv[1], "sign") == 0) {
    result = dkimSignatureSet(argv[3], NULL, key, DKIM_FL_RELAXED_HEADER, NULL, DKIM_NO_LIMIT, "example.com", NULL,
                              "sel");
  } else {
    result = dkimSavePrivKey(argv[3], key, NULL) ? 0 : 1;
  }
  dkimFreeKey(key);
  return result;
}
