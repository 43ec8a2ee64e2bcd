// Broadcast<T>: a fixed-capacity ring that every subscriber reads at its own
// pace. Senders never wait: a receiver that falls more than `capacity` items
// behind loses the oldest ones and is told how many on its next receive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace brevanto {

template <class T>
class Broadcast {
  struct Channel {
    explicit Channel(size_t capacity) : ring(capacity) {}
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<T>> ring;  // slot of item n is n % ring.size()
    uint64_t next = 0;                   // sequence number of the next item sent
    size_t receivers = 0;
    size_t senders = 0;
    bool closed = false;  // by close(): nothing more is sent
  };

 public:
  using Clock = std::chrono::steady_clock;

  struct Received {
    enum class Kind { Item, Lagged, Closed, Timeout } kind;
    std::optional<T> item;  // set for Item
    uint64_t skipped = 0;   // set for Lagged
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept : channel_(std::move(other.channel_)), position_(other.position_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        channel_ = std::move(other.channel_);
        position_ = other.position_;
      }
      return *this;
    }
    ~Receiver() { release(); }

    // The next item; Lagged (with the count of lost items) once after falling
    // behind, continuing with the oldest item still held; Closed after the last
    // sender went away or close() ran, and everything was read.
    Received recv_until(Clock::time_point deadline) {
      std::unique_lock lock(channel_->mutex);
      auto ready = [&] { return position_ < channel_->next || channel_->senders == 0 || channel_->closed; };
      if (!channel_->changed.wait_until(lock, deadline, ready)) return {Received::Kind::Timeout, {}, 0};
      if (position_ >= channel_->next) return {Received::Kind::Closed, {}, 0};
      uint64_t capacity = channel_->ring.size();
      uint64_t oldest = channel_->next > capacity ? channel_->next - capacity : 0;
      if (position_ < oldest) {
        uint64_t skipped = oldest - position_;
        position_ = oldest;
        return {Received::Kind::Lagged, {}, skipped};
      }
      T item = *channel_->ring[position_ % capacity];
      ++position_;
      return {Received::Kind::Item, std::move(item), 0};
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Channel> channel, uint64_t position)
        : channel_(std::move(channel)), position_(position) {}
    void release() {
      if (!channel_) return;
      std::lock_guard lock(channel_->mutex);
      // Nobody can read what is held once the last receiver has gone.
      if (--channel_->receivers == 0) {
        for (auto& slot : channel_->ring) slot.reset();
      }
      channel_.reset();
    }
    std::shared_ptr<Channel> channel_;
    uint64_t position_ = 0;
  };

  explicit Broadcast(size_t capacity) : channel_(std::make_shared<Channel>(capacity == 0 ? 1 : capacity)) {
    channel_->senders = 1;
  }
  Broadcast(const Broadcast& other) : channel_(other.channel_) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() {
    std::lock_guard lock(channel_->mutex);
    if (--channel_->senders == 0) channel_->changed.notify_all();
  }

  // Ends the channel for every copy: receivers read what was sent before and
  // are then told it is closed; later sends are dropped.
  void close() {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
    channel_->changed.notify_all();
  }

  // A receiver that sees every item sent from now on.
  Receiver subscribe() {
    std::lock_guard lock(channel_->mutex);
    ++channel_->receivers;
    return Receiver(channel_, channel_->next);
  }

  size_t receiver_count() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->receivers;
  }

  // How many items the ring holds right now.
  size_t held() const {
    std::lock_guard lock(channel_->mutex);
    size_t count = 0;
    for (const auto& slot : channel_->ring) count += slot.has_value() ? 1 : 0;
    return count;
  }

  // False (item dropped) when nobody is subscribed or after close().
  bool send(T item) {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receivers == 0 || channel_->closed) return false;
    channel_->ring[channel_->next % channel_->ring.size()] = std::move(item);
    ++channel_->next;
    channel_->changed.notify_all();
    return true;
  }

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace brevanto
