// The chunked transfer coding as a state machine: size line, chunk data,
// CRLF, last chunk, trailer lines, final blank line. Finding the end this way
// (never by looking for "0\r\n" in the bytes) means chunk data that happens to
// contain a last-chunk pattern cannot end a body early.
//
// ChunkedScanner takes the bytes as they pass and keeps nothing but the
// control line it is in, so it can follow a body of any size that is relayed
// rather than held. ChunkedBodyParser runs it over a buffer that holds the
// whole message and collects the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "network_proxy/http_message.h"

namespace brevanto::network_proxy {

// The failures, in the texts the readers log.
inline constexpr std::string_view kChunkLineTooLong = "chunked control line too long";
inline constexpr std::string_view kChunkSizeNotUtf8 = "non-utf8 chunk size";
inline constexpr std::string_view kChunkSizeInvalid = "invalid chunk size";
inline constexpr std::string_view kChunkSizeOverflow = "chunk size overflow";
inline constexpr std::string_view kChunkedBodyTooLarge = "body too large";
inline constexpr std::string_view kChunkDataNotTerminated = "chunk data not terminated by CRLF";

// The longest size or trailer line kept while it is still open.
inline constexpr size_t kMaxChunkControlLine = kMaxProxyBody;

class ChunkedScanner {
 public:
  enum class Status { NeedMore, Done, Failed };
  // Receives chunk data as it passes (a chunk may come in several pieces);
  // `chunk_ended` is true on the empty call made once a chunk's CRLF arrived.
  using DataSink = std::function<void(std::string_view data, bool chunk_ended)>;

  // `limit`: no chunk may end, and no control line may still be open, beyond
  // this many bytes from the body's start.
  explicit ChunkedScanner(uint64_t limit);

  // Takes the next bytes of the body and returns how many of them belong to
  // it: all of them, until the body ends or fails.
  size_t feed(std::string_view bytes, const DataSink& sink);

  Status status() const { return status_; }
  // Where the line or chunk data it is in began, counted from the body's
  // start; once Done, the body's length.
  uint64_t position() const { return position_; }
  // Failed: one of the texts above.
  std::string_view error() const { return error_; }
  // Waiting inside a size or trailer line rather than inside chunk data.
  bool in_control_line() const { return phase_ == Phase::SizeLine || phase_ == Phase::TrailerLine; }

 private:
  enum class Phase { SizeLine, Data, DataEnd, TrailerLine, Finished };

  // Records the failure; gives `used` back.
  size_t fail_at(std::string_view error, size_t used);
  // Takes bytes of a control line; true once the line (with its CRLF) is whole.
  bool take_line(std::string_view bytes, size_t& used);
  void end_line();

  uint64_t limit_;
  uint64_t offset_ = 0;  // bytes of the body taken so far
  uint64_t position_ = 0;
  uint64_t data_left_ = 0;  // Data: bytes of the chunk still to come
  std::string line_;        // the control line (or the CRLF after data) so far
  Phase phase_ = Phase::SizeLine;
  Status status_ = Status::NeedMore;
  std::string_view error_;
};

class ChunkedBodyParser {
 public:
  using Status = ChunkedScanner::Status;

  // `start`: where the chunked body begins in the buffer. `limit`: no chunk may
  // end, and no control line may still be open, beyond this buffer length.
  ChunkedBodyParser(size_t start, size_t limit);

  // Looks at the buffer again; between calls it may only have grown at its end.
  Status advance(std::string_view buffer);

  Status status() const { return scanner_.status(); }
  // Done: the index just past the blank line that ends the body.
  size_t end() const { return start_ + static_cast<size_t>(scanner_.position()); }
  // The index just past the bytes the coding took: Failed, those that showed
  // the fault (what a relay has passed on by then).
  size_t taken() const { return fed_; }
  // The data of the chunks that arrived whole (all of it once Done).
  const std::string& payload() const { return payload_; }
  std::string& payload() { return payload_; }
  // The data of the chunk that has begun but not ended yet.
  const std::string& partial_chunk() const { return partial_; }
  // Failed: one of the texts above.
  std::string_view error() const { return scanner_.error(); }
  bool in_control_line() const { return scanner_.in_control_line(); }
  // The state machine, to follow the rest of the body without the buffer.
  ChunkedScanner& scanner() { return scanner_; }

 private:
  size_t start_;
  size_t fed_;  // buffer bytes handed to the scanner
  ChunkedScanner scanner_;
  std::string payload_;
  std::string partial_;
};

// The chunk size of a size line (extensions after ";" ignored, white space
// trimmed, hexadecimal with an optional leading "+"), or none.
std::optional<uint64_t> parse_chunk_size(std::string_view line);

}  // namespace brevanto::network_proxy
