// MitmAuthority: the CA on disk, the leaf cache and the SNI-driven choice of
// the leaf on the server side of intercepted connections.
#include "mitm_ca/mitm_authority.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>


#include "base/file_io.h"
#include "base/host_name.h"
#include "base/log.h"
#include "mitm_ca/ca_files.h"

namespace brevanto::mitm_ca {

namespace {

namespace fs = std::filesystem;

// Never writable by others, whatever the umask: a certificate others could
// change would be refused on the next load.
constexpr mode_t kCaCertFileMode = 0644;
constexpr mode_t kCaKeyFileMode = 0600;

// Whatever stands there, a link included: what is not a file of ours is refused when read.
bool entry_exists(int directory, std::string_view name) {
  struct stat info {};
  return ::fstatat(directory, std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Encrypted keys are refused rather than prompting on the daemon's terminal.
int refuse_passphrase(char*, int, int, void*) { return -1; }

Result<PkeyPtr> parse_private_key(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, nullptr) : nullptr);
  if (!key) return fail(openssl_error());
  return key;
}

Result<X509Ptr> parse_certificate(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!certificate) return fail(openssl_error());
  return certificate;
}

Result<std::string> private_key_pem(EVP_PKEY* key) {
  return memory_bio_text([key](BIO* bio) {
    return PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

// The stored pair, or nullopt when the key is not the certificate's.
Result<std::optional<KeyAndCertificate>> load_ca(int directory, const fs::path& cert_path, const fs::path& key_path) {
  auto cert_file = open_private_file_in(directory, std::string(kCaCertFileName), cert_path, kGroupOtherWrite);
  if (!cert_file) return fail(std::move(cert_file.error()));
  auto key_file = open_private_file_in(directory, std::string(kCaKeyFileName), key_path, kGroupOtherAccess);
  if (!key_file) return fail(std::move(key_file.error()));
  auto cert_pem = file_io::read_all(cert_file->get(), kMaxCaFileBytes);
  if (!cert_pem)
    return fail(std::move(cert_pem.error()).context(fmt::format("Failed to read CA cert from {}", cert_path.string())));
  auto key_pem = file_io::read_all(key_file->get(), kMaxCaFileBytes);
  if (!key_pem)
    return fail(std::move(key_pem.error()).context(fmt::format("Failed to read CA key from {}", key_path.string())));
  auto key = parse_private_key(*key_pem);
  OPENSSL_cleanse(key_pem->data(), key_pem->size());
  if (!key) return fail(std::move(key.error()).context("Failed to parse CA key from PEM"));
  auto certificate = parse_certificate(*cert_pem);
  if (!certificate) return fail(std::move(certificate.error()).context("Failed to parse CA cert params from PEM"));
  if (X509_check_private_key(certificate->get(), key->get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return KeyAndCertificate{std::move(*key), std::move(*certificate)};
}

Result<void> save_ca(const KeyAndCertificate& ca, int directory, const fs::path& cert_path, const fs::path& key_path) {
  std::string cert_pem = certificate_pem(ca.certificate.get());
  auto written = cert_pem.empty() ? fail("could not encode the certificate as PEM")
                                  : replace_file_at(directory, std::string(kCaCertFileName), cert_pem, kCaCertFileMode);
  if (!written)
    return fail(std::move(written.error()).context(fmt::format("Failed to write CA cert to {}", cert_path.string())));
  auto key_pem = private_key_pem(ca.key.get());
  written = key_pem ? replace_file_at(directory, std::string(kCaKeyFileName), *key_pem, kCaKeyFileMode)
                    : fail(key_pem.error());
  if (key_pem) OPENSSL_cleanse(key_pem->data(), key_pem->size());
  if (!written)
    return fail(std::move(written.error()).context(fmt::format("Failed to write CA key to {}", key_path.string())));
  return ok();
}

// Per-connection state of an intercepted handshake, owned by the SSL.
struct HandshakeState {
  std::shared_ptr<MitmAuthority> authority;
  std::string fallback_host;
  CertificateChoice choice;
};

void free_handshake_state(void*, void* state, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<HandshakeState*>(state);
}

int handshake_state_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_handshake_state);
  return index;
}

// OpenSSL calls this once the ClientHello is parsed (with or without SNI) and
// picks the certificate only afterwards, so the leaf set here is the one sent.
int choose_certificate(SSL* ssl, int* alert, void*) {
  auto* state = static_cast<HandshakeState*>(SSL_get_ex_data(ssl, handshake_state_index()));
  if (state == nullptr) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  CertificateChoice& choice = state->choice;
  choice.client_hello_read = true;
  const char* server_name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  choice.server_name = server_name != nullptr ? server_name : "";
  choice.error.reset();
  choice.refusal.reset();
  // "example.com." (a fully qualified name, as Python's client sends it) is
  // example.com's leaf, and an international name gets its ASCII form's.
  if (!choice.server_name.empty()) {
    auto canonical = canonical_host_name(choice.server_name);
    if (!canonical) {
      choice.host = choice.server_name;
      choice.refusal = std::move(canonical.error());
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    choice.server_name = std::move(*canonical);
  }
  choice.host = choice.server_name.empty() ? state->fallback_host : choice.server_name;
  if (choice.host.empty()) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  auto config = state->authority->server_config_for_host(choice.host);
  if (config) {
    auto applied = (*config)->apply(ssl);
    if (applied) return SSL_TLSEXT_ERR_OK;
    choice.error = std::move(applied.error());
  } else {
    choice.error = std::move(config.error());
  }
  *alert = SSL_AD_INTERNAL_ERROR;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

Result<SslCtxPtr> make_server_context() {
  SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) return fail(openssl_error());
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_tlsext_servername_callback(context.get(), choose_certificate);
  return context;
}

}  // namespace

Result<std::shared_ptr<const ServerConfig>> ServerConfig::create(KeyAndCertificate leaf) {
  if (X509_check_private_key(leaf.certificate.get(), leaf.key.get()) != 1) return fail(openssl_error());
  return std::shared_ptr<const ServerConfig>(new ServerConfig(std::move(leaf)));
}

Result<void> ServerConfig::apply(SSL* ssl) const {
  if (SSL_use_cert_and_key(ssl, leaf_.certificate.get(), leaf_.key.get(), nullptr, 1) != 1)
    return fail(openssl_error().context("Failed to put the leaf certificate on the connection"));
  return ok();
}

MitmAuthority::MitmAuthority(Passkey, KeyAndCertificate ca, fs::path ca_cert_path, SslCtxPtr server_context)
    : ca_(std::move(ca)), ca_cert_path_(std::move(ca_cert_path)), server_context_(std::move(server_context)) {}

Result<std::shared_ptr<MitmAuthority>> MitmAuthority::load_or_create(const Timings& timings) {
  auto state = state_directory();
  if (!state) return fail(std::move(state.error()));
  const fs::path& directory = *state;
  if (auto created = create_private_directory(directory); !created)
    return fail(std::move(created.error()).context(fmt::format("Failed to create {}", directory.string())));
  // An existing directory is used only when nobody else can put files
  // there, and only the one checked: never through a link in its place.
  auto folder = open_private_directory(directory);
  if (!folder) return fail(std::move(folder.error()));
  // Until it is released, no other process looks at or writes the two files.
  auto lock = FileLock::acquire(folder->get(), std::string(kCaLockFileName), directory / kCaLockFileName,
                                timings.lock_wait);
  if (!lock) return fail(std::move(lock.error()));
  fs::path cert_path = directory / kCaCertFileName;
  fs::path key_path = directory / kCaKeyFileName;

  std::optional<KeyAndCertificate> ca;
  if (entry_exists(folder->get(), kCaCertFileName) && entry_exists(folder->get(), kCaKeyFileName)) {
    BLOG_INFO(kLogTarget, "Loading existing MITM CA", log::text("path", cert_path.string()));
    auto loaded = load_ca(folder->get(), cert_path, key_path);
    if (!loaded) return fail(std::move(loaded.error()));
    if (*loaded) {
      ca = std::move(**loaded);
    } else {
      // A pair that does not belong together would issue leaves that fail
      // against the ca.pem installed on devices.
      BLOG_WARN(kLogTarget, "Stored MITM CA key does not match its certificate; replacing both",
                log::text("path", cert_path.string()));
    }
  }
  if (!ca) {
    BLOG_INFO(kLogTarget, "Generating new MITM CA", log::text("path", cert_path.string()));
    auto generated = generate_ca();
    if (!generated) return fail(std::move(generated.error()));
    if (auto saved = save_ca(*generated, folder->get(), cert_path, key_path); !saved) {
      return fail(std::move(saved.error()));
    }
    BLOG_INFO(kLogTarget, "MITM CA certificate saved", log::text("path", cert_path.string()));
    ca = std::move(*generated);
  }

  auto context = make_server_context();
  if (!context) return fail(std::move(context.error()).context("Failed to create the TLS server context"));
  return std::make_shared<MitmAuthority>(Passkey{}, std::move(*ca), std::move(cert_path), std::move(*context));
}

Result<std::string> MitmAuthority::device_cert_filename() const {
  return with_context(subject_hash_old_filename(ca_.certificate.get()), "Failed to hash the CA certificate's subject");
}

Result<std::shared_ptr<const ServerConfig>> MitmAuthority::server_config_for_host(const std::string& host) {
  auto cache = leaf_cache_.lock();
  if (auto found = cache->entries.find(host); found != cache->entries.end()) {
    cache->recent.splice(cache->recent.begin(), cache->recent, found->second.place);
    return found->second.config;
  }
  BLOG_DEBUG(kLogTarget, "Generating leaf certificate for MITM", log::text("hostname", host));
  auto leaf = issue_leaf(ca_.certificate.get(), ca_.key.get(), host);
  if (!leaf) return fail(std::move(leaf.error()));
  auto config = ServerConfig::create(std::move(*leaf));
  if (!config)
    return fail(std::move(config.error()).context(fmt::format("Failed to build TLS server settings for {}", host)));
  if (cache->entries.size() >= kLeafCacheSize) {
    cache->entries.erase(cache->recent.back());
    cache->recent.pop_back();
  }
  cache->recent.push_front(host);
  cache->entries.emplace(host, LeafCache::Entry{*config, cache->recent.begin()});
  return *config;
}

Result<SslPtr> MitmAuthority::new_server_connection(std::string fallback_host) {
  int index = handshake_state_index();
  SslPtr ssl(index >= 0 ? SSL_new(server_context_.get()) : nullptr);
  if (!ssl) return fail(openssl_error().context("Failed to create a TLS server connection"));
  auto state = std::make_unique<HandshakeState>(HandshakeState{shared_from_this(), std::move(fallback_host), {}});
  if (SSL_set_ex_data(ssl.get(), index, state.get()) != 1)
    return fail(openssl_error().context("Failed to create a TLS server connection"));
  state.release();  // the SSL frees it
  return ssl;
}

const CertificateChoice* certificate_choice(const SSL* ssl) {
  auto* state = static_cast<const HandshakeState*>(SSL_get_ex_data(ssl, handshake_state_index()));
  return state != nullptr ? &state->choice : nullptr;
}

}  // namespace brevanto::mitm_ca
