// The keep-alive flow of intercepted connections: decrypted HTTPS (after a
// CONNECT or on a redirected TLS connection) and transparent plain HTTP.
#include <fmt/format.h>

#include <optional>

#include "base/clock.h"
#include "base/log.h"
#include "mitm_ca/openssl_handles.h"
#include "network_proxy/fetch.h"
#include "network_proxy/flows.h"
#include "network_proxy/handler_calls.h"
#include "network_proxy/http_codec.h"
#include "network_proxy/http_parse.h"
#include "network_proxy/readers.h"
#include "network_proxy/streams.h"
#include "network_proxy/tls_stream.h"

namespace brevanto::network_proxy {

namespace {

// An established TLS connection to the origin; every failure is also logged
// here, in the words of its step.
Result<std::unique_ptr<ByteStream>> connect_tls_upstream(const ConnectionContext& context,
                                                         const std::string& connect_host, uint16_t port) {
  const Timings& timings = context.options.timings;
  std::string address = fmt::format("{}:{}", connect_host, port);
  auto tcp = TcpStream::connect(address, timings.connect_timeout, context.sockets.get());
  if (!tcp) {
    if (tcp.error().kind() == ErrorKind::Timeout) {
      BLOG_DEBUG(kLogTarget, fmt::format("CONNECT timed out to {}", address));
    } else {
      BLOG_DEBUG(kLogTarget, fmt::format("CONNECT failed to {}: {}", address, tcp.error().outer()));
    }
    return fail(fmt::format("connecting to {}: {}", address, tcp.error().outer()));
  }
  std::shared_ptr<SSL_CTX> tls_settings = context.state->lock()->tls_client_config;
  // The name verified is the one the client was shown a certificate for.
  auto ssl = new_origin_connection(tls_settings.get(), connect_host, port);
  if (!ssl) {
    BLOG_DEBUG(kLogTarget, fmt::format("Invalid server name '{}': {}", connect_host, ssl.error().outer()));
    return fail(fmt::format("invalid server name '{}': {}", connect_host, ssl.error().outer()));
  }
  auto tls = TlsStream::connect(std::move(*ssl), std::move(*tcp), deadline_after(timings.handshake_timeout));
  if (!tls) {
    BLOG_DEBUG(kLogTarget, fmt::format("TLS handshake with upstream {} failed: {}", connect_host, tls.error().outer()));
    return fail(fmt::format("TLS handshake with {}: {}", address, tls.error().outer()));
  }
  return std::unique_ptr<ByteStream>(std::move(*tls));
}

class LazyTlsUpstream : public Upstream {
 public:
  LazyTlsUpstream(const ConnectionContext& context, std::string connect_host, uint16_t port)
      : context_(context), connect_host_(std::move(connect_host)), port_(port) {}
  ~LazyTlsUpstream() override {
    if (stream_) stream_->close(deadline_after(context_.options.timings.write_timeout));
  }
  Result<ByteStream*> get() override {
    if (!stream_) {
      auto connected = connect_tls_upstream(context_, connect_host_, port_);
      if (!connected) return fail(std::move(connected.error()));
      stream_ = std::move(*connected);
    }
    return stream_.get();
  }
  void drop() override { stream_.reset(); }

 private:
  const ConnectionContext& context_;
  std::string connect_host_;
  uint16_t port_;
  std::unique_ptr<ByteStream> stream_;
};

class TcpUpstream : public Upstream {
 public:
  TcpUpstream(const ConnectionContext& context, std::string address, std::unique_ptr<ByteStream> first)
      : context_(context), address_(std::move(address)), stream_(std::move(first)) {}
  Result<ByteStream*> get() override {
    if (!stream_) {
      auto connected = TcpStream::connect(address_, context_.options.timings.connect_timeout, context_.sockets.get());
      if (!connected) {
        BLOG_DEBUG(kLogTarget, fmt::format("Failed to connect to {}: {}", address_, connected.error().outer()));
        return fail(fmt::format("connecting to {}: {}", address_, connected.error().outer()));
      }
      stream_ = std::move(*connected);
    }
    return stream_.get();
  }
  void drop() override { stream_.reset(); }

 private:
  const ConnectionContext& context_;
  std::string address_;
  std::unique_ptr<ByteStream> stream_;
};

// Notes when a request's first byte arrives, so an exchange's duration does
// not include the time the connection sat idle before it.
class ArrivalClock : public ByteStream {
 public:
  explicit ArrivalClock(ByteStream& inner) : inner_(inner) {}
  Result<size_t> read_some(std::span<char> buffer, Clock::time_point deadline) override {
    auto got = inner_.read_some(buffer, deadline);
    if (got && *got > 0 && !first_byte_ms_) first_byte_ms_ = unix_time_ms();
    return got;
  }
  Result<void> write_all(std::string_view bytes, const WriteLimit& limit) override {
    return inner_.write_all(bytes, limit);
  }
  Result<void> write_counted(std::string_view bytes, const WriteLimit& limit, size_t& delivered) override {
    return inner_.write_counted(bytes, limit, delivered);
  }
  Result<void> wait_readable(Clock::time_point deadline) override { return inner_.wait_readable(deadline); }
  int socket() const override { return inner_.socket(); }
  bool has_buffered_input() const override { return inner_.has_buffered_input(); }
  bool has_input_now() override { return inner_.has_input_now(); }
  void close(Clock::time_point deadline) override { inner_.close(deadline); }
  void wait_until_taken() override { inner_.wait_until_taken(); }
  void response_ends_at_close() override { inner_.response_ends_at_close(); }
  Result<std::optional<size_t>> read_now(std::span<char> buffer) override { return inner_.read_now(buffer); }
  Result<size_t> write_now(std::string_view bytes) override { return inner_.write_now(bytes); }
  size_t output_held() const override { return inner_.output_held(); }
  void restart() { first_byte_ms_.reset(); }
  std::optional<uint64_t> first_byte_ms() const { return first_byte_ms_; }

 private:
  ByteStream& inner_;
  std::optional<uint64_t> first_byte_ms_;
};

}  // namespace

std::unique_ptr<Upstream> lazy_tls_upstream(const ConnectionContext& context, std::string connect_host,
                                            uint16_t port) {
  return std::make_unique<LazyTlsUpstream>(context, std::move(connect_host), port);
}

std::unique_ptr<Upstream> tcp_upstream(const ConnectionContext& context, std::string address,
                                       std::unique_ptr<ByteStream> first) {
  return std::make_unique<TcpUpstream>(context, std::move(address), std::move(first));
}

namespace {

// A fresh connection to the origin a route moved a request to, and the
// request as it goes there (the upstream fetch's head: that origin is
// addressed as the fetch would address it).
struct OverrideExchange {
  std::unique_ptr<ByteStream> stream;
  std::string request;
};

Result<OverrideExchange> open_override(const ConnectionContext& context, const Origin& origin,
                                       const ParsedRequest& request) {
  const Timings& timings = context.options.timings;
  auto head = fetch_request_head(origin.url(request.target), request.method, request.headers, request.body);
  if (!head) return fail(fmt::format("cannot address {}", origin.url(request.target)));
  std::shared_ptr<SSL_CTX> tls_settings = origin.tls ? context.state->lock()->tls_client_config : nullptr;
  auto stream = connect_origin(origin.host, origin.port, tls_settings.get(), timings.connect_timeout,
                               timings.handshake_timeout, context.sockets.get());
  if (!stream) return fail(std::move(stream.error()));
  return OverrideExchange{std::move(*stream), *head + request.body};
}

}  // namespace

void serve_intercepted(ByteStream& client_stream, std::string pending, std::string_view host, bool is_https,
                       Upstream& upstream, const ConnectionContext& context) {
  const Timings& timings = context.options.timings;
  Locked<ProxyState>& state = *context.state;
  ArrivalClock client(client_stream);
  // Every request on the connection is for the origin it names: a target
  // naming another is refused by the read.
  Origin connection_origin;
  connection_origin.tls = is_https;
  if (auto named = split_authority(host, is_https ? 443 : 80)) {
    connection_origin.host = std::move(named->host);
    connection_origin.port = named->port;
  }
  std::string upstream_pending;
  // The upstream connection carried an exchange already: before the next it
  // is checked for an origin that closed it meanwhile.
  bool upstream_used = false;
  while (true) {
    std::shared_ptr<NetworkHandler> handler = state.lock()->handler;
    uint64_t waiting_since_ms = unix_time_ms();
    client.restart();
    RequestRead read = read_request(client, pending, host, timings, context.budget.get(), &connection_origin);
    uint64_t started_at_ms = client.first_byte_ms().value_or(waiting_since_ms);
    if (!answer_refused_request(client, read, exchange_url(host, read.request.target, is_https), is_https,
                                started_at_ms, context)) {
      return;
    }
    ParsedRequest& request = read.request;

    Disposition disposition = Disposition::None;
    if (handler) {
      tell_request(handler, request, host, is_https);
      RequestDecision decision = ask_on_request(handler, request, host, is_https, timings, context.sockets);
      // The stop released the request: it is recorded as it stood, and
      // whatever was decided, or is decided later, goes nowhere.
      if (record_if_stopped(state, exchange_url(host, request.target, is_https), request, is_https,
                            Disposition::None, started_at_ms)) {
        return;
      }
      if (std::holds_alternative<Continue>(decision)) {
        request.raw = reencode_request(request);
        disposition = Disposition::Continued;
      } else if (auto* respond = std::get_if<Respond>(&decision)) {
        ProxyResponse& response = respond->response;
        if (response.status == 0) {
          tell_response(handler, request, response, host, is_https, Disposition::Aborted);
          record_entry(state, std::move(request), std::move(response), host, is_https, Disposition::Aborted,
                       started_at_ms);
          return;
        }
        if (response.raw.empty()) response.raw = reencode_response(response, request.method);
        // Bytes that do not end by their own framing (a fetched response
        // cut short, or one that ran until its origin closed) end with the
        // connection, as does the answer to a request that ends it.
        bool close = read.ends_connection || has_connection_close(response.headers) ||
                     !response_complete(response.raw, request.method) ||
                     response_ends_connection(response.raw, request.method);
        const bool until_close = response_runs_until_close(response.raw, request.method);
        if (!response.cut.empty()) log_cut_exchange(exchange_url(host, request.target, is_https), response.cut);
        // One the client did not take whole is recorded too, as far as it
        // reached the client.
        std::string note;
        auto written = write_made_up(
            client, response, request.method, context,
            [&] { tell_response(handler, request, response, host, is_https, Disposition::Mocked); }, note);
        record_entry(state, std::move(request), std::move(response), host, is_https, Disposition::Mocked,
                     started_at_ms, {.note = std::move(note)});
        if (close || !written) {
          if (until_close) client.response_ends_at_close();
          return;
        }
        continue;
      }
    }

    std::string upstream_host(host);
    bool upstream_https = is_https;
    // Where this request goes: the connection the client's requests share,
    // or one of its own to the origin a route moved it to.
    ByteStream* origin = nullptr;
    std::string* origin_pending = &upstream_pending;
    std::optional<OverrideExchange> moved;
    std::string override_pending;
    std::string_view request_bytes = request.raw;
    if (request.override_origin) {
      const Origin& override_origin = *request.override_origin;
      // The port stays in what the handler and the record see, as for the
      // request's own origin.
      upstream_host = override_origin.host_header_value();
      upstream_https = override_origin.tls;
      auto opened = open_override(context, override_origin, request);
      if (!opened) {
        write_bad_gateway(client, request, upstream_host, disposition, handler, upstream_https, state,
                          started_at_ms, opened.error().outer(), timings);
        return;
      }
      moved = std::move(*opened);
      origin = moved->stream.get();
      origin_pending = &override_pending;
      request_bytes = moved->request;
    }
    // Only a handler that changes responses needs one whole; otherwise it
    // goes on to the client as it arrives, status line and framing as sent.
    const bool hold = handler && handler->changes_responses();
    ResponseRead got;
    // The error of a request the origin answered before it took it whole.
    std::string request_cut;
    // The shared connection may have been closed by its origin just as the
    // request went out: a request that met only that end, on a connection
    // that served earlier ones, is tried once more on a new connection when
    // repeating it is harmless. One that got any answer is never repeated.
    for (int attempt = 0;; ++attempt) {
      const bool reused = !moved && upstream_used;
      if (!moved) {
        auto opened = upstream.get();
        if (opened && reused && (*opened)->has_input_now()) {
          BLOG_DEBUG(kLogTarget, fmt::format("The origin closed the idle connection for {}; opening another", host));
          upstream.drop();
          upstream_pending.clear();
          opened = upstream.get();
        }
        if (!opened) {
          write_bad_gateway(client, request, host, disposition, handler, is_https, state, started_at_ms,
                            opened.error().outer(), timings);
          return;
        }
        origin = *opened;
        upstream_used = true;
      }
      const bool may_repeat = reused && attempt == 0 && is_idempotent(request.method);
      auto written = origin->write_all(request_bytes, write_limit(timings));
      // An origin may answer before it has taken the whole request (refusing
      // an upload) and stop reading: that answer is the exchange's. Only one
      // that is there already counts, so a write that timed out waits no
      // longer.
      const bool answer_looked_for = written || origin->has_input_now();
      if (answer_looked_for) {
        got = relay_response(*origin, *origin_pending, upstream_host, request.method, client, timings,
                             hold ? Relay::WhenTooLarge : Relay::AsItArrives, context.budget.get());
      }
      bool met_only_the_end = !answer_looked_for || got.no_answer;
      // The stop ends the connection it would go on, and every new one.
      if (may_repeat && met_only_the_end && !capture_stopping(state)) {
        BLOG_DEBUG(kLogTarget, fmt::format("The origin for {} closed its connection as the request came; sending it "
                                           "again on a new one",
                                           host));
        upstream.drop();
        upstream_pending.clear();
        continue;
      }
      if (!written && met_only_the_end) {
        write_bad_gateway(client, request, upstream_host, disposition, handler, upstream_https, state, started_at_ms,
                          fmt::format("writing the request: {}", written.error().outer()), timings);
        return;
      }
      if (!written) {
        // The rest of the request is still the origin's to read.
        request_cut = written.error().outer();
        got.reusable = false;
      }
      break;
    }
    const std::string url = exchange_url(upstream_host, request.target, upstream_https);
    if (got.status != ReadStatus::Message) {
      if (got.client_gone) {
        if (!record_if_stopped(state, url, request, upstream_https, disposition, started_at_ms)) {
          record_entry(state, std::move(request), ProxyResponse{}, upstream_host, upstream_https, disposition,
                       started_at_ms, {.note = "the client closed the connection before the origin answered"});
        }
      } else if (got.timed_out) {
        write_gateway_timeout(client, request, upstream_host, disposition, handler, upstream_https, state,
                              started_at_ms, got.problem, timings);
      } else {
        write_bad_gateway(client, request, upstream_host, disposition, handler, upstream_https, state,
                          started_at_ms, got.problem, timings);
      }
      return;
    }
    ProxyResponse response = std::move(got.response);
    // A response the stop ended is recorded as far as it came, its end the
    // stop's (which the record's note says) rather than the origin's.
    bool stopped = capture_stopping(state);
    if (stopped) response.cut.clear();
    const bool cut = !response.cut.empty();
    const bool upgraded = response.status == 101 && !cut && request_cut.empty() && !stopped;
    if (!got.relayed) {
      // A cut message goes on as the bytes that came; only a whole one may
      // be changed, and then it is framed again. Once the stop has ended the
      // exchange, nobody is there to receive it: the interceptor is not asked.
      if (hold && !cut && !upgraded && !stopped) {
        ask_on_response(handler, request, upstream_host, upstream_https, response, timings, context.sockets);
        // What the interceptor made of it is framed anew.
        got.layout.reset();
        if (response.raw.empty()) {
          // Framed again with a length, so the end of the origin's
          // connection no longer tells the client where it ends: say it.
          if ((!got.reusable || got.ends_connection || read.ends_connection) &&
              !has_connection_close(response.headers)) {
            response.headers.push_back({"Connection", "close"});
          }
          response.raw = reencode_response(response, request.method);
        }
      }
      write_whole_response(client, response, request.method, got.layout, write_limit(timings), got);
    }
    // A stop that came while the response was written failed the write, not
    // its client.
    stopped = stopped || capture_stopping(state);
    if (got.client_write_failed && !stopped) {
      BLOG_DEBUG(kLogTarget, fmt::format("The client of {} stopped taking the response: {}", url, got.client_error));
    }
    RecordDetails details = relay_details(got, request_cut, stopped);
    if (cut) log_cut_exchange(url, response.cut);
    if (upgraded && !got.client_write_failed) details.note = kUpgradedNote;
    // A response that ran until the origin closed leaves nothing to reuse,
    // and one cut short leaves the client nothing to read the next from. A
    // client told the connection ends (an HTTP/1.0 response without
    // keep-alive), or whose request ended it (an HTTP/1.0 request without
    // keep-alive, whatever the origin answered), may read until it does.
    bool close = read.ends_connection || has_connection_close(request.headers) ||
                 has_connection_close(response.headers) || !got.reusable || got.ends_connection || cut ||
                 got.client_write_failed || stopped;
    // The bytes the client was given, as they came or framed anew, may end
    // only where its connection does.
    const bool until_close =
        got.relayed || got.layout ? got.until_close : response_runs_until_close(response.raw, request.method);
    if (handler) tell_response(handler, request, response, upstream_host, upstream_https, disposition);
    const uint64_t entry = record_entry(state, std::move(request), std::move(response), upstream_host,
                                        upstream_https, disposition, started_at_ms, std::move(details));
    if (upgraded && !got.client_write_failed) {
      // The upgrade's own messages are gone: the relay counts only the
      // buffers of its bytes in passage.
      read.share.release();
      got.share.release();
      relay_upgraded(client, std::move(pending), *origin, std::move(*origin_pending), upstream_host, timings,
                     context.budget.get());
      note_if_stopped(state, entry);
      return;
    }
    if (moved) moved->stream->close(deadline_after(timings.write_timeout));
    if (close) {
      if (until_close) client.response_ends_at_close();
      return;
    }
  }
}

}  // namespace brevanto::network_proxy
