// The chunked transfer coding as a state machine over a growing buffer: size
// line, chunk data, CRLF, last chunk, trailer lines, final blank line. Finding
// the end this way (never by looking for "0\r\n" in the bytes) means chunk
// data that happens to contain a last-chunk pattern cannot end a body early.
#pragma once

#include <cstddef>
#include <cstdint>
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

class ChunkedBodyParser {
 public:
  enum class Status { NeedMore, Done, Failed };

  // `start`: where the chunked body begins in the buffer. `limit`: no chunk may
  // end, and no control line may still be open, beyond this buffer length.
  ChunkedBodyParser(size_t start, size_t limit);

  // Looks at the buffer again; between calls it may only have grown at its end.
  Status advance(std::string_view buffer);

  Status status() const { return status_; }
  // Done: the index just past the blank line that ends the body.
  size_t end() const { return position_; }
  // The chunk data decoded so far (all of it once Done).
  const std::string& payload() const { return payload_; }
  std::string& payload() { return payload_; }
  // Failed: one of the texts above.
  std::string_view error() const { return error_; }
  // Waiting inside a size or trailer line rather than inside chunk data.
  bool in_control_line() const { return phase_ == Phase::SizeLine || phase_ == Phase::TrailerLine; }

 private:
  enum class Phase { SizeLine, Data, TrailerLine, Finished };

  Status fail(std::string_view error);
  // The end of the line that starts at position_, or npos while it is open.
  size_t find_line_end(std::string_view buffer);

  size_t limit_;
  size_t position_;       // start of the current line or chunk data
  size_t searched_ = 0;   // how far the current line was searched for CRLF
  size_t chunk_end_ = 0;  // Data: index just past the chunk's data
  Phase phase_ = Phase::SizeLine;
  Status status_ = Status::NeedMore;
  std::string_view error_;
  std::string payload_;
};

// The chunk size of a size line (extensions after ";" ignored, white space
// trimmed, hexadecimal with an optional leading "+"), or none.
std::optional<uint64_t> parse_chunk_size(std::string_view line);

}  // namespace brevanto::network_proxy
