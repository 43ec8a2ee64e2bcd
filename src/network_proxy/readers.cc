// The request and response readers over a ByteStream.
#include "network_proxy/readers.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "network_proxy/chunked.h"
#include "network_proxy/http_codec.h"
#include "network_proxy/http_parse.h"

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

// Reads the rest of a body of known length, all of it under one deadline.
ReadStatus read_length_body(ByteStream& stream, std::string& buffer, size_t end, std::string_view host,
                            const Timings& timings, BudgetShare& share) {
  // Room for the whole body at once: no growth by doubling, no copy.
  if (!share.grow_to(std::max(buffer.capacity(), end))) return ReadStatus::OverBudget;
  buffer.reserve(end);
  Clock::time_point deadline = deadline_after(timings.read_timeout);
  while (buffer.size() < end) {
    Result<size_t> got = read_into(stream, buffer, end - buffer.size(), deadline);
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
                         BufferBudget* budget) {
  std::string buffer = std::exchange(pending, {});
  RequestRead result;
  result.share = BudgetShare(budget);
  std::expected<size_t, ReadStatus> head_end = read_request_head(stream, buffer, host, timings, result.share);
  if (!head_end) {
    result.status = head_end.error();
    return result;
  }
  std::string_view head(buffer.data(), *head_end);
  std::optional<RequestHead> parsed = parse_request_head(head);
  if (!parsed) {
    result.status = refuse(fmt::format("Invalid MITM HTTP request line: {}", request_line_text(head)));
    return result;
  }
  if (auto error = head_syntax_error(head)) {
    refuse(fmt::format("MITM rejecting request with a malformed head for {}: {}", host, *error));
    result.status = ReadStatus::Invalid;
    return result;
  }

  using Kind = RequestFraming::Kind;
  RequestFraming framing = request_framing(parsed->headers);
  size_t end = *head_end;
  std::string body;
  std::string excess;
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
      result.status = refuse(fmt::format("MITM rejecting request with oversized Content-Length for {}: {} > {}", host,
                                         framing.length, kMaxProxyBody));
      return result;
    case Kind::Chunked: {
      auto payload = read_chunked_body(stream, buffer, *head_end, host, excess, timings, &result.share);
      if (!payload && payload.error() == kOverBudget) {
        result.status = ReadStatus::OverBudget;
        return result;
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
  result.status = ReadStatus::Message;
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

// Keeps the first kCapturedBodyLimit bytes of a payload that passes through,
// and counts all of it.
class PayloadKeeper {
 public:
  // Room for what will be kept, made once where the length is known, so the
  // kept start of a large body is not copied again at every doubling.
  void expect(uint64_t length) { kept_.reserve(static_cast<size_t>(std::min<uint64_t>(length, kCapturedBodyLimit))); }
  void add(std::string_view data) {
    size_ += data.size();
    if (kept_.size() < kCapturedBodyLimit) kept_.append(data.substr(0, kCapturedBodyLimit - kept_.size()));
  }
  std::string take() { return std::move(kept_); }
  uint64_t size() const { return size_; }
  // Bytes still to keep.
  size_t room() const { return kCapturedBodyLimit - std::min(kept_.size(), kCapturedBodyLimit); }
  // One read of at most `limit` bytes straight into what is kept, so the
  // start of a body the client is given is not copied again for the record;
  // the bytes read.
  Result<std::string_view> read_into_kept(ByteStream& stream, size_t limit, Clock::time_point deadline) {
    size_t before = kept_.size();
    Result<size_t> got = read_into(stream, kept_, std::min(limit, room()), deadline);
    if (!got) return fail(std::move(got.error()));
    size_ += *got;
    return std::string_view(kept_).substr(before, *got);
  }

 private:
  std::string kept_;
  uint64_t size_ = 0;
};

// The rest of a response whose head is in `buffer` and whose body is too
// large to hold: what arrived so far goes to the client, then every read,
// as far as the framing says the response goes.
ResponseRead relay_rest(ByteStream& stream, std::string& buffer, std::string& pending, ResponseFramer& framer,
                        std::string_view host, ByteStream& client, const Timings& timings) {
  BLOG_DEBUG(kLogTarget, fmt::format("MITM response for {} is larger than {} bytes; relaying it as it arrives", host,
                                     kMaxProxyBody));
  using Kind = ResponseFramer::BodyKind;
  ResponseRead result;
  result.status = ReadStatus::Message;
  result.relayed = true;
  result.response.status = framer.status_code();
  result.response.headers = std::move(framer.headers());

  PayloadKeeper keeper;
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
    return std::move(result);
  };
  if (!client.write_all(buffer, write_limit(timings))) {
    result.client_write_failed = true;
    return finish();
  }

  std::string chunk;
  while (true) {
    // A body sent as it is (not chunked) is read straight into the record
    // while the record still has room, no further than the body goes.
    const bool into_kept = scanner == nullptr && keeper.room() > 0 &&
                           (framer.body_kind() != Kind::Length || length_left > 0);
    Result<std::string_view> got = fail("not read");
    Clock::time_point deadline = deadline_after(timings.read_timeout);
    if (into_kept) {
      size_t limit = framer.body_kind() == Kind::Length
                         ? static_cast<size_t>(std::min<uint64_t>(length_left, kRelayReadSize))
                         : kRelayReadSize;
      got = keeper.read_into_kept(stream, limit, deadline);
    } else {
      if (chunk.empty()) chunk.resize(kRelayReadSize);
      Result<size_t> read = stream.read_some(std::span<char>(chunk), deadline);
      got = read ? Result<std::string_view>(std::string_view(chunk.data(), *read)) : fail(std::move(read.error()));
    }
    if (!got) {
      if (timed_out(got.error())) {
        BLOG_DEBUG(kLogTarget, fmt::format("MITM read from upstream timed out for {}", host));
      } else {
        BLOG_DEBUG(kLogTarget, fmt::format("MITM read from upstream for {}: {}", host, got.error().outer()));
      }
      return finish();
    }
    // The stream's end completes only a response that runs until it.
    if (got->empty()) return finish();
    std::string_view bytes = *got;
    size_t belongs = bytes.size();
    bool complete = false;
    if (scanner != nullptr) {
      belongs = scanner->feed(bytes, [&](std::string_view data, bool) { keeper.add(data); });
      if (scanner->status() == ChunkedScanner::Status::Failed) {
        BLOG_DEBUG(kLogTarget,
                   fmt::format("MITM upstream sent a malformed chunked body for {}: {}", host, scanner->error()));
      }
      complete = scanner->status() == ChunkedScanner::Status::Done;
    } else if (framer.body_kind() == Kind::Length) {
      belongs = static_cast<size_t>(std::min<uint64_t>(length_left, bytes.size()));
      if (!into_kept) keeper.add(bytes.substr(0, belongs));
      length_left -= belongs;
      complete = length_left == 0;
    } else if (!into_kept) {
      keeper.add(bytes);
    }
    if (!client.write_all(bytes.substr(0, belongs), write_limit(timings))) {
      result.client_write_failed = true;
      return finish();
    }
    if (complete) {
      pending = std::string(bytes.substr(belongs));
      result.reusable = true;
      return finish();
    }
    if (scanner != nullptr && scanner->status() == ChunkedScanner::Status::Failed) return finish();
  }
}

ResponseRead read_or_relay_response(ByteStream& stream, std::string& pending, std::string_view host,
                                    std::string_view request_method, ByteStream* client, const Timings& timings,
                                    Relay relay, BufferBudget* budget) {
  std::string buffer = std::exchange(pending, {});
  ResponseFramer framer(request_method == "HEAD", client != nullptr ? ResponseFramer::kUnlimitedBody : kMaxProxyBody);
  ResponseRead result;
  result.share = BudgetShare(budget);
  while (framer.advance(buffer) == ResponseFramer::Status::NeedMore) {
    bool announced_too_large = framer.body_kind() == ResponseFramer::BodyKind::Length &&
                               framer.content_length() > kMaxProxyBody;
    // A response held whole counts against the budget; one that finds no
    // room goes on to its client as it arrives, like one too large to hold.
    bool held = result.share.grow_to(buffer.capacity());
    if (client != nullptr && framer.head_complete() &&
        (relay == Relay::AsItArrives || !held || announced_too_large ||
         framer.counted_bytes(buffer) > kMaxProxyBody)) {
      result.share.release();
      return relay_rest(stream, buffer, pending, framer, host, *client, timings);
    }
    if (!held && framer.head_complete()) {
      result.status = refuse(fmt::format("MITM response for {} does not fit the proxy's buffer budget", host));
      return result;
    }
    if (!held && buffer.size() > kMaxHeadSize) {
      result.status = refuse(fmt::format("MITM response head for {} does not fit the proxy's buffer budget", host));
      return result;
    }
    if (framer.counted_bytes(buffer) > kMaxProxyBody) {
      result.status = refuse(fmt::format("MITM response body exceeded MAX_PROXY_BODY for {} ({} bytes) — closing upstream",
                                         host, buffer.size()));
      return result;
    }
    // A body of announced length is read into room made for all of it.
    if (framer.body_kind() == ResponseFramer::BodyKind::Length && framer.head_complete()) {
      buffer.reserve(framer.head_end() + static_cast<size_t>(framer.content_length()));
    }
    Result<size_t> got = read_into(stream, buffer, kRelayReadSize, deadline_after(timings.read_timeout));
    if (!got && timed_out(got.error())) {
      BLOG_DEBUG(kLogTarget, fmt::format("MITM read from upstream timed out for {}", host));
      break;
    }
    if (!got) {
      BLOG_DEBUG(kLogTarget, fmt::format("MITM read from upstream for {}: {}", host, got.error().outer()));
      break;
    }
    if (*got == 0) break;
  }

  switch (framer.failure()) {
    case ResponseFramer::Failure::None:
      break;
    case ResponseFramer::Failure::LengthAndChunked:
      result.status = refuse(fmt::format(
          "MITM rejecting response with both Transfer-Encoding and Content-Length for {} (RFC 7230 §3.3.3)", host));
      return result;
    case ResponseFramer::Failure::LengthTooLarge:
      result.status = refuse(fmt::format("MITM rejecting response with oversized Content-Length for {}: {} > {}", host,
                                         framer.content_length(), kMaxProxyBody));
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
      } else {
        result.status =
            refuse(fmt::format("MITM upstream sent a malformed chunked body for {}: {}", host, framer.chunk_error()));
      }
      return result;
  }

  ProxyResponse& response = result.response;
  if (framer.status() == ResponseFramer::Status::Complete) {
    pending = buffer.substr(framer.end());
    buffer.resize(framer.end());
    result.reusable = true;
  }
  std::string_view message = std::string_view(buffer).substr(framer.message_start());
  // Nothing, or nothing after an interim response: no final response came.
  if (message.empty()) return result;
  if (framer.head_complete()) {
    response.status = framer.status_code();
    response.headers = std::move(framer.headers());
    response.body = framer.take_body(buffer);
  } else {
    // The stream ended inside the head: take what arrived.
    HeaderBlock block = parse_headers(message);
    response.status = parse_status_code(message);
    response.headers = std::move(block.headers);
    response.body = std::string(message.substr(block.length));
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

}  // namespace brevanto::network_proxy
