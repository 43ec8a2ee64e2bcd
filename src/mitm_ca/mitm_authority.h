// MitmAuthority: the interception CA kept in ~/.brevanto, its per-host leaf
// certificates (made once per host and cached), and the server side of an
// intercepted TLS connection, which presents the leaf of the name the client
// asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <list>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/locked.h"
#include "mitm_ca/certificates.h"
#include "mitm_ca/openssl_handles.h"

namespace brevanto::mitm_ca {

inline constexpr std::string_view kLogTarget = "brevanto_core::mitm_ca";
inline constexpr std::string_view kCaCertFileName = "ca.pem";
inline constexpr std::string_view kCaKeyFileName = "ca-key.pem";
// Held while a process loads or creates the CA, so that daemons starting
// together end with one CA.
inline constexpr std::string_view kCaLockFileName = "ca.lock";
// The CA files are a few hundred bytes; anything far larger is not ours.
inline constexpr std::size_t kMaxCaFileBytes = 64 * 1024;

struct Timings {
  // How long load_or_create waits for another process's load or creation.
  std::chrono::nanoseconds lock_wait = std::chrono::seconds(10);
};

// The TLS server settings of one host: its leaf (sent alone, without the CA)
// and the leaf's key.
class ServerConfig {
 public:
  // Checks that the key belongs to the certificate.
  static Result<std::shared_ptr<const ServerConfig>> create(KeyAndCertificate leaf);

  X509* certificate() const { return leaf_.certificate.get(); }
  EVP_PKEY* private_key() const { return leaf_.key.get(); }
  // Makes the connection present this leaf, with no chain.
  Result<void> apply(SSL* ssl) const;

 private:
  explicit ServerConfig(KeyAndCertificate leaf) : leaf_(std::move(leaf)) {}
  KeyAndCertificate leaf_;
};

// What the handshake of one intercepted connection chose. Filled while the
// ClientHello is processed; read it after the handshake ends, either way.
struct CertificateChoice {
  // False: the handshake failed before a ClientHello was complete (read
  // timeout, closed connection, not TLS).
  bool client_hello_read = false;
  // The client's SNI host name in its canonical form (canonical_host_name:
  // no trailing dot, an international name in ASCII); empty when it sent
  // none.
  std::string server_name;
  // Whose leaf was chosen: the SNI, else the fallback host; empty when there
  // was neither, and the handshake was refused.
  std::string host;
  // Set when the client's server name names no host a name may (see
  // canonical_host_name), with the reason; `host` is the name as it came.
  // The handshake was refused with an unrecognized_name alert, before any
  // leaf was made.
  std::optional<std::string> refusal;
  // Set when the leaf for `host` could not be made; the handshake was refused.
  std::optional<Error> error;
};

class MitmAuthority : public std::enable_shared_from_this<MitmAuthority> {
  struct Passkey {};

 public:
  // Loads the CA from $HOME/.brevanto (ca.pem and ca-key.pem) when both files
  // exist and belong together; otherwise makes a new CA and writes both. The
  // directory is created 0700, the key file 0600. A directory or file that
  // another user owns or could change, or a key that others can read, is
  // refused with an error naming its path and mode. Concurrent calls, in any
  // processes, end with the same CA.
  static Result<std::shared_ptr<MitmAuthority>> load_or_create(const Timings& timings = {});

  MitmAuthority(Passkey, KeyAndCertificate ca, std::filesystem::path ca_cert_path, SslCtxPtr server_context);

  // The path of ca.pem, the file to install on devices.
  const std::filesystem::path& ca_cert_path() const { return ca_cert_path_; }
  X509* ca_certificate() const { return ca_.certificate.get(); }

  // The name Android's system store expects for this CA, "%08lx.0".
  Result<std::string> device_cert_filename() const;

  // The settings for `host` (exact text), made on the first call and shared
  // afterwards. The cache lock is held while a leaf is made, so concurrent
  // first calls for a host make one leaf; a failure caches nothing. The cache
  // keeps the kLeafCacheSize hosts used last: an app that talks to a new host
  // every time cannot make it grow for ever.
  Result<std::shared_ptr<const ServerConfig>> server_config_for_host(const std::string& host);
  static constexpr size_t kLeafCacheSize = 1000;

  // A server-side connection for an intercepted client. When the ClientHello
  // arrives, it presents the leaf for the client's SNI host name, or for
  // `fallback_host` when the client sent no SNI (an empty fallback refuses such
  // clients). No ALPN protocol is offered, so clients stay on HTTP/1.1. The
  // caller attaches the transport (SSL_set_fd, SSL_set_bio), drives SSL_accept
  // with its own deadlines, and reads certificate_choice() to learn the outcome.
  // The connection keeps the authority alive.
  Result<SslPtr> new_server_connection(std::string fallback_host);

 private:
  KeyAndCertificate ca_;
  std::filesystem::path ca_cert_path_;
  SslCtxPtr server_context_;
  // Host text → settings, the host used last at the front of `recent`.
  struct LeafCache {
    std::list<std::string> recent;
    struct Entry {
      std::shared_ptr<const ServerConfig> config;
      std::list<std::string>::iterator place;
    };
    std::unordered_map<std::string, Entry> entries;
  };
  Locked<LeafCache> leaf_cache_;  // held across leaf generation
};

// The choice made for a connection from new_server_connection; nullptr for
// any other SSL.
const CertificateChoice* certificate_choice(const SSL* ssl);

}  // namespace brevanto::mitm_ca
