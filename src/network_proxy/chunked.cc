// The chunked-coding state machine and its size-line parser.
#include "network_proxy/chunked.h"

#include <limits>

#include "base/text.h"

namespace brevanto::network_proxy {

std::optional<uint64_t> parse_chunk_size(std::string_view line) {
  std::string_view size = line.substr(0, line.find(';'));
  size = trim(size);
  if (!size.empty() && size.front() == '+') size.remove_prefix(1);
  if (size.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : size) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (value > (std::numeric_limits<uint64_t>::max() >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

ChunkedBodyParser::ChunkedBodyParser(size_t start, size_t limit)
    : limit_(limit), position_(start), searched_(start) {}

ChunkedBodyParser::Status ChunkedBodyParser::fail(std::string_view error) {
  error_ = error;
  status_ = Status::Failed;
  return status_;
}

size_t ChunkedBodyParser::find_line_end(std::string_view buffer) {
  // Resume one byte early so a CR at the end of the last look still pairs
  // with an LF that has arrived since.
  size_t from = searched_ > position_ ? searched_ - 1 : position_;
  size_t found = buffer.find("\r\n", from);
  searched_ = found == std::string_view::npos ? buffer.size() : found;
  return found;
}

ChunkedBodyParser::Status ChunkedBodyParser::advance(std::string_view buffer) {
  while (status_ == Status::NeedMore) {
    switch (phase_) {
      case Phase::SizeLine:
      case Phase::TrailerLine: {
        // A line too long is one that ends beyond the limit; an open line
        // in a buffer that already reaches it can only end there, so the
        // verdict does not depend on how the bytes arrived.
        size_t line_end = find_line_end(buffer);
        if (line_end == std::string_view::npos) {
          if (buffer.size() >= limit_) return fail(kChunkLineTooLong);
          return status_;
        }
        if (line_end + 2 > limit_) return fail(kChunkLineTooLong);
        std::string_view line = buffer.substr(position_, line_end - position_);
        size_t next = line_end + 2;
        if (phase_ == Phase::TrailerLine) {
          // Trailer fields are passed over; the blank line ends the body.
          position_ = searched_ = next;
          if (line.empty()) {
            phase_ = Phase::Finished;
            status_ = Status::Done;
          }
          break;
        }
        if (!is_valid_utf8(line)) return fail(kChunkSizeNotUtf8);
        std::optional<uint64_t> size = parse_chunk_size(line);
        if (!size) return fail(kChunkSizeInvalid);
        position_ = searched_ = next;
        if (*size == 0) {
          phase_ = Phase::TrailerLine;
          break;
        }
        constexpr size_t kMax = std::numeric_limits<size_t>::max();
        if (*size > kMax - next - 2) return fail(kChunkSizeOverflow);
        chunk_end_ = next + static_cast<size_t>(*size);
        if (chunk_end_ + 2 > limit_) return fail(kChunkedBodyTooLarge);
        phase_ = Phase::Data;
        break;
      }
      case Phase::Data: {
        if (buffer.size() < chunk_end_ + 2) return status_;
        if (buffer.substr(chunk_end_, 2) != "\r\n") return fail(kChunkDataNotTerminated);
        payload_.append(buffer.substr(position_, chunk_end_ - position_));
        position_ = searched_ = chunk_end_ + 2;
        phase_ = Phase::SizeLine;
        break;
      }
      case Phase::Finished:
        return status_;
    }
  }
  return status_;
}

}  // namespace brevanto::network_proxy
