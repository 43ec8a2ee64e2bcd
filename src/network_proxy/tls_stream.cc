// TLS over a ByteStream through OpenSSL's memory BIOs, and the client
// settings and connections towards origin servers.
#include "network_proxy/tls_stream.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "mitm_ca/certificates.h"
#include "network_proxy/streams.h"

namespace brevanto::network_proxy {

using mitm_ca::SslPtr;

namespace {

// One read of the transport, shared by every stream the thread drives: a
// connection holds no read buffer of its own while it waits, and a read can
// take several records at once.
std::span<char> fill_buffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kTlsFillSize]);
  return {buffer.get(), kTlsFillSize};
}

}  // namespace

TlsStream::TlsStream(SslPtr ssl, std::unique_ptr<ByteStream> transport)
    : ssl_(std::move(ssl)), transport_(std::move(transport)) {}

Result<std::unique_ptr<TlsStream>> TlsStream::accept(SslPtr ssl, std::unique_ptr<ByteStream> transport,
                                                     Clock::time_point deadline) {
  SSL_set_accept_state(ssl.get());
  return handshake(std::unique_ptr<TlsStream>(new TlsStream(std::move(ssl), std::move(transport))), deadline);
}

Result<std::unique_ptr<TlsStream>> TlsStream::connect(SslPtr ssl, std::unique_ptr<ByteStream> transport,
                                                      Clock::time_point deadline) {
  SSL_set_connect_state(ssl.get());
  return handshake(std::unique_ptr<TlsStream>(new TlsStream(std::move(ssl), std::move(transport))), deadline);
}

Result<std::unique_ptr<TlsStream>> TlsStream::handshake(std::unique_ptr<TlsStream> stream,
                                                        Clock::time_point deadline) {
  stream->incoming_ = BIO_new(BIO_s_mem());
  stream->outgoing_ = BIO_new(BIO_s_mem());
  if (stream->incoming_ == nullptr || stream->outgoing_ == nullptr) {
    BIO_free(stream->incoming_);
    BIO_free(stream->outgoing_);
    return fail(mitm_ca::openssl_error("could not make the TLS buffers"));
  }
  // An empty incoming buffer means "wait for more", not the end of the stream.
  BIO_set_mem_eof_return(stream->incoming_, -1);
  SSL_set_bio(stream->ssl_.get(), stream->incoming_, stream->outgoing_);
  SSL* ssl = stream->ssl_.get();
  auto done = stream->drive([ssl] { return SSL_do_handshake(ssl); }, deadline);
  if (!done) return fail(std::move(done.error()));
  if (*done <= 0) return fail("the peer closed the connection during the TLS handshake");
  return stream;
}

template <class Operation>
Result<int> TlsStream::drive(Operation operation, const WriteLimit& limit) {
  while (true) {
    ERR_clear_error();
    int result = operation();
    int error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
    // What the call produced (handshake messages, alerts) goes out first.
    Error failed = error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL ? failure() : Error();
    if (auto flushed = flush(limit); !flushed) return fail(std::move(flushed.error()));
    switch (error) {
      case SSL_ERROR_NONE:
        return result;
      case SSL_ERROR_WANT_READ: {
        auto filled = fill(limit.next_wait());
        if (!filled) return fail(std::move(filled.error()));
        if (!*filled) return 0;
        continue;
      }
      case SSL_ERROR_WANT_WRITE:
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      default:
        return fail(std::move(failed));
    }
  }
}

Result<void> TlsStream::flush(const WriteLimit& limit) {
  // Everything OpenSSL wrote goes out in one write, straight from its buffer.
  char* data = nullptr;
  long pending = BIO_get_mem_data(outgoing_, &data);
  if (pending <= 0) return ok();
  auto written = transport_->write_all(std::string_view(data, static_cast<size_t>(pending)), limit);
  (void)BIO_reset(outgoing_);
  return written;
}

Result<bool> TlsStream::fill(Clock::time_point deadline) {
  std::span<char> buffer = fill_buffer();
  auto got = transport_->read_some(buffer, deadline);
  if (!got) return fail(std::move(got.error()));
  if (*got == 0) return false;
  BIO_write(incoming_, buffer.data(), static_cast<int>(*got));
  return true;
}

Error TlsStream::failure() const {
  Error error = mitm_ca::openssl_error("TLS failure");
  long verdict = SSL_get_verify_result(ssl_.get());
  if (verdict != X509_V_OK && !SSL_is_server(ssl_.get())) {
    error.context(fmt::format("{} ({})", error.outer(), X509_verify_cert_error_string(verdict)));
  }
  return error;
}

Result<size_t> TlsStream::read_some(std::span<char> buffer, Clock::time_point deadline) {
  int size = static_cast<int>(std::min<size_t>(buffer.size(), INT32_MAX));
  auto got = drive([&] { return SSL_read(ssl_.get(), buffer.data(), size); }, deadline);
  if (!got) return fail(std::move(got.error()));
  auto total = static_cast<size_t>(*got);
  // A record holds at most 16 KiB: whatever further records have already
  // arrived are decrypted into the same buffer, so the caller passes on a few
  // large pieces rather than many small ones. Nothing here waits.
  while (total > 0 && total < buffer.size() &&
         (SSL_pending(ssl_.get()) > 0 || BIO_ctrl_pending(incoming_) > 0)) {
    ERR_clear_error();
    int more = SSL_read(ssl_.get(), buffer.data() + total, static_cast<int>(std::min<size_t>(buffer.size() - total, INT32_MAX)));
    if (more <= 0) {
      // A partial record waits for the next call; an error or the peer's
      // close shows there again.
      ERR_clear_error();
      break;
    }
    total += static_cast<size_t>(more);
  }
  return total;
}

Result<void> TlsStream::write_all(std::string_view bytes, const WriteLimit& limit) {
  while (!bytes.empty()) {
    int step = static_cast<int>(std::min(bytes.size(), kTlsWriteStep));
    auto written = drive([&] { return SSL_write(ssl_.get(), bytes.data(), step); }, limit);
    if (!written) return fail(std::move(written.error()));
    if (*written <= 0) return fail("the peer closed the TLS connection");
    bytes.remove_prefix(static_cast<size_t>(*written));
  }
  return ok();
}

void TlsStream::close(Clock::time_point deadline) {
  ERR_clear_error();
  if (SSL_shutdown(ssl_.get()) >= 0) (void)flush(deadline);
  ERR_clear_error();
  transport_->close(deadline);
}

namespace {

// Sessions of finished (so verified) origin handshakes by "name:port": the
// next connection to that origin resumes instead of repeating the whole
// handshake. A session is only offered for the same name and port it was
// verified for.
class OriginSessions {
 public:
  // Takes the reference.
  void put(const std::string& key, SSL_SESSION* session) {
    std::lock_guard lock(mutex_);
    if (sessions_.size() >= kLimit && !sessions_.contains(key)) sessions_.clear();
    sessions_[key].reset(session);
  }
  // A new reference, or null.
  SSL_SESSION* get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(key);
    if (found == sessions_.end()) return nullptr;
    SSL_SESSION_up_ref(found->second.get());
    return found->second.get();
  }

 private:
  static constexpr size_t kLimit = 1024;
  struct Free {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
  };
  std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<SSL_SESSION, Free>> sessions_;
};

OriginSessions& origin_sessions() {
  // Never destroyed: connections may still end at exit.
  static auto* sessions = new OriginSessions();
  return *sessions;
}

void free_session_key(void*, void* key, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(key); }

int session_key_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_session_key);
  return index;
}

int remember_session(SSL* ssl, SSL_SESSION* session) {
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, session_key_index()));
  if (key == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  origin_sessions().put(*key, session);
  return 1;
}

}  // namespace

Result<std::shared_ptr<SSL_CTX>> make_origin_client_context() {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) return fail(mitm_ca::openssl_error().context("Failed to create the TLS client settings"));
  if (SSL_CTX_set_default_verify_paths(context.get()) != 1 ||
      SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    return fail(mitm_ca::openssl_error().context("Failed to load the system's trusted certificates"));
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context.get(), remember_session);
  return context;
}

Result<SslPtr> new_origin_connection(SSL_CTX* context, std::string_view server_name, uint16_t port) {
  auto host = mitm_ca::parse_certificate_host(server_name);
  if (!host) return fail(std::move(host.error()));
  SslPtr ssl(SSL_new(context));
  if (!ssl) return fail(mitm_ca::openssl_error());
  bool named = false;
  if (host->kind == mitm_ca::CertificateHost::Kind::Ip) {
    named = X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl.get()),
                                      reinterpret_cast<const unsigned char*>(host->value.data()),
                                      host->value.size()) == 1;
  } else {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set_tlsext_host_name(ssl.get(), host->value.c_str()) == 1 &&
            SSL_set1_host(ssl.get(), host->value.c_str()) == 1;
  }
  if (!named) return fail(mitm_ca::openssl_error("could not set the name to verify"));
  if (port != 0) {
    auto key = std::make_unique<std::string>(fmt::format("{}:{}", host->value, port));
    if (SSL_SESSION* session = origin_sessions().get(*key)) {
      SSL_set_session(ssl.get(), session);
      SSL_SESSION_free(session);
    }
    if (SSL_set_ex_data(ssl.get(), session_key_index(), key.get()) == 1) (void)key.release();
  }
  return ssl;
}

Result<std::unique_ptr<ByteStream>> connect_origin(std::string_view host, uint16_t port, SSL_CTX* tls_settings,
                                                   std::chrono::milliseconds connect_timeout,
                                                   std::chrono::milliseconds handshake_timeout) {
  auto tcp = TcpStream::connect(fmt::format("{}:{}", host, port), connect_timeout);
  if (!tcp) return fail(std::move(tcp.error()));
  if (tls_settings == nullptr) return std::unique_ptr<ByteStream>(std::move(*tcp));
  auto ssl = new_origin_connection(tls_settings, host, port);
  if (!ssl) return fail(std::move(ssl.error()).context(fmt::format("invalid server name '{}'", host)));
  auto tls = TlsStream::connect(std::move(*ssl), std::move(*tcp), deadline_after(handshake_timeout));
  if (!tls) return fail(std::move(tls.error()));
  return std::unique_ptr<ByteStream>(std::move(*tls));
}

}  // namespace brevanto::network_proxy
