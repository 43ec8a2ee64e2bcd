// StartVideoRecording and StopVideoRecording: one recording at a time, on the
// device that is active when it starts. Failures come back in the reply with
// lower-case codes (start) or an error message (stop).
#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "grpc_server/handler_support.h"

namespace brevanto::grpc_server {

namespace {

constexpr std::string_view kAlreadyRecording = "already_recording";
constexpr std::string_view kStartFailed = "start_failed";

}  // namespace

grpc::Status BrevantoServiceImpl::start_video_recording(const rpc::CallContext&,
                                                        const StartVideoRecordingRequest& request,
                                                        ActionResponse& reply) {
  auto span = handler_span("start_video_recording");
  const std::string id = request_id(request.request_id());
  // Held until the reply is built, so a stop that arrives meanwhile finds this recording.
  auto slot = recording.write();
  if (slot->has_value()) {
    reply = failure_action_response(
        id, kAlreadyRecording,
        "A video recording is already in progress. Call StopVideoRecording before starting a new one.");
    return grpc::Status::OK;
  }
  // A stop still ending the previous recorder finishes first: on Android its
  // interrupt reaches every screenrecord on the device, a new one included.
  std::lock_guard previous_stopped(recording_stop);
  auto serial = active_serial();
  if (!serial) return serial.error();
  auto platform = require_platform();
  if (!platform) return platform.error();
  std::optional<video::Size> size;
  if (request.size_width() != 0 && request.size_height() != 0) {
    size = video::Size{request.size_width(), request.size_height()};
  }
  auto handle = video::start(*serial, *platform, size, timings.video, journal);
  if (!handle) {
    BLOG_ERROR(kLogTarget, "StartVideoRecording failed", log::display("error", handle.error().outer()));
    reply = failure_action_response(id, kStartFailed, handle.error().outer());
    return grpc::Status::OK;
  }
  *slot = std::move(*handle);
  reply = success_action_response(id);
  return grpc::Status::OK;
}

grpc::Status BrevantoServiceImpl::stop_video_recording(const rpc::CallContext&,
                                                       const StopVideoRecordingRequest& request,
                                                       StopVideoRecordingResponse& reply) {
  auto span = handler_span("stop_video_recording");
  reply.set_request_id(request_id(request.request_id()));
  std::optional<video::RecordingHandle> handle;
  std::unique_lock<std::mutex> stopping;
  {
    auto slot = recording.write();
    handle = std::exchange(*slot, std::nullopt);
    if (handle) stopping = std::unique_lock(recording_stop);
  }
  if (!handle) {
    reply.set_error_message("No active recording \u2014 did you call StartVideoRecording?");
    return grpc::Status::OK;
  }
  auto stopped = video::stop(std::move(*handle), timings.video);
  if (!stopped) {
    BLOG_ERROR(kLogTarget, "StopVideoRecording failed", log::display("error", stopped.error().outer()));
    reply.set_error_message(stopped.error().outer());
    return grpc::Status::OK;
  }
  reply.set_success(true);
  reply.set_video_path(lossy_utf8(stopped->local_path));
  reply.set_duration_ms(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(stopped->elapsed).count()));
  return grpc::Status::OK;
}

}  // namespace brevanto::grpc_server
