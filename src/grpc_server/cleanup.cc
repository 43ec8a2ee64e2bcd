// Shutdown clean-up: undo what the network capture, a video recording and the
// web view bridge changed on the device. Best-effort: every device command
// has a deadline (Timings::cleanup_command_timeout), a failure is logged and
// the next step runs; the result says whether every step succeeded. What the
// journal still holds afterwards is main's last look.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "adb/capture_setup.h"
#include "adb/iptables.h"
#include "adb/operations.h"
#include "adb/runner.h"
#include "adb/timings.h"
#include "adb/undo.h"
#include "base/log.h"
#include "grpc_server/service_state.h"

namespace brevanto::grpc_server {

namespace {

// What a revert may take beyond its commands' deadlines (starting them).
constexpr auto kRevertSlack = std::chrono::seconds(1);

}  // namespace

std::chrono::nanoseconds BrevantoServiceImpl::capture_revert_bound() const {
  // The revert's three parts side by side, each its changes one after another.
  const auto timeout = timings.capture_revert_timeout;
  auto bound = [&](std::initializer_list<adb::ChangeKind> kinds) {
    std::chrono::nanoseconds sum{0};
    for (auto kind : kinds) sum += adb::undo_bound(kind, timeout);
    return sum;
  };
  return std::max({bound({adb::ChangeKind::Redirect, adb::ChangeKind::HttpProxy}), bound({adb::ChangeKind::Reverse}),
                   bound({adb::ChangeKind::CaOverlay, adb::ChangeKind::CaFile})}) +
         kRevertSlack;
}

bool BrevantoServiceImpl::cleanup_network_proxy() {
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
  if (serial) {
    BLOG_INFO(kLogTarget, "Cleaning up Android proxy settings on shutdown", log::text("serial", *serial));
    // What is left stays in the journal, for the next start.
    undone = revert_android_capture(*serial, timings.cleanup_command_timeout).left.empty() && undone;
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
    BLOG_WARN(kLogTarget, discarded.error().outer());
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
