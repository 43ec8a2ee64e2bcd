// The forward-proxy flow: one request with an absolute target, sent to its
// origin on a connection of its own that the origin is asked to close, or
// that carries the upgrade the client asked for.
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

// Headers about the connection they came on rather than the request (RFC
// 9110 §7.6.1), and the ones addressed to this proxy: none goes on as the
// client sent it. The proxy writes its own Connection line, and the body
// goes with a length (it was read whole).
constexpr std::string_view kHopByHop[] = {"connection", "keep-alive", "proxy-authorization", "proxy-connection",
                                          "te",         "trailer",    "transfer-encoding",   "upgrade"};

bool is_hop_by_hop(std::string_view name) {
  for (std::string_view hop : kHopByHop) {
    if (equals_ignoring_ascii_case(name, hop)) return true;
  }
  return false;
}

bool is_named(const std::vector<std::string_view>& names, std::string_view name) {
  for (std::string_view named : names) {
    if (equals_ignoring_ascii_case(named, name)) return true;
  }
  return false;
}

// Where the client's Host header stands: replaced by the URL's authority
// (RFC 9112 §3.2.2), or kept as a route's continue set it.
enum class HostHeader { FromUrl, AsItStands };

struct Forwarded {
  HeaderList headers;
  // The client asked to switch protocols, and the request asks the origin.
  bool upgrade = false;
};

// The request's headers as they go to the origin, in their order: the
// hop-by-hop ones and every one the Connection line names left out,
// "Connection: close" in place of the first Connection header (else at the
// end), one Content-Length for the body in place of the framing headers,
// and Host (at the front when there was none). An upgrade the client asked
// for (its Connection lists "upgrade" and an Upgrade header names the
// protocol) goes on instead: "Connection: Upgrade", with the other headers
// the line names that came along (h2c's HTTP2-Settings), and Upgrade.
Forwarded forwarded_headers(const HeaderList& headers, size_t body_size, std::string_view authority,
                            HostHeader host_header) {
  Forwarded out;
  const std::vector<std::string_view> options = header_items(headers, "connection");
  out.upgrade = is_named(options, "upgrade") && get_header(headers, "upgrade").has_value();
  std::vector<std::string_view> carried;
  if (out.upgrade) {
    for (std::string_view option : options) {
      if (is_hop_by_hop(option) || is_named({"close", "host", "content-length"}, option) ||
          is_named(carried, option) || !get_header(headers, option)) {
        continue;
      }
      carried.push_back(option);
    }
  }
  auto connection_line = [&] {
    std::string value = out.upgrade ? "Upgrade" : "close";
    for (std::string_view option : carried) value += fmt::format(", {}", option);
    return Header{"Connection", std::move(value)};
  };
  bool host_written = false;
  bool connection_written = false;
  bool length_written = false;
  for (const Header& header : headers) {
    const std::string_view name = header.name;
    if (equals_ignoring_ascii_case(name, "host")) {
      if (host_header == HostHeader::AsItStands) {
        out.headers.push_back(header);
      } else if (!host_written) {
        out.headers.push_back({header.name, std::string(authority)});
      }
      host_written = true;
    } else if (equals_ignoring_ascii_case(name, "content-length") ||
               equals_ignoring_ascii_case(name, "transfer-encoding")) {
      if (!length_written) out.headers.push_back({"Content-Length", std::to_string(body_size)});
      length_written = true;
    } else if (equals_ignoring_ascii_case(name, "connection")) {
      if (!connection_written) out.headers.push_back(connection_line());
      connection_written = true;
    } else if (out.upgrade && equals_ignoring_ascii_case(name, "upgrade")) {
      out.headers.push_back(header);
    } else if (!is_hop_by_hop(name) && (!is_named(options, name) || is_named(carried, name))) {
      out.headers.push_back(header);
    }
  }
  if (!host_written) out.headers.insert(out.headers.begin(), Header{"Host", std::string(authority)});
  if (!connection_written) out.headers.push_back(connection_line());
  if (!length_written && body_size > 0) {
    out.headers.push_back({"Content-Length", std::to_string(body_size)});
  }
  return out;
}

}  // namespace

void handle_http(ByteStream& client, std::string received, std::string_view method, const std::string& target,
                 const ConnectionContext& context) {
  const Timings& timings = context.options.timings;
  Locked<ProxyState>& state = *context.state;
  uint64_t started_at_ms = unix_time_ms();
  // The origin as it is looked up, sent on and recorded (its name without a
  // trailing dot, in lower case, an international one in ASCII), and the
  // target that goes there, in origin form.
  auto url = parse_absolute_target(method, target);
  if (!url) {
    BLOG_DEBUG(kLogTarget, fmt::format("Cannot parse URL: {}: {}", target, url.error()));
    (void)client.write_all(kUnparsableUrlReply, write_limit(timings));
    return;
  }
  const Origin& origin = url->origin;
  // An https target goes out over TLS: the client asked for a secure origin.
  const bool tls = origin.tls;
  // What the interceptor and the record see: the authority with a port
  // other than the scheme's own (or a fetch or a recorded URL would name
  // another origin) and the scheme the client asked for.
  const std::string host = origin.host_header_value();
  const bool is_https = tls;
  // The URL records give, made of the parts checked above alone.
  const std::string client_url = exchange_url(host, url->target, is_https);

  RequestRead read = read_request(client, received, host, timings, context.budget.get());
  if (!answer_refused_request(client, read, client_url, is_https, started_at_ms, context)) return;
  ParsedRequest request = std::move(read.request);
  request.target = url->target;
  request.raw.clear();

  std::shared_ptr<NetworkHandler> handler = state.lock()->handler;
  Disposition disposition = Disposition::None;
  // A Host a route's continue set is the route's choice; the client's own
  // gives way to the URL's.
  HostHeader host_header = HostHeader::FromUrl;
  if (handler) {
    const std::optional<std::string> client_host(get_header(request.headers, "host"));
    tell_request(handler, request, host, is_https);
    RequestDecision decision = ask_on_request(handler, request, host, is_https, timings, context.sockets);
    // The stop released the request: it is recorded as it stood, and
    // whatever was decided, or is decided later, goes nowhere.
    if (record_if_stopped(state, client_url, request, is_https, Disposition::None, started_at_ms)) return;
    if (std::holds_alternative<Continue>(decision)) {
      disposition = Disposition::Continued;
      if (get_header(request.headers, "host") != client_host) host_header = HostHeader::AsItStands;
    } else if (auto* respond = std::get_if<Respond>(&decision)) {
      ProxyResponse& response = respond->response;
      Disposition answered = response.status == 0 ? Disposition::Aborted : Disposition::Mocked;
      std::string note;
      auto tell = [&] { tell_response(handler, request, response, host, is_https, answered); };
      if (answered == Disposition::Mocked) {
        if (response.raw.empty()) response.raw = reencode_response(response, request.method);
        if (!response.cut.empty()) log_cut_exchange(client_url, response.cut);
        // One the client did not take whole is recorded too, as far as it
        // reached the client.
        (void)write_made_up(client, response, request.method, context, tell, note);
      } else {
        tell();
      }
      record_entry(state, std::move(request), std::move(response), host, is_https, answered, started_at_ms,
                   {.note = std::move(note)});
      return;
    }
  }

  // Where the request goes: its own origin, or the one a route moved it to,
  // addressed as the upstream fetch addresses it.
  std::string record_url = client_url;
  std::string address = fmt::format("{}:{}", origin.host, origin.port);
  std::string upstream_bytes;
  std::string upstream_host = host;
  bool upstream_tls = tls;
  bool upgrade = false;
  Result<std::unique_ptr<ByteStream>> upstream = fail("not connected");
  if (request.override_origin) {
    const Origin override_origin = *request.override_origin;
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
                                timings.connect_timeout, timings.handshake_timeout, context.sockets.get());
    }
  } else {
    // What the origin receives is what the record and the interceptor's
    // response event show.
    Forwarded forwarded = forwarded_headers(request.headers, request.body.size(), host, host_header);
    request.headers = std::move(forwarded.headers);
    upgrade = forwarded.upgrade;
    upstream_bytes = reencode_request(request);
    std::shared_ptr<SSL_CTX> tls_settings = tls ? context.state->lock()->tls_client_config : nullptr;
    upstream = connect_origin(origin.host, origin.port, tls_settings.get(), timings.connect_timeout,
                              timings.handshake_timeout, context.sockets.get());
  }
  // The origin could not be had, answered what no client should be handed,
  // or never answered.
  auto answer_failure = [&](ProxyResponse failed, std::string_view reason) {
    if (record_if_stopped(state, record_url, request, upstream_tls, disposition, started_at_ms)) return;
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
  ByteStream& origin_stream = **upstream;
  auto written = origin_stream.write_all(upstream_bytes, write_limit(timings));
  std::string().swap(upstream_bytes);
  // An origin may answer before it has taken the whole request (refusing an
  // upload) and stop reading: that answer is the exchange's. Only one that
  // is there already counts, so a write that timed out waits no longer.
  if (!written && !origin_stream.has_input_now()) {
    answer_failure(bad_gateway_response(), fmt::format("writing the request: {}", written.error().outer()));
    return;
  }

  std::string upstream_pending;
  // This flow never needs a response whole: it goes on as it arrives.
  ResponseRead got = relay_response(origin_stream, upstream_pending, upstream_host, request.method, client, timings,
                                    Relay::AsItArrives, context.budget.get());
  ProxyResponse& response = got.response;
  if (!written && got.no_answer) {
    answer_failure(bad_gateway_response(), fmt::format("writing the request: {}", written.error().outer()));
    return;
  }
  if (got.status != ReadStatus::Message) {
    if (!got.client_gone) {
      answer_failure(got.timed_out ? proxy_error_response(504) : bad_gateway_response(), got.problem);
    } else if (!record_if_stopped(state, record_url, request, upstream_tls, disposition, started_at_ms)) {
      record_entry_at(state, record_url, std::move(request), ProxyResponse{}, upstream_tls, disposition, started_at_ms,
                      {.note = "the client closed the connection before the origin answered"});
    }
    return;
  }
  if (!got.relayed) {
    write_whole_response(client, response, request.method, got.layout, write_limit(timings), got);
  }
  // A response the stop ended is recorded as far as it came, its end the
  // stop's (which the record's note says) rather than the origin's.
  const bool stopped = capture_stopping(state);
  if (stopped) response.cut.clear();
  const bool upgraded = upgrade && written && response.status == 101 && response.cut.empty() &&
                        !got.client_write_failed && !stopped;
  if (!upgraded) origin_stream.close(deadline_after(timings.write_timeout));
  BLOG_DEBUG(kLogTarget, "HTTP request captured", log::text("method", request.method), log::text("url", record_url),
             log::number("status_code", response.status), log::number("duration_ms", duration_since(started_at_ms)));
  RecordDetails details = relay_details(got, written ? "" : written.error().outer(), stopped);
  if (upgraded) details.note = kUpgradedNote;
  if (!response.cut.empty()) log_cut_exchange(record_url, response.cut);
  if (handler) tell_response(handler, request, response, upstream_host, upstream_tls, disposition);
  const uint64_t entry = record_entry_at(state, record_url, std::move(request), std::move(response), upstream_tls,
                                         disposition, started_at_ms, std::move(details));
  if (upgraded) {
    // The upgrade's own messages are gone: the relay counts only the
    // buffers of its bytes in passage.
    read.share.release();
    got.share.release();
    relay_upgraded(client, std::move(received), origin_stream, std::move(upstream_pending), upstream_host, timings,
                   context.budget.get());
    note_if_stopped(state, entry);
  }
}

}  // namespace brevanto::network_proxy
