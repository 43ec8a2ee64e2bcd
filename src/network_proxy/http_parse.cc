// HTTP/1.1 parsing over byte buffers.
#include "network_proxy/http_parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/host_name.h"
#include "base/text.h"

namespace brevanto::network_proxy {

namespace {

// Hands `visit` each comma-separated item, trimmed, of every header with this
// name, in order, until it returns true; whether it did.
template <class Visit>
bool visit_header_items(const HeaderList& headers, std::string_view name, Visit visit) {
  for (const Header& header : headers) {
    if (!equals_ignoring_ascii_case(header.name, name)) continue;
    std::string_view rest = header.value;
    while (true) {
      size_t comma = rest.find(',');
      if (visit(trim(rest.substr(0, comma)))) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The one port rule of CONNECT targets, forward URLs and Host headers:
// decimal digits only (no sign, no blank), 1-65535. Port 0 names no
// origin anyone can reach.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > std::numeric_limits<uint16_t>::max()) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The last coding of the last Transfer-Encoding header, when there is one.
std::optional<std::string_view> final_transfer_coding(const HeaderList& headers) {
  std::optional<std::string_view> last;
  for (const Header& header : headers) {
    if (!equals_ignoring_ascii_case(header.name, "transfer-encoding")) continue;
    std::string_view value = header.value;
    size_t comma = value.rfind(',');
    last = trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
  }
  return last;
}

bool is_interim_status(int32_t status) { return status >= 100 && status <= 199 && status != 101; }

}  // namespace

bool header_lists_item(const HeaderList& headers, std::string_view name, std::string_view item) {
  return visit_header_items(headers, name,
                            [&](std::string_view listed) { return equals_ignoring_ascii_case(listed, item); });
}

std::vector<std::string_view> header_items(const HeaderList& headers, std::string_view name) {
  std::vector<std::string_view> items;
  visit_header_items(headers, name, [&](std::string_view item) {
    if (!item.empty()) items.push_back(item);
    return false;
  });
  return items;
}

HeaderBlock parse_headers(std::string_view bytes) {
  size_t length = bytes.size();
  if (size_t crlf = bytes.find("\r\n\r\n"); crlf != std::string_view::npos) {
    length = crlf + 4;
  } else if (size_t lf = bytes.find("\n\n"); lf != std::string_view::npos) {
    length = lf + 2;
  }
  std::string text = lossy_utf8(bytes.substr(0, length));
  HeaderBlock block;
  block.length = length;
  std::string_view rest = text;
  bool first = true;
  while (!rest.empty()) {
    size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (first) {
      first = false;
      continue;
    }
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    block.headers.push_back(Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return block;
}

std::optional<std::string_view> get_header(const HeaderList& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (equals_ignoring_ascii_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

std::expected<AbsoluteTarget, std::string> parse_absolute_target(std::string_view method, std::string_view target) {
  const size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected("it is no absolute URL");
  const std::string_view scheme = target.substr(0, scheme_end);
  AbsoluteTarget parsed;
  if (equals_ignoring_ascii_case(scheme, "https")) {
    parsed.origin.tls = true;
  } else if (!equals_ignoring_ascii_case(scheme, "http")) {
    return std::unexpected(fmt::format("its scheme {} is neither http nor https", debug_quote(scheme)));
  }
  std::string_view rest = target.substr(scheme_end + 3);
  const size_t authority_end = std::min(rest.find_first_of("/?"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  if (authority.find('@') != std::string_view::npos) return std::unexpected("it carries user information");
  if (authority.empty()) return std::unexpected("it names no host");
  std::optional<HostAndPort> split = split_authority(authority, parsed.origin.tls ? 443 : 80);
  if (!split) {
    return std::unexpected(fmt::format("its authority {} is no host and port 1-65535", debug_quote(authority)));
  }
  auto canonical = canonical_host_name(split->host);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  parsed.origin.host = std::move(*canonical);
  parsed.origin.port = split->port;
  if (rest.empty()) {
    parsed.target = method == "OPTIONS" ? "*" : "/";
  } else {
    parsed.target = rest.front() == '?' ? fmt::format("/{}", rest) : std::string(rest);
  }
  return parsed;
}

std::expected<std::string, std::string> origin_form_target(std::string_view method, std::string_view target,
                                                           const Origin& origin) {
  if (target.starts_with('/')) return std::string(target);
  if (target == "*") {
    if (method == "OPTIONS") return std::string(target);
    return std::unexpected("\"*\" is the target of OPTIONS alone");
  }
  if (target.find("://") == std::string_view::npos) {
    return std::unexpected("it is neither a path, \"*\" nor an absolute URL");
  }
  auto absolute = parse_absolute_target(method, target);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  if (absolute->origin != origin) {
    return std::unexpected(fmt::format("it names {}, not {}, the origin of its connection",
                                       absolute->origin.url(""), origin.url("")));
  }
  return std::move(absolute->target);
}

std::string with_request_target(std::string_view raw, std::string_view target) {
  const size_t line_end = std::min(raw.find("\r\n"), raw.size());
  std::vector<std::string_view> words = split_white_space(raw.substr(0, line_end));
  if (words.size() != 3) return std::string(raw);
  return fmt::format("{} {} {}{}", words[0], target, words[2], raw.substr(line_end));
}

bool has_several_hosts(const HeaderList& headers) {
  return std::count_if(headers.begin(), headers.end(),
                       [](const Header& header) { return equals_ignoring_ascii_case(header.name, "host"); }) > 1;
}

std::optional<HostAndPort> parse_host_header(std::string_view value) { return split_authority(trim(value), 80); }

std::expected<HostAndPort, std::string> parse_connect_target(std::string_view target) {
  std::string_view host = host_without_port(target);
  std::string_view rest = target.substr(host.size());
  if (host.empty() || host == "[]") return std::unexpected("it names no host");
  if (host.front() == '[' && host.back() != ']') return std::unexpected("its IPv6 host has no closing \"]\"");
  uint16_t port = 443;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::unexpected("its host is followed by something other than a port");
    std::optional<uint16_t> given = parse_port(rest.substr(1));
    if (!given) return std::unexpected(fmt::format("its port '{}' is not 1-65535", rest.substr(1)));
    port = *given;
  }
  auto canonical = canonical_host_name(host);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return HostAndPort{std::move(*canonical), port};
}

std::optional<HostAndPort> split_authority(std::string_view authority, uint16_t default_port) {
  std::string_view host = host_without_port(authority);
  std::string_view rest = authority.substr(host.size());
  if (host.empty() || (host.front() == '[' && host.back() != ']')) return std::nullopt;
  if (rest.empty()) return HostAndPort{std::string(host), default_port};
  if (rest.front() != ':') return std::nullopt;
  std::optional<uint16_t> port = parse_port(rest.substr(1));
  if (!port) return std::nullopt;
  return HostAndPort{std::string(host), *port};
}

std::string_view host_without_port(std::string_view value) {
  if (value.starts_with('[')) {
    size_t close = value.find(']');
    return close == std::string_view::npos ? value : value.substr(0, close + 1);
  }
  return value.substr(0, value.find(':'));
}

int32_t parse_status_code(std::string_view bytes) {
  std::string text = lossy_utf8(bytes.substr(0, std::min<size_t>(bytes.size(), 256)));
  std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> words = split_white_space(line);
  if (words.size() < 2) return 0;
  return parse_int32(words[1]).value_or(0);
}

std::string parse_reason_phrase(std::string_view bytes) {
  std::string_view line = bytes.substr(0, std::min<size_t>(bytes.find('\n'), 1024));
  // Version, white space, code, white space: the rest is the phrase.
  size_t after_version = line.find_first_of(" \t");
  size_t code = after_version == std::string_view::npos ? line.size() : line.find_first_not_of(" \t", after_version);
  size_t after_code = code == std::string_view::npos ? line.size() : line.find_first_of(" \t", code);
  if (after_code == std::string_view::npos || after_code >= line.size()) return {};
  return std::string(trim(lossy_utf8(line.substr(after_code))));
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool has_content_length(const HeaderList& headers) { return get_header(headers, "content-length").has_value(); }

bool is_chunked_transfer_encoding(const HeaderList& headers) {
  return header_lists_item(headers, "transfer-encoding", "chunked");
}

bool has_connection_close(const HeaderList& headers) { return header_lists_item(headers, "connection", "close"); }

bool is_idempotent(std::string_view method) {
  for (std::string_view idempotent : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (method == idempotent) return true;
  }
  return false;
}

bool expects_continue(const HeaderList& headers) { return header_lists_item(headers, "expect", "100-continue"); }

size_t find_head_end(std::string_view buffer, size_t from) {
  for (size_t newline = buffer.find('\n', std::min(from, buffer.size())); newline != std::string_view::npos;
       newline = buffer.find('\n', newline + 1)) {
    std::string_view after = buffer.substr(newline + 1);
    if (after.starts_with('\n')) return newline + 2;
    if (after.starts_with("\r\n")) return newline + 3;
  }
  return std::string_view::npos;
}

bool is_token(std::string_view name) {
  static constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kPunctuation.find(c) != std::string_view::npos;
  });
}

std::optional<std::string_view> head_syntax_error(std::string_view head) {
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return "a line ends in a bare LF";
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return "a bare CR inside a line";
  }
  size_t line_start = head.find("\r\n");
  if (line_start == std::string_view::npos) return std::nullopt;
  line_start += 2;
  while (line_start < head.size()) {
    size_t line_end = head.find("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = head.size();
    std::string_view line = head.substr(line_start, line_end - line_start);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return "a folded header line";
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "a header line without a colon";
    if (!is_token(line.substr(0, colon))) return "a header name that is not a token (white space before the colon?)";
    line_start = line_end + 2;
  }
  return std::nullopt;
}

DeclaredLength declared_length(const HeaderList& headers) {
  DeclaredLength declared;
  for (const Header& header : headers) {
    if (!equals_ignoring_ascii_case(header.name, "content-length")) continue;
    std::optional<uint64_t> value = parse_decimal(header.value);
    if (!value || (declared.length && *declared.length != *value)) return {false, std::nullopt, header.value};
    declared.length = value;
  }
  return declared;
}

std::string request_line_text(std::string_view head) {
  std::string text = lossy_utf8(head.substr(0, head.find('\n')));
  return std::string(trim(text));
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
  std::string line = request_line_text(head);
  std::vector<std::string_view> words = split_white_space(line);
  if (words.size() != 3) return std::nullopt;
  RequestHead parsed{std::string(words[0]), std::string(words[1]), parse_headers(head).headers};
  // HTTP/1.0 keeps a connection only when the request asks to, as for a
  // response.
  parsed.ends_connection = has_connection_close(parsed.headers) ||
                           (words[2] == "HTTP/1.0" && !header_lists_item(parsed.headers, "connection", "keep-alive"));
  return parsed;
}

RequestFraming request_framing(const HeaderList& headers) {
  using Kind = RequestFraming::Kind;
  bool chunked = is_chunked_transfer_encoding(headers);
  if (chunked && has_content_length(headers)) return {Kind::LengthAndChunked, 0, {}};
  if (std::optional<std::string_view> coding = final_transfer_coding(headers)) {
    if (!equals_ignoring_ascii_case(*coding, "chunked")) {
      return {Kind::UnsupportedTransferEncoding, 0, std::string(*get_header(headers, "transfer-encoding"))};
    }
    return {Kind::Chunked, 0, {}};
  }
  DeclaredLength declared = declared_length(headers);
  if (!declared.valid) return {Kind::InvalidLength, 0, std::move(declared.detail)};
  std::optional<uint64_t> length = declared.length;
  if (!length) return {Kind::None, 0, {}};
  if (*length > kMaxProxyBody) return {Kind::LengthTooLarge, *length, {}};
  return {Kind::Length, *length, {}};
}

bool is_bodiless_status(int32_t status) { return (status >= 100 && status <= 199) || status == 204 || status == 304; }

ResponseFramer::ResponseFramer(bool head_request, size_t limit) : head_request_(head_request), limit_(limit) {}

ResponseFramer::Status ResponseFramer::finish(size_t end) {
  end_ = end;
  status_ = Status::Complete;
  return status_;
}

ResponseFramer::Status ResponseFramer::fail(Failure failure) {
  failure_ = failure;
  status_ = Status::Failed;
  return status_;
}

ResponseFramer::Status ResponseFramer::advance(std::string_view buffer) {
  if (status_ != Status::NeedMore) return status_;
  while (!head_complete_) {
    // Resume three bytes early so a terminator split across reads is found.
    size_t from = searched_ >= message_start_ + 3 ? searched_ - 3 : message_start_;
    size_t head_end = find_head_end(buffer, from);
    if (head_end == std::string_view::npos) {
      searched_ = buffer.size();
      return status_;
    }
    std::string_view message = buffer.substr(message_start_);
    if (auto error = head_syntax_error(message.substr(0, head_end - message_start_))) {
      head_error_ = *error;
      return fail(Failure::InvalidHead);
    }
    status_code_ = parse_status_code(message);
    if (is_interim_status(status_code_)) {
      message_start_ = searched_ = head_end;
      continue;
    }
    head_complete_ = true;
    head_end_ = head_end;
    headers_ = parse_headers(message.substr(0, head_end - message_start_)).headers;
    // HTTP/1.0 keeps a connection only when the response asks to.
    ends_connection_ = has_connection_close(headers_) ||
                       (message.starts_with("HTTP/1.0") && !header_lists_item(headers_, "connection", "keep-alive"));
    bool chunked = is_chunked_transfer_encoding(headers_);
    if (chunked && has_content_length(headers_)) return fail(Failure::LengthAndChunked);
    if (head_request_ || is_bodiless_status(status_code_)) return finish(head_end_);
    // The length frames this body: one that cannot be trusted leaves its end unknown.
    DeclaredLength declared = declared_length(headers_);
    if (!declared.valid) {
      head_error_ = std::move(declared.detail);
      return fail(Failure::InvalidLength);
    }
    std::optional<uint64_t> length = declared.length;
    if (chunked) {
      body_kind_ = BodyKind::Chunked;
      chunked_.emplace(head_end_, head_end_ + limit_);
    } else if (length) {
      content_length_ = *length;
      if (*length > limit_) return fail(Failure::LengthTooLarge);
      body_kind_ = BodyKind::Length;
    } else {
      body_kind_ = BodyKind::UntilClose;
      ends_connection_ = true;
    }
  }
  switch (body_kind_) {
    case BodyKind::Length:
      if (buffer.size() - head_end_ >= content_length_) return finish(head_end_ + content_length_);
      return status_;
    case BodyKind::Chunked:
      switch (chunked_->advance(buffer)) {
        case ChunkedBodyParser::Status::Done: return finish(chunked_->end());
        case ChunkedBodyParser::Status::Failed: return fail(Failure::BadChunkedBody);
        case ChunkedBodyParser::Status::NeedMore: return status_;
      }
      return status_;
    case BodyKind::None:
    case BodyKind::UntilClose:
      return status_;
  }
  return status_;
}

size_t ResponseFramer::counted_bytes(std::string_view buffer) const {
  return head_complete_ ? buffer.size() - head_end_ : buffer.size();
}

std::string ResponseFramer::take_body(std::string_view buffer) {
  if (!head_complete_) return {};
  if (body_kind_ == BodyKind::Chunked) return std::move(chunked_->payload());
  if (body_kind_ == BodyKind::None) return {};
  size_t end = status_ == Status::Complete ? end_ : buffer.size();
  return std::string(buffer.substr(head_end_, end - head_end_));
}

bool response_complete(std::string_view buffer, std::string_view request_method) {
  ResponseFramer framer(request_method == "HEAD");
  return framer.advance(buffer) == ResponseFramer::Status::Complete;
}

bool response_ends_connection(std::string_view buffer, std::string_view request_method) {
  ResponseFramer framer(request_method == "HEAD", ResponseFramer::kUnlimitedBody);
  framer.advance(buffer);
  return framer.head_complete() && framer.ends_connection();
}

bool response_runs_until_close(std::string_view buffer, std::string_view request_method) {
  ResponseFramer framer(request_method == "HEAD", ResponseFramer::kUnlimitedBody);
  framer.advance(buffer);
  return framer.head_complete() && framer.body_kind() == ResponseFramer::BodyKind::UntilClose;
}

}  // namespace brevanto::network_proxy
