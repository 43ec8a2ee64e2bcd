// Loads or creates the MITM CA in $HOME once its stdin ends, then prints the
// SHA-256 of the CA certificate it holds in memory ("ca=<hex>"). It prints
// "ready" before it waits, so a test can start several and release them
// together, as when two daemons start at the same moment.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>

#include "mitm_ca/mitm_authority.h"

int main() {
  std::printf("ready\n");
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  auto authority = brevanto::mitm_ca::MitmAuthority::load_or_create();
  if (!authority) {
    std::fprintf(stderr, "%s\n", authority.error().outer().c_str());
    return 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest((*authority)->ca_certificate(), EVP_sha256(), digest, &length) != 1) return 2;
  std::printf("ca=");
  for (unsigned int i = 0; i < length; ++i) std::printf("%02x", digest[i]);
  std::printf("\n");
  return 0;
}
