// TLS over a ByteStream through a BIO of our own, and the client settings
// and connections towards origin servers.
#include "network_proxy/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "mitm_ca/certificates.h"
#include "network_proxy/streams.h"

namespace brevanto::network_proxy {

using mitm_ca::SslPtr;

namespace {

// The records OpenSSL writes during one operation, sent together when it
// ends or when it waits for the peer. Every operation empties it before it
// returns, so the streams a thread drives one after another can share it and
// a connection holds none while it waits.
std::string& pending_output() {
  thread_local std::string output;
  return output;
}

// The room the output buffer takes when an operation first writes to it: a
// record of the largest size with its header and tag, so that a handshake
// flight or a small response never makes it grow. The allocator (glibc)
// keeps freed blocks of up to about 1 kB in a cache of the thread that freed
// them, where no other thread can use them; a block this large goes back to
// where every thread takes from, so a connection gone idle leaves no room
// behind that only its thread could reuse.
constexpr size_t kOutputRoom = 17 * 1024;

}  // namespace

size_t tls_output_buffer_capacity() { return pending_output().capacity(); }

void hand_back_tls_output_buffer() { std::string().swap(pending_output()); }

namespace {

// Sets a flag for one operation and puts its old value back after it.
class FlagSet {
 public:
  explicit FlagSet(bool& flag) : flag_(flag), old_(std::exchange(flag, true)) {}
  ~FlagSet() { flag_ = old_; }
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

 private:
  bool& flag_;
  bool old_;
};

}  // namespace

struct StreamBio {
  static int read(BIO* bio, char* data, int size) {
    return static_cast<TlsStream*>(BIO_get_data(bio))->bio_read(data, size);
  }
  static int write(BIO* bio, const char* data, int size) {
    return static_cast<TlsStream*>(BIO_get_data(bio))->bio_write(data, size);
  }
  static long control(BIO* bio, int command, long, void*) {
    auto* stream = static_cast<TlsStream*>(BIO_get_data(bio));
    switch (command) {
      case BIO_CTRL_FLUSH:
        // OpenSSL flushes a handshake flight before it waits for the answer.
        return stream->flush() ? 1 : 0;
      case BIO_CTRL_EOF:
        // Asked when a read gave nothing: only a transport that really ended
        // lets SSL_OP_IGNORE_UNEXPECTED_EOF read that as the peer's close.
        return stream->transport_ended_ ? 1 : 0;
      default:
        return 0;
    }
  }
  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }
  static BIO_METHOD* method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brevanto byte stream");
      if (made != nullptr) {
        BIO_meth_set_read(made, &StreamBio::read);
        BIO_meth_set_write(made, &StreamBio::write);
        BIO_meth_set_ctrl(made, &StreamBio::control);
        BIO_meth_set_create(made, &StreamBio::create);
      }
      return made;
    }();
    return method;
  }
};

TlsStream::TlsStream(SslPtr ssl, std::unique_ptr<ByteStream> transport)
    : ssl_(std::move(ssl)), transport_(std::move(transport)) {}

TlsStream::~TlsStream() { hand_back_tls_output_buffer(); }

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
  BIO_METHOD* method = StreamBio::method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return fail(mitm_ca::openssl_error("could not make the TLS transport"));
  BIO_set_data(bio, stream.get());
  SSL* ssl = stream->ssl_.get();
  SSL_set_bio(ssl, bio, bio);  // the SSL owns it from here
  // Several records per read of the transport; idle connections hand their
  // record buffers back.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, kTlsReadAhead);
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  // A peer that closes TCP without close_notify has ended its stream (many
  // origins do): HTTP's own framing tells a cut message, as it would over
  // plain TCP. The BIO answers OpenSSL's end-of-file query, which is what
  // makes this option take effect; mid-handshake the same end still fails
  // the handshake.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  auto done = stream->run([ssl] { return SSL_do_handshake(ssl); }, deadline, deadline);
  if (!done) return fail(std::move(done.error()));
  if (*done <= 0) return fail("the peer closed the connection during the TLS handshake");
  return stream;
}

int TlsStream::bio_read(char* data, int size) {
  BIO* bio = SSL_get_rbio(ssl_.get());
  BIO_clear_retry_flags(bio);
  // Whatever was written must reach the peer before its answer is awaited.
  if (!flush(/*even_deferred=*/true)) return -1;
  // A deadline already past: bytes that are there, or none.
  Clock::time_point deadline = without_waiting_ ? Clock::time_point{} : read_by_;
  auto got = transport_->read_some(std::span<char>(data, static_cast<size_t>(size)), deadline);
  if (got) {
    if (*got == 0) transport_ended_ = true;
    return static_cast<int>(*got);
  }
  if (without_waiting_ && got.error().kind() == ErrorKind::Timeout) {
    BIO_set_retry_read(bio);
    return -1;
  }
  transport_error_ = std::move(got.error());
  return -1;
}

int TlsStream::bio_write(const char* data, int size) {
  BIO_clear_retry_flags(SSL_get_wbio(ssl_.get()));
  if (holding_output_) {
    held_.append(data, static_cast<size_t>(size));
    return size;
  }
  std::string& output = pending_output();
  if (output.capacity() < kOutputRoom) output.reserve(kOutputRoom);
  output.append(data, static_cast<size_t>(size));
  return size;
}

Result<void> TlsStream::send_held_now() {
  if (held_.empty()) return ok();
  auto taken = transport_->write_now(held_);
  if (!taken) {
    transport_error_ = taken.error();
    return fail(std::move(taken.error()));
  }
  held_.erase(0, *taken);
  if (held_.empty()) std::string().swap(held_);
  return ok();
}

Result<void> TlsStream::flush(bool even_deferred, size_t* sent) {
  size_t taken = 0;
  if (sent == nullptr) sent = &taken;
  *sent = 0;
  if (holding_output_) return send_held_now();
  if (deferring_output_ && !even_deferred) return ok();
  // Records held from a write that did not wait go first.
  if (!held_.empty()) {
    auto written = transport_->write_all(held_, write_limit_);
    std::string().swap(held_);
    if (!written) {
      transport_error_ = written.error();
      return fail(std::move(written.error()));
    }
  }
  std::string& output = pending_output();
  if (output.empty()) return ok();
  auto written = transport_->write_counted(output, write_limit_, *sent);
  output.clear();
  if (!written) {
    transport_error_ = written.error();
    return fail(std::move(written.error()));
  }
  return ok();
}

template <class Operation>
Result<int> TlsStream::run(Operation operation, Clock::time_point read_by, const WriteLimit& limit) {
  read_by_ = read_by;
  write_limit_ = limit;
  transport_error_.reset();
  ERR_clear_error();
  int result = operation();
  int error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
  // Looked at before failure() describes the error, which empties the queue.
  const bool queue_empty = ERR_peek_error() == 0;
  // Alerts and records of a failed call go out too, where they can.
  Error failed = error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL ? failure() : Error();
  auto flushed = flush();
  switch (error) {
    case SSL_ERROR_NONE:
      if (!flushed) return fail(std::move(flushed.error()));
      return result;
    case SSL_ERROR_ZERO_RETURN:
      // close_notify, or the transport's end (SSL_OP_IGNORE_UNEXPECTED_EOF).
      return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // Only an operation that does not wait meets these: the peer's next
      // records are not there yet.
      return fail("nothing there yet", ErrorKind::Timeout);
    case SSL_ERROR_SYSCALL:
      if (!transport_error_ && queue_empty) return fail("the TLS connection failed with no cause given");
      return fail(std::move(failed));
    default:
      return fail(std::move(failed));
  }
}

Error TlsStream::failure() {
  if (transport_error_) return *transport_error_;
  Error error = mitm_ca::openssl_error("TLS failure");
  long verdict = SSL_get_verify_result(ssl_.get());
  if (verdict != X509_V_OK && !SSL_is_server(ssl_.get())) {
    error.context(fmt::format("{} ({})", error.outer(), X509_verify_cert_error_string(verdict)));
  }
  return error;
}

bool TlsStream::has_buffered_input() const {
  // A read ahead may already have taken the peer's close_notify, or met the
  // transport's end: the next read returns at once, whatever the socket says.
  return SSL_has_pending(ssl_.get()) == 1 || (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0 ||
         transport_ended_ || transport_->has_buffered_input();
}

bool TlsStream::has_input_now() {
  if (has_buffered_input()) return true;
  if (!transport_->has_input_now()) return false;
  // Records arrived: OpenSSL takes in what only keeps the session going
  // (session tickets, key updates); data, a close or a failure stay.
  read_by_ = Clock::time_point{};
  write_limit_ = WriteLimit(Clock::time_point{});
  transport_error_.reset();
  ERR_clear_error();
  without_waiting_ = true;
  char byte;
  int peeked = SSL_peek(ssl_.get(), &byte, 1);
  without_waiting_ = false;
  int error = peeked > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), peeked);
  ERR_clear_error();
  (void)flush();
  return error != SSL_ERROR_WANT_READ;
}

Result<void> TlsStream::wait_readable(Clock::time_point deadline) {
  if (has_buffered_input()) return ok();
  // Input already there: no wait, and the thread's buffers stay warm.
  if (transport_->wait_readable(Clock::time_point{})) return ok();
  // The connection falls idle: the records a large write left in the
  // thread's output buffer are not kept for the whole wait.
  hand_back_tls_output_buffer();
  return transport_->wait_readable(deadline);
}

Result<size_t> TlsStream::read_some(std::span<char> buffer, Clock::time_point deadline) {
  // OpenSSL takes its record buffer before it reads: an idle connection waits
  // here instead, without one.
  if (auto ready = wait_readable(deadline); !ready) return fail(std::move(ready.error()));
  return read_records(buffer, deadline);
}

Result<std::optional<size_t>> TlsStream::read_now(std::span<char> buffer) {
  // A record without data (a key update, a session ticket) gives nothing
  // rather than a wait for the data that may never follow; what OpenSSL
  // answers to it is held, not waited on.
  FlagSet not_waiting(without_waiting_);
  FlagSet holding(holding_output_);
  auto got = read_records(buffer, Clock::time_point{});
  if (!got && got.error().kind() == ErrorKind::Timeout) return std::nullopt;
  if (!got) return fail(std::move(got.error()));
  return *got;
}

Result<size_t> TlsStream::read_records(std::span<char> buffer, Clock::time_point deadline) {
  int size = static_cast<int>(std::min<size_t>(buffer.size(), INT_MAX));
  auto got = run([&] { return SSL_read(ssl_.get(), buffer.data(), size); }, deadline, deadline);
  if (!got) return fail(std::move(got.error()));
  auto total = static_cast<size_t>(*got);
  // A record holds at most 16 KiB: further records that have already arrived
  // are decrypted into the same buffer, so the caller passes on a few large
  // pieces rather than many small ones. Nothing here waits for the peer.
  {
    FlagSet not_waiting(without_waiting_);
    while (total > 0 && total < buffer.size()) {
      ERR_clear_error();
      int more = SSL_read(ssl_.get(), buffer.data() + total,
                          static_cast<int>(std::min<size_t>(buffer.size() - total, INT_MAX)));
      // Nothing more yet, or an end or error that the next call meets again.
      if (more <= 0) break;
      total += static_cast<size_t>(more);
    }
  }
  ERR_clear_error();
  (void)flush();
  return total;
}

Result<size_t> TlsStream::write_now(std::string_view bytes) {
  FlagSet not_waiting(without_waiting_);
  FlagSet holding(holding_output_);
  if (auto sent = send_held_now(); !sent) return fail(std::move(sent.error()));
  // What the peer has no room for waits whole: a record at a time keeps
  // that to one record.
  if (!held_.empty() || bytes.empty()) return 0;
  int step = static_cast<int>(std::min(bytes.size(), kTlsRecordPlaintext));
  auto written = run([&] { return SSL_write(ssl_.get(), bytes.data(), step); }, Clock::time_point{},
                     WriteLimit(Clock::time_point{}));
  if (!written && written.error().kind() == ErrorKind::Timeout) return 0;
  if (!written) return fail(std::move(written.error()));
  if (*written <= 0) return fail("the peer closed the TLS connection");
  return static_cast<size_t>(*written);
}

Result<void> TlsStream::write_all(std::string_view bytes, const WriteLimit& limit) {
  size_t delivered = 0;
  return write_counted(bytes, limit, delivered);
}

Result<void> TlsStream::write_counted(std::string_view bytes, const WriteLimit& limit, size_t& delivered) {
  delivered = 0;
  while (!bytes.empty()) {
    const size_t step = std::min(bytes.size(), kTlsWriteStep);
    // A record at a time into the buffer, sent together: where each record
    // ends in it tells how much plaintext reached the peer whole when the
    // transport takes only part.
    struct Record {
      size_t output_end;
      size_t plaintext_end;
    };
    std::vector<Record> records;
    std::optional<Error> failed;
    {
      FlagSet deferring(deferring_output_);
      size_t taken = 0;
      while (taken < step) {
        const int piece = static_cast<int>(std::min(step - taken, kTlsRecordPlaintext));
        auto written =
            run([&] { return SSL_write(ssl_.get(), bytes.data() + taken, piece); }, limit.next_wait(), limit);
        if (!written || *written <= 0) {
          failed = written ? Error("the peer closed the TLS connection") : std::move(written.error());
          break;
        }
        taken += static_cast<size_t>(*written);
        records.push_back({pending_output().size(), taken});
      }
    }
    // What was made goes out even after a failure: the thread's buffer is
    // left empty for the next stream it serves.
    size_t sent = 0;
    auto flushed = flush(/*even_deferred=*/false, &sent);
    // The socket took the output just now, after the records held before it.
    const uint64_t output_start = delivery_ ? delivery_->socket_bytes() - sent : 0;
    size_t whole = 0;
    for (const Record& record : records) {
      if (record.output_end > sent) break;
      whole = record.plaintext_end;
      if (delivery_) delivery_->record_ended(output_start + record.output_end, plaintext_written_ + whole);
    }
    plaintext_written_ += whole;
    delivered += whole;
    if (!flushed) return fail(std::move(flushed.error()));
    if (failed) return fail(std::move(*failed));
    bytes.remove_prefix(step);
  }
  return ok();
}

void TlsStream::close(Clock::time_point deadline) {
  read_by_ = deadline;
  write_limit_ = deadline;
  // Records held go first: they are what the peer was handed. Where the
  // peer knows the response's end from its framing, the close_notify
  // follows once all of it has been acknowledged: a peer that has read the
  // whole response and closes with the close_notify unread resets the
  // connection, and that reset must not overtake the acknowledgements of
  // the response, or a client that took everything would seem to have cut
  // it. A peer that reads until the close reads the close_notify too, and
  // waits for it: a client that acknowledges late (delayed ACKs) would get
  // its end that much later.
  (void)flush();
  if (!end_is_the_close_) transport_->wait_until_taken();
  ERR_clear_error();
  // Our close_notify only: the peer's is not waited for.
  (void)SSL_shutdown(ssl_.get());
  (void)flush();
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
                                                   std::chrono::milliseconds handshake_timeout,
                                                   ConnectionSockets* sockets) {
  auto tcp = TcpStream::connect(fmt::format("{}:{}", host, port), connect_timeout, sockets);
  if (!tcp) return fail(std::move(tcp.error()));
  if (tls_settings == nullptr) return std::unique_ptr<ByteStream>(std::move(*tcp));
  auto ssl = new_origin_connection(tls_settings, host, port);
  if (!ssl) return fail(std::move(ssl.error()).context(fmt::format("invalid server name '{}'", host)));
  auto tls = TlsStream::connect(std::move(*ssl), std::move(*tcp), deadline_after(handshake_timeout));
  if (!tls) return fail(std::move(tls.error()));
  return std::unique_ptr<ByteStream>(std::move(*tls));
}

}  // namespace brevanto::network_proxy
