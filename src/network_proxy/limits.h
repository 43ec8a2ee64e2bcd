// What keeps one proxy's memory and threads bounded however many clients
// come and however slowly they send: the budget of bytes all connections
// may hold in buffers at once, and the log of a limit being hit, which says
// so once per episode rather than once per connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace brevanto::network_proxy {

// The bytes that all connections of a proxy hold for messages being read
// (request heads and bodies, responses held whole) count against one ceiling.
class BufferBudget {
 public:
  explicit BufferBudget(size_t limit) : limit_(limit) {}
  // Takes `bytes` more; false, taking nothing, when that would pass the limit.
  bool take(size_t bytes);
  void give_back(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// One message's part of a budget: grows with the message's buffer, and is
// given back whole when the share is dropped. Without a budget it always grows.
class BudgetShare {
 public:
  BudgetShare() = default;
  explicit BudgetShare(BufferBudget* budget) : budget_(budget) {}
  BudgetShare(BudgetShare&& other) noexcept;
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  ~BudgetShare() { release(); }

  // Makes the share `total` bytes; false (the share unchanged) when the
  // budget has no room for the growth.
  bool grow_to(size_t total);
  // Makes the share `total` bytes when it holds more, giving the rest back.
  void shrink_to(size_t total);
  void release();
  size_t held() const { return held_; }

 private:
  BufferBudget* budget_ = nullptr;
  size_t held_ = 0;
};

// Logs a limit's episodes: a WARN when it is first hit, and when it is no
// longer hit a WARN with how many times it was hit in between. Flood-proof:
// a thousand refused connections make two lines.
class LimitEpisodes {
 public:
  // `started`: the first line; `ended`: the last, with "{}" for the count.
  LimitEpisodes(std::string started, std::string ended)
      : started_(std::move(started)), ended_(std::move(ended)) {}
  // The limit refused something.
  void hit();
  // Something went through: an episode in progress ends.
  void passed() {
    if (hits_.load(std::memory_order_relaxed) != 0) end_episode();
  }
  // Ends an episode in progress (the proxy stops, say).
  void flush() { end_episode(); }

 private:
  void end_episode();

  const std::string started_;
  const std::string ended_;
  std::atomic<uint64_t> hits_{0};
  std::mutex mutex_;  // orders the two lines of one episode
};

}  // namespace brevanto::network_proxy
