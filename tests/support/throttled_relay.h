// A TCP relay on loopback in front of a server, for clients that take their
// replies slowly: what a client sends goes on at once; what the server sends
// comes back at a set pace, or not at all while the relay is paused. Its
// socket toward the server takes little at a time, so what the server wrote
// beyond that waits in the server's own socket until the relay takes it.
// When the server's side ends (closed or reset), what the relay has read is
// delivered first and the client's side is then closed in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace brevanto::testing {

class ThrottledRelay {
 public:
  ThrottledRelay(uint16_t server_port, size_t bytes_per_second);
  ~ThrottledRelay();
  ThrottledRelay(const ThrottledRelay&) = delete;
  ThrottledRelay& operator=(const ThrottledRelay&) = delete;

  bool valid() const { return listener_.valid(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Stops passing the server's bytes on (from now, or once `bytes` in all
  // have reached the clients), until resume().
  void pause();
  void pause_after(size_t bytes);
  void resume();
  // Bytes passed from the server to the clients so far.
  size_t delivered() const;
  // Waits until at least `bytes` have reached the clients.
  bool wait_delivered(size_t bytes, std::chrono::milliseconds timeout) const;

 private:
  void accept_loop();
  void relay(UniqueFd client);
  // How many bytes the server side may pass now; 0 while paused.
  size_t allowance(std::chrono::steady_clock::time_point& last_tick, double& tokens) const;
  void count_delivered(size_t bytes);

  const uint16_t server_port_;
  const size_t bytes_per_second_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  size_t delivered_ = 0;                  // guarded by mutex_
  bool paused_ = false;                   // guarded by mutex_
  std::optional<size_t> pause_at_;        // guarded by mutex_
  std::vector<std::thread> connections_;  // only touched by the accept thread, then the destructor
  std::thread acceptor_;
};

}  // namespace brevanto::testing
