// The chunked-coding state machine and its size-line parser.
#include "network_proxy/chunked.h"

#include <algorithm>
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

ChunkedScanner::ChunkedScanner(uint64_t limit) : limit_(limit) {}

size_t ChunkedScanner::fail_at(std::string_view error, size_t used) {
  error_ = error;
  status_ = Status::Failed;
  return used;
}

bool ChunkedScanner::take_line(std::string_view bytes, size_t& used) {
  size_t from = used;
  while (true) {
    size_t newline = bytes.find('\n', from);
    if (newline == std::string_view::npos) break;
    // Only CRLF ends a line; the CR may have come in the previous piece.
    bool after_cr = newline > used ? bytes[newline - 1] == '\r' : (!line_.empty() && line_.back() == '\r');
    if (after_cr) {
      line_.append(bytes.substr(used, newline + 1 - used));
      offset_ += newline + 1 - used;
      used = newline + 1;
      return true;
    }
    from = newline + 1;
  }
  line_.append(bytes.substr(used));
  offset_ += bytes.size() - used;
  used = bytes.size();
  return false;
}

void ChunkedScanner::end_line() {
  line_.clear();
  position_ = offset_;
}

size_t ChunkedScanner::feed(std::string_view bytes, const DataSink& sink) {
  size_t used = 0;
  while (status_ == Status::NeedMore && used < bytes.size()) {
    switch (phase_) {
      case Phase::SizeLine:
      case Phase::TrailerLine: {
        // A line too long is one that ends beyond the limit; an open line
        // that already reaches it can only end there, so the verdict does
        // not depend on how the bytes arrived.
        if (!take_line(bytes, used)) {
          if (offset_ >= limit_ || line_.size() > kMaxChunkControlLine) return fail_at(kChunkLineTooLong, used);
          break;
        }
        if (offset_ > limit_) return fail_at(kChunkLineTooLong, used);
        std::string_view line = std::string_view(line_).substr(0, line_.size() - 2);
        if (phase_ == Phase::TrailerLine) {
          // Trailer fields are passed over; the blank line ends the body.
          if (line.empty()) {
            phase_ = Phase::Finished;
            status_ = Status::Done;
          }
          end_line();
          break;
        }
        if (!is_valid_utf8(line)) return fail_at(kChunkSizeNotUtf8, used);
        std::optional<uint64_t> size = parse_chunk_size(line);
        if (!size) return fail_at(kChunkSizeInvalid, used);
        end_line();
        if (*size == 0) {
          phase_ = Phase::TrailerLine;
          break;
        }
        constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
        if (*size > kMax - offset_ - 2) return fail_at(kChunkSizeOverflow, used);
        if (offset_ + *size + 2 > limit_) return fail_at(kChunkedBodyTooLarge, used);
        data_left_ = *size;
        phase_ = Phase::Data;
        break;
      }
      case Phase::Data: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(data_left_, bytes.size() - used));
        sink(bytes.substr(used, take), false);
        used += take;
        offset_ += take;
        data_left_ -= take;
        if (data_left_ == 0) phase_ = Phase::DataEnd;
        break;
      }
      case Phase::DataEnd: {
        size_t take = std::min<size_t>(2 - line_.size(), bytes.size() - used);
        line_.append(bytes.substr(used, take));
        used += take;
        offset_ += take;
        if (line_.size() < 2) break;
        if (line_ != "\r\n") return fail_at(kChunkDataNotTerminated, used);
        end_line();
        sink({}, true);
        phase_ = Phase::SizeLine;
        break;
      }
      case Phase::Finished:
        return used;
    }
  }
  return used;
}

ChunkedBodyParser::ChunkedBodyParser(size_t start, size_t limit)
    : start_(start), fed_(start), scanner_(limit > start ? limit - start : 0) {}

ChunkedBodyParser::Status ChunkedBodyParser::advance(std::string_view buffer) {
  if (scanner_.status() != Status::NeedMore || buffer.size() <= fed_) return scanner_.status();
  fed_ += scanner_.feed(buffer.substr(fed_), [this](std::string_view data, bool chunk_ended) {
    partial_.append(data);
    if (chunk_ended) {
      payload_.append(partial_);
      partial_.clear();
    }
  });
  return scanner_.status();
}

}  // namespace brevanto::network_proxy
