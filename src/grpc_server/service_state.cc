#include "grpc_server/service_state.h"

namespace brevanto::grpc_server {

BrevantoServiceImpl::BrevantoServiceImpl(std::shared_ptr<RwLocked<device::DeviceManager>> device_manager_in,
                                         std::shared_ptr<RwLocked<agent_comms::AgentConnection>> agent_connection_in,
                                         daemon_log_bus::DaemonLogBus log_bus_in)
    : device_manager(std::move(device_manager_in)),
      agent_connection(std::move(agent_connection_in)),
      agent_stream_cache(agent_comms::new_agent_stream_cache()),
      log_bus(std::move(log_bus_in)) {}

}  // namespace brevanto::grpc_server
