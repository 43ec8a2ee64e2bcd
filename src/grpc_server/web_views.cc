// The web view debugging bridge: list the DevTools sockets of an Android
// device, forward a free host port to one of them, close such a forward. On
// iOS the client already holds the WebSocket URL and only its port is returned.
#include "grpc_server/web_views.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "adb/operations.h"
#include "base/platform/platform.h"
#include "base/text.h"
#include "grpc_server/handler_support.h"

namespace brevanto::grpc_server {

namespace {

// Handles three web-view RPCs against the device the client made active. chosen_device copies that
// device's serial and platform under a brief read lock, and each handler then branches on the
// platform. On Android, list_web_views reports adb's DevTools sockets. forward_web_view_port has
// the system pick a free loopback port, has adb forward it to the named socket, and records the
// port and socket name in web_view_forwards, which close_web_view_port consults before removing a
// forward. On iOS the socket name is read as a WebSocket URL and its port is handed back. Device
// and port lookup failures become the call's status; adb failures become reply error messages with
// an OK status.
struct ActiveDevice {
  std::string serial;
  device::Platform platform;
};

// Never selects a device: the bridge acts only on the one the client chose.
StatusOr<ActiveDevice> chosen_device(RwLocked<device::DeviceManager>& registry_lock) {
  // The read guard lives only until this function returns, and the serial is copied out, so
  // callers hold no lock while adb runs.
  auto registry = registry_lock.read();
  if (const device::DeviceInfo* active = registry->active_device()) return ActiveDevice{active->serial, active->platform};
  return std::unexpected(
      grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "No active device \u2014 call SetDevice first"));
}

// A port the system hands out on the loopback interface, free when chosen
// (the socket is closed at once, so nothing holds it afterwards).
StatusOr<uint16_t> free_local_port() {
  auto socket = platform::make_socket(AF_INET, SOCK_STREAM);
  if (!socket) return std::unexpected(internal_error(fmt::format("Failed to find free port: {}", os_error_text(socket.error()))));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free ephemeral port at bind time; getsockname below reads which
  // one it picked.
  address.sin_port = 0;
  if (::bind(socket->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(internal_error(fmt::format("Failed to find free port: {}", os_error_text(errno))));
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(internal_error(fmt::format("Failed to get port: {}", os_error_text(errno))));
  }
  // sin_port is in network byte order, so it is converted before being returned.
  return ntohs(address.sin_port);
}

}  // namespace

std::optional<uint16_t> extract_port_from_ws_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    rest = url.substr(6);
  } else {
    return std::nullopt;
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  size_t colon = authority.rfind(':');
  std::string_view digits = colon == std::string_view::npos ? authority : authority.substr(colon + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    // Checked after every digit, so the uint32_t never nears overflow: "70000" is rejected at its
    // fifth digit, when 7000 becomes 70000.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(port);
}

grpc::Status BrevantoServiceImpl::list_web_views(const rpc::CallContext&, const ListWebViewsRequest& request,
                                                 ListWebViewsResponse& reply) {
  auto span = handler_span("list_web_views");
  const std::string id = request_id(request.request_id());
  auto device = chosen_device(*device_manager);
  // Returned before request_id is set, so a missing device is reported only through the status.
  if (!device) return device.error();
  reply.set_request_id(id);
  // iOS is answered with OK and an error message rather than a failed status, and adb failures
  // below are answered the same way.
  if (device->platform == device::Platform::Ios) {
    reply.set_error_message("iOS WebView testing requires macOS");
    return grpc::Status::OK;
  }
  auto sockets = adb::list_webview_sockets(device->serial);
  if (!sockets) {
    reply.set_error_message(fmt::format(
        "Failed to discover WebViews: {}. Ensure the app has WebView.setWebContentsDebuggingEnabled(true) set.",
        sockets.error().outer()));
    return grpc::Status::OK;
  }
  for (auto& socket : *sockets) {
    WebViewInfo* info = reply.add_web_views();
    info->set_socket_name(std::move(socket.socket_name));
    info->set_pid(socket.pid);
    info->set_package_name(std::move(socket.package_name));
  }
  return grpc::Status::OK;
}

grpc::Status BrevantoServiceImpl::forward_web_view_port(const rpc::CallContext&,
                                                        const ForwardWebViewPortRequest& request,
                                                        ForwardWebViewPortResponse& reply) {
  auto span = handler_span("forward_web_view_port");
  const std::string id = request_id(request.request_id());
  auto device = chosen_device(*device_manager);
  if (!device) return device.error();
  if (device->platform == device::Platform::Ios) {
    reply.set_request_id(id);
    // On iOS, socket_name carries the WebSocket URL itself. No forward is made or recorded, so
    // close_web_view_port later finds nothing to remove for this port.
    auto port = extract_port_from_ws_url(request.socket_name());
    if (!port || *port == 0) {
      reply.set_error_message(fmt::format("Failed to extract port from WebSocket URL: {}", request.socket_name()));
      return grpc::Status::OK;
    }
    reply.set_success(true);
    reply.set_local_port(*port);
    return grpc::Status::OK;
  }
  auto port = free_local_port();
  // A port lookup failure becomes the call's status, and no reply fields are set.
  if (!port) return port.error();
  reply.set_request_id(id);
  // The socket name travels in adb's own argument list, never through a shell.
  if (auto forwarded =
          adb::forward_abstract_socket_with_timeout(device->serial, *port, request.socket_name(),
                                                    timings.web_view_forward_timeout);
      !forwarded) {
    reply.set_error_message(fmt::format("Failed to forward WebView port: {}", forwarded.error().outer()));
    return grpc::Status::OK;
  }
  (*web_view_forwards.write())[*port] = request.socket_name();
  reply.set_success(true);
  reply.set_local_port(*port);
  return grpc::Status::OK;
}

grpc::Status BrevantoServiceImpl::close_web_view_port(const rpc::CallContext&, const CloseWebViewPortRequest& request,
                                                      ActionResponse& reply) {
  auto span = handler_span("close_web_view_port");
  const std::string id = request_id(request.request_id());
  // Only the low 16 bits of local_port are kept, so 74758 (65536 + 9222) closes port 9222.
  const auto port = static_cast<uint16_t>(request.local_port() & 0xFFFF);
  // The record is erased before adb is asked. A failed removal therefore still drops it, and a
  // second close of the same port does nothing.
  const bool recorded = web_view_forwards.write()->erase(port) > 0;
  if (recorded) {
    // The registry stays read-locked across the (short) removal, so the
    // device cannot change under it.
    auto registry = device_manager->read();
    // With no active device the record is dropped, but adb is not called.
    if (const auto& serial = registry->active_serial()) {
      if (auto removed = adb::remove_forward_with_timeout(*serial, port, timings.web_view_remove_timeout); !removed) {
        BLOG_WARN(kLogTarget, fmt::format("Failed to remove WebView port forward: {}", removed.error().outer()),
                  log::number("port", port));
      }
    }
  }
  // The reply reports success whether or not a forward was recorded or removed.
  reply = success_action_response(id);
  return grpc::Status::OK;
}

}  // namespace brevanto::grpc_server
