/* The signer that in_place_kill_test.cc kills: signs one message file in place with a key file,
 * through the shared library, as a program of a library user would. Exit status: the result code
 * (100 when the key cannot be read, 101 for a wrong call). */
#include <dkim.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s KEY-FILE MESSAGE-FILE\n", argv[0]);
    return 101;
  }
  EVP_PKEY *key = dkimLoadPrivKey(argv[1], "");
  if (key == NULL) return 100;
  const int result = dkimSignatureSet(argv[2], NULL, key, DKIM_FL_RELAXED_HEADER, NULL, DKIM_NO_LIMIT,
                                      "example.com", NULL, "sel");
  dkimFreeKey(key);
  return result;
}
