// The request and response readers over a ByteStream.
#include "network_proxy/readers.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/log.h"
#include "network_proxy/chunked.h"
#include "network_proxy/http_codec.h"
#include "network_proxy/http_parse.h"
#include "network_proxy/proxy_state.h"
#include "network_proxy/streams.h"
#include "base/text.h"

namespace brevanto::network_proxy {

namespace {

bool timed_out(const Error& error) { return error.kind() == ErrorKind::Timeout; }

// Drops the blank lines a client may send before a request line (some send
// CRLF after a body); returns how many bytes went.
size_t drop_leading_blank_lines(std::string& buffer) {
  size_t skip = 0;
  while (true) {
    if (buffer.compare(skip, 2, "\r\n") == 0) {
      skip += 2;
    } else if (buffer.compare(skip, 1, "\n") == 0) {
      skip += 1;
    } else {
      break;
    }
  }
  buffer.erase(0, skip);
  return skip;
}

ReadStatus refuse(std::string message) {
  BLOG_DEBUG(kLogTarget, std::move(message));
  return ReadStatus::Refused;
}

// Reads until `buffer` holds a whole request head; the index just past it.
std::expected<size_t, ReadStatus> read_request_head(ByteStream& stream, std::string& buffer, std::string_view host,
                                                    const Timings& timings, BudgetShare& share) {
  size_t searched = 0;
  size_t skipped = 0;
  // Set at the head's first byte; before it the connection is only idle.
  std::optional<Clock::time_point> head_deadline;
  while (true) {
    if (size_t dropped = drop_leading_blank_lines(buffer); dropped > 0) {
      skipped += dropped;
      searched = 0;
    }
    size_t head_end = find_head_end(buffer, searched >= 3 ? searched - 3 : 0);
    if (head_end != std::string::npos) return head_end;
    searched = buffer.size();
    if (buffer.size() + skipped > kMaxHeadSize) {
      return std::unexpected(refuse(fmt::format("MITM request headers too large for {}", host)));
    }
    if (!buffer.empty() && !head_deadline) head_deadline = deadline_after(timings.head_timeout);
    Clock::time_point deadline = deadline_after(timings.read_timeout);
    if (head_deadline) deadline = std::min(deadline, *head_deadline);
    // Between requests a kept-alive connection holds no buffer while it waits.
    Result<size_t> got = 0;
    if (buffer.empty()) {
      if (auto ready = stream.wait_readable(deadline); !ready) got = fail(std::move(ready.error()));
    }
    if (got) got = read_into(stream, buffer, kReadBufferSize, deadline);
    if (got && !share.grow_to(buffer.capacity())) return std::unexpected(ReadStatus::OverBudget);
    if (!got) {
      if (timed_out(got.error())) {
        return std::unexpected(refuse(fmt::format("MITM client header read timed out for {}", host)));
      }
      return std::unexpected(refuse(fmt::format("MITM read from client for {}: {}", host, got.error().outer())));
    }
    if (*got == 0) return std::unexpected(ReadStatus::Closed);
  }
}

// Reads the rest of a body of known length; each read may wait
// read_timeout, so an upload on a slow link goes on as long as it moves.
ReadStatus read_length_body(ByteStream& stream, std::string& buffer, size_t end, std::string_view host,
                            const Timings& timings, BudgetShare& share) {
  // Room for the whole body at once: no growth by doubling, no copy.
  if (!share.grow_to(std::max(buffer.capacity(), end))) return ReadStatus::OverBudget;
  buffer.reserve(end);
  while (buffer.size() < end) {
    Result<size_t> got = read_into(stream, buffer, end - buffer.size(), deadline_after(timings.read_timeout));
    if (!got && timed_out(got.error())) return refuse(fmt::format("MITM client body read timed out for {}", host));
    if (!got) return refuse(fmt::format("MITM reading request body for {}: {}", host, got.error().outer()));
    if (*got == 0) {
      return refuse(fmt::format("MITM reading request body for {}: {}", host, "stream ended before the whole body"));
    }
  }
  return ReadStatus::Message;
}

}  // namespace

RequestRead read_request(ByteStream& stream, std::string& pending, std::string_view host, const Timings& timings,
                         BufferBudget* budget, const Origin* origin) {
  std::string buffer = std::exchange(pending, {});
  RequestRead result;
  result.share = BudgetShare(budget);
  std::expected<size_t, ReadStatus> head_end = read_request_head(stream, buffer, host, timings, result.share);
  if (!head_end) {
    result.status = head_end.error();
    return result;
  }
  std::string_view head(buffer.data(), *head_end);
  // Either is answered 400: the client learns its request was not read.
  if (auto error = head_syntax_error(head)) {
    refuse(fmt::format("MITM rejecting request with a malformed head for {}: {}", host, *error));
    result.status = ReadStatus::Invalid;
    return result;
  }
  std::optional<RequestHead> parsed = parse_request_head(head);
  if (!parsed) {
    refuse(fmt::format("Invalid MITM HTTP request line: {}", request_line_text(head)));
    result.status = ReadStatus::Invalid;
    return result;
  }
  if (has_several_hosts(parsed->headers)) {
    refuse(fmt::format("MITM rejecting a request with more than one Host header for {}", host));
    result.status = ReadStatus::Invalid;
    return result;
  }
  // What the route, the record and the origin are given is the target as
  // checked here, never the client's text read again.
  bool target_changed = false;
  if (origin != nullptr) {
    auto target = origin_form_target(parsed->method, parsed->target, *origin);
    if (!target) {
      refuse(fmt::format("MITM rejecting the request target {} for {}: {}", debug_quote(parsed->target), host,
                         target.error()));
      result.status = ReadStatus::Invalid;
      return result;
    }
    target_changed = *target != parsed->target;
    parsed->target = std::move(*target);
  }

  using Kind = RequestFraming::Kind;
  RequestFraming framing = request_framing(parsed->headers);
  size_t end = *head_end;
  std::string body;
  std::string excess;
  // Kept for the record of a refusal: the head, with no body.
  auto too_large = [&](uint64_t size, bool lower_bound) {
    result.status = ReadStatus::TooLarge;
    result.body_size = size;
    result.body_size_is_lower_bound = lower_bound;
    result.request = ParsedRequest{std::move(parsed->method), std::move(parsed->target), std::move(parsed->headers),
                                   {}, {}, std::nullopt};
    return std::move(result);
  };
  // The client waits for leave to send its body: the proxy gives it, since
  // it takes the whole body before the origin sees anything.
  bool body_to_come = (framing.kind == Kind::Length && buffer.size() - *head_end < framing.length) ||
                      framing.kind == Kind::Chunked;
  if (body_to_come && expects_continue(parsed->headers)) {
    if (auto sent = stream.write_all(kContinueReply, write_limit(timings)); !sent) {
      result.status = refuse(fmt::format("MITM writing 100 Continue for {}: {}", host, sent.error().outer()));
      return result;
    }
  }
  switch (framing.kind) {
    case Kind::LengthAndChunked:
      result.status = refuse(fmt::format(
          "MITM rejecting request with both Transfer-Encoding and Content-Length for {} (RFC 7230 §3.3.3)", host));
      return result;
    case Kind::UnsupportedTransferEncoding:
      result.status =
          refuse(fmt::format("MITM rejecting request with unsupported Transfer-Encoding for {}: {}", host, framing.detail));
      return result;
    case Kind::InvalidLength:
      result.status =
          refuse(fmt::format("MITM rejecting request with invalid Content-Length for {}: {}", host, framing.detail));
      return result;
    case Kind::LengthTooLarge:
      BLOG_DEBUG(kLogTarget, fmt::format("MITM rejecting request with oversized Content-Length for {}: {} > {}", host,
                                         framing.length, kMaxProxyBody));
      return too_large(framing.length, false);
    case Kind::Chunked: {
      auto payload = read_chunked_body(stream, buffer, *head_end, host, excess, timings, &result.share);
      if (!payload && payload.error() == kOverBudget) {
        result.status = ReadStatus::OverBudget;
        return result;
      }
      if (!payload && payload.error() == kChunkedBodyTooLarge) {
        return too_large(std::max<size_t>(buffer.size() - *head_end, kMaxProxyBody), true);
      }
      if (!payload) {
        result.status = refuse(fmt::format("MITM chunked request body read failed for {}: {}", host, payload.error()));
        return result;
      }
      body = std::move(*payload);
      end = buffer.size();
      break;
    }
    case Kind::Length:
      end = *head_end + static_cast<size_t>(framing.length);
      if (ReadStatus status = read_length_body(stream, buffer, end, host, timings, result.share);
          status != ReadStatus::Message) {
        result.status = status;
        return result;
      }
      body = buffer.substr(*head_end, end - *head_end);
      if (!result.share.grow_to(buffer.capacity() + body.capacity())) {
        result.status = ReadStatus::OverBudget;
        return result;
      }
      break;
    case Kind::None:
      break;
  }

  pending = buffer.substr(end) + excess;
  buffer.resize(end);
  if (target_changed) buffer = with_request_target(buffer, parsed->target);
  result.status = ReadStatus::Message;
  result.ends_connection = parsed->ends_connection;
  result.request = ParsedRequest{std::move(parsed->method), std::move(parsed->target), std::move(parsed->headers),
                                 std::move(body), std::move(buffer), std::nullopt};
  return result;
}

std::expected<std::string, std::string_view> read_chunked_body(ByteStream& stream, std::string& buffer, size_t start,
                                                               std::string_view host, std::string& excess,
                                                               const Timings& timings, BudgetShare* share) {
  ChunkedBodyParser parser(start, start + kMaxProxyBody);
  while (true) {
    // The raw bytes and the payload decoded from them both count.
    if (share != nullptr && !share->grow_to(buffer.capacity() + parser.payload().capacity())) {
      return std::unexpected(kOverBudget);
    }
    switch (parser.advance(buffer)) {
      case ChunkedBodyParser::Status::Done:
        excess = buffer.substr(parser.end());
        buffer.resize(parser.end());
        return std::move(parser.payload());
      case ChunkedBodyParser::Status::Failed:
        if (parser.error() == kChunkLineTooLong) {
          BLOG_DEBUG(kLogTarget, fmt::format("chunked control line too long for {}", host));
        } else if (parser.error() == kChunkedBodyTooLarge) {
          BLOG_DEBUG(kLogTarget, fmt::format("chunked body exceeds MAX_PROXY_BODY for {}", host));
        }
        return std::unexpected(parser.error());
      case ChunkedBodyParser::Status::NeedMore:
        break;
    }
    bool control_line = parser.in_control_line();
    Result<size_t> got = read_into(stream, buffer, kReadBufferSize, deadline_after(timings.read_timeout));
    if (!got && timed_out(got.error())) {
      return std::unexpected(control_line ? "chunked control line read timed out" : "chunked body read timed out");
    }
    if (!got) return std::unexpected(control_line ? "read error mid-chunked-control-line" : "read error mid-chunked-body");
    if (*got == 0) {
      return std::unexpected(control_line ? "client closed mid-chunked-control-line" : "client closed mid-chunked-body");
    }
  }
}

namespace {

// How a read of the origin ended that gave no bytes.
struct ReadEnd {
  enum class Kind { Closed, Silent, Failed } kind = Kind::Closed;
  std::string error;  // Failed: the reason
  std::chrono::milliseconds waited{};  // Silent: for how long
};

ReadEnd end_of(const Result<size_t>& got, std::chrono::milliseconds waited) {
  if (got) return {};
  if (timed_out(got.error())) return {ReadEnd::Kind::Silent, {}, waited};
  return {ReadEnd::Kind::Failed, got.error().outer(), {}};
}

std::string describe(const ReadEnd& end) {
  switch (end.kind) {
    case ReadEnd::Kind::Closed: return "the origin closed the connection";
    case ReadEnd::Kind::Silent: return fmt::format("the origin sent nothing for {}", format_duration(end.waited));
    case ReadEnd::Kind::Failed: return fmt::format("reading from the origin failed: {}", end.error);
  }
  return "";
}

void log_end(const ReadEnd& end, std::string_view host) {
  if (end.kind == ReadEnd::Kind::Silent) {
    BLOG_DEBUG(kLogTarget, fmt::format("MITM read from upstream timed out for {}", host));
  } else if (end.kind == ReadEnd::Kind::Failed) {
    BLOG_DEBUG(kLogTarget, fmt::format("MITM read from upstream for {}: {}", host, end.error));
  }
}

// Why a response whose head is complete ended short of its framing, or
// nothing when the end is its framing's own (a body that runs until the
// origin closes).
std::optional<std::string> cut_by(const ReadEnd& end, const ResponseFramer& framer, uint64_t body_bytes) {
  using Kind = ResponseFramer::BodyKind;
  switch (framer.body_kind()) {
    case Kind::Length:
      return fmt::format("{} after {} of {} body bytes", describe(end), body_bytes, framer.content_length());
    case Kind::Chunked:
      return fmt::format("{} inside the chunked body, after {} bytes of it", describe(end), body_bytes);
    case Kind::UntilClose:
      if (end.kind == ReadEnd::Kind::Closed) return std::nullopt;
      return fmt::format("{} after {} body bytes", describe(end), body_bytes);
    case Kind::None:
      return std::nullopt;
  }
  return std::nullopt;
}

// Logs a fault in the chunked body of an origin's response; why the
// response is cut.
std::string malformed_body(std::string_view host, std::string_view error) {
  BLOG_DEBUG(kLogTarget, fmt::format("MITM upstream sent a malformed chunked body for {}: {}", host, error));
  return fmt::format("the origin sent a malformed chunked body: {}", error);
}

// Keeps the first kCapturedBodyLimit bytes of a payload that passes through,
// and counts all of it. What it keeps counts against the buffer budget; when
// the budget has no room, it keeps nothing at all (a record with the start
// of a body but no word that the rest is missing would mislead) and says so.
class PayloadKeeper {
 public:
  explicit PayloadKeeper(BudgetShare& share, size_t other_buffers) : share_(share), other_buffers_(other_buffers) {}
  // Room for what will be kept, made once where the length is known, so the
  // kept start of a large body is not copied again at every doubling.
  void expect(uint64_t length) {
    size_t room = static_cast<size_t>(std::min<uint64_t>(length, kCapturedBodyLimit));
    if (!left_out_ && share_.grow_to(other_buffers_ + room)) kept_.reserve(room);
  }
  void add(std::string_view data) {
    size_ += data.size();
    if (left_out_ || kept_.size() >= kCapturedBodyLimit) return;
    std::string_view keep = data.substr(0, kCapturedBodyLimit - kept_.size());
    if (!make_room(kept_.size() + keep.size())) return;
    kept_.append(keep);
  }
  std::string take() { return std::move(kept_); }
  uint64_t size() const { return size_; }
  // Forgets what passed after the first `size` bytes (it never reached the
  // client).
  void cut_back_to(uint64_t size) {
    size_ = std::min(size_, size);
    if (kept_.size() > size_) kept_.resize(static_cast<size_t>(size_));
  }
  bool left_out() const { return left_out_; }
  // Bytes still to keep.
  size_t room() const { return left_out_ ? 0 : kCapturedBodyLimit - std::min(kept_.size(), kCapturedBodyLimit); }
  // One read of at most `limit` bytes straight into what is kept, so the
  // start of a body the client is given is not copied again for the record;
  // the bytes read. Only while room() is not 0.
  Result<std::string_view> read_into_kept(ByteStream& stream, size_t limit, Clock::time_point deadline) {
    size_t before = kept_.size();
    size_t step = std::min(limit, room());
    if (!make_room(before + step)) return std::string_view();
    Result<size_t> got = read_into(stream, kept_, step, deadline);
    if (!got) return fail(std::move(got.error()));
    size_ += *got;
    return std::string_view(kept_).substr(before, *got);
  }

 private:
  bool make_room(size_t kept_size) {
    if (share_.grow_to(other_buffers_ + std::max(kept_size, kept_.capacity()))) return true;
    left_out_ = true;
    std::string().swap(kept_);
    share_.shrink_to(other_buffers_);
    return false;
  }

  BudgetShare& share_;
  size_t other_buffers_;
  std::string kept_;
  uint64_t size_ = 0;
  bool left_out_ = false;
};

// How much payload `bytes` of a chunked body carry, read on from where
// `scanner` stands.
uint64_t chunked_payload_in(ChunkedScanner scanner, std::string_view bytes) {
  uint64_t payload = 0;
  scanner.feed(bytes, [&](std::string_view data, bool) { payload += data.size(); });
  return payload;
}

BodyLayout layout_of(const ResponseFramer& framer) {
  return BodyLayout{framer.head_end(), framer.body_kind(), framer.content_length()};
}

// Where the body lies in `bytes`, a response's encoding from its start (or
// as far as it came), whose head framed it as `layout` says.
std::vector<BodyPiece> body_pieces(const BodyLayout& layout, std::string_view bytes) {
  using Kind = ResponseFramer::BodyKind;
  const size_t start = std::min(layout.head_end, bytes.size());
  const std::string_view body = bytes.substr(start);
  std::vector<BodyPiece> pieces;
  switch (layout.kind) {
    case Kind::Chunked: {
      ChunkedScanner scanner(ResponseFramer::kUnlimitedBody);
      scanner.feed(body, [&](std::string_view data, bool) {
        pieces.push_back({static_cast<size_t>(data.data() - bytes.data()), data.size()});
      });
      break;
    }
    case Kind::Length:
      pieces.push_back({start, static_cast<size_t>(std::min<uint64_t>(layout.content_length, body.size()))});
      break;
    case Kind::UntilClose:
      pieces.push_back({start, body.size()});
      break;
    case Kind::None:
      break;
  }
  return pieces;
}

// The rest of a response whose head is in `buffer`, passed on as it arrives:
// what arrived so far goes to the client, then every read, as far as the
// framing says the response goes. The origin may pause as long as
// Timings::response_timeout between reads: the client is the judge of a
// slow stream.
ResponseRead relay_rest(ByteStream& stream, std::string& buffer, std::string& pending, ResponseFramer& framer,
                        std::string_view host, ByteStream& client, const Timings& timings, BudgetShare share) {
  BLOG_DEBUG(kLogTarget, fmt::format("MITM response for {} goes to the client as it arrives", host));
  using Kind = ResponseFramer::BodyKind;
  ResponseRead result;
  result.status = ReadStatus::Message;
  result.relayed = true;
  result.response.status = framer.status_code();
  result.response.reason = parse_reason_phrase(std::string_view(buffer).substr(framer.message_start()));
  result.response.headers = std::move(framer.headers());
  result.ends_connection = framer.ends_connection();
  result.until_close = framer.body_kind() == Kind::UntilClose;

  // What arrived so far goes first, still counted against the budget until
  // the client has taken it (up to kMaxProxyBody of a response that was
  // held, for a client that may read slowly).
  size_t first_delivered = 0;
  Result<void> first_written = client.write_counted(buffer, write_limit(timings), first_delivered);
  // The read buffer counts against the budget; without room for it a small
  // one on the stack does the work.
  std::string chunk;
  char small[kReadBufferSize];
  std::span<char> read_space(small);
  share.shrink_to(0);
  if (share.grow_to(kRelayReadSize)) {
    chunk.resize(kRelayReadSize);
    read_space = std::span<char>(chunk);
  }
  PayloadKeeper keeper(share, share.held());
  std::string_view body_so_far = std::string_view(buffer).substr(framer.head_end());
  uint64_t length_left = 0;
  ChunkedScanner* scanner = nullptr;
  switch (framer.body_kind()) {
    case Kind::Chunked: {
      ChunkedBodyParser* parser = framer.chunked_parser();
      keeper.add(parser->payload());
      keeper.add(parser->partial_chunk());
      scanner = &parser->scanner();
      break;
    }
    case Kind::Length:
      keeper.expect(framer.content_length());
      keeper.add(body_so_far);
      length_left = framer.content_length() - body_so_far.size();
      break;
    case Kind::None:
    case Kind::UntilClose:
      keeper.add(body_so_far);
      break;
  }
  auto finish = [&]() -> ResponseRead {
    result.response.body = keeper.take();
    result.body_size = keeper.size();
    result.body_left_out = keeper.left_out();
    result.share = std::move(share);
    return std::move(result);
  };
  if (!first_written) {
    result.client_write_failed = true;
    result.client_error = first_written.error().outer();
    // The body counts as far as the client can read it.
    const size_t body_start = framer.head_end();
    const std::string_view delivered_body =
        first_delivered > body_start ? std::string_view(buffer).substr(body_start, first_delivered - body_start)
                                     : std::string_view();
    keeper.cut_back_to(framer.body_kind() == Kind::Chunked ? chunked_payload_in(ChunkedScanner(ResponseFramer::kUnlimitedBody),
                                                                                delivered_body)
                                                           : delivered_body.size());
    return finish();
  }
  ConnectionRecords::body_handed_over(buffer.size(), body_pieces(layout_of(framer), buffer));
  // The head and the start of the body are with the client: only the
  // record's copy of the body is kept from here.
  std::string().swap(buffer);

  while (true) {
    // A body sent as it is (not chunked) is read straight into the record
    // while the record still has room, no further than the body goes.
    const bool into_kept = scanner == nullptr && keeper.room() > 0 &&
                           (framer.body_kind() != Kind::Length || length_left > 0);
    Result<std::string_view> got = fail("not read");
    const uint64_t relayed = keeper.size();
    Clock::time_point deadline = deadline_after(timings.response_timeout);
    // While the origin pauses, the client is watched: one that leaves ends
    // the relay at once, not at the read's deadline minutes later.
    if (wait_for_answer(stream, &client, deadline) == AnswerWait::ClientGone) {
      BLOG_DEBUG(kLogTarget, fmt::format("MITM client for {} left while the response was relayed", host));
      result.client_write_failed = true;
      result.client_error = "the client closed the connection";
      return finish();
    }
    bool kept = into_kept;
    if (into_kept) {
      size_t limit = framer.body_kind() == Kind::Length
                         ? static_cast<size_t>(std::min<uint64_t>(length_left, kRelayReadSize))
                         : kRelayReadSize;
      got = keeper.read_into_kept(stream, limit, deadline);
      // No room was left to keep any of it: an ordinary read.
      kept = !(got && got->empty() && keeper.left_out());
    }
    if (!kept) {
      Result<size_t> read = stream.read_some(read_space, deadline);
      got = read ? Result<std::string_view>(std::string_view(read_space.data(), *read)) : fail(std::move(read.error()));
    }
    if (!got || got->empty()) {
      ReadEnd end = got ? ReadEnd{} : end_of(fail(std::move(got.error())), timings.response_timeout);
      log_end(end, host);
      if (auto cut = cut_by(end, framer, keeper.size())) result.response.cut = std::move(*cut);
      return finish();
    }
    std::string_view bytes = *got;
    size_t belongs = bytes.size();
    std::string body_fault;
    bool complete = false;
    // Where the coding stood before these bytes: how much payload went with
    // a write the client took only part of.
    std::optional<ChunkedScanner> scanner_before;
    if (scanner != nullptr) scanner_before = *scanner;
    std::vector<BodyPiece> pieces;
    if (scanner != nullptr) {
      belongs = scanner->feed(bytes, [&](std::string_view data, bool) {
        keeper.add(data);
        pieces.push_back({static_cast<size_t>(data.data() - bytes.data()), data.size()});
      });
      if (scanner->status() == ChunkedScanner::Status::Failed) body_fault = malformed_body(host, scanner->error());
      complete = scanner->status() == ChunkedScanner::Status::Done;
    } else if (framer.body_kind() == Kind::Length) {
      belongs = static_cast<size_t>(std::min<uint64_t>(length_left, bytes.size()));
      if (!kept) keeper.add(bytes.substr(0, belongs));
      length_left -= belongs;
      complete = length_left == 0;
    } else if (!kept) {
      keeper.add(bytes);
    }
    size_t delivered = 0;
    if (auto written = client.write_counted(bytes.substr(0, belongs), write_limit(timings), delivered); !written) {
      result.client_write_failed = true;
      result.client_error = written.error().outer();
      // The last write counts as far as the client can read it.
      keeper.cut_back_to(relayed + (scanner_before ? chunked_payload_in(std::move(*scanner_before),
                                                                        bytes.substr(0, delivered))
                                                   : delivered));
      return finish();
    }
    if (scanner == nullptr) pieces.push_back({0, belongs});
    ConnectionRecords::body_handed_over(belongs, pieces);
    if (complete) {
      pending = std::string(bytes.substr(belongs));
      result.reusable = true;
      return finish();
    }
    if (!body_fault.empty()) {
      result.response.cut = std::move(body_fault);
      return finish();
    }
  }
}

ResponseRead read_or_relay_response(ByteStream& stream, std::string& pending, std::string_view host,
                                    std::string_view request_method, ByteStream* client, const Timings& timings,
                                    Relay relay, BufferBudget* budget) {
  std::string buffer = std::exchange(pending, {});
  ResponseFramer framer(request_method == "HEAD", client != nullptr ? ResponseFramer::kUnlimitedBody : kMaxProxyBody);
  ResponseRead result;
  result.share = BudgetShare(budget);
  // The origin may take its time to begin an answer (a long poll), as long as
  // the client waits for it.
  const Clock::time_point answer_deadline = deadline_after(timings.response_timeout);
  // The final response's head, whole or as far as it came, is held to the
  // limit of a request's: one larger is refused, never relayed or recorded.
  auto head_too_large = [&] {
    size_t head_end = framer.head_complete() ? framer.head_end() : buffer.size();
    if (head_end - framer.message_start() <= kMaxHeadSize) return false;
    result.status = refuse(fmt::format("MITM response head for {} is larger than {} bytes", host, kMaxHeadSize));
    result.problem = fmt::format("the response head is larger than {} bytes", kMaxHeadSize);
    return true;
  };
  std::optional<ReadEnd> ended;
  // Why a body whose framing broke is cut.
  std::string body_fault;
  while (framer.advance(buffer) == ResponseFramer::Status::NeedMore) {
    if (head_too_large()) return result;
    bool announced_too_large = framer.body_kind() == ResponseFramer::BodyKind::Length &&
                               framer.content_length() > kMaxProxyBody;
    // A response held whole counts against the budget; one that finds no
    // room goes on to its client as it arrives, like one too large to hold.
    bool held = result.share.grow_to(buffer.capacity());
    if (client != nullptr && framer.head_complete() &&
        (relay == Relay::AsItArrives || !held || announced_too_large ||
         framer.counted_bytes(buffer) > kMaxProxyBody)) {
      return relay_rest(stream, buffer, pending, framer, host, *client, timings, std::move(result.share));
    }
    if (!held && framer.head_complete()) {
      result.status = refuse(fmt::format("MITM response for {} does not fit the proxy's buffer budget", host));
      result.problem = "the response does not fit the proxy's buffer budget";
      return result;
    }
    if (!held && buffer.size() > kMaxHeadSize) {
      result.status = refuse(fmt::format("MITM response head for {} does not fit the proxy's buffer budget", host));
      result.problem = "the response head does not fit the proxy's buffer budget";
      return result;
    }
    if (framer.counted_bytes(buffer) > kMaxProxyBody) {
      result.status = refuse(fmt::format("MITM response body exceeded MAX_PROXY_BODY for {} ({} bytes) — closing upstream",
                                         host, buffer.size()));
      result.problem = fmt::format("the response is larger than {} bytes", kMaxProxyBody);
      return result;
    }
    // No byte of the final response yet: wait as long as the answer may take.
    Clock::time_point deadline = deadline_after(timings.read_timeout);
    std::chrono::milliseconds waited = timings.read_timeout;
    if (framer.message_start() == buffer.size()) {
      switch (wait_for_answer(stream, client, answer_deadline)) {
        case AnswerWait::Ready:
          break;
        case AnswerWait::ClientGone:
          BLOG_DEBUG(kLogTarget, fmt::format("MITM client for {} left before the origin answered", host));
          result.status = ReadStatus::Closed;
          result.client_gone = true;
          return result;
        case AnswerWait::TimedOut:
          result.status = refuse(fmt::format("MITM no response from upstream for {} within {}", host,
                                             format_duration(timings.response_timeout)));
          result.timed_out = true;
          result.problem = fmt::format("the origin sent no response within {}", format_duration(timings.response_timeout));
          return result;
      }
    }
    // A body of announced length is read into room made for all of it.
    if (framer.body_kind() == ResponseFramer::BodyKind::Length && framer.head_complete()) {
      buffer.reserve(framer.head_end() + static_cast<size_t>(framer.content_length()));
    }
    const bool awaiting_answer = framer.message_start() == buffer.size();
    Result<size_t> got = read_into(stream, buffer, kRelayReadSize, deadline);
    // Readable without an answer (a TLS origin's session tickets, say): the
    // wait for the answer goes on.
    if (!got && timed_out(got.error()) && awaiting_answer && Clock::now() < answer_deadline) continue;
    if (!got || *got == 0) {
      ended = end_of(got, waited);
      log_end(*ended, host);
      break;
    }
  }

  // A head the framer refused has its own reason.
  if (framer.failure() == ResponseFramer::Failure::None && head_too_large()) return result;
  switch (framer.failure()) {
    case ResponseFramer::Failure::None:
      break;
    case ResponseFramer::Failure::LengthAndChunked:
      result.status = refuse(fmt::format(
          "MITM rejecting response with both Transfer-Encoding and Content-Length for {} (RFC 7230 §3.3.3)", host));
      result.problem = "the response has both Transfer-Encoding and Content-Length";
      return result;
    case ResponseFramer::Failure::LengthTooLarge:
      result.status = refuse(fmt::format("MITM rejecting response with oversized Content-Length for {}: {} > {}", host,
                                         framer.content_length(), kMaxProxyBody));
      result.problem = fmt::format("the response is larger than {} bytes", kMaxProxyBody);
      return result;
    case ResponseFramer::Failure::InvalidHead:
    case ResponseFramer::Failure::InvalidLength:
      result.problem = framer.failure() == ResponseFramer::Failure::InvalidHead
                           ? fmt::format("malformed response head: {}", framer.head_error())
                           : fmt::format("unusable Content-Length: {}", framer.head_error());
      refuse(fmt::format("MITM rejecting response for {}: {}", host, result.problem));
      result.status = ReadStatus::Invalid;
      return result;
    case ResponseFramer::Failure::BadChunkedBody:
      if (framer.chunk_error() == kChunkedBodyTooLarge || framer.chunk_error() == kChunkLineTooLong) {
        result.status = refuse(fmt::format(
            "MITM response body exceeded MAX_PROXY_BODY for {} ({} bytes) — closing upstream", host, buffer.size()));
        result.problem = fmt::format("the response is larger than {} bytes", kMaxProxyBody);
        return result;
      }
      // A fault inside the body of a sound head: the response goes on as the
      // bytes up to the fault and then the connection's end, as it does when
      // the fault comes in a later read of a relayed body.
      buffer.resize(framer.chunked_parser()->taken());
      body_fault = malformed_body(host, framer.chunk_error());
      break;
  }

  ProxyResponse& response = result.response;
  if (framer.status() == ResponseFramer::Status::Complete) {
    pending = buffer.substr(framer.end());
    buffer.resize(framer.end());
    result.reusable = true;
  }
  std::string_view message = std::string_view(buffer).substr(framer.message_start());
  // Nothing, or nothing after an interim response: no final response came.
  if (message.empty()) {
    const ReadEnd end = ended.value_or(ReadEnd{});
    result.no_answer = true;
    if (end.kind != ReadEnd::Kind::Closed) result.status = ReadStatus::Refused;
    result.problem = fmt::format("{} without answering", describe(end));
    return result;
  }
  response.reason = parse_reason_phrase(message);
  if (framer.head_complete()) {
    result.layout = layout_of(framer);
    response.status = framer.status_code();
    response.headers = std::move(framer.headers());
    result.ends_connection = framer.ends_connection();
    result.until_close = framer.body_kind() == ResponseFramer::BodyKind::UntilClose;
    response.body = framer.take_body(buffer);
    if (!body_fault.empty()) {
      response.cut = std::move(body_fault);
    } else if (framer.status() != ResponseFramer::Status::Complete) {
      if (auto cut = cut_by(ended.value_or(ReadEnd{}), framer, response.body.size())) response.cut = std::move(*cut);
    }
  } else {
    // The stream ended inside the head: take what arrived.
    HeaderBlock block = parse_headers(message);
    response.status = parse_status_code(message);
    response.headers = std::move(block.headers);
    response.body = std::string(message.substr(std::min(block.length, message.size())));
    response.cut = fmt::format("{} inside the response head", describe(ended.value_or(ReadEnd{})));
  }
  response.raw = std::move(buffer);
  result.body_size = response.body.size();
  result.status = ReadStatus::Message;
  return result;
}

}  // namespace

ResponseRead read_response(ByteStream& stream, std::string& pending, std::string_view host,
                           std::string_view request_method, const Timings& timings) {
  return read_or_relay_response(stream, pending, host, request_method, nullptr, timings, Relay::WhenTooLarge, nullptr);
}

ResponseRead relay_response(ByteStream& stream, std::string& pending, std::string_view host,
                            std::string_view request_method, ByteStream& client, const Timings& timings, Relay relay,
                            BufferBudget* budget) {
  return read_or_relay_response(stream, pending, host, request_method, &client, timings, relay, budget);
}

void response_handed_over(std::string_view raw, std::string_view request_method,
                          const std::optional<BodyLayout>& layout) {
  if (layout) {
    ConnectionRecords::body_handed_over(raw.size(), body_pieces(*layout, raw));
    return;
  }
  ResponseFramer framer(request_method == "HEAD", ResponseFramer::kUnlimitedBody);
  framer.advance(raw);
  if (framer.head_complete()) ConnectionRecords::body_handed_over(raw.size(), body_pieces(layout_of(framer), raw));
}

}  // namespace brevanto::network_proxy
