#include "grpc_server/service_state.h"

namespace brevanto::grpc_server {

void RevertsUnderWay::begin() {
  std::lock_guard lock(mutex_);
  if (running_++ == 0) all_undone_ = true;
}

void RevertsUnderWay::end(bool undone) {
  std::lock_guard lock(mutex_);
  all_undone_ = all_undone_ && undone;
  if (--running_ == 0) ended_.notify_all();
}

bool RevertsUnderWay::idle() const {
  std::lock_guard lock(mutex_);
  return running_ == 0;
}

std::optional<bool> RevertsUnderWay::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (running_ == 0) return true;
  if (!ended_.wait_until(lock, deadline, [&] { return running_ == 0; })) return std::nullopt;
  return all_undone_;
}

BrevantoServiceImpl::BrevantoServiceImpl(std::shared_ptr<RwLocked<device::DeviceManager>> device_manager_in,
                                         std::shared_ptr<RwLocked<agent_comms::AgentConnection>> agent_connection_in,
                                         daemon_log_bus::DaemonLogBus log_bus_in)
    : device_manager(std::move(device_manager_in)),
      agent_connection(std::move(agent_connection_in)),
      agent_stream_cache(agent_comms::new_agent_stream_cache()),
      log_bus(std::move(log_bus_in)) {}

}  // namespace brevanto::grpc_server
