// A value and the lock that guards it, so the value cannot be reached without it.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace brevanto {

template <class T, class Lock>
class Guard {
 public:
  Guard(T& value, Lock lock) : value_(&value), lock_(std::move(lock)) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  T* value_;
  Lock lock_;
};

// Many readers or one writer.
template <class T>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}

  Guard<const T, std::shared_lock<std::shared_mutex>> read() const {
    return {value_, std::shared_lock(mutex_)};
  }
  Guard<T, std::unique_lock<std::shared_mutex>> write() { return {value_, std::unique_lock(mutex_)}; }

  // Replaces the value with `fresh` and returns the old one.
  T take(T fresh = T{}) {
    std::unique_lock lock(mutex_);
    return std::exchange(value_, std::move(fresh));
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// One holder at a time.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  Guard<T, std::unique_lock<std::mutex>> lock() { return {value_, std::unique_lock(mutex_)}; }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace brevanto
