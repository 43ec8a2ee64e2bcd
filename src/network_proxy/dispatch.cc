// The connection dispatcher: reads a new connection's first bytes, decides
// what it carries, and sets up the flow that serves it (the CONNECT and
// transparent TLS handshakes, the transparent HTTP origin, the PAC reply).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/host_name.h"
#include "base/log.h"
#include "base/text.h"
#include "mitm_ca/mitm_authority.h"
#include "network_proxy/flows.h"
#include "network_proxy/http_codec.h"
#include "network_proxy/http_parse.h"
#include "network_proxy/pac.h"
#include "network_proxy/streams.h"
#include "network_proxy/tls_stream.h"

namespace brevanto::network_proxy {

namespace {

constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// The content type of a TLS handshake record, a ClientHello's first byte.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

// A TLS handshake record: content type 22, protocol major 3, minor at most 4.
bool looks_like_tls(std::string_view bytes) {
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == kTlsHandshakeRecord && bytes[1] == 0x03 &&
         static_cast<unsigned char>(bytes[2]) <= 0x04;
}

// The 400 of a request the proxy cannot serve as it is written; `why` goes
// to the DEBUG log.
void answer_bad_request(ByteStream& client, std::string why, const ConnectionContext& context) {
  BLOG_DEBUG(kLogTarget, std::move(why));
  RequestRead refused;
  refused.status = ReadStatus::Invalid;
  answer_refused_request(client, refused, "", false, 0, context);
}

// Appends one read of the client to the buffer, by `head_deadline` at the
// latest; false (logged) when the client ended, failed or went silent.
bool read_more(ByteStream& client, std::string& buffer, const Timings& timings, Clock::time_point head_deadline) {
  Clock::time_point deadline = std::min(deadline_after(timings.read_timeout), head_deadline);
  Result<size_t> got = 0;
  if (buffer.empty()) {
    // A connection that has sent nothing yet holds no buffer: thousands of
    // idle ones cost the proxy next to no memory.
    char first[512];
    got = client.read_some(std::span<char>(first), deadline);
    if (got) buffer.assign(first, *got);
  } else {
    got = read_into(client, buffer, kReadBufferSize, deadline);
  }
  if (got && *got > 0) return true;
  if (!got && got.error().kind() == ErrorKind::Timeout) {
    BLOG_DEBUG(kLogTarget, "Proxy client header read timed out");
  } else if (!got) {
    BLOG_DEBUG(kLogTarget, fmt::format("Read error from proxy client: {}", got.error().outer()));
  }
  return false;
}

// The server side of an intercepted connection after its handshake (no
// stream when it failed), and what the handshake chose.
struct Interception {
  std::unique_ptr<TlsStream> stream;
  mitm_ca::CertificateChoice choice;
  std::optional<Error> error;
};

Interception intercept(std::unique_ptr<ByteStream> transport, const std::string& fallback_host,
                       ClientDelivery& delivery, const ConnectionContext& context) {
  Interception result;
  auto ssl = context.authority->new_server_connection(fallback_host);
  if (!ssl) {
    result.error = std::move(ssl.error());
    return result;
  }
  // A second reference, to read the certificate choice whatever the outcome.
  SSL_up_ref(ssl->get());
  mitm_ca::SslPtr watched(ssl->get());
  auto stream = TlsStream::accept(std::move(*ssl), std::move(transport),
                                  deadline_after(context.options.timings.handshake_timeout));
  if (const mitm_ca::CertificateChoice* choice = mitm_ca::certificate_choice(watched.get())) result.choice = *choice;
  if (stream) {
    result.stream = std::move(*stream);
    result.stream->report_delivery_to(delivery);
  } else {
    result.error = std::move(stream.error());
  }
  return result;
}

void serve_and_close(TlsStream& client, std::string_view host, Upstream& upstream, const ConnectionContext& context) {
  serve_intercepted(client, {}, host, true, upstream, context);
  client.close(deadline_after(context.options.timings.write_timeout));
}

void handle_connect(std::unique_ptr<TcpStream> client, std::string_view target, std::string after_head,
                    ClientDelivery& delivery, const ConnectionContext& context) {
  const Timings& timings = context.options.timings;
  auto parsed = parse_connect_target(target);
  if (!parsed) {
    answer_bad_request(*client, fmt::format("Rejecting a CONNECT to a malformed target: {}: {}", target, parsed.error()),
                       context);
    return;
  }
  const HostAndPort& connect = *parsed;
  if (!client->write_all(kConnectEstablished, write_limit(timings))) return;
  // A client may send its ClientHello right behind the CONNECT head. What it
  // sends first tells what the tunnel carries: TLS, or plain HTTP (a ws://
  // URL, or an http:// one sent through the tunnel).
  if (after_head.empty() &&
      !read_more(*client, after_head, timings, deadline_after(timings.handshake_timeout))) {
    return;
  }
  if (static_cast<unsigned char>(after_head.front()) != kTlsHandshakeRecord) {
    // What the interceptor and the record see names the port unless it is
    // plain HTTP's own.
    const std::string authority =
        connect.port == 80 ? connect.host : fmt::format("{}:{}", connect.host, connect.port);
    BLOG_DEBUG(kLogTarget, fmt::format("CONNECT tunnel to {} carries plain HTTP", authority));
    auto upstream = tcp_upstream(context, fmt::format("{}:{}", connect.host, connect.port));
    serve_intercepted(*client, std::move(after_head), authority, false, *upstream, context);
    return;
  }
  auto transport = std::make_unique<PrefixedStream>(std::move(client), std::move(after_head));
  Interception interception = intercept(std::move(transport), connect.host, delivery, context);
  const mitm_ca::CertificateChoice& choice = interception.choice;
  if (!interception.stream) {
    std::string reason = interception.error ? interception.error->outer() : "unknown failure";
    if (!choice.client_hello_read) {
      if (interception.error && interception.error->kind() == ErrorKind::Timeout) {
        BLOG_DEBUG(kLogTarget, fmt::format("CONNECT timed out reading TLS ClientHello for {}", connect.host));
      } else {
        BLOG_DEBUG(kLogTarget, fmt::format("CONNECT failed reading TLS ClientHello for {}: {}", connect.host, reason));
      }
    } else if (choice.refusal) {
      BLOG_DEBUG(kLogTarget, fmt::format("Refusing the TLS server name in a CONNECT tunnel to {}: {}", connect.host,
                                         *choice.refusal));
    } else if (choice.error) {
      BLOG_DEBUG(kLogTarget, fmt::format("Failed to generate MITM cert for {}: {}", choice.host, choice.error->outer()));
    } else {
      BLOG_DEBUG(kLogTarget, fmt::format("TLS handshake with client for {} failed: {}", choice.host, reason));
    }
    return;
  }
  auto upstream = lazy_tls_upstream(context, choice.host, connect.port);
  // A tunnel to a port other than 443 keeps it in what the interceptor and
  // the record see, or a fetch or a recorded URL would name another origin.
  const std::string authority =
      connect.port == 443 ? connect.host : fmt::format("{}:{}", connect.host, connect.port);
  serve_and_close(*interception.stream, authority, *upstream, context);
}

void handle_transparent_tls(std::unique_ptr<TcpStream> client, std::string received, const std::string& address,
                            ClientDelivery& delivery, const ConnectionContext& context) {
  BLOG_DEBUG(kLogTarget, "Detected transparent TLS connection", log::text("addr", address));
  // The address the device first dialled is not looked up: the name comes
  // from the ClientHello alone.
  constexpr std::string_view kDestinationHost = "";
  uint16_t port = context.options.transparent_tls_port;
  auto transport = std::make_unique<PrefixedStream>(std::move(client), std::move(received));
  Interception interception = intercept(std::move(transport), std::string(kDestinationHost), delivery, context);
  const mitm_ca::CertificateChoice& choice = interception.choice;
  if (!choice.client_hello_read) {
    if (interception.error && interception.error->kind() == ErrorKind::Timeout) {
      BLOG_DEBUG(kLogTarget, "timed out reading TLS ClientHello", log::text("dst_host", kDestinationHost),
                 log::number("dst_port", port));
    } else {
      BLOG_DEBUG(kLogTarget,
                 fmt::format("failed reading TLS ClientHello: {}",
                             interception.error ? interception.error->outer() : "unknown failure"),
                 log::text("dst_host", kDestinationHost), log::number("dst_port", port));
    }
    return;
  }
  BLOG_DEBUG(kLogTarget, "transparent TLS: extracted SNI from ClientHello", log::text("dst_host", kDestinationHost),
             log::number("dst_port", port), log::text("sni", choice.server_name));
  if (choice.host.empty()) {
    BLOG_DEBUG(kLogTarget, "transparent TLS: no SNI and no dst_host — cannot determine upstream, dropping",
               log::number("dst_port", port));
    return;
  }
  if (choice.refusal) {
    BLOG_DEBUG(kLogTarget, fmt::format("transparent TLS: refusing the server name: {}", *choice.refusal),
               log::number("dst_port", port));
    return;
  }
  if (choice.error) {
    BLOG_DEBUG(kLogTarget, fmt::format("cert mint failed for {}: {}", choice.host, choice.error->outer()));
    return;
  }
  if (!interception.stream) {
    BLOG_DEBUG(kLogTarget, fmt::format("client TLS handshake failed for {}: {}", choice.host,
                                       interception.error ? interception.error->outer() : "unknown failure"));
    return;
  }
  auto upstream = lazy_tls_upstream(context, choice.host, port);
  serve_and_close(*interception.stream, choice.server_name, *upstream, context);
}

void handle_transparent_http(std::unique_ptr<TcpStream> client, std::string received, std::string_view request_line,
                             const ConnectionContext& context) {
  HeaderList headers = parse_headers(received).headers;
  std::optional<std::string_view> host_header = get_header(headers, "host");
  // The Host header alone names the origin here: without one the request
  // names none, and with two each reader could pick another.
  if (!host_header) {
    answer_bad_request(*client, fmt::format("Transparent HTTP request missing Host header: {}", request_line),
                       context);
    return;
  }
  if (has_several_hosts(headers)) {
    answer_bad_request(
        *client, fmt::format("Rejecting a transparent request with more than one Host header: {}", request_line),
        context);
    return;
  }
  // Its port must be one, though it is not where the redirected request
  // was going.
  if (!split_authority(trim(*host_header), 80)) {
    answer_bad_request(*client, fmt::format("Rejecting a transparent request with a malformed Host header: {}",
                                            *host_header),
                       context);
    return;
  }
  auto canonical = canonical_host_name(host_without_port(trim(*host_header)));
  if (!canonical) {
    answer_bad_request(*client,
                       fmt::format("Rejecting a transparent request for the host {}: {}", *host_header,
                                   canonical.error()),
                       context);
    return;
  }
  std::string host = std::move(*canonical);
  std::string address = fmt::format("{}:{}", host, context.options.transparent_http_port);
  // The origin is opened once the request has been read, shown to the
  // interceptor and is to go there, as on every other road: one that cannot
  // be reached gets its client a 502 (or a 504), a record and a WARN.
  auto upstream = tcp_upstream(context, address);
  serve_intercepted(*client, std::move(received), host, false, *upstream, context);
}

void handle_pac_request(TcpStream& client, std::string_view received, const std::string& address,
                        const ConnectionContext& context) {
  const Timings& timings = context.options.timings;
  HeaderList headers = parse_headers(received).headers;
  std::string host_header(get_header(headers, "host").value_or(""));
  std::optional<HostAndPort> proxy = parse_host_header(host_header);
  // The script names the proxy by it, in the form a name server knows: a
  // name no host may have would send the device nowhere, or end the
  // script's string, and of two Host headers either could be meant.
  if (proxy) {
    auto canonical = canonical_host_name(proxy->host);
    if (canonical && !has_several_hosts(headers)) {
      proxy->host = std::move(*canonical);
    } else {
      proxy.reset();
    }
  }
  if (!proxy) {
    BLOG_WARN(kLogTarget, "PAC fetch missing or unparsable Host header — refusing with 400",
              log::text("client_addr", address), log::text("host_header", host_header));
    (void)client.write_all(kPacBadRequestReply, write_limit(timings));
    return;
  }
  std::vector<std::string> hosts = context.state->lock()->network_hosts;
  std::string script = generate_pac_script(proxy->host, proxy->port, hosts);
  BLOG_INFO(kLogTarget, "Served /brevanto.pac", log::text("client_addr", address), log::text("proxy_host", proxy->host),
            log::number("proxy_port", proxy->port), log::number("host_count", hosts.size()),
            log::number("bytes", script.size()));
  if (auto written = client.write_all(pac_reply_head(script.size()), write_limit(timings));
      !written) {
    BLOG_DEBUG(kLogTarget, fmt::format("PAC response header write failed: {}", written.error().outer()));
    return;
  }
  if (auto written = client.write_all(script, write_limit(timings)); !written) {
    BLOG_DEBUG(kLogTarget, fmt::format("PAC response body write failed: {}", written.error().outer()));
  }
}

}  // namespace

bool answer_refused_request(ByteStream& client, RequestRead& read, std::string_view url, bool is_https,
                            uint64_t started_at_ms, const ConnectionContext& context) {
  const Timings& timings = context.options.timings;
  std::string_view reply;
  switch (read.status) {
    case ReadStatus::Message:
      context.budget_refusals->passed();
      return true;
    case ReadStatus::Closed:
    case ReadStatus::Refused:
      return false;
    case ReadStatus::Invalid:
      reply = kBadRequestReply;
      break;
    case ReadStatus::OverBudget:
      context.budget_refusals->hit();
      reply = kBusyReply;
      break;
    case ReadStatus::TooLarge: {
      reply = kTooLargeReply;
      BLOG_WARN(kLogTarget, fmt::format("Answering 413 Content Too Large for {}: the request body of {}{} bytes is "
                                        "over the proxy's limit of {}",
                                        url, read.body_size_is_lower_bound ? "at least " : "", read.body_size,
                                        kMaxProxyBody));
      ProxyResponse refusal = proxy_error_response(413);
      std::string note = fmt::format("request body left out: {}{} bytes, over the limit of {}; answered 413",
                                     read.body_size_is_lower_bound ? "at least " : "", read.body_size, kMaxProxyBody);
      record_entry_at(*context.state, std::string(url), std::move(read.request), std::move(refusal), is_https,
                      Disposition::None, started_at_ms, {.request_body_size = read.body_size, .note = std::move(note), .bodies_left_out = true});
      break;
    }
  }
  // The buffers of the refused request go before the wait below.
  read = RequestRead{};
  (void)client.write_all(reply, write_limit(timings));
  close_after_refusal(client, timings.refusal_linger);
  return false;
}

uint64_t body_bytes_within(std::string_view raw, size_t delivered, std::string_view request_method) {
  std::string_view taken = raw.substr(0, std::min(delivered, raw.size()));
  ResponseFramer framer(request_method == "HEAD", ResponseFramer::kUnlimitedBody);
  framer.advance(taken);
  if (!framer.head_complete()) return 0;
  return framer.take_body(taken).size();
}

namespace {

// After a response held whole was written: what the socket took counts as
// handed over, not all of which need have reached the client, and the
// connection's close cuts the record back to what its client acknowledged
// of it. A write the client ended keeps the body as far as the socket took.
void count_handed_over(ProxyResponse& response, size_t delivered, bool whole, std::string_view request_method,
                       const std::optional<BodyLayout>& layout) {
  if (whole) {
    response_handed_over(response.raw, request_method, layout);
    return;
  }
  const uint64_t taken = body_bytes_within(response.raw, delivered, request_method);
  if (taken < response.body.size()) response.body.resize(static_cast<size_t>(taken));
  response_handed_over(std::string_view(response.raw).substr(0, delivered), request_method, layout);
}

}  // namespace

void write_whole_response(ByteStream& client, ProxyResponse& response, std::string_view request_method,
                          const std::optional<BodyLayout>& layout, WriteLimit limit, ResponseRead& got) {
  size_t delivered = 0;
  Result<void> written = client.write_counted(response.raw, limit, delivered);
  if (!written) {
    got.client_write_failed = true;
    got.client_error = written.error().outer();
  }
  count_handed_over(response, delivered, written.has_value(), request_method, layout);
}

Result<void> write_made_up(ByteStream& client, ProxyResponse& response, std::string_view request_method,
                           const ConnectionContext& context, const std::function<void()>& before_cut,
                           std::string& note) {
  size_t delivered = 0;
  Result<void> written = client.write_counted(response.raw, write_limit(context.options.timings), delivered);
  before_cut();
  count_handed_over(response, delivered, written.has_value(), request_method, std::nullopt);
  if (!written && !capture_stopping(*context.state)) note = client_cut_note(written.error().outer());
  return written;
}

RecordDetails relay_details(const ResponseRead& got, std::string_view request_cut, bool stopping) {
  RecordDetails details;
  if (got.relayed) details.response_body_size = got.body_size;
  std::vector<std::string> notes;
  if (!request_cut.empty() && !stopping) {
    notes.push_back(fmt::format("request cut: the origin answered before it took the whole request ({})", request_cut));
  }
  if (got.body_left_out) {
    notes.push_back("response body left out: the proxy's buffer budget was full");
    details.bodies_left_out = true;
  }
  if (got.client_write_failed && !stopping) notes.push_back(client_cut_note(got.client_error));
  details.note = fmt::format("{}", fmt::join(notes, "; "));
  return details;
}

void handle_connection(UniqueFd fd, std::string address, const ConnectionContext& context) {
  const Timings& timings = context.options.timings;
  BLOG_DEBUG(kLogTarget, "New proxy connection", log::text("addr", address));
  // Before the client's stream: its close may add to the last record.
  ClientDelivery delivery;
  ConnectionRecords records(*context.state, &delivery);
  auto unreached = [&records, &delivery, address](TcpStream::Unreached how, uint64_t left) {
    if (how == TcpStream::Unreached::GaveUp) {
      BLOG_DEBUG(kLogTarget,
                 fmt::format("Closed the connection of {} with {} bytes still on their way to it", address, left));
      records.note_last(unreached_end_note(left));
      return;
    }
    const std::string why = fmt::format("the client closed the connection with {} bytes still on their way to it", left);
    BLOG_DEBUG(kLogTarget, fmt::format("The connection of {}: {}", address, why));
    records.client_cut_last(left, why);
  };
  std::unique_ptr<TcpStream> client =
      TcpStream::accepted(std::move(fd), context.sockets,
                          {.idle = timings.write_timeout, .stop_linger = timings.close_linger}, delivery, unreached);
  // The first head, or the first bytes of a TLS handshake, must come within
  // this of the accept, however slowly they trickle.
  const Clock::time_point head_deadline = deadline_after(timings.head_timeout);
  std::string buffer;
  while (buffer.size() < 3) {
    if (!read_more(*client, buffer, timings, head_deadline)) return;
  }
  if (looks_like_tls(buffer)) {
    handle_transparent_tls(std::move(client), std::move(buffer), address, delivery, context);
    return;
  }

  size_t head_end = std::string::npos;
  size_t searched = 0;
  while ((head_end = find_head_end(buffer, searched >= 3 ? searched - 3 : 0)) == std::string::npos) {
    searched = buffer.size();
    if (buffer.size() > kMaxHeadSize) {
      BLOG_DEBUG(kLogTarget, "Proxy request headers too large");
      return;
    }
    if (!read_more(*client, buffer, timings, head_deadline)) return;
  }
  std::string request_line = request_line_text(std::string_view(buffer).substr(0, head_end));
  // Refused before anything is opened for it, whatever it asks for.
  if (auto error = head_syntax_error(std::string_view(buffer).substr(0, head_end))) {
    answer_bad_request(*client, fmt::format("Rejecting a request with a malformed head: {}: {}", request_line, *error),
                       context);
    return;
  }
  std::vector<std::string_view> words = split_white_space(request_line);
  // Method, target, version and nothing else: a blank inside the target
  // would leave a piece of it to name the origin.
  if (words.size() != 3) {
    answer_bad_request(*client, fmt::format("Rejecting an invalid HTTP request line: {}", request_line), context);
    return;
  }
  std::string method(words[0]);
  std::string target(words[1]);
  if (method == "CONNECT") {
    // The head's buffers go before the tunnel starts, which may last as
    // long as the client keeps it: the handshake's allocations take their
    // room.
    std::string after_head = buffer.substr(head_end);
    std::string().swap(buffer);
    std::vector<std::string_view>().swap(words);
    std::string().swap(request_line);
    handle_connect(std::move(client), target, std::move(after_head), delivery, context);
  } else if (method == "GET" && target == kPacPath) {
    handle_pac_request(*client, std::string_view(buffer).substr(0, head_end), address, context);
  } else if (target.starts_with("http://") || (target.size() > 7 && target.starts_with("https://"))) {
    handle_http(*client, std::move(buffer), method, target, context);
  } else {
    handle_transparent_http(std::move(client), std::move(buffer), request_line, context);
  }
}

}  // namespace brevanto::network_proxy
