// Shutdown clean-up: undo what the network capture, a video recording and the
// web view bridge changed on the device. Best-effort: every device command
// has a deadline (Timings::cleanup_command_timeout), a failure is logged and
// the next step runs; the result says whether every step succeeded.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "adb/capture_setup.h"
#include "adb/iptables.h"
#include "adb/operations.h"
#include "adb/runner.h"
#include "adb/timings.h"
#include "base/log.h"
#include "grpc_server/service_state.h"

namespace brevanto::grpc_server {

namespace {

// What a revert may take beyond its commands' deadlines (starting them).
constexpr auto kRevertSlack = std::chrono::seconds(1);

}  // namespace

std::chrono::nanoseconds BrevantoServiceImpl::capture_revert_bound() const {
  const adb::Timings device = adb::timings();
  return std::max({adb::iptables_cleanup_bound(), timings.capture_revert_timeout, device.ca_overlay_timeout}) +
         kRevertSlack;
}

bool BrevantoServiceImpl::cleanup_network_proxy() {
  const auto timeout = timings.cleanup_command_timeout;
  bool undone = true;
  // A stop that took the capture before the clean-up began is still undoing
  // it: the process must not end part-way through.
  if (!capture_reverts.idle()) {
    BLOG_INFO(kLogTarget, "Waiting for StopNetworkCapture to finish undoing the capture");
    auto waited = capture_reverts.wait_until(std::chrono::steady_clock::now() + capture_revert_bound());
    if (!waited) {
      BLOG_WARN(kLogTarget, "StopNetworkCapture was still undoing the capture when the clean-up stopped waiting for it",
                log::duration("waited", capture_revert_bound()));
    }
    undone = waited.value_or(false);
  }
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
    // Each part is struck out of the journal once undone; what is left
    // there is undone by the next start.
    if (iptables) {
      // Its failure is logged where it is found.
      if (adb::cleanup_iptables_redirect(*serial)) {
        journal->forget(*serial, adb::redirect_change());
      } else {
        undone = false;
      }
    } else if (auto reset = adb::reset_global_http_proxy(*serial, timeout); !reset) {
      BLOG_WARN(kLogTarget, fmt::format("Failed to reset http_proxy on shutdown: {}", reset.error().outer()),
                log::text("serial", *serial));
      undone = false;
    } else if (reverse_port) {
      // The setting names the device port of the reverse mapping.
      journal->forget(*serial, adb::http_proxy_change(*reverse_port));
    }
    if (reverse_port) {
      if (auto removed = adb::remove_reverse_with_timeout(*serial, *reverse_port, timeout); !removed) {
        BLOG_WARN(kLogTarget, fmt::format("Failed to remove reverse port forward on shutdown: {}", removed.error().outer()),
                  log::text("serial", *serial), log::number("port", *reverse_port));
        undone = false;
      } else {
        journal->forget(*serial, adb::reverse_change(*reverse_port));
      }
    }
    if (ca_path) {
      if (auto removed = adb::remove_ca_cert(*serial, *ca_path, ca_overlay, timeout); !removed) {
        BLOG_WARN(kLogTarget, fmt::format("Failed to remove CA cert on shutdown: {}", removed.error().outer()),
                  log::text("serial", *serial));
        undone = false;
      } else {
        journal->forget(*serial, ca_overlay ? adb::ca_overlay_change() : adb::ca_file_change(*ca_path));
      }
    }
  }
  if (proxy) std::move(*proxy).stop();
  return undone;
}

bool BrevantoServiceImpl::cleanup_video_recording() {
  // A StopVideoRecording that took the recording first removes its file itself.
  auto handle = recording.take();
  if (!handle) return true;
  BLOG_INFO(kLogTarget, "Ending the video recording on shutdown");
  if (auto discarded = video::discard(std::move(*handle), timings.video, timings.cleanup_command_timeout); !discarded) {
    BLOG_WARN(kLogTarget, fmt::format("{} on shutdown", discarded.error().outer()));
    return false;
  }
  return true;
}

bool BrevantoServiceImpl::cleanup_webview_state() {
  const auto timeout = timings.cleanup_command_timeout;
  bool undone = true;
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
          undone = false;
        }
      }
    }
  }
  web_view_forwards.write()->clear();
  return undone;
}

}  // namespace brevanto::grpc_server
