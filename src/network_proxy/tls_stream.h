// TLS over any byte stream: the server side of an intercepted connection and
// the client side towards an origin. OpenSSL works on memory buffers and this
// class moves the bytes between them and the transport, so every handshake,
// read and write is bounded by the transport's deadlines, and a transport
// that replays bytes the dispatcher already read works like a socket.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mitm_ca/openssl_handles.h"
#include "network_proxy/byte_stream.h"

namespace brevanto::network_proxy {

// The most of the transport read at once: several whole TLS records.
inline constexpr size_t kTlsFillSize = 64 * 1024;
// The most plaintext handed to OpenSSL in one step of a write.
inline constexpr size_t kTlsWriteStep = 64 * 1024;

class TlsStream : public ByteStream {
 public:
  // Runs the server side of the handshake over `transport` until `deadline`.
  // A deadline that passes gives an error of kind Timeout.
  static Result<std::unique_ptr<TlsStream>> accept(mitm_ca::SslPtr ssl, std::unique_ptr<ByteStream> transport,
                                                   Clock::time_point deadline);
  // Runs the client side, likewise; the SSL carries the name to verify.
  static Result<std::unique_ptr<TlsStream>> connect(mitm_ca::SslPtr ssl, std::unique_ptr<ByteStream> transport,
                                                    Clock::time_point deadline);

  Result<size_t> read_some(std::span<char> buffer, Clock::time_point deadline) override;
  Result<void> write_all(std::string_view bytes, const WriteLimit& limit) override;
  // Sends close_notify.
  void close(Clock::time_point deadline) override;

  SSL* ssl() const { return ssl_.get(); }

 private:
  TlsStream(mitm_ca::SslPtr ssl, std::unique_ptr<ByteStream> transport);
  static Result<std::unique_ptr<TlsStream>> handshake(std::unique_ptr<TlsStream> stream, Clock::time_point deadline);

  // Runs one OpenSSL call until it completes, moving bytes both ways within
  // `limit` (each wait for the peer to send starts a new idle period too);
  // the call's result (0: the peer ended the stream).
  template <class Operation>
  Result<int> drive(Operation operation, const WriteLimit& limit);
  // Sends what OpenSSL has written to its outgoing buffer.
  Result<void> flush(const WriteLimit& limit);
  // Moves one read of the transport into OpenSSL's incoming buffer; false at
  // the transport's end.
  Result<bool> fill(Clock::time_point deadline);
  // OpenSSL's reason for the failed call, with the certificate check's verdict.
  Error failure() const;

  mitm_ca::SslPtr ssl_;
  std::unique_ptr<ByteStream> transport_;
  BIO* incoming_ = nullptr;  // owned by ssl_
  BIO* outgoing_ = nullptr;  // owned by ssl_
};

// TLS client settings for origin servers: the system's trust store (so
// SSL_CERT_FILE and SSL_CERT_DIR apply), the peer's certificate verified,
// TLS 1.2 at least, no client certificate, no ALPN (HTTP/1.1 only).
Result<std::shared_ptr<SSL_CTX>> make_origin_client_context();

// A client connection to an origin that verifies `server_name`: a DNS name is
// sent as SNI and checked against the certificate's names; an IP address
// (also in brackets) is checked against its addresses and sends no SNI. A
// name that is neither fails with the reason. With a `port`, the connection
// resumes the last session verified for that name and port, and its own
// session is kept for the next one.
Result<mitm_ca::SslPtr> new_origin_connection(SSL_CTX* context, std::string_view server_name, uint16_t port = 0);

// A connection to the origin `host`:`port`: TCP, connected (name resolution
// included) within `connect_timeout`, and with `tls_settings` TLS over it as
// new_origin_connection makes it, the handshake within `handshake_timeout`. A
// name TLS cannot verify fails with "invalid server name '{host}'" around
// the reason.
Result<std::unique_ptr<ByteStream>> connect_origin(std::string_view host, uint16_t port, SSL_CTX* tls_settings,
                                                   std::chrono::milliseconds connect_timeout,
                                                   std::chrono::milliseconds handshake_timeout);

}  // namespace brevanto::network_proxy
