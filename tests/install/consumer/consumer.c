/* A program outside the project that uses the installed library. */
#include <dkim.h>
#include <stdio.h>

int main(void) {
  dkimFreeKey(NULL);
  printf("consumer linked: DKIM_ERR_VERIFY=%d\n", DKIM_ERR_VERIFY);
  return 0;
}
