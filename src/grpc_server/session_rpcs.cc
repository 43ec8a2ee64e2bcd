// The session RPCs a test runner starts with: Ping, ListDevices, SetDevice.
#include "base/log.h"
#include "grpc_server/handler_support.h"
#include "grpc_server/service_state.h"

namespace brevanto::grpc_server {

namespace {

// The Android devices the refresh just saw ready.
std::vector<std::string> ready_android_serials(const device::DeviceManager& registry) {
  std::vector<std::string> serials;
  for (const device::DeviceInfo& record : registry.devices()) {
    if (record.platform == device::Platform::Android && record.state != device::ConnectionState::Disconnected) {
      serials.push_back(record.serial);
    }
  }
  return serials;
}

}  // namespace

void BrevantoServiceImpl::put_right_what_is_left(const std::vector<std::string>& serials) {
  // A restore cut while its device was away is put right within the call
  // that finds the device again, with no lock of the registry held.
  for (const auto& serial : serials) journal->retry_now(serial);
}

grpc::Status BrevantoServiceImpl::ping(const rpc::CallContext&, const PingRequest&, PingResponse& reply) {
  bool connected = agent_connection->read()->connected;
  reply.set_version(std::string(kDaemonVersion));
  reply.set_agent_connected(connected);
  return grpc::Status::OK;
}

grpc::Status BrevantoServiceImpl::list_devices(const rpc::CallContext&, const ListDevicesRequest& request,
                                               ListDevicesResponse& reply) {
  auto span = handler_span("list_devices");
  std::string id = request_id(request.request_id());
  std::vector<std::string> ready;
  {
    auto registry = device::refreshed(*device_manager);
    ready = ready_android_serials(*registry);
    for (const device::DeviceInfo& record : registry->devices()) {
      ::brevanto::DeviceInfo* entry = reply.add_devices();
      entry->set_serial(record.serial);
      entry->set_model(record.model);
      entry->set_state(std::string(device::state_text(record.state)));
      entry->set_is_emulator(record.is_emulator);
      entry->set_platform(std::string(device::platform_text(record.platform)));
      entry->set_os_version(record.os_version);
    }
  }
  put_right_what_is_left(ready);
  reply.set_request_id(std::move(id));
  return grpc::Status::OK;
}

grpc::Status BrevantoServiceImpl::set_device(const rpc::CallContext&, const SetDeviceRequest& request,
                                             ActionResponse& reply) {
  auto span = handler_span("set_device");
  std::string id = request_id(request.request_id());
  bool changed = false;
  std::vector<std::string> ready;
  {
    auto registry = device::refreshed(*device_manager);
    ready = ready_android_serials(*registry);
    changed = !registry->active_serial() || *registry->active_serial() != request.serial();
    if (auto selected = registry->set_active(request.serial()); !selected) {
      reply = failure_action_response(id, "DEVICE_NOT_FOUND", selected.error().outer());
      return grpc::Status::OK;
    }
  }
  put_right_what_is_left(ready);
  // The device is put right before the call says it may be used.
  if (grpc::Status put_right = wait_until_put_right(request.serial()); !put_right.ok()) return put_right;
  warn_of_half_restored_apps(request.serial());
  // One lock at a time, never two at once.
  if (changed) {
    started_agent_config.take();
    ios_agent_config.take();
    // The link still leads to the previous device's agent (its forward or its
    // runner): no command may reach it until StartAgent connects the new one.
    agent_connection->write()->connected = false;
  }
  agent_comms::clear_stream_cache(agent_stream_cache);
  *network_tracing_enabled.write() = request.network_tracing_enabled();
  reply = success_action_response(id);
  return grpc::Status::OK;
}

bool BrevantoServiceImpl::can_reuse_started_agent(const agent_comms::StartedAgentConfig& candidate) {
  return agent_comms::can_reuse_started_agent(started_agent_config, *agent_connection, candidate, timings.agent);
}

}  // namespace brevanto::grpc_server
