#include "support/scripted_stream.h"

#include <cstdint>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace brevanto::testing {

ScriptedStream& ScriptedStream::data(std::string bytes) {
  // An empty step would read as the end of the stream.
  if (!bytes.empty()) steps_.push_back({Step::Kind::Data, std::move(bytes)});
  return *this;
}

ScriptedStream& ScriptedStream::end() {
  steps_.push_back({Step::Kind::End, {}});
  return *this;
}

ScriptedStream& ScriptedStream::error(std::string text) {
  steps_.push_back({Step::Kind::Error, std::move(text)});
  return *this;
}

ScriptedStream& ScriptedStream::stall() {
  steps_.push_back({Step::Kind::Stall, {}});
  return *this;
}

ScriptedStream& ScriptedStream::pause(std::chrono::milliseconds wait) {
  steps_.push_back({Step::Kind::Pause, {}, wait});
  return *this;
}

ScriptedStream& ScriptedStream::fail_writes(std::string text) {
  write_error_ = std::move(text);
  writes_before_error_ = write_count_;
  return *this;
}

ScriptedStream& ScriptedStream::fail_writes_after(size_t writes, std::string text) {
  write_error_ = std::move(text);
  writes_before_error_ = writes;
  return *this;
}

ScriptedStream ScriptedStream::bytewise(std::string_view bytes) {
  ScriptedStream stream;
  for (char c : bytes) stream.data(std::string(1, c));
  return stream;
}

Result<size_t> ScriptedStream::read_some(std::span<char> buffer, Clock::time_point deadline) {
  read_deadlines_.push_back(deadline);
  return take_step(buffer, deadline);
}

Result<size_t> ScriptedStream::take_step(std::span<char> buffer, Clock::time_point deadline) {
  if (steps_.empty()) {
    ADD_FAILURE() << "read past the end of the script";
    return fail("read past the end of the script");
  }
  Step& step = steps_.front();
  switch (step.kind) {
    case Step::Kind::Data: {
      EXPECT_FALSE(buffer.empty()) << "read into an empty buffer";
      size_t n = std::min(buffer.size(), step.bytes.size());
      std::memcpy(buffer.data(), step.bytes.data(), n);
      step.bytes.erase(0, n);
      if (step.bytes.empty()) steps_.pop_front();
      return n;
    }
    case Step::Kind::End:
      steps_.pop_front();
      return 0;
    case Step::Kind::Error: {
      std::string text = std::move(step.bytes);
      steps_.pop_front();
      return fail(std::move(text));
    }
    case Step::Kind::Stall:
      steps_.pop_front();
      std::this_thread::sleep_until(deadline);
      return fail("timed out", ErrorKind::Timeout);
    case Step::Kind::Pause: {
      // Decided before the wait, so a slow machine cannot change the outcome.
      bool in_time = Clock::now() + step.wait <= deadline;
      if (in_time) {
        std::this_thread::sleep_for(step.wait);
      } else {
        std::this_thread::sleep_until(deadline);
      }
      steps_.pop_front();
      if (!in_time) return fail("timed out", ErrorKind::Timeout);
      return take_step(buffer, deadline);
    }
  }
  return fail("unreachable");
}

ScriptedStream& ScriptedStream::take_only(size_t bytes, std::string text) {
  byte_limit_ = bytes;
  write_error_ = std::move(text);
  writes_before_error_ = SIZE_MAX;
  return *this;
}

Result<void> ScriptedStream::write_all(std::string_view bytes, const network_proxy::WriteLimit& limit) {
  size_t delivered = 0;
  return write_counted(bytes, limit, delivered);
}

Result<void> ScriptedStream::write_counted(std::string_view bytes, const network_proxy::WriteLimit&,
                                           size_t& delivered) {
  delivered = 0;
  size_t index = write_count_++;
  if (!write_error_.empty() && index >= writes_before_error_) return fail(write_error_);
  if (byte_limit_ && written_.size() + bytes.size() > *byte_limit_) {
    delivered = *byte_limit_ - std::min(*byte_limit_, written_.size());
    written_ += bytes.substr(0, delivered);
    return fail(write_error_);
  }
  written_ += bytes;
  delivered = bytes.size();
  return ok();
}

void for_each_split(std::string_view message, const std::function<void(ScriptedStream& stream, size_t split)>& check) {
  for (size_t split = 1; split < message.size(); ++split) {
    SCOPED_TRACE(::testing::Message() << "split at byte " << split);
    ScriptedStream stream;
    stream.data(std::string(message.substr(0, split))).data(std::string(message.substr(split))).end();
    check(stream, split);
  }
}

}  // namespace brevanto::testing
