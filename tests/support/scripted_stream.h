// An in-memory ByteStream that plays a script: chunks of bytes, the end of the
// stream, a read error, or a read that never gets data before its deadline.
// A read the script does not expect fails the test.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network_proxy/byte_stream.h"

namespace brevanto::testing {

class ScriptedStream : public network_proxy::ByteStream {
 public:
  using Clock = network_proxy::Clock;

  // The next read gets these bytes (as many as fit; the rest stays for the next).
  ScriptedStream& data(std::string bytes);
  // The next read reports the end of the stream.
  ScriptedStream& end();
  // The next read fails with this text.
  ScriptedStream& error(std::string text);
  // The next read gets nothing and times out at its deadline.
  ScriptedStream& stall();
  // The next read waits this long before it takes the following step, as on
  // a slow link; when the wait would pass its deadline it times out instead.
  ScriptedStream& pause(std::chrono::milliseconds wait);
  // Every write from now on fails with this text.
  ScriptedStream& fail_writes(std::string text);
  // The first `writes` writes (counted from the start) go through; every
  // later one fails with this text.
  ScriptedStream& fail_writes_after(size_t writes, std::string text);

  // Writes take bytes until `bytes` have gone in all; the write that would
  // go past takes what fits and fails with this text, as a socket whose
  // peer stopped taking bytes does (write_counted says how many it took).
  ScriptedStream& take_only(size_t bytes, std::string text);
  // One step per byte.
  static ScriptedStream bytewise(std::string_view bytes);

  Result<size_t> read_some(std::span<char> buffer, Clock::time_point deadline) override;
  Result<void> write_all(std::string_view bytes, const network_proxy::WriteLimit& limit) override;
  Result<void> write_counted(std::string_view bytes, const network_proxy::WriteLimit& limit,
                             size_t& delivered) override;

  const std::string& written() const { return written_; }
  const std::vector<Clock::time_point>& read_deadlines() const { return read_deadlines_; }
  size_t write_count() const { return write_count_; }
  // Script steps no read has reached yet.
  size_t steps_left() const { return steps_.size(); }

 private:
  Result<size_t> take_step(std::span<char> buffer, Clock::time_point deadline);
  struct Step {
    enum class Kind { Data, End, Error, Stall, Pause } kind;
    std::string bytes;
    std::chrono::milliseconds wait{};
  };
  std::deque<Step> steps_;
  std::string written_;
  std::string write_error_;
  size_t writes_before_error_ = 0;
  size_t write_count_ = 0;
  std::optional<size_t> byte_limit_;  // take_only
  std::vector<Clock::time_point> read_deadlines_;
};

// Runs `check` once per way of cutting `message` in two (at every offset from
// 1 to its length - 1), each time with a fresh stream that yields the two
// parts as separate reads and then ends. `split` is the cut's offset.
void for_each_split(std::string_view message, const std::function<void(ScriptedStream& stream, size_t split)>& check);

}  // namespace brevanto::testing
