// Owning handles for the OpenSSL objects the certificate authority builds, and
// the text of OpenSSL's pending error for error chains.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brevanto::mitm_ca {

template <class T, void (*Free)(T*)>
struct OpenSslFree {
  void operator()(T* object) const { Free(object); }
};

using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BIGNUM, BN_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION, X509_EXTENSION_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSslFree<GENERAL_NAMES, GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, OpenSslFree<GENERAL_NAME, GENERAL_NAME_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree<SSL, SSL_free>>;

// An error whose text is OpenSSL's oldest pending error (or `fallback` when the
// queue is empty); the queue is cleared so the next failure reports its own.
Error openssl_error(std::string_view fallback = "unknown OpenSSL error");

// What `write` puts into a memory BIO, or OpenSSL's error when it does not
// return 1. The BIO's copy is wiped, as it may hold a private key.
Result<std::string> memory_bio_text(const std::function<int(BIO*)>& write);

// The object in PEM form; empty when it cannot be encoded.
std::string certificate_pem(X509* certificate);

}  // namespace brevanto::mitm_ca
