// The forward-proxy flow: one request with an absolute target, sent to its
// origin on a connection of its own that the origin is asked to close.
#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "network_proxy/fetch.h"
#include "network_proxy/flows.h"
#include "network_proxy/handler_calls.h"
#include "network_proxy/http_codec.h"
#include "network_proxy/http_parse.h"
#include "network_proxy/readers.h"
#include "network_proxy/tls_stream.h"

namespace brevanto::network_proxy {

namespace {

constexpr std::string_view kUnparsableUrlReply = "HTTP/1.1 400 Bad Request\r\n\r\n";

// The request as it goes to the origin: every Connection header becomes
// "Connection: close" (one is added when there was none), Proxy-Connection
// goes, and the rest is written sanitised with framing for the body.
std::string upstream_request(const ParsedRequest& request) {
  ParsedRequest out{request.method, request.target, {}, request.body, {}, std::nullopt};
  bool closed = false;
  for (const Header& header : request.headers) {
    if (equals_ignoring_ascii_case(header.name, "proxy-connection")) continue;
    if (equals_ignoring_ascii_case(header.name, "connection")) {
      if (!closed) out.headers.push_back({"Connection", "close"});
      closed = true;
      continue;
    }
    out.headers.push_back(header);
  }
  if (!closed) out.headers.push_back({"Connection", "close"});
  return reencode_request(out);
}

}  // namespace

void handle_http(ByteStream& client, std::string received, const std::string& target,
                 const ConnectionContext& context) {
  const Timings& timings = context.options.timings;
  Locked<ProxyState>& state = *context.state;
  uint64_t started_at_ms = unix_time_ms();
  // An https target goes out over TLS: the client asked for a secure origin.
  bool tls = target.starts_with("https://");
  std::optional<AuthorityAndPath> url = parse_http_url(target);
  std::optional<HostAndPort> origin = url ? split_authority(url->authority, tls ? 443 : 80) : std::nullopt;
  if (!origin) {
    BLOG_DEBUG(kLogTarget, fmt::format("Cannot parse URL: {}", target));
    (void)client.write_all(kUnparsableUrlReply, write_limit(timings));
    return;
  }
  // What the interceptor and the record see: the authority as the URL gave
  // it (a port other than the scheme's own stays, or a fetch or a recorded
  // URL would name another origin) and the scheme the client asked for.
  const std::string host = origin->port == (tls ? 443 : 80) ? origin->host
                                                            : fmt::format("{}:{}", origin->host, origin->port);
  const bool is_https = tls;

  RequestRead read = read_request(client, received, host, timings, context.budget.get());
  if (!answer_refused_request(client, read, target, is_https, started_at_ms, context)) return;
  ParsedRequest request = std::move(read.request);
  request.target = url->path;
  request.raw.clear();

  std::shared_ptr<NetworkHandler> handler = state.lock()->handler;
  Disposition disposition = Disposition::None;
  if (handler) {
    tell_request(handler, request, host, is_https);
    RequestDecision decision = ask_on_request(handler, request, host, is_https, timings);
    if (std::holds_alternative<Continue>(decision)) {
      disposition = Disposition::Continued;
    } else if (auto* respond = std::get_if<Respond>(&decision)) {
      ProxyResponse& response = respond->response;
      Disposition answered = response.status == 0 ? Disposition::Aborted : Disposition::Mocked;
      if (answered == Disposition::Mocked) {
        if (response.raw.empty()) response.raw = reencode_response(response, request.method);
        if (!response.cut.empty()) log_cut_exchange(target, response.cut);
        (void)client.write_all(response.raw, write_limit(timings));
      }
      tell_response(handler, request, response, host, is_https, answered);
      record_entry(state, std::move(request), std::move(response), host, is_https, answered, started_at_ms);
      return;
    }
  }

  // Where the request goes: its own origin, or the one a route moved it to,
  // addressed as the upstream fetch addresses it.
  std::string record_url = target;
  std::string address = fmt::format("{}:{}", origin->host, origin->port);
  std::string upstream_bytes;
  std::string upstream_host = host;
  bool upstream_tls = tls;
  Result<std::unique_ptr<ByteStream>> upstream = fail("not connected");
  if (request.override_origin) {
    const OverrideOrigin override_origin = *request.override_origin;
    request.override_origin.reset();
    upstream_host = override_origin.host_header_value();
    upstream_tls = override_origin.tls;
    record_url = exchange_url(upstream_host, request.target, upstream_tls);
    address = fmt::format("{}:{}", override_origin.host, override_origin.port);
    auto head = fetch_request_head(override_origin.url(request.target), request.method, request.headers, request.body);
    if (!head) {
      upstream = fail(fmt::format("cannot address {}", override_origin.url(request.target)));
    } else {
      upstream_bytes = *head + request.body;
      std::shared_ptr<SSL_CTX> tls_settings = upstream_tls ? context.state->lock()->tls_client_config : nullptr;
      upstream = connect_origin(override_origin.host, override_origin.port, tls_settings.get(),
                                timings.connect_timeout, timings.handshake_timeout);
    }
  } else {
    upstream_bytes = upstream_request(request);
    std::shared_ptr<SSL_CTX> tls_settings = tls ? context.state->lock()->tls_client_config : nullptr;
    upstream = connect_origin(origin->host, origin->port, tls_settings.get(), timings.connect_timeout,
                              timings.handshake_timeout);
  }
  // The origin could not be had, answered what no client should be handed,
  // or never answered.
  auto answer_failure = [&](ProxyResponse failed, std::string_view reason) {
    if (failed.status == 504) {
      log_gateway_timeout(address, reason);
    } else {
      log_bad_gateway(address, reason);
    }
    (void)client.write_all(failed.status == 502 ? kBareBadGatewayReply : std::string_view(failed.raw),
                           write_limit(timings));
    failed.raw.clear();
    if (handler) tell_response(handler, request, failed, upstream_host, upstream_tls, disposition);
    record_entry_at(state, record_url, request, std::move(failed), upstream_tls, disposition, started_at_ms);
  };
  if (!upstream) {
    BLOG_DEBUG(kLogTarget, fmt::format("Failed to connect to {}: {}", address, upstream.error().outer()));
    answer_failure(bad_gateway_response(), upstream.error().outer());
    return;
  }
  if (auto written = (*upstream)->write_all(upstream_bytes, write_limit(timings)); !written) {
    answer_failure(bad_gateway_response(), fmt::format("writing the request: {}", written.error().outer()));
    return;
  }
  std::string().swap(upstream_bytes);

  std::string upstream_pending;
  // This flow never needs a response whole: it goes on as it arrives.
  ResponseRead got = relay_response(**upstream, upstream_pending, upstream_host, request.method, client, timings,
                                    Relay::AsItArrives, context.budget.get());
  ProxyResponse& response = got.response;
  if (got.status != ReadStatus::Message) {
    if (got.client_gone) {
      record_entry_at(state, record_url, std::move(request), ProxyResponse{}, upstream_tls, disposition, started_at_ms,
                      {.note = "the client closed the connection before the origin answered"});
    } else {
      answer_failure(got.timed_out ? proxy_error_response(504) : bad_gateway_response(), got.problem);
    }
    return;
  }
  if (!got.relayed) {
    if (auto written = client.write_all(response.raw, write_limit(timings)); !written) {
      got.client_write_failed = true;
      got.client_error = written.error().outer();
    }
  }
  (*upstream)->close(deadline_after(timings.write_timeout));
  BLOG_DEBUG(kLogTarget, "HTTP request captured", log::text("method", request.method), log::text("url", record_url),
             log::number("status_code", response.status), log::number("duration_ms", duration_since(started_at_ms)));
  RecordDetails details = relay_details(got);
  if (!response.cut.empty()) log_cut_exchange(record_url, response.cut);
  if (handler) tell_response(handler, request, response, upstream_host, upstream_tls, disposition);
  record_entry_at(state, record_url, std::move(request), std::move(response), upstream_tls, disposition, started_at_ms,
                  std::move(details));
}

}  // namespace brevanto::network_proxy
