// The proxy's buffer budget and limit log.
#include "network_proxy/limits.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "network_proxy/http_codec.h"

namespace brevanto::network_proxy {

bool BufferBudget::take(size_t bytes) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), held_(std::exchange(other.held_, 0)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool BudgetShare::grow_to(size_t total) {
  if (total <= held_) return true;
  if (budget_ != nullptr && !budget_->take(total - held_)) return false;
  held_ = total;
  return true;
}

void BudgetShare::shrink_to(size_t total) {
  if (total >= held_) return;
  if (budget_ != nullptr) budget_->give_back(held_ - total);
  held_ = total;
}

void BudgetShare::release() {
  if (budget_ != nullptr && held_ > 0) budget_->give_back(held_);
  held_ = 0;
}

void LimitEpisodes::hit() {
  std::lock_guard lock(mutex_);
  if (hits_.fetch_add(1, std::memory_order_relaxed) == 0) BLOG_WARN(kLogTarget, started_);
}

void LimitEpisodes::end_episode() {
  std::lock_guard lock(mutex_);
  uint64_t hits = hits_.exchange(0, std::memory_order_relaxed);
  if (hits != 0) BLOG_WARN(kLogTarget, fmt::format(fmt::runtime(ended_), hits));
}

}  // namespace brevanto::network_proxy
