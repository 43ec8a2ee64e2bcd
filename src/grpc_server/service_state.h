// BrevantoServiceImpl: the one object behind the gRPC service. Every RPC
// handler is a method of it, and all state that outlives a request lives in its
// parts, each behind its own lock (no order among them is defined).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent_comms/agent_connection.h"
#include "base/locked.h"
#include "daemon_log_bus/daemon_log_bus.h"
#include "device/device_manager.h"
#include "ios/iproxy.h"
#include "network_proxy/network_proxy.h"
#include "rpc/service.h"
#include "route_handler/route_handler.h"
#include "video/recording.h"

namespace brevanto::grpc_server {

class BrevantoServiceImpl final : public rpc::BrevantoService {
 public:
  BrevantoServiceImpl(std::shared_ptr<RwLocked<device::DeviceManager>> device_manager,
                      std::shared_ptr<RwLocked<agent_comms::AgentConnection>> agent_connection,
                      daemon_log_bus::DaemonLogBus log_bus);

  // Shutdown clean-up, run after the server has drained. Both are best-effort.
  void cleanup_network_proxy();
  void cleanup_webview_state();

  // Parts, declared (and so built and released) in this order.
  std::shared_ptr<RwLocked<device::DeviceManager>> device_manager;
  std::shared_ptr<RwLocked<agent_comms::AgentConnection>> agent_connection;
  agent_comms::AgentStreamCache agent_stream_cache;
  // The network capture: written together by StartNetworkCapture (which holds
  // network_proxy's write lock for its whole run), taken by StopNetworkCapture
  // and by the shutdown clean-up.
  RwLocked<std::optional<network_proxy::NetworkProxy>> network_proxy;
  RwLocked<std::optional<std::string>> proxy_serial;
  RwLocked<std::optional<bool>> proxy_is_ios;
  RwLocked<std::optional<uint16_t>> proxy_reverse_port;
  RwLocked<std::optional<std::string>> proxy_ca_device_path;
  RwLocked<bool> iptables_redirect_active;
  // The started agent: forgotten together when SetDevice selects another device.
  RwLocked<std::optional<agent_comms::IosAgentConfig>> ios_agent_config;
  RwLocked<std::optional<agent_comms::StartedAgentConfig>> started_agent_config;
  // Replacing or clearing the handle ends the tunnel it owns.
  RwLocked<std::optional<ios::IproxyHandle>> iproxy;
  RwLocked<bool> network_tracing_enabled;
  RwLocked<std::shared_ptr<route_handler::RouteInterceptHandler>> route_handler;
  // Host port -> web view socket name.
  RwLocked<std::map<uint16_t, std::string>> web_view_forwards;
  RwLocked<std::optional<video::RecordingHandle>> recording;
  // Shared without a lock: the sender may be used from any thread.
  daemon_log_bus::DaemonLogBus log_bus;
};

}  // namespace brevanto::grpc_server
