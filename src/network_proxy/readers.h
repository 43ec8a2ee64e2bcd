// Reading one HTTP/1.1 message at a time from a byte stream that may carry
// several: a request from a client, a response from an upstream. Each read
// is bounded in size (kReadBufferSize, kMaxHeadSize, kMaxProxyBody) and in
// time (Timings::read_timeout); refusals are logged at DEBUG with the host.
//
// Bytes that arrive after a message belong to the next one: the readers take
// the connection's `pending` bytes first and leave there whatever they read
// past the message they return.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "network_proxy/byte_stream.h"
#include "network_proxy/http_message.h"
#include "network_proxy/http_parse.h"
#include "network_proxy/limits.h"
#include "network_proxy/timings.h"

namespace brevanto::network_proxy {

enum class ReadStatus {
  Message,  // a request or response was read
  Closed,   // the stream ended before a request head, or before any response byte
  Refused,  // time-out, read error, a limit, or a malformed or ambiguous message
  // A head that breaks the message syntax (head_syntax_error), a request
  // line that is not method, target and version, a request with two Host
  // headers or a target that is none on its connection, or, for a response, a
  // declared length that cannot be used: refused, and the client told so
  // (400 for its own request, 502 for the origin's response).
  Invalid,
  // The proxy's buffer budget has no room for the request: the client is
  // told 503.
  OverBudget,
  // A request body over kMaxProxyBody: the client is told 413, and the
  // request (its head, with no body) is recorded.
  TooLarge,
};

struct RequestRead {
  ReadStatus status = ReadStatus::Closed;
  // Message: method and target from the request line, the headers, the
  // payload, and `raw`, the request's bytes exactly as read.
  ParsedRequest request;
  // What the request holds of the budget, until this is dropped.
  BudgetShare share;
  // Message: the client's request ends its connection after its response
  // (RequestHead::ends_connection), whatever an interceptor makes of its
  // headers.
  bool ends_connection = false;
  // TooLarge: the request's head in `request` (no body), and the body's
  // declared length, or for a chunked one how much of it came before the
  // limit (`body_size_is_lower_bound`).
  uint64_t body_size = 0;
  bool body_size_is_lower_bound = false;
};

// The interim answer a client that sent "Expect: 100-continue" gets once its
// head is accepted: the proxy reads the whole body before it forwards
// anything, so the origin's own would come too late.
inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// Reads one request. Empty lines before the request line are passed over.
// The head must be whole within Timings::head_timeout of its first byte;
// each read of the body within Timings::read_timeout (a slow upload that
// keeps sending is never cut off). With a budget, the buffers read into
// count against it. A request with more than one Host header is Invalid.
// With an `origin`, the connection's, the target must be one on it
// (origin_form_target): another is Invalid, found before anything else is
// read or answered (no 100 Continue), and an absolute URL naming the
// origin is given, in `target` and in `raw` alike, as its path.
RequestRead read_request(ByteStream& stream, std::string& pending, std::string_view host,
                         const Timings& timings = {}, BufferBudget* budget = nullptr,
                         const Origin* origin = nullptr);

// Reads and checks the chunked body that starts at `start` in `buffer` (the
// message read so far). On success the buffer ends just after the body's
// final blank line, the bytes read past it are moved to `excess`, and the
// result is the payload; otherwise the result is the error text
// (kOverBudget when the share cannot grow with the buffers).
std::expected<std::string, std::string_view> read_chunked_body(ByteStream& stream, std::string& buffer, size_t start,
                                                               std::string_view host, std::string& excess,
                                                               const Timings& timings = {},
                                                               BudgetShare* share = nullptr);
inline constexpr std::string_view kOverBudget = "the proxy's buffer budget is spent";

// Where the body lies in a response's bytes, as the framing of its head
// gave it: from `head_end` on, framed as `kind` says.
struct BodyLayout {
  size_t head_end = 0;
  ResponseFramer::BodyKind kind = ResponseFramer::BodyKind::None;
  uint64_t content_length = 0;
};

struct ResponseRead {
  ReadStatus status = ReadStatus::Closed;
  // Message: the final response (interim 1xx responses passed over); `raw`
  // holds every byte of the exchange's answer, interim heads included. A
  // response that ended short of its framing is still a Message, with
  // `response.cut` saying why: it must reach the client as those bytes and
  // the connection's end.
  ProxyResponse response;
  // False when the response ran until the stream ended, failed or went
  // silent, whether its framing allowed that or it was cut short: the
  // upstream connection must then carry no further request.
  bool reusable = false;
  // Message: the response ends its connection to the client too (see
  // ResponseFramer::ends_connection), however its body was framed.
  bool ends_connection = false;
  // Message: its head gives the body no end but the connection's (no
  // length, not chunked), so a client given these bytes as they are learns
  // where it ends only from its own connection's close.
  bool until_close = false;
  // relay_response only: the response went to the client as it arrived.
  // `raw` is then empty and `body` holds only the first kCapturedBodyLimit
  // of the payload.
  bool relayed = false;
  // relayed: the buffer budget had no room for the record's copy of the
  // body, so `body` is empty whatever `body_size` says.
  bool body_left_out = false;
  // relayed: a write to the client failed, and the relay stopped there
  // (`client_error` says why).
  bool client_write_failed = false;
  std::string client_error;
  // The payload's whole length (relayed: as far as it was relayed).
  uint64_t body_size = 0;
  // A Message held whole with its head: where its body lies in `raw`. Whoever
  // puts other bytes in `raw` drops it.
  std::optional<BodyLayout> layout;
  // Not a Message: what went wrong, for the client's 502 and its log line
  // (the origin's answer was malformed, too large, or never came).
  std::string problem;
  // No answer came because the client closed its side first, or because
  // Timings::response_timeout passed first (the client is owed a 504).
  bool client_gone = false;
  bool timed_out = false;
  // The origin ended or failed before the first byte of a final response:
  // it may never have taken the request in.
  bool no_answer = false;
  // What the held response takes of the budget, until this is dropped.
  BudgetShare share;
};

// Reads the response to a request made with `request_method` (a response to
// HEAD never has a body).
ResponseRead read_response(ByteStream& stream, std::string& pending, std::string_view host,
                           std::string_view request_method, const Timings& timings = {});

// The size of each read while a response is relayed.
inline constexpr size_t kRelayReadSize = 65536;

// When relay_response passes a response on rather than holding it whole.
enum class Relay {
  // Only one whose body outgrows kMaxProxyBody, or the buffer budget.
  WhenTooLarge,
  // Any whose body has not all arrived with its head: nobody needs it whole.
  AsItArrives,
};

// read_response for a response on its way to `client`: one that is not held
// (see Relay) is written to the client as it arrives (what was read first,
// then each read), up to the end its framing gives. Its framing is followed
// all the way, so the upstream connection stays usable when the response
// ends where it says. Until the answer's first byte the origin may take
// Timings::response_timeout, and the client is watched meanwhile: one that
// closes ends the wait (`client_gone`). A relayed body may pause that long
// too. The read buffer and the record's copy of a relayed body count
// against the budget.
ResponseRead relay_response(ByteStream& stream, std::string& pending, std::string_view host,
                            std::string_view request_method, ByteStream& client, const Timings& timings = {},
                            Relay relay = Relay::WhenTooLarge, BufferBudget* budget = nullptr);

// Tells the client's connection served on this thread where the body lies
// in `raw`, a whole response to a request made with `request_method` that
// the client's stream has just taken (ConnectionRecords::body_handed_over):
// where `layout` says, as the read found it, or else as framing `raw` again
// finds it. Framing it again builds its headers a second time, whose
// memory a connection's thread would keep among its freed blocks while the
// connection waits for its next request.
void response_handed_over(std::string_view raw, std::string_view request_method,
                          const std::optional<BodyLayout>& layout);

}  // namespace brevanto::network_proxy
