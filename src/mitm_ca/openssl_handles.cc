// OpenSSL error texts and PEM output for the certificate authority.
#include "mitm_ca/openssl_handles.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace brevanto::mitm_ca {

Error openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Error(text);
}

Result<std::string> memory_bio_text(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return fail(openssl_error());
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  std::string text(data, static_cast<size_t>(length));
  OPENSSL_cleanse(data, static_cast<size_t>(length));
  return text;
}

std::string certificate_pem(X509* certificate) {
  auto pem = memory_bio_text([certificate](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
  return pem ? std::move(*pem) : std::string();
}

}  // namespace brevanto::mitm_ca
