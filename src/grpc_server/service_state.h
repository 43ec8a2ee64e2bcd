// BrevantoServiceImpl: the one object behind the gRPC service. Every RPC
// handler is a method of it, and all state that outlives a request lives in its
// parts, each behind its own lock (no order among them is defined).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "adb/change_journal.h"
#include "agent_comms/agent_command.h"
#include "agent_comms/agent_connection.h"
#include "base/error.h"
#include "base/locked.h"
#include "base/worker_pool.h"
#include "daemon_log_bus/daemon_log_bus.h"
#include "device/device_manager.h"
#include "grpc_server/android_launch.h"
#include "device_logs/streaming.h"
#include "ios/agent_launch.h"
#include "ios/device.h"
#include "ios/iproxy.h"
#include "network_proxy/network_proxy.h"
#include "rpc/service.h"
#include "route_handler/route_handler.h"
#include "video/recording.h"

namespace brevanto::grpc_server {

inline constexpr std::string_view kLogTarget = "brevanto_core::grpc_server";
// What Ping reports.
inline constexpr std::string_view kDaemonVersion = BREVANTO_VERSION;
// The Android agent's package and its instrumentation runner.
inline constexpr std::string_view kAgentPackage = "dev.brevanto.agent";
inline constexpr std::string_view kAgentRunner = "dev.brevanto.agent/.BrevantoAgent";

// The handlers' long waits, and those of the agent link and the iOS launcher
// they drive. Defaults are the real values; tests shrink them.
struct Timings {
  // Android readiness wait before the agent is started.
  std::chrono::nanoseconds device_ready_timeout = std::chrono::seconds(45);
  // After the instrumentation was started in the background, before the connect.
  std::chrono::nanoseconds instrumentation_settle = std::chrono::seconds(2);
  // Each of the four simulator `defaults write` runs before the iOS runner starts.
  std::chrono::nanoseconds simulator_defaults_timeout = std::chrono::seconds(30);
  // Around the simulator relaunch of an iOS agent restart, and before the one
  // retry of a runner that reported itself busy.
  std::chrono::nanoseconds relaunch_pause = std::chrono::milliseconds(300);
  std::chrono::nanoseconds busy_retry_pause = std::chrono::seconds(3);
  // The iOS app-reset chain: the pause between probes, and how long the
  // in-runner and the simctl relaunch may probe before they give up.
  std::chrono::nanoseconds reset_probe_pause = std::chrono::milliseconds(200);
  std::chrono::nanoseconds in_runner_probe_window = std::chrono::seconds(5);
  std::chrono::nanoseconds simctl_probe_window = std::chrono::seconds(8);
  // How long the iOS agent is given to terminate an app (TerminateApp, the
  // reset chain, deep links) and, in the reset chain, to launch it.
  std::chrono::milliseconds ios_terminate_timeout = std::chrono::milliseconds(4000);
  std::chrono::milliseconds reset_launch_timeout = std::chrono::milliseconds(8000);
  // Deep links: Android's pause before each hierarchy snapshot and how long the
  // UI may take to change; the simulator's pauses, prompt probes and the
  // budget of one simctl openurl (with its grace at the end).
  std::chrono::nanoseconds deep_link_snapshot_pause = std::chrono::milliseconds(300);
  std::chrono::nanoseconds deep_link_change_deadline = std::chrono::seconds(10);
  std::chrono::nanoseconds deep_link_after_terminate = std::chrono::milliseconds(200);
  std::chrono::nanoseconds deep_link_open_deadline = std::chrono::seconds(28);
  std::chrono::nanoseconds deep_link_open_grace = std::chrono::milliseconds(1);
  std::chrono::nanoseconds deep_link_first_probe = std::chrono::milliseconds(50);
  std::chrono::nanoseconds deep_link_later_probe = std::chrono::milliseconds(500);
  std::chrono::nanoseconds deep_link_before_verify = std::chrono::milliseconds(500);
  std::chrono::nanoseconds deep_link_after_transient = std::chrono::milliseconds(500);
  // After a physical iOS device's app was reinstalled to clear its data or
  // before its data is restored.
  std::chrono::nanoseconds reinstall_settle = std::chrono::milliseconds(1500);
  // Between the three steps of UnlockDevice on Android.
  std::chrono::nanoseconds unlock_step_pause = std::chrono::milliseconds(500);
  // Network capture: the pause of a draining stop, and each revert command.
  std::chrono::nanoseconds capture_drain_pause = std::chrono::milliseconds(100);
  std::chrono::nanoseconds capture_revert_timeout = std::chrono::seconds(5);
  // The one resend after a physical iOS device's agent was restarted.
  std::chrono::nanoseconds recovery_resend_timeout = std::chrono::seconds(30);
  // Each device command of the shutdown clean-up (the iptables removal has its
  // own, adb::Timings::iptables_cleanup_timeout).
  std::chrono::nanoseconds cleanup_command_timeout = std::chrono::seconds(5);
  // App-state archives: each tar run on an Android device, the ownership and
  // SELinux fixes after a root restore, and each tar run on the host. A
  // restore's unpack and fixes get more for each member (and the unpack for
  // each MiB) the tree holds: app_state_unpack_bound, app_state_fix_bound.
  std::chrono::nanoseconds app_state_device_tar_timeout = std::chrono::seconds(300);
  std::chrono::nanoseconds app_state_fix_timeout = std::chrono::seconds(60);
  uint64_t app_state_unpack_bytes_per_second = uint64_t{1} << 20;
  uint64_t app_state_members_per_second = 1000;
  // The app's owner read before those fixes: adb's usual command deadline.
  std::chrono::nanoseconds app_state_owner_lookup_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds app_state_host_tar_timeout = std::chrono::seconds(300);
  // How long a restore waits for the one before it.
  std::chrono::nanoseconds app_state_restore_wait = std::chrono::minutes(15);
  // The archive's push to an Android device: adb's pull bound, and one more
  // second for each MiB (a slow USB link moves several).
  std::chrono::nanoseconds app_state_push_base = std::chrono::seconds(300);
  uint64_t app_state_push_bytes_per_second = uint64_t{1} << 20;
  agent_comms::Timings agent{};
  ios::agent_launch::Timings launch{};
  ios::device::Timings ios_device{};
  video::Timings video{};
  device_logs::Timings device_logs{};
  route_handler::Timings route{};
  // How often an idle log stream looks whether its client is still there.
  std::chrono::nanoseconds stream_client_check = std::chrono::milliseconds(200);
  // ForwardWebViewPort's adb forward and CloseWebViewPort's removal.
  std::chrono::nanoseconds web_view_forward_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds web_view_remove_timeout = std::chrono::seconds(2);
};

// The space free for this user on the file system that holds `path`.
Result<uint64_t> host_free_bytes_of(const std::string& path);
// The deadline of an app-state archive's push of `bytes` to an Android device.
std::chrono::nanoseconds app_state_push_bound(const Timings& timings, uint64_t bytes);
// The deadlines of a restore's unpack on an Android device, of a tree that
// takes `bytes` and holds `members`, and of the owner and label fixes after it.
std::chrono::nanoseconds app_state_unpack_bound(const Timings& timings, uint64_t bytes, uint64_t members);
std::chrono::nanoseconds app_state_fix_bound(const Timings& timings, uint64_t members);
// The deadline of a save's pack on an Android device of data that takes
// `bytes` (as the device's du counts it): the unpack's for as many bytes.
// Its stream to the host has the push's for as many bytes beside it.
std::chrono::nanoseconds app_state_pack_bound(const Timings& timings, uint64_t bytes);

// The end of a save's pack as the device's shell writes it after the
// archive: "\n{mark} {exit status}\n{tar's complaints}". Found in `tail`,
// the last bytes of the stream, which begin at `tail_offset` within it.
struct PackEndView {
  uint64_t archive_bytes = 0;  // the archive: the stream before the end
  int status = 0;
  std::string_view errors;
};
std::optional<PackEndView> find_pack_end(std::string_view tail, uint64_t tail_offset, std::string_view mark);

template <class T>
using StatusOr = std::expected<T, grpc::Status>;

// Reverts of device changes under way outside the shutdown clean-up. Once a
// stop has taken the capture from the service, only it knows what is left to
// undo, so the clean-up waits for it rather than let the process end part-way
// through.
class RevertsUnderWay {
 public:
  // One revert, from its start to its end.
  class Scope {
   public:
    explicit Scope(RevertsUnderWay& reverts) : reverts_(reverts) { reverts_.begin(); }
    ~Scope() { reverts_.end(undone_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    void set_undone(bool undone) { undone_ = undone; }

   private:
    RevertsUnderWay& reverts_;
    bool undone_ = true;
  };

  // True when none is under way.
  bool idle() const;
  // Until none is under way, at most until the deadline: nothing while one
  // still runs, else whether each that was under way when the wait began (or
  // joined it) undid everything.
  std::optional<bool> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  void begin();
  void end(bool undone);

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0;          // guarded by mutex_
  bool all_undone_ = true;   // guarded by mutex_: of the reverts since running_ last left 0
};
// An agent dispatch: the agent's reply (its own errors included), or the
// status that says why no reply came.
using AgentOutcome = StatusOr<agent_comms::AgentResponse>;

// The device ports a capture tries for its reverse mapping: the host port,
// then up to eight derived from it in 41000..60999.
std::vector<uint16_t> reverse_port_candidates(uint16_t host_port);
// Errors that no other device port can help with (the device is gone or ambiguous).
bool is_device_level_reverse_error(std::string_view message);
// Maps a device port to the host port with adb reverse, trying the candidates
// in order (a stale mapping removed and one retry per port). Each port is
// journaled before it is tried, and struck out again when it failed.
Result<uint16_t> setup_android_reverse_with_fallback(const std::string& serial, uint16_t host_port,
                                                     std::chrono::nanoseconds stale_removal_timeout,
                                                     adb::ChangeJournal& journal = adb::ChangeJournal::none());
// A recorded exchange as the reply carries it (headers as compact JSON with
// sorted names). The reply stays within `budget` whatever the entries:
// bodies go first, largest first, sizes kept; then headers, largest first;
// then the oldest exchanges whole. Its `left_out` counts each, the bodies the
// proxy already left out included, and each entry changed says so in its note.
CapturedNetworkEntry to_rpc_entry(network_proxy::CapturedEntry&& entry);
void fill_capture_entries(StopNetworkCaptureResponse& reply, std::vector<network_proxy::CapturedEntry> entries,
                          size_t budget);

// "kind=cmd name={method} dur_ms={whole ms} ok={true|false}"
std::string agent_command_timing_message(std::string_view method, std::chrono::nanoseconds elapsed, bool ok);
// Writes the timing line of one agent exchange when the timing log is on;
// costs nothing otherwise. ok is true for any reply, an agent error included.
void log_agent_command_timing(const agent_comms::AgentCommand& command, std::chrono::steady_clock::time_point start,
                              const Result<agent_comms::AgentResponse>& outcome);

class BrevantoServiceImpl final : public rpc::BrevantoService {
 public:
  BrevantoServiceImpl(std::shared_ptr<RwLocked<device::DeviceManager>> device_manager,
                      std::shared_ptr<RwLocked<agent_comms::AgentConnection>> agent_connection,
                      daemon_log_bus::DaemonLogBus log_bus);

  // Shutdown clean-up, run after the server has drained. Both are best-effort
  // (a step that fails is logged and the next one runs) and return true only
  // when every step succeeded. The capture's clean-up first waits for a
  // StopNetworkCapture still undoing the capture it took, up to
  // capture_revert_bound().
  bool cleanup_network_proxy();
  // A recording still running: its recorder ended and its device file removed.
  bool cleanup_video_recording();
  bool cleanup_webview_state();
  // Restores cut after "pm clear" (by the shutdown, or still running): each
  // is a WARN naming the app whose data was cleared and not restored. True
  // when there is none.
  bool cleanup_app_state();
  // What this run could not put right on these devices while they were away
  // (a cut restore) is put right now, before the call that found them
  // ready answers.
  void put_right_what_is_left(const std::vector<std::string>& serials);
  // The longest one revert of a capture takes: its parts side by side, each
  // command within its own deadline.
  std::chrono::nanoseconds capture_revert_bound() const;

  // ---- Request context (request_context.cc) ----
  // The caller's id, or a fresh UUID v4 when it is empty. Call once per request.
  static std::string request_id(const std::string& given);
  // The active device's serial; with none active, selects the only live device
  // (FAILED_PRECONDITION when there is none or more than one). Waits for an
  // undo of what an earlier run left on the device to end first
  // (wait_until_put_right).
  StatusOr<std::string> active_serial();
  // The same without the wait.
  StatusOr<std::string> selected_serial();
  // Waits, bounded, for a recovery of the device the journal has queued or
  // under way (at start-up, or when the device was first seen): logs INFO
  // while it waits, and answers FAILED_PRECONDITION "The device {serial} is
  // being put right: ..." when it has not ended in time.
  grpc::Status wait_until_put_right(const std::string& serial);
  // Before a call reads or uses an Android app's data (a save, a launch):
  // a cut restore of the app whose undo failed, and which the journal still
  // holds, is put right again now; when it cannot be, FAILED_PRECONDITION
  // says that the app's data is half-restored, why, and how to mend it.
  grpc::Status require_app_data_whole(const std::string& serial, const std::string& package);
  // Before a call clears the app's data anyway (ClearAppData, a launch that
  // clears it): such a restore is put right by clearing, whatever its unpack
  // reached, and struck out; when that fails, a WARN, and the call goes on
  // (its own clear then decides: confirm_put_right_by_clearing).
  void put_right_by_clearing(const std::string& serial, const std::string& package);
  // Once such a call's own `pm clear` answered Success: a cut restore of
  // the app the journal still holds (putting it right failed) is struck out
  // once the device shows the app cleared. Where that cannot be shown, the
  // reply is no success: CLEAR_DATA_FAILED "Failed to clear app data: {why}",
  // with a WARN, and the journal keeps it.
  std::optional<ActionResponse> confirm_put_right_by_clearing(const std::string& request_id,
                                                              const std::string& serial, const std::string& package);
  // At SetDevice: a WARN for each app whose data is half-restored so.
  void warn_of_half_restored_apps(const std::string& serial);
  // The active device's platform; never selects a device
  // (FAILED_PRECONDITION "No device selected. Call SetDevice first.").
  StatusOr<device::Platform> require_platform();
  std::optional<device::Platform> active_platform();
  // An active physical iOS device (not a simulator).
  bool is_active_ios_physical();
  // A name that goes into an adb shell command line: letters, digits, "." and
  // "_" only. OK, or INVALID_ARGUMENT naming the rejected value.
  static grpc::Status validate_package_name(std::string_view name);

  // ---- Action replies (action_replies.cc) ----
  static ActionResponse success_action_response(const std::string& request_id);
  // A failure for the codes that carry no screenshot (DEVICE_NOT_FOUND, the StartAgent codes).
  static ActionResponse failure_action_response(const std::string& request_id, std::string_view error_code,
                                                std::string message);
  // An agent error or a dispatch status becomes an in-band failure with an
  // error screenshot; an agent success becomes a success.
  ActionResponse make_action_response(const std::string& request_id, const AgentOutcome& outcome);
  ActionResponse action_error(const std::string& request_id, const std::string& error_code, const std::string& message);
  // PNG of the active device, empty when none is active or the capture fails.
  // Never selects a device.
  std::string error_screenshot();
  // One adb shell command on the active device as an action. The command must
  // already be safe: callers validate every name they put into it.
  StatusOr<ActionResponse> adb_action(const std::string& request_id, const std::string& command);

  // ---- Agent dispatch (agent_dispatch.cc) ----
  // One command, caller's timeout (0 = 30 s), no timing line, no recovery.
  AgentOutcome send_agent_command_raw(const agent_comms::AgentCommand& command, uint64_t timeout_ms);
  // The handlers' dispatch: 30 s, or the request's timeout (0 = 30 s); writes
  // the timing line and runs the timeout recovery.
  AgentOutcome send_agent_command(const agent_comms::AgentCommand& command);
  AgentOutcome send_agent_command_with_timeout(const agent_comms::AgentCommand& command, uint64_t timeout_ms);
  AgentOutcome recover_agent_on_timeout(const agent_comms::AgentCommand& command,
                                        Result<agent_comms::AgentResponse> outcome);

  // ---- iOS agent restart (ios_recovery.cc) ----
  // Asks the agent to wait for idle and, with wait_for_idle, checks that the
  // app's hierarchy holds elements. Raw dispatch: never starts a recovery.
  Result<void> probe_ios_agent_session(uint64_t timeout_ms, bool wait_for_idle);
  // Ends the runner of `udid`, relaunches the app on a simulator, starts a
  // fresh runner with the stored configuration, reconnects and probes.
  // Restarts never overlap. Errors carry one text.
  // Physical iOS: uninstalls the app (a failure is only logged, with
  // `uninstall_warning`), installs the bundle StartAgent cached and waits for
  // the device to settle. Refuses, touching nothing, an app other than the
  // configuration's target, a configuration without a bundle, and a bundle
  // whose own CFBundleIdentifier is not that app or cannot be read.
  Result<void> reinstall_on_physical_ios(const std::string& udid, const std::string& bundle_id,
                                         const agent_comms::IosAgentConfig& config,
                                         std::string_view uninstall_warning);
  Result<void> restart_ios_agent_for_app(const std::string& udid, const std::string& bundle_id, uint64_t timeout_ms,
                                         bool wait_for_idle);

  // ---- iOS app-reset chain (ios_app_reset.cc) ----
  // (Re)launches an app so the agent can drive it: the runner's own relaunch,
  // then on simulators simctl's, then a fresh runner. The last step's error.
  Result<void> reset_ios_app(const std::string& udid, const std::string& bundle_id, uint64_t timeout_ms,
                             bool wait_for_idle);
  Result<void> relaunch_ios_app_via_agent(const std::string& bundle_id, uint64_t timeout_ms, bool wait_for_idle);
  Result<void> relaunch_ios_app_via_simctl(const std::string& udid, const std::string& bundle_id, uint64_t timeout_ms,
                                           bool wait_for_idle);
  // Probes until one succeeds or a probe ends past the deadline; when the
  // deadline passes during a pause, one last probe with the full timeout decides.
  Result<void> probe_until(std::chrono::steady_clock::time_point deadline, uint64_t timeout_ms, bool wait_for_idle);

  // ---- Device settings (device_settings.cc) ----
  // iOS: success at once, nothing done; Android: the shell line as an action.
  StatusOr<ActionResponse> ios_noop_or_android_adb(const std::string& request_id, std::string_view command);
  StatusOr<ActionResponse> platform_permission_action(const std::string& request_id, std::string_view action,
                                                      const std::string& package, const std::string& permission);
  // Letters, digits, "." and "_": INVALID_ARGUMENT naming the rejected value otherwise.
  static grpc::Status validate_permission(std::string_view permission);
  grpc::Status wake_device(const rpc::CallContext& context, const WakeDeviceRequest& request, ActionResponse& reply) override;
  grpc::Status unlock_device(const rpc::CallContext& context, const UnlockDeviceRequest& request, ActionResponse& reply) override;
  grpc::Status open_notifications(const rpc::CallContext& context, const OpenNotificationsRequest& request, ActionResponse& reply) override;
  grpc::Status open_quick_settings(const rpc::CallContext& context, const OpenQuickSettingsRequest& request, ActionResponse& reply) override;
  grpc::Status get_orientation(const rpc::CallContext& context, const GetOrientationRequest& request, GetOrientationResponse& reply) override;
  grpc::Status set_orientation(const rpc::CallContext& context, const SetOrientationRequest& request, ActionResponse& reply) override;
  grpc::Status get_color_scheme(const rpc::CallContext& context, const GetColorSchemeRequest& request, GetColorSchemeResponse& reply) override;
  grpc::Status set_color_scheme(const rpc::CallContext& context, const SetColorSchemeRequest& request, ActionResponse& reply) override;
  grpc::Status get_clipboard(const rpc::CallContext& context, const GetClipboardRequest& request, GetClipboardResponse& reply) override;
  grpc::Status set_clipboard(const rpc::CallContext& context, const SetClipboardRequest& request, ActionResponse& reply) override;
  grpc::Status grant_permission(const rpc::CallContext& context, const GrantPermissionRequest& request, ActionResponse& reply) override;
  grpc::Status revoke_permission(const rpc::CallContext& context, const RevokePermissionRequest& request, ActionResponse& reply) override;

  // ---- Network capture (network_capture.cc) ----
  grpc::Status start_network_capture(const rpc::CallContext& context, const StartNetworkCaptureRequest& request,
                                     StartNetworkCaptureResponse& reply) override;
  grpc::Status stop_network_capture(const rpc::CallContext& context, const StopNetworkCaptureRequest& request,
                                    StopNetworkCaptureResponse& reply) override;
  grpc::Status generate_ios_network_profile(const rpc::CallContext& context,
                                            const GenerateIosNetworkProfileRequest& request,
                                            GenerateIosNetworkProfileResponse& reply) override;
  struct RevertOutcome {
    // Each change that is or may still be on the device: what it is, why,
    // and how to remove it by hand. Empty when the device shows every one gone.
    std::vector<std::string> left;
  };
  // Undoes, checked, every change of a capture that the journal holds for
  // the device: the redirect and the proxy setting, the reverse mappings,
  // the CA, the three side by side, each command within `timeout`; each
  // failure is a warning.
  RevertOutcome revert_android_capture(const std::string& serial, std::chrono::nanoseconds timeout);

  // ---- App-state archives (app_state_archives.cc) ----
  // The app's data to or from a .tar.gz on the host. A restore first checks
  // the request's archive and unpacks or pushes only a private copy of it.
  grpc::Status save_app_state(const rpc::CallContext& context, const SaveAppStateRequest& request,
                              ActionResponse& reply) override;
  grpc::Status restore_app_state(const rpc::CallContext& context, const RestoreAppStateRequest& request,
                                 ActionResponse& reply) override;

  // ---- Deep links (deep_links.cc) ----
  grpc::Status open_deep_link(const rpc::CallContext& context, const OpenDeepLinkRequest& request,
                              ActionResponse& reply) override;
  // Opens the URL with simctl while answering the system's "Open in app?"
  // prompt through the agent; a Timeout error after the open's budget.
  Result<void> open_ios_simulator_url_with_prompt_handling(const std::string& udid, const std::string& url);
  // One probe of the prompt; its outcome is only logged.
  void accept_ios_open_in_app_dialog();

  // ---- Session (session_rpcs.cc, start_agent.cc) ----
  bool can_reuse_started_agent(const agent_comms::StartedAgentConfig& candidate);
  grpc::Status ping(const rpc::CallContext& context, const PingRequest& request, PingResponse& reply) override;
  grpc::Status list_devices(const rpc::CallContext& context, const ListDevicesRequest& request,
                            ListDevicesResponse& reply) override;
  grpc::Status set_device(const rpc::CallContext& context, const SetDeviceRequest& request,
                          ActionResponse& reply) override;
  grpc::Status start_agent(const rpc::CallContext& context, const StartAgentRequest& request,
                           ActionResponse& reply) override;

  // ---- Element interaction (element_actions.cc, text_entry.cc, element_queries.cc,
  // gestures.cc, touch_keys.cc, hierarchy_keyboard.cc) ----
  // On iOS the agent command, on Android the adb shell command, as an action
  // on the active device (FAILED_PRECONDITION when none is selected).
  StatusOr<ActionResponse> ios_agent_or_android_adb(const std::string& request_id,
                                                    const agent_comms::AgentCommand& command,
                                                    const std::string& shell_command);
// The unary handlers below share one signature.
#define BREVANTO_UNARY_RPC(operation, Request, Reply) \
  grpc::Status operation(const rpc::CallContext& context, const Request& request, Reply& reply) override;
  BREVANTO_UNARY_RPC(tap, TapRequest, ActionResponse)
  BREVANTO_UNARY_RPC(double_tap, DoubleTapRequest, ActionResponse)
  BREVANTO_UNARY_RPC(long_press, LongPressRequest, ActionResponse)
  BREVANTO_UNARY_RPC(focus, FocusRequest, ActionResponse)
  BREVANTO_UNARY_RPC(blur, BlurRequest, ActionResponse)
  BREVANTO_UNARY_RPC(highlight, HighlightRequest, ActionResponse)
  BREVANTO_UNARY_RPC(clear_text, ClearTextRequest, ActionResponse)
  BREVANTO_UNARY_RPC(pinch_zoom, PinchZoomRequest, ActionResponse)
  BREVANTO_UNARY_RPC(select_option, SelectOptionRequest, ActionResponse)
  BREVANTO_UNARY_RPC(type_text, TypeTextRequest, ActionResponse)
  BREVANTO_UNARY_RPC(input_text, InputTextRequest, ActionResponse)
  BREVANTO_UNARY_RPC(clear_and_type, ClearAndTypeRequest, ActionResponse)
  BREVANTO_UNARY_RPC(find_element, FindElementRequest, FindElementResponse)
  BREVANTO_UNARY_RPC(find_elements, FindElementsRequest, FindElementsResponse)
  BREVANTO_UNARY_RPC(swipe, SwipeRequest, ActionResponse)
  BREVANTO_UNARY_RPC(scroll, ScrollRequest, ActionResponse)
  BREVANTO_UNARY_RPC(drag_and_drop, DragAndDropRequest, ActionResponse)
  BREVANTO_UNARY_RPC(tap_coordinates, TapCoordinatesRequest, ActionResponse)
  BREVANTO_UNARY_RPC(long_press_coordinates, LongPressCoordinatesRequest, ActionResponse)
  BREVANTO_UNARY_RPC(drag_coordinates, DragCoordinatesRequest, ActionResponse)
  BREVANTO_UNARY_RPC(touch_down, TouchPointRequest, ActionResponse)
  BREVANTO_UNARY_RPC(touch_move, TouchPointRequest, ActionResponse)
  BREVANTO_UNARY_RPC(touch_up, TouchPointRequest, ActionResponse)
  BREVANTO_UNARY_RPC(touch_cancel, TouchCancelRequest, ActionResponse)
  BREVANTO_UNARY_RPC(press_key, PressKeyRequest, ActionResponse)
  BREVANTO_UNARY_RPC(get_ui_hierarchy, UiHierarchyRequest, UiHierarchyResponse)
  BREVANTO_UNARY_RPC(wait_for_idle, WaitForIdleRequest, ActionResponse)
  BREVANTO_UNARY_RPC(hide_keyboard, HideKeyboardRequest, ActionResponse)
  BREVANTO_UNARY_RPC(is_keyboard_shown, IsKeyboardShownRequest, IsKeyboardShownResponse)

  // ---- App lifecycle (android_launch.cc, app_lifecycle.cc, app_state.cc) ----
  // iOS launch and restart: the reset chain, LAUNCH_FAILED with its error text.
  ActionResponse reset_ios_app_reply(const std::string& request_id, const std::string& udid,
                                     const std::string& bundle_id, bool wait_for_idle, uint64_t idle_timeout_ms);
  // iOS ClearAppData: the simulator's container emptied, or on a physical
  // device the app reinstalled from the bundle StartAgent was given.
  StatusOr<ActionResponse> clear_ios_app_data(const std::string& request_id, const std::string& bundle_id);
  // An activity for a shell command line: as a package name plus "$"; the
  // empty name passes. OK, or INVALID_ARGUMENT "invalid activity name: {quoted}".
  static grpc::Status validate_activity(std::string_view name);
  // The resumed component of the active device (selected as active_serial
  // does); nothing when none is resumed; INTERNAL with adb's error text.
  StatusOr<std::optional<ComponentName>> get_current_component();
  // The package manager's launcher activity of the package, tried with both
  // resolve commands; INTERNAL when adb fails.
  StatusOr<std::optional<std::string>> resolve_launcher_activity(const std::string& serial,
                                                                 const std::string& package);
  // Launches through the launcher intent, or the resolved launcher activity
  // when that fails, then finish_launch. The status is a failed resolution.
  StatusOr<ActionResponse> launch_package(const std::string& request_id, const std::string& serial,
                                          const std::string& package, bool wait_for_idle, uint64_t idle_timeout_ms);
  // Launches this activity (no fallback), then finish_launch.
  ActionResponse launch_and_idle(const std::string& request_id, const std::string& serial, const std::string& package,
                                 const std::string& activity, bool wait_for_idle, uint64_t idle_timeout_ms);
  // Success, after an idle wait when asked for (0 = 10 s); only a failed
  // dispatch fails it (WAIT_FOR_IDLE_FAILED), an agent error does not.
  ActionResponse finish_launch(const std::string& request_id, bool wait_for_idle, uint64_t idle_timeout_ms);
  BREVANTO_UNARY_RPC(launch_app, LaunchAppRequest, ActionResponse)
  BREVANTO_UNARY_RPC(restart_app, RestartAppRequest, ActionResponse)
  BREVANTO_UNARY_RPC(terminate_app, TerminateAppRequest, ActionResponse)
  BREVANTO_UNARY_RPC(install_apk, InstallApkRequest, ActionResponse)
  BREVANTO_UNARY_RPC(clear_app_data, ClearAppDataRequest, ActionResponse)
  BREVANTO_UNARY_RPC(get_app_state, GetAppStateRequest, GetAppStateResponse)
  BREVANTO_UNARY_RPC(get_current_package, GetCurrentPackageRequest, GetCurrentPackageResponse)
  BREVANTO_UNARY_RPC(get_current_activity, GetCurrentActivityRequest, GetCurrentActivityResponse)
  // ---- Media, logs and web views (screenshots.cc, video_recording.cc,
  // device_log_rpcs.cc, web_views.cc) ----
  BREVANTO_UNARY_RPC(take_screenshot, ScreenshotRequest, ScreenshotResponse)
  BREVANTO_UNARY_RPC(take_element_screenshot, TakeElementScreenshotRequest, ScreenshotResponse)
  BREVANTO_UNARY_RPC(capture_trace_state, CaptureTraceStateRequest, CaptureTraceStateResponse)
  BREVANTO_UNARY_RPC(start_video_recording, StartVideoRecordingRequest, ActionResponse)
  BREVANTO_UNARY_RPC(stop_video_recording, StopVideoRecordingRequest, StopVideoRecordingResponse)
  BREVANTO_UNARY_RPC(get_logcat, GetLogcatRequest, GetLogcatResponse)
  BREVANTO_UNARY_RPC(list_web_views, ListWebViewsRequest, ListWebViewsResponse)
  BREVANTO_UNARY_RPC(forward_web_view_port, ForwardWebViewPortRequest, ForwardWebViewPortResponse)
  BREVANTO_UNARY_RPC(close_web_view_port, CloseWebViewPortRequest, ActionResponse)
#undef BREVANTO_UNARY_RPC
  grpc::Status stream_device_logs(const rpc::CallContext& context, const StreamDeviceLogsRequest& request,
                                  std::shared_ptr<rpc::StreamQueue<DeviceLogEntry>>& stream) override;
  grpc::Status stream_daemon_logs(const rpc::CallContext& context, const StreamDaemonLogsRequest& request,
                                  std::shared_ptr<rpc::StreamQueue<DaemonLogEntry>>& stream) override;

  // ---- Route interception (network_route.cc) ----
  grpc::Status network_route(const rpc::CallContext& context,
                             std::shared_ptr<rpc::IncomingStream<NetworkRouteClientMessage>> incoming,
                             std::shared_ptr<rpc::StreamQueue<NetworkRouteServerMessage>>& stream) override;

  // Shrunk by tests; the daemon keeps the defaults.
  Timings timings{};
  // How an iOS agent restart starts its fresh runner; tests script failures.
  std::function<ios::agent_launch::LaunchResult(const std::string& udid, const std::string& xctestrun_path,
                                                const std::string& target_bundle_id, uint16_t agent_port,
                                                bool is_physical, const ios::agent_launch::Timings& timings)>
      start_fresh_ios_runner = [](const std::string& udid, const std::string& xctestrun_path,
                                  const std::string& target_bundle_id, uint16_t agent_port, bool is_physical,
                                  const ios::agent_launch::Timings& launch_timings) {
        return ios::agent_launch::start_agent_fresh(udid, xctestrun_path, target_bundle_id, agent_port, is_physical,
                                                    launch_timings);
      };
  // The space free for the daemon's user on the host file system that holds
  // a path (statvfs); tests give less.
  std::function<Result<uint64_t>(const std::string& path)> host_free_bytes = host_free_bytes_of;
  // How the route handlers fetch a request for a fetch decision; tests script it.
  route_handler::FetchFunction route_fetch = network_proxy::kFetchUpstream;
  // How StartNetworkCapture starts its proxy; tests make it fail.
  std::function<Result<network_proxy::NetworkProxy>(std::shared_ptr<mitm_ca::MitmAuthority>)> start_proxy =
      [](std::shared_ptr<mitm_ca::MitmAuthority> authority) {
        return network_proxy::NetworkProxy::start(std::move(authority));
      };

  // What this run changes on Android devices, until it is undone; main
  // gives the daemon's, and tests keep this one, held in memory only.
  std::shared_ptr<adb::ChangeJournal> journal = adb::ChangeJournal::in_memory();

  // Parts, declared (and so built and released) in this order.
  std::shared_ptr<RwLocked<device::DeviceManager>> device_manager;
  std::shared_ptr<RwLocked<agent_comms::AgentConnection>> agent_connection;
  agent_comms::AgentStreamCache agent_stream_cache;
  // The network capture: written together by StartNetworkCapture (which holds
  // network_proxy's write lock for its whole run), taken by StopNetworkCapture
  // and by the shutdown clean-up. What it changed on the device is in the
  // journal.
  RwLocked<std::optional<network_proxy::NetworkProxy>> network_proxy;
  RwLocked<std::optional<std::string>> proxy_serial;
  RwLocked<std::optional<bool>> proxy_is_ios;
  // StopNetworkCapture's reverts under way: counted from before a stop takes
  // the capture until its revert has ended.
  RevertsUnderWay capture_reverts;
  // Held by StartNetworkCapture for its whole run and by StopNetworkCapture
  // from before it takes the capture until its revert's last read-back: a
  // start and a stop on the device run one after the other, so that a stop's
  // read-back never strikes out an entry a start has just made again.
  std::mutex capture_turn;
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
  // Held by StopVideoRecording while it ends the recorder it took out of
  // `recording`; StartVideoRecording takes it (after the slot's lock) so that
  // a new recording never starts during a stop.
  std::mutex recording_stop;
  // Held by RestoreAppState from the archive's check to its last step: one
  // restore at a time holds scratch space and unpacks.
  std::timed_mutex app_state_restore;
  // Restores between "pm clear" and their last step, and those the
  // shutdown's end of device calls cut there: (serial, package).
  RwLocked<std::set<std::pair<std::string, std::string>>> app_data_cleared;
  // Shared without a lock: the sender may be used from any thread.
  daemon_log_bus::DaemonLogBus log_bus;

 private:
  // The restart of a timed-out physical iOS agent and the one resend of the
  // command. Answers the dispatch's final result when it ran a recovery,
  // nothing when it did not (the caller then reports the timeout as it is).
  std::optional<AgentOutcome> recover_ios_agent_after_timeout(const agent_comms::AgentCommand& command,
                                                              const std::string& timeout_message);
  // The UI hierarchy as the agent reports it (an agent error's null result
  // too); nothing when the dispatch failed.
  std::optional<nlohmann::json> ui_snapshot();
  ActionResponse open_android_deep_link(const std::string& id, const std::string& serial, const std::string& uri);
  // While the data of an app on the device is half-restored (a cut restore
  // the journal holds): the app the device resolves the link to (`cmd
  // package resolve-activity --brief`, then `pm resolve-activity --brief`,
  // with the intent `am start` sends) must not be one of them, or it is put
  // right again first (require_app_data_whole), as LaunchApp does. A link
  // that starts no app by itself (none takes it, or a chooser asks) goes
  // on; one whose app cannot be told is refused with FAILED_PRECONDITION,
  // saying why. Nothing is asked while no app is half-restored.
  grpc::Status require_deep_link_app_whole(const std::string& serial, const std::string& uri);
  ActionResponse open_simulator_deep_link(const std::string& id, const std::string& udid, const std::string& bundle_id,
                                          const std::string& uri);
  // Held for a whole iOS agent restart.
  std::mutex ios_restart_mutex_;

  // One NetworkRoute stream's reading of the test's messages, then its clean-up.
  void serve_route_stream(const std::shared_ptr<route_handler::RouteInterceptHandler>& handler,
                          rpc::IncomingStream<NetworkRouteClientMessage>& incoming,
                          rpc::StreamQueue<NetworkRouteServerMessage>& replies);
  // Puts the handler on the running proxy, if any (none: takes the proxy's away).
  void set_running_proxy_handler(std::shared_ptr<route_handler::RouteInterceptHandler> handler);
  // The NetworkRoute readers use the parts above until they end: declared
  // last, so it is released first and waits for them.
  WorkerPool route_streams_;

  // StartAgent's platform roads; a reply ends the handler, nothing goes on to the connect.
  std::optional<ActionResponse> start_android_agent(const std::string& request_id, const std::string& serial,
                                                    const StartAgentRequest& request);
  std::optional<ActionResponse> start_ios_agent(const std::string& request_id, const std::string& serial,
                                                const StartAgentRequest& request);
  StatusOr<ActionResponse> connect_started_agent(const std::string& request_id, const std::string& serial,
                                                 device::Platform platform,
                                                 agent_comms::StartedAgentConfig candidate);

  // The failure reply for `pm clear` output that does not report success;
  // nothing when it does.
  std::optional<ActionResponse> check_pm_clear_output(const std::string& request_id, std::string_view output);
};

}  // namespace brevanto::grpc_server
