// Shutdown clean-up: undo what the network capture and the web view bridge
// changed on the device. Best-effort: every device command has a deadline
// (Timings::cleanup_command_timeout), a failure is logged and the next step runs.
#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "adb/capture_setup.h"
#include "adb/iptables.h"
#include "adb/operations.h"
#include "adb/runner.h"
#include "base/log.h"
#include "grpc_server/service_state.h"

namespace brevanto::grpc_server {

void BrevantoServiceImpl::cleanup_network_proxy() {
  const auto timeout = timings.cleanup_command_timeout;
  // Each part is taken under its own lock, one after another.
  auto proxy = network_proxy.take();
  auto serial = proxy_serial.take();
  proxy_is_ios.take();
  auto reverse_port = proxy_reverse_port.take();
  auto ca_path = proxy_ca_device_path.take();
  bool iptables = iptables_redirect_active.take(false);
  bool ca_overlay = proxy_ca_overlay.take(false);

  if (serial) {
    BLOG_INFO(kLogTarget, "Cleaning up Android proxy settings on shutdown", log::text("serial", *serial));
    if (iptables) {
      adb::cleanup_iptables_redirect(*serial);
    } else if (auto reset = adb::reset_global_http_proxy(*serial, timeout);
               !reset) {
      BLOG_WARN(kLogTarget, fmt::format("Failed to reset http_proxy on shutdown: {}", reset.error().outer()),
                log::text("serial", *serial));
    }
    if (reverse_port) {
      if (auto removed = adb::remove_reverse_with_timeout(*serial, *reverse_port, timeout); !removed) {
        BLOG_WARN(kLogTarget, fmt::format("Failed to remove reverse port forward on shutdown: {}", removed.error().outer()),
                  log::text("serial", *serial), log::number("port", *reverse_port));
      }
    }
    if (ca_path) {
      if (auto removed = adb::remove_ca_cert(*serial, *ca_path, ca_overlay, timeout); !removed) {
        BLOG_WARN(kLogTarget, fmt::format("Failed to remove CA cert on shutdown: {}", removed.error().outer()),
                  log::text("serial", *serial));
      }
    }
  }
  if (proxy) std::move(*proxy).stop();
}

void BrevantoServiceImpl::cleanup_webview_state() {
  const auto timeout = timings.cleanup_command_timeout;
  std::vector<uint16_t> ports;
  {
    auto forwards = web_view_forwards.read();
    for (const auto& [port, socket] : *forwards) ports.push_back(port);
  }
  if (!ports.empty()) {
    auto registry = device_manager->read();
    if (const auto& active = registry->active_serial()) {
      for (uint16_t port : ports) {
        if (auto removed = adb::remove_forward_with_timeout(*active, port, timeout); !removed) {
          BLOG_WARN(kLogTarget, fmt::format("Failed to remove WebView port forward on shutdown: {}", removed.error().outer()),
                    log::number("port", port));
        }
      }
    }
  }
  web_view_forwards.write()->clear();
}

}  // namespace brevanto::grpc_server
