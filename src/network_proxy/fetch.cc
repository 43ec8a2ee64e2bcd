// The upstream fetch of fetch decisions and origin overrides.
#include "network_proxy/fetch.h"

#include <fmt/format.h>

#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "network_proxy/chunked.h"
#include "network_proxy/http_codec.h"
#include "network_proxy/http_parse.h"
#include "network_proxy/tls_stream.h"
#include "network_proxy/url.h"

namespace brevanto::network_proxy {

namespace {

// Caller headers the fetch writes itself, or leaves out.
constexpr std::string_view kReplacedHeaders[] = {"host",           "connection",     "proxy-connection",
                                                 "accept-encoding", "content-length", "transfer-encoding"};
constexpr std::string_view kCompressedCodings[] = {"gzip", "deflate", "br", "zstd"};

// Built on the first https fetch and shared by every later one.
SSL_CTX* fetch_tls_settings() {
  static std::once_flag once;
  static std::shared_ptr<SSL_CTX> settings;
  std::call_once(once, [] {
    auto made = make_origin_client_context();
    if (made) {
      settings = std::move(*made);
    } else {
      BLOG_WARN(kFetchLogTarget, fmt::format("route.fetch() cannot make TLS connections: {}", made.error().outer()));
    }
  });
  return settings.get();
}

bool is_replaced(std::string_view name) {
  for (std::string_view replaced : kReplacedHeaders) {
    if (equals_ignoring_ascii_case(name, replaced)) return true;
  }
  return false;
}

std::string request_head(const ParsedUrl& url, std::string_view method, const HeaderList& headers,
                         std::string_view body) {
  std::string head;
  append_single_line(head, method);
  head += ' ';
  // The parser already percent-encoded every control byte of the target.
  head += url.request_target(method);
  head += " HTTP/1.1\r\n";
  // Off the scheme's default port the origin must see the port too: it may
  // serve several sites, or check the authority it was reached under.
  if (url.port && url.port != default_port(url.scheme)) {
    write_header_sanitised(head, "Host", fmt::format("{}:{}", url.host, *url.port));
  } else {
    write_header_sanitised(head, "Host", url.host);
  }
  write_header_sanitised(head, "Connection", "close");
  write_header_sanitised(head, "Accept-Encoding", "identity");
  for (const Header& header : headers) {
    if (!is_replaced(header.name)) write_header_sanitised(head, header.name, header.value);
  }
  if (!body.empty()) write_header_sanitised(head, "Content-Length", std::to_string(body.size()));
  head += "\r\n";
  return head;
}

struct Answer {
  std::string bytes;
  // Empty when the response is whole by its framing (or ran until the
  // origin closed, as its framing allowed); otherwise why it is not.
  std::string cut;
};

// Reads the answer within the budgets; whatever arrived, up to the cap.
Answer read_answer(ByteStream& stream, std::string_view method, const FetchLimits& limits) {
  Answer answer;
  std::string& buffer = answer.bytes;
  // Follows the framing, to stop as soon as the response is whole (should the
  // origin keep the connection open despite "Connection: close") and to tell
  // a whole response from one that ended short of it.
  ResponseFramer framer(method == "HEAD", ResponseFramer::kUnlimitedBody);
  Clock::time_point budget_end = Clock::now() + limits.read_budget;
  std::string ended;
  while (true) {
    Clock::time_point deadline = std::min(Clock::now() + limits.read_timeout, budget_end);
    auto got = read_into(stream, buffer, kReadBufferSize, deadline);
    if (!got && got.error().kind() == ErrorKind::Timeout && Clock::now() >= budget_end) {
      BLOG_WARN(kFetchLogTarget, "route.fetch() upstream response exceeded total read budget; returning partial data",
                log::number("bytes_read", buffer.size()),
                log::number("timeout_secs", std::chrono::duration_cast<std::chrono::seconds>(limits.read_budget).count()));
      ended = fmt::format("the origin's answer took longer than {}", format_duration(limits.read_budget));
      break;
    }
    if (!got) {
      ended = got.error().kind() == ErrorKind::Timeout
                  ? fmt::format("the origin sent nothing for {}", format_duration(limits.read_timeout))
                  : fmt::format("reading from the origin failed: {}", got.error().outer());
      break;
    }
    if (*got == 0) break;
    if (framer.advance(buffer) == ResponseFramer::Status::Complete) return answer;
    if (buffer.size() > kFetchResponseCap) {
      BLOG_WARN(kFetchLogTarget,
                fmt::format("route.fetch() upstream response exceeded {} bytes; body truncated — "
                            "route.fetch().json()/text() may fail or return partial data",
                            kFetchResponseCap),
                log::number("bytes_read", buffer.size()), log::number("max_size", kFetchResponseCap));
      ended = fmt::format("the answer is larger than the fetch's limit of {} bytes", kFetchResponseCap);
      break;
    }
  }
  framer.advance(buffer);
  if (framer.status() == ResponseFramer::Status::Complete) return answer;
  // A body that runs until the origin closes is whole when it closes.
  bool until_close = framer.head_complete() && framer.body_kind() == ResponseFramer::BodyKind::UntilClose;
  if (ended.empty() && until_close) return answer;
  if (ended.empty()) ended = "the origin closed the connection";
  answer.cut = framer.head_complete() ? fmt::format("{} before the end of the response", ended)
                                      : fmt::format("{} inside the response head", ended);
  return answer;
}

ProxyResponse parse_answer(Answer answer, std::string_view method) {
  std::string& buffer = answer.bytes;
  ProxyResponse response;
  response.cut = std::move(answer.cut);
  // Interim 1xx answers before the final response are passed over. Framed as
  // the answer to HEAD, the framer stops at the head: the body is decoded below.
  ResponseFramer framer(/*head_request=*/true);
  framer.advance(buffer);
  std::string_view message = std::string_view(buffer).substr(framer.head_complete() ? framer.message_start() : 0);
  response.status = parse_status_code(message);
  response.reason = parse_reason_phrase(message);
  HeaderBlock block = parse_headers(message);
  std::string body(message.substr(std::min(block.length, message.size())));
  if (is_chunked_transfer_encoding(block.headers)) {
    ChunkedBodyParser parser(0, ResponseFramer::kUnlimitedBody);
    parser.advance(body);
    // A fault keeps the chunks decoded before it.
    body = std::move(parser.payload());
  }
  // A response that has no body keeps its headers as they came: a HEAD
  // answer's Content-Length describes the resource, not this message.
  if (method == "HEAD" || is_bodiless_status(response.status)) {
    response.headers = std::move(block.headers);
  } else {
    for (Header& header : block.headers) {
      if (equals_ignoring_ascii_case(header.name, "content-length") ||
          equals_ignoring_ascii_case(header.name, "transfer-encoding")) {
        continue;
      }
      response.headers.push_back(std::move(header));
    }
    response.headers.push_back({"content-length", std::to_string(body.size())});
  }
  if (std::optional<std::string_view> coding = get_header(response.headers, "content-encoding")) {
    std::string lowered = to_lower_ascii(*coding);
    for (std::string_view compressed : kCompressedCodings) {
      if (lowered.find(compressed) == std::string::npos) continue;
      BLOG_WARN(kFetchLogTarget,
                "route.fetch() upstream returned a compressed response despite Accept-Encoding: identity; SDK "
                ".json()/.text() will fail on the raw bytes",
                log::text("content_encoding", *coding));
      break;
    }
  }
  response.body = std::move(body);
  response.raw = std::move(buffer);
  return response;
}

}  // namespace

Result<ProxyResponse> fetch_upstream(std::string_view url, std::string_view method, const HeaderList& headers,
                                     std::string_view body) {
  return fetch_upstream(url, method, headers, body, FetchLimits{});
}

Result<ProxyResponse> fetch_upstream_among(std::string_view url, std::string_view method, const HeaderList& headers,
                                           std::string_view body, ConnectionSockets* connections) {
  return fetch_upstream(url, method, headers, body, FetchLimits{}, connections);
}

Result<ProxyResponse> fetch_upstream(std::string_view url_text, std::string_view method, const HeaderList& headers,
                                     std::string_view body, const FetchLimits& limits,
                                     ConnectionSockets* connections) {
  std::optional<ParsedUrl> url = parse_url(url_text);
  if (!url || url->host.empty()) return fail(fmt::format("not an absolute URL with a host: {}", url_text));
  std::optional<uint16_t> port = url->effective_port();
  if (!port) return fail(fmt::format("no port for the scheme {}", url->scheme));
  bool tls = url->scheme == "https";
  SSL_CTX* tls_settings = tls ? fetch_tls_settings() : nullptr;
  if (tls && tls_settings == nullptr) return fail("no TLS client settings");
  auto connection =
      connect_origin(url->host, *port, tls_settings, limits.connect_timeout, limits.handshake_timeout, connections);
  if (!connection) return fail(std::move(connection.error()));
  ByteStream& stream = **connection;
  Clock::time_point write_deadline = Clock::now() + limits.write_timeout;
  if (auto written = stream.write_all(request_head(*url, method, headers, body), write_deadline); !written) {
    return fail(fmt::format("writing the request: {}", written.error().outer()));
  }
  if (!body.empty()) {
    if (auto written = stream.write_all(body, write_deadline); !written) {
      return fail(fmt::format("writing the request body: {}", written.error().outer()));
    }
  }
  Answer answer = read_answer(stream, method, limits);
  stream.close(Clock::now() + limits.write_timeout);
  if (answer.bytes.empty()) return fail("the origin answered nothing");
  return parse_answer(std::move(answer), method);
}

std::optional<std::string> fetch_request_head(std::string_view url_text, std::string_view method,
                                              const HeaderList& headers, std::string_view body) {
  std::optional<ParsedUrl> url = parse_url(url_text);
  if (!url || url->host.empty()) return std::nullopt;
  return request_head(*url, method, headers, body);
}

}  // namespace brevanto::network_proxy
