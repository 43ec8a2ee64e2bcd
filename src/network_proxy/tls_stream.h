// TLS over any byte stream: the server side of an intercepted connection and
// the client side towards an origin. OpenSSL reads and writes through a BIO
// of our own that calls the transport with the deadline of the operation in
// progress, so every handshake, read and write is bounded by it, and a
// transport that replays bytes the dispatcher already read works like a
// socket. Records OpenSSL writes during one operation go out together.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mitm_ca/openssl_handles.h"
#include "network_proxy/byte_stream.h"
#include "network_proxy/client_delivery.h"

namespace brevanto::network_proxy {

class ConnectionSockets;

// What OpenSSL reads ahead from the transport at once: several records.
inline constexpr size_t kTlsReadAhead = 64 * 1024;
// The most plaintext handed to OpenSSL in one step of a write.
inline constexpr size_t kTlsWriteStep = 64 * 1024;
// The most plaintext one TLS record carries.
inline constexpr size_t kTlsRecordPlaintext = 16 * 1024;

class TlsStream : public ByteStream {
 public:
  // Runs the server side of the handshake over `transport` until `deadline`.
  // A deadline that passes gives an error of kind Timeout.
  static Result<std::unique_ptr<TlsStream>> accept(mitm_ca::SslPtr ssl, std::unique_ptr<ByteStream> transport,
                                                   Clock::time_point deadline);
  // Runs the client side, likewise; the SSL carries the name to verify.
  static Result<std::unique_ptr<TlsStream>> connect(mitm_ca::SslPtr ssl, std::unique_ptr<ByteStream> transport,
                                                    Clock::time_point deadline);
  // The thread's output buffer goes with the stream
  // (hand_back_tls_output_buffer): a thread whose connection ended may
  // wait idle in its pool a long while.
  ~TlsStream() override;

  Result<size_t> read_some(std::span<char> buffer, Clock::time_point deadline) override;
  Result<void> write_all(std::string_view bytes, const WriteLimit& limit) override;
  // `delivered` counts the plaintext of the records the transport took whole.
  Result<void> write_counted(std::string_view bytes, const WriteLimit& limit, size_t& delivered) override;
  Result<void> wait_readable(Clock::time_point deadline) override;
  int socket() const override { return transport_->socket(); }
  bool has_buffered_input() const override;
  bool has_input_now() override;
  // Sends close_notify, after any records held.
  void close(Clock::time_point deadline) override;
  void response_ends_at_close() override { end_is_the_close_ = true; }
  Result<std::optional<size_t>> read_now(std::span<char> buffer) override;
  // Takes at most one record's worth of `bytes`, and only once the records
  // of the last call have gone.
  Result<size_t> write_now(std::string_view bytes) override;
  size_t output_held() const override { return held_.size(); }

  SSL* ssl() const { return ssl_.get(); }
  // A client's stream: where each record of a response ends in its
  // connection's bytes is noted in `delivery` (which must outlive the
  // stream), so that bytes of them the client never acknowledged can be
  // told back as plaintext.
  void report_delivery_to(ClientDelivery& delivery) {
    delivery_ = &delivery;
    delivery.plaintext_from_here();
  }

 private:
  TlsStream(mitm_ca::SslPtr ssl, std::unique_ptr<ByteStream> transport);
  static Result<std::unique_ptr<TlsStream>> handshake(std::unique_ptr<TlsStream> stream, Clock::time_point deadline);

  // Runs one OpenSSL call with the transport's waits bounded by `read_by`
  // and `limit`; the call's result (0: the peer ended the stream).
  template <class Operation>
  Result<int> run(Operation operation, Clock::time_point read_by, const WriteLimit& limit);
  // Sends what OpenSSL wrote during the operation (while holding, what the
  // peer takes now); while deferring, nothing unless `even_deferred`.
  // `sent`: how much of the operation's output the transport took.
  Result<void> flush(bool even_deferred = false, size_t* sent = nullptr);
  // Sends what the peer takes now of the records held.
  Result<void> send_held_now();
  // SSL_read, then the further records already there.
  Result<size_t> read_records(std::span<char> buffer, Clock::time_point deadline);
  // The reason for a failed call: the transport's, or OpenSSL's with the
  // certificate check's verdict.
  Error failure();

  // The BIO's side, called by OpenSSL while an operation runs.
  friend struct StreamBio;
  int bio_read(char* data, int size);
  int bio_write(const char* data, int size);

  mitm_ca::SslPtr ssl_;
  std::unique_ptr<ByteStream> transport_;
  // The bounds of the operation in progress.
  Clock::time_point read_by_{};
  WriteLimit write_limit_{Clock::time_point{}};
  // Set while further records are taken only if they are already there.
  bool without_waiting_ = false;
  // Set while the records OpenSSL writes go to held_ rather than to the
  // thread's buffer: the operation must not wait for the peer to take them.
  bool holding_output_ = false;
  // Set while the records of several operations gather in the thread's
  // buffer, to go out together (a write's, record by record).
  bool deferring_output_ = false;
  // The transport's read gave its end (for OpenSSL's end-of-file query).
  bool transport_ended_ = false;
  // The peer learns where the last response ends only from our close.
  bool end_is_the_close_ = false;
  // Records written without waiting that the peer has not taken yet; sent
  // before any other. Empty, and holding no memory, once they are gone.
  std::string held_;
  // Why the transport failed inside the operation, with its kind (a time-out
  // stays one).
  std::optional<Error> transport_error_;
  // A client's: where its records ended, and the plaintext written so far.
  ClientDelivery* delivery_ = nullptr;
  uint64_t plaintext_written_ = 0;
};

// What the calling thread's buffer of outgoing TLS records holds (its
// capacity): room for a record at least once anything was written, none
// again once the thread's connection has waited idle.
size_t tls_output_buffer_capacity();
// Gives back that buffer's room: a thread about to wait idle (in
// wait_readable, or a relay about to wait on its sockets) or done with a
// stream keeps none meanwhile, however little its connection wrote.
// Thousands of idle keep-alive connections so hold no output buffers; the
// next write takes its room anew.
void hand_back_tls_output_buffer();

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
// the reason. With `sockets`, the connection is one of them.
Result<std::unique_ptr<ByteStream>> connect_origin(std::string_view host, uint16_t port, SSL_CTX* tls_settings,
                                                   std::chrono::milliseconds connect_timeout,
                                                   std::chrono::milliseconds handshake_timeout,
                                                   ConnectionSockets* sockets = nullptr);

}  // namespace brevanto::network_proxy
