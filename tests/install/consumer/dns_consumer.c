/* A program outside the project that uses the installed DNS companion (no lookup: no network). */
#include <dkim_dns.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  DkimDns *dns = dkimDnsNew();
  if (dns == NULL) return 1;
  if (!dkimDnsAddServer(dns, "127.0.0.1@5353") || !dkimDnsSetTimeout(dns, 100)) return 1;
  if (dkimDnsAddServer(dns, "not an address") || strlen(dkimDnsError(dns)) == 0) return 1;
  DkimKeyLookup lookup = dkimDnsLookup;
  printf("dns consumer linked: %s\n", lookup != NULL ? "dkimDnsLookup" : "?");
  dkimDnsFree(dns);
  return 0;
}
