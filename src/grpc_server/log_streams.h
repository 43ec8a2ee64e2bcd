// The forwarders behind the two log streams: each takes items from its source
// and puts replies into the call's stream queue, and ends when the source
// ends or the client goes away (noticed within one check interval even while
// nothing arrives). Each runs on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "brevanto.pb.h"
#include "daemon_log_bus/daemon_log_bus.h"
#include "device_logs/streaming.h"
#include "rpc/service.h"

namespace brevanto::grpc_server {

::brevanto::DeviceLogEntry to_device_log_entry(device_logs::ParsedLogEntry entry);
::brevanto::DaemonLogEntry to_daemon_log_entry(daemon_log_bus::DaemonLogEntry entry);
// What a subscriber gets in place of the `skipped` events it fell behind on.
::brevanto::DaemonLogEntry lag_entry(uint64_t skipped, uint64_t now_ms);

// Ends the log stream (its child killed and reaped) before it closes the
// reply queue, so the call ends only once nothing of the stream is left; with
// `shutting_down` set by then, the queue's last item is shutting_down_status().
void forward_device_log_entries(std::unique_ptr<device_logs::LogStreamHandle> stream,
                                std::shared_ptr<rpc::StreamQueue<::brevanto::DeviceLogEntry>> reply,
                                std::chrono::nanoseconds client_check,
                                std::shared_ptr<std::atomic<bool>> shutting_down);

// Ends with shutting_down_status() once the bus is closed and what it held
// has been forwarded.
void forward_daemon_log_events(daemon_log_bus::DaemonLogBus::Receiver events,
                               std::shared_ptr<rpc::StreamQueue<::brevanto::DaemonLogEntry>> reply,
                               std::chrono::nanoseconds client_check);

}  // namespace brevanto::grpc_server
