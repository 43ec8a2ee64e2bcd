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
  auto tcp = TcpStream::connect(address, timings.connect_timeout);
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

 private:
  const ConnectionContext& context_;
  std::string connect_host_;
  uint16_t port_;
  std::unique_ptr<ByteStream> stream_;
};

class OpenUpstream : public Upstream {
 public:
  explicit OpenUpstream(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
  Result<ByteStream*> get() override { return stream_.get(); }

 private:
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
  Result<void> wait_readable(Clock::time_point deadline) override { return inner_.wait_readable(deadline); }
  void close(Clock::time_point deadline) override { inner_.close(deadline); }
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

std::unique_ptr<Upstream> open_upstream(std::unique_ptr<ByteStream> stream) {
  return std::make_unique<OpenUpstream>(std::move(stream));
}

void serve_intercepted(ByteStream& client_stream, std::string pending, std::string_view host, bool is_https,
                       Upstream& upstream, const ConnectionContext& context) {
  const Timings& timings = context.options.timings;
  Locked<ProxyState>& state = *context.state;
  ArrivalClock client(client_stream);
  std::string upstream_pending;
  while (true) {
    std::shared_ptr<NetworkHandler> handler = state.lock()->handler;
    uint64_t waiting_since_ms = unix_time_ms();
    client.restart();
    RequestRead read = read_request(client, pending, host, timings, context.budget.get());
    if (!answer_refused_request(client, read.status, context)) return;
    ParsedRequest& request = read.request;
    uint64_t started_at_ms = client.first_byte_ms().value_or(waiting_since_ms);

    Disposition disposition = Disposition::None;
    if (handler) {
      tell_request(handler, request, host, is_https);
      RequestDecision decision = ask_on_request(handler, request, host, is_https, timings);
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
        if (!client.write_all(response.raw, write_limit(timings))) return;
        tell_response(handler, request, response, host, is_https, Disposition::Mocked);
        bool close = has_connection_close(response.headers);
        record_entry(state, std::move(request), std::move(response), host, is_https, Disposition::Mocked,
                     started_at_ms);
        if (close) return;
        continue;
      }
    }

    std::string upstream_host(host);
    bool upstream_https = is_https;
    ProxyResponse response;
    // Set when the response went to the client as it arrived and only the
    // start of its body is held: the whole body's length.
    std::optional<uint64_t> relayed_size;
    bool reusable = true;
    if (request.override_origin) {
      const OverrideOrigin& origin = *request.override_origin;
      // The port stays in what the handler and the record see, as for the
      // request's own origin.
      upstream_host = origin.host_header_value();
      upstream_https = origin.tls;
      auto fetched = fetch_upstream(origin.url(request.target), request.method, request.headers, request.body);
      if (!fetched) {
        // The transparent HTTP flow answers the bare 502 and records nothing.
        if (is_https) {
          write_bad_gateway(client, request, upstream_host, disposition, handler, upstream_https, state,
                            started_at_ms, fetched.error().outer(), timings);
        } else {
          log_bad_gateway(upstream_host, fetched.error().outer());
          (void)client.write_all(kBareBadGatewayReply, write_limit(timings));
        }
        return;
      }
      response = std::move(*fetched);
      // The fetch undid the origin's framing; the client gets it re-encoded.
      response.raw = reencode_response(response, request.method);
    } else {
      auto origin = upstream.get();
      if (!origin) {
        write_bad_gateway(client, request, host, disposition, handler, is_https, state, started_at_ms,
                          origin.error().outer(), timings);
        return;
      }
      if (!(*origin)->write_all(request.raw, write_limit(timings))) return;
      // Only a handler's on_response needs the response whole; without one
      // it goes on to the client as it arrives.
      ResponseRead got = relay_response(**origin, upstream_pending, host, request.method, client, timings,
                                        handler ? Relay::WhenTooLarge : Relay::AsItArrives, context.budget.get());
      if (got.status == ReadStatus::Invalid) {
        write_bad_gateway(client, request, host, disposition, handler, is_https, state, started_at_ms, got.problem,
                          timings);
        return;
      }
      if (got.status != ReadStatus::Message || got.client_write_failed) return;
      response = std::move(got.response);
      if (got.relayed) relayed_size = got.body_size;
      reusable = got.reusable;
    }

    if (!relayed_size) {
      if (handler) {
        ask_on_response(handler, request, upstream_host, upstream_https, response, timings);
        response.raw = reencode_response(response, request.method);
      }
      if (!client.write_all(response.raw, write_limit(timings))) return;
    }
    // A response that ran until the origin closed leaves nothing to reuse.
    bool close = has_connection_close(response.headers) || !reusable;
    if (handler) tell_response(handler, request, response, upstream_host, upstream_https, disposition);
    record_entry(state, std::move(request), std::move(response), upstream_host, upstream_https, disposition,
                 started_at_ms, relayed_size);
    if (close) return;
  }
}

}  // namespace brevanto::network_proxy
