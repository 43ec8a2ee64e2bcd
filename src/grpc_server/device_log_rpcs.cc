// The log RPCs: the live device log and daemon log streams, and GetLogcat's
// one-shot dump with its time and process filters.
#include <fmt/format.h>

#include <thread>

#include "adb/operations.h"
#include "adb/runner.h"
#include "adb/shell_safety.h"
#include "base/text.h"
#include "device_logs/logcat_dump.h"
#include "grpc_server/handler_support.h"
#include "grpc_server/log_streams.h"

namespace brevanto::grpc_server {

::brevanto::DeviceLogEntry to_device_log_entry(device_logs::ParsedLogEntry entry) {
  ::brevanto::DeviceLogEntry out;
  out.set_level(std::string(entry.level));
  out.set_message(std::move(entry.message));
  out.set_tag(std::move(entry.tag));
  out.set_timestamp_ms(entry.timestamp_ms);
  out.set_pid(entry.pid);
  return out;
}

::brevanto::DaemonLogEntry to_daemon_log_entry(daemon_log_bus::DaemonLogEntry entry) {
  ::brevanto::DaemonLogEntry out;
  out.set_level(std::move(entry.level));
  out.set_message(std::move(entry.message));
  out.set_target(std::move(entry.target));
  out.set_detail(std::move(entry.detail));
  out.set_timestamp_ms(entry.timestamp_ms);
  return out;
}

::brevanto::DaemonLogEntry lag_entry(uint64_t skipped, uint64_t now_ms) {
  ::brevanto::DaemonLogEntry out;
  out.set_level("warn");
  out.set_message(fmt::format("Daemon log stream lagged; skipped {} log entries", skipped));
  out.set_target(std::string(kLogTarget));
  out.set_timestamp_ms(now_ms);
  return out;
}

void forward_device_log_entries(std::unique_ptr<device_logs::LogStreamHandle> stream,
                                std::shared_ptr<rpc::StreamQueue<::brevanto::DeviceLogEntry>> reply,
                                std::chrono::nanoseconds client_check,
                                std::shared_ptr<std::atomic<bool>> shutting_down) {
  while (true) {
    device_logs::ParsedLogEntry entry;
    auto status = stream->entries().pop_until(entry, std::chrono::steady_clock::now() + client_check);
    if (status == PopStatus::Closed) break;
    if (status == PopStatus::Timeout) {
      if (reply->closed()) break;  // the client went away
      continue;
    }
    if (!reply->push(to_device_log_entry(std::move(entry)))) break;
  }
  stream.reset();
  if (shutting_down->load()) reply->push(rpc::shutting_down_status());
  reply->close();
}

void forward_daemon_log_events(daemon_log_bus::DaemonLogBus::Receiver events,
                               std::shared_ptr<rpc::StreamQueue<::brevanto::DaemonLogEntry>> reply,
                               std::chrono::nanoseconds client_check) {
  using Kind = daemon_log_bus::DaemonLogBus::Received::Kind;
  while (true) {
    auto received = events.recv_until(std::chrono::steady_clock::now() + client_check);
    if (received.kind == Kind::Closed) {
      // The bus closes only when the daemon shuts down, after its last line.
      reply->push(rpc::shutting_down_status());
      break;
    }
    if (received.kind == Kind::Timeout) {
      if (reply->closed()) break;  // the client went away
      continue;
    }
    auto item = received.kind == Kind::Lagged ? lag_entry(received.skipped, daemon_log_bus::now_ms())
                                              : to_daemon_log_entry(std::move(*received.item));
    if (!reply->push(std::move(item))) break;
  }
  reply->close();
}

grpc::Status BrevantoServiceImpl::stream_device_logs(const rpc::CallContext& context, const StreamDeviceLogsRequest& request,
                                                     std::shared_ptr<rpc::StreamQueue<DeviceLogEntry>>& stream) {
  auto serial = active_serial();
  if (!serial) return serial.error();
  auto platform = require_platform();
  if (!platform) return platform.error();
  // On Android the name reaches the device shell (pidof).
  if (*platform == device::Platform::Android) {
    if (auto valid = validate_package_name(request.package_name()); !valid.ok()) return valid;
  }
  BLOG_INFO(kLogTarget, "Starting device log stream", log::text("serial", *serial),
            log::display("platform", device::platform_text(*platform)), log::text("package", request.package_name()));
  auto handle = device_logs::start(*serial, request.package_name(), *platform, timings.device_logs);
  stream = std::make_shared<rpc::StreamQueue<DeviceLogEntry>>(rpc::kStreamCapacity);
  // At shutdown the log child is ended and reaped first, and only then does
  // the stream end, so that the drain, which waits for the call, also waits
  // for the child. A real logcat on a quiet device writes nothing, never
  // meets a closed pipe, and would otherwise outlive the daemon.
  auto shutting_down = std::make_shared<std::atomic<bool>>(false);
  context.stream_ending->take_over([shutting_down, stop = handle->stopper()] {
    shutting_down->store(true);
    stop();
  });
  // Detached: the call ends only after the forwarder has ended the log child
  // and closed the queue.
  std::thread(forward_device_log_entries, std::move(handle), stream, timings.stream_client_check,
              std::move(shutting_down))
      .detach();
  return grpc::Status::OK;
}

grpc::Status BrevantoServiceImpl::stream_daemon_logs(const rpc::CallContext& context, const StreamDaemonLogsRequest&,
                                                     std::shared_ptr<rpc::StreamQueue<DaemonLogEntry>>& stream) {
  // At shutdown the stream ends through the bus, so that the lines logged
  // before (the signal's among them) still reach the client.
  context.stream_ending->take_over([] {});
  auto events = log_bus.subscribe();
  stream = std::make_shared<rpc::StreamQueue<DaemonLogEntry>>(rpc::kStreamCapacity);
  std::thread(forward_daemon_log_events, std::move(events), stream, timings.stream_client_check).detach();
  return grpc::Status::OK;
}

grpc::Status BrevantoServiceImpl::get_logcat(const rpc::CallContext&, const GetLogcatRequest& request,
                                             GetLogcatResponse& reply) {
  const std::string id = request_id(request.request_id());
  auto serial = active_serial();
  if (!serial) return serial.error();
  const std::string& package = request.package_name();
  // The name reaches the device shell (pidof); an empty one means no filter.
  if (!package.empty()) {
    if (auto valid = validate_package_name(package); !valid.ok()) return valid;
  }
  reply.set_request_id(id);
  auto dump = adb::shell_lenient(*serial, "logcat -d -v epoch");
  if (!dump) {
    reply.set_error_message(fmt::format("Failed to get logcat: {}", dump.error().outer()));
    return grpc::Status::OK;
  }
  std::vector<std::string> pids;
  if (!package.empty()) {
    // Not running, or adb failing here, means no pid filter.
    if (auto found = adb::shell_lenient(*serial, adb::pidof_command(package))) {
      for (std::string_view word : split_white_space(*found)) pids.emplace_back(word);
    }
  }
  reply.set_logcat(device_logs::filter_logcat_dump(*dump, request.since_ms(), request.until_ms(), pids));
  return grpc::Status::OK;
}

}  // namespace brevanto::grpc_server
