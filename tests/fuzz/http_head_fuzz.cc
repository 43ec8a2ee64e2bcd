// Fuzz target for the HTTP/1.1 head parsing: header blocks, request heads and
// their framing, and where a response ends. The response framer must reach
// the same verdict whether it sees the bytes at once or growing in two steps,
// and nothing may crash or read out of bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network_proxy/http_parse.h"

using namespace brevanto::network_proxy;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Verdict {
  ResponseFramer::Status status;
  size_t end;
  size_t message_start;
  int32_t code;
  std::string body;
  bool operator==(const Verdict&) const = default;
};

Verdict frame(std::string_view bytes, size_t split, bool head_request, size_t limit) {
  ResponseFramer framer(head_request, limit);
  std::string buffer(bytes.substr(0, split));
  if (framer.advance(buffer) == ResponseFramer::Status::NeedMore) {
    buffer.append(bytes.substr(split));
    framer.advance(buffer);
  }
  Verdict verdict{framer.status(), framer.end(), framer.message_start(), framer.status_code(), {}};
  if (framer.status() == ResponseFramer::Status::Complete) {
    check(framer.message_start() <= framer.head_end() && framer.head_end() <= framer.end());
    check(framer.end() <= bytes.size());
    verdict.body = framer.take_body(buffer);
    check(verdict.body.size() <= framer.end() - framer.head_end());
  }
  return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the split point, the request method and the limit.
  const uint8_t control = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  HeaderBlock block = parse_headers(bytes);
  check(block.length <= bytes.size());
  for (const Header& header : block.headers) {
    check(header.name.find(':') == std::string::npos);
    check(header.name.find('\n') == std::string::npos && header.value.find('\n') == std::string::npos);
  }

  size_t head_end = find_head_end(bytes);
  std::string_view head = head_end == std::string_view::npos ? bytes : bytes.substr(0, head_end);
  if (auto request = parse_request_head(head)) {
    check(!request->method.empty() && !request->target.empty());
    RequestFraming framing = request_framing(request->headers);
    if (framing.kind == RequestFraming::Kind::Length) check(framing.length <= kMaxProxyBody);
    if (framing.kind == RequestFraming::Kind::LengthTooLarge) check(framing.length > kMaxProxyBody);
  }

  bool head_request = (control & 0x80) != 0;
  size_t limit = (control & 0x40) != 0 ? bytes.size() / 2 : kMaxProxyBody;
  size_t split = bytes.empty() ? 0 : (control & 0x3f) * bytes.size() / 0x3f;
  Verdict whole = frame(bytes, bytes.size(), head_request, limit);
  check(frame(bytes, split, head_request, limit) == whole);
  check(response_complete(bytes, head_request ? "HEAD" : "GET") ==
        (frame(bytes, bytes.size(), head_request, kMaxProxyBody).status == ResponseFramer::Status::Complete));

  (void)parse_status_code(bytes);
  (void)parse_host_header(bytes);
  (void)parse_connect_target(bytes);
  (void)parse_absolute_target("GET", bytes);
  if (auto target = origin_form_target("GET", bytes, Origin{"fq.test", 443, true})) {
    // What a connection's record and route see is its origin's URL.
    check(target->starts_with('/'));
  }
  (void)get_header(block.headers, "content-length");
  return 0;
}
