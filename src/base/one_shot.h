// OneShot<T>: a single value handed from one thread to another. The receiver
// waits with a deadline and learns when the sender gave up without sending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace brevanto {

// Carries at most one value from a sender thread to a receiver through a State that make() creates
// and both ends share. Sending stores the value, marks the sender gone and wakes the waiter;
// dropping a Sender unsent only marks it gone, so the receiver wakes to an empty slot. The
// receiver waits for a value or the sender's departure, with or without a deadline, and its
// destructor tells a later send there is no one to deliver to.
template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_gone = false;
    // Set by the receiver's destructor; send reads it under the mutex, so a value is never stored
    // once no receiver can take it.
    bool receiver_gone = false;
  };

 public:
  using Clock = std::chrono::steady_clock;
  enum class Status { Value, Timeout, Closed };

  class Sender {
   public:
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&&) = delete;
    // A sender dropped without sending still wakes the receiver, which then reports Closed.
    ~Sender() { abandon(); }
    // False when the receiver is gone or a value was already sent.
    bool send(T value) {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      bool delivered = !state_->receiver_gone;
      if (delivered) state_->value = std::move(value);
      state_->sender_gone = true;
      state_->ready.notify_all();
      // Moving state_ out empties it, so a second send returns false and the destructor's abandon
      // does nothing.
      auto keep = std::move(state_);
      return delivered;
    }
    bool receiver_gone() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->receiver_gone;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void abandon() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      state_->ready.notify_all();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }
    Status recv_until(Clock::time_point deadline, T& out) {
      std::unique_lock lock(state_->mutex);
      if (!state_->ready.wait_until(lock, deadline, [&] { return state_->value || state_->sender_gone; }))
        return Status::Timeout;
      // The wait ended with no value: the sender left without sending, or an earlier call already
      // took the value.
      if (!state_->value) return Status::Closed;
      out = std::move(*state_->value);
      state_->value.reset();
      return Status::Value;
    }
    std::optional<T> recv() {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return state_->value || state_->sender_gone; });
      // Empty in the same cases as Closed above, which recv shows as nullopt.
      auto out = std::move(state_->value);
      state_->value.reset();
      return out;
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace brevanto
