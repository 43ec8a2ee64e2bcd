// Reads a tar stream in pieces of any size: headers (ustar, pax and GNU long
// names), each member's data, and the end-of-archive marker, and inflates a
// gzip stream around it. Headers that are malformed, or that tar programs
// could read in more than one way, are refused rather than read one way.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/ustar.h"

namespace brevanto::archive {

// One member as its headers give it.
struct RawMember {
  char type = '0';
  // Every name a reader could take, the one that pax and GNU records give
  // first, the header's own last; likewise for the link target.
  std::vector<std::string> names{};
  std::vector<std::string> targets{};
  uint64_t size = 0;  // data bytes that follow
  uint32_t mode = 0;   // the mode field's permission, set-id and sticky bits
  uint64_t mtime = 0;  // 0 when the header's cannot be read
};

class MemberSink {
 public:
  virtual ~MemberSink() = default;
  virtual Result<void> member(const RawMember& member) = 0;
  // The data of the member last given, in pieces; padding is not passed on.
  virtual Result<void> data(std::string_view bytes) = 0;
};

class TarReader {
 public:
  TarReader(const Limits& limits, MemberSink& sink) : limits_(limits), sink_(sink) {}

  // Nothing is fed after a failure.
  Result<void> feed(std::string_view bytes);
  // After the last piece: the end-of-archive marker must have been seen.
  Result<Summary> finish();

 private:
  enum class Phase { Header, Data, Extended, End };
  struct PaxOverrides {
    std::optional<std::string> path;
    std::optional<std::string> link_path;
    std::optional<uint64_t> size;
  };

  Result<void> process_block(const char* data);
  Result<void> process_header(const char* data);
  Result<void> finish_extended();
  Result<void> read_pax(std::string_view payload, bool global);

  Limits limits_;
  MemberSink& sink_;
  std::array<char, ustar::kBlock> block_{};
  size_t fill_ = 0;
  uint64_t offset_ = 0;  // of the next block in the stream
  uint64_t fed_ = 0;
  uint64_t headers_ = 0;           // of members
  uint64_t extended_headers_ = 0;  // pax and GNU long-name headers
  Phase phase_ = Phase::Header;
  uint64_t data_left_ = 0;     // Data: the member's bytes still to come
  uint64_t padding_left_ = 0;  // Data: then the zeros that fill its last block
  uint64_t end_bytes_ = 0;     // End: zeros read from the end-of-archive marker on

  // Extended: the payload of a pax or GNU long-name header being read.
  char extended_type_ = 0;
  uint64_t extended_offset_ = 0;  // of its header
  uint64_t extended_left_ = 0;
  std::string extended_payload_;

  // Records that apply to the next member.
  std::optional<PaxOverrides> pending_pax_;
  std::optional<std::string> pending_long_name_;
  std::optional<std::string> pending_long_link_;

  Summary summary_;
};

// Inflates the gzip stream that `read` gives (one or more members, nothing
// after them) into `feed`, within the limits' caps, until `deadline`.
Result<void> inflate_stream(const ReadFn& read, const std::function<Result<void>(std::string_view)>& feed,
                            const Limits& limits, const std::function<Clock::time_point()>& now,
                            Clock::time_point deadline);

}  // namespace brevanto::archive
