// Shutdown clean-up: undo what the network capture and the web view bridge
// changed on the device. Best-effort: failures are logged and the next step runs.
#include "grpc_server/service_state.h"

namespace brevanto::grpc_server {

void BrevantoServiceImpl::cleanup_network_proxy() {
  network_proxy.take();
  proxy_serial.take();
  proxy_is_ios.take();
  proxy_reverse_port.take();
  proxy_ca_device_path.take();
  iptables_redirect_active.take(false);
}

void BrevantoServiceImpl::cleanup_webview_state() { web_view_forwards.take(); }

}  // namespace brevanto::grpc_server
