// Process entry: command line, logging, tool discovery, the service state, the
// gRPC server on the loopback interface, and the orderly shutdown.
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string_view>

#include "adb/change_journal.h"
#include "adb/readiness.h"
#include "adb/find.h"
#include "adb/runner.h"
#include "base/log.h"
#include "base/platform/platform.h"
#include "base/process.h"
#include "base/scratch_dir.h"
#include "base/text.h"
#include "daemon_log_bus/daemon_log_bus.h"
#include "grpc_server/service_state.h"
#include "ios/find.h"
#include "main/open_files_limit.h"
#include "main/options.h"
#include "main/shutdown_signals.h"
#include "network_proxy/network_proxy.h"
#include "rpc/server.h"

namespace brevanto::main {

namespace {

constexpr const char* kTarget = "brevanto_core";
constexpr int kFatalStatus = 101;
// How long the exit waits for the children it killed to be reaped.
constexpr std::chrono::milliseconds kChildReapLimit{5000};

// "{label} not found on PATH: {cause}. {consequence}", without saying "not
// found on PATH" twice when the cause already does, and with one full stop.
std::string tool_missing_warning(std::string_view label, std::string_view tool, const Error& error,
                                 std::string_view consequence) {
  std::string cause = error.outer();
  std::string text = cause.starts_with(fmt::format("{} not found on PATH", tool))
                         ? cause
                         : fmt::format("{} not found on PATH: {}", label, cause);
  while (text.ends_with('.')) text.pop_back();
  return fmt::format("{}. {}", text, consequence);
}

struct ToolsFound {
  bool adb = false;
  bool xcrun = false;
};

// A missing tool is said once here: the device listings that fail for that
// reason do not repeat it.
ToolsFound discover_tools(std::optional<device::Platform> platform) {
  ToolsFound found;
  if (auto path = adb::find_adb()) {
    BLOG_INFO(kTarget, "Found ADB", log::text("path", *path));
    found.adb = true;
  } else {
    BLOG_WARN(kTarget,
              tool_missing_warning("ADB", "adb", path.error(), "Android device operations will not be available."));
  }
  auto xcrun = ios::device::find_xcrun();
  if (xcrun) {
    BLOG_INFO(kTarget, "Found xcrun", log::text("path", *xcrun));
    found.xcrun = true;
    return found;
  }
  std::string consequence = "iOS device operations will not be available.";
  if (platform != device::Platform::Android) consequence += " Start with --platform android to skip iOS discovery.";
  BLOG_WARN(kTarget, tool_missing_warning("xcrun", "xcrun", xcrun.error(), consequence));
  return found;
}

Result<void> run_daemon(const CommandLineOptions& options) {
  log::Filter filter = log::filter_from_environment(options.verbose);
  daemon_log_bus::DaemonLogBus bus(daemon_log_bus::kBusCapacity);
  log::install(filter, {log::make_console_sink(log::colour_from_environment()),
                        std::make_shared<daemon_log_bus::DaemonLogLayer>(bus)});
  log::route_grpc_log();
  raise_open_files_limit();

  ToolsFound found = discover_tools(options.platform);
  // Scratch of a run that was killed (an archive half re-packed) goes now.
  if (auto swept = claim_run_folder(); !swept) {
    BLOG_WARN(kTarget, fmt::format("No scratch folder of this run: {}", swept.error().outer()));
  } else {
    for (const auto& left : swept->folders) {
      BLOG_INFO(kTarget, "Removed the scratch folder of a run that was killed", log::text("path", left));
    }
    for (const auto& left : swept->pending_files) {
      BLOG_INFO(kTarget, "Removed the partial file of a save cut by a run that was killed", log::text("path", left));
    }
    for (const auto& child : swept->children_ended) {
      BLOG_INFO(kTarget, "Ended a process that a run that was killed had started", log::text("process", child));
    }
    for (const auto& child : swept->children_left) {
      BLOG_WARN(kTarget,
                fmt::format("A process that a run that was killed had started could not be ended: {}. What it may "
                            "still do on a device (an app state archive on its way there) is not undone until it "
                            "ends; its run's folder stays for the next start",
                            child));
    }
  }

  // What a killed run left on a device is undone at start-up when the
  // device is there, else when it is first seen.
  // Without a journal no capture changes a device: its undo would not be on
  // disk should the daemon be killed.
  auto journal_directory = adb::ChangeJournal::default_directory();
  if (!journal_directory) {
    BLOG_WARN(kTarget, fmt::format("No device change journal: {}", journal_directory.error().outer()));
  }
  // Named once, before serving: a host name's lookup holds the start back
  // for at most its bound, and never a call.
  // Every adb child reaches the server named here, whatever a host name's
  // answer is later: the hold stands for that server alone.
  adb::AdbServerAtStart adb_server = adb::adb_server_at_start();
  adb::pin_adb_server(adb_server.children_socket, adb_server.unreachable);
  auto journal = journal_directory
                     ? adb::ChangeJournal::open(*journal_directory, adb::ChangeJournal::default_hold_directory(),
                                                std::move(adb_server.name))
                     : adb::ChangeJournal::unusable("no device change journal: " + journal_directory.error().outer());
  device::DeviceManager registry(options.platform, !found.xcrun, !found.adb);
  registry.on_android_device_added([journal](const std::string& serial) { journal->recover_soon(serial); });
  // What this run could not undo on a device is tried again whatever call
  // finds it ready.
  registry.on_android_device_ready([journal](const std::string& serial) { journal->retry_soon(serial); });
  adb::on_device_ready([journal](const std::string& serial) { journal->retry_soon(serial); });
  auto device_manager = std::make_shared<RwLocked<device::DeviceManager>>(std::move(registry));
  agent_comms::AgentConnection connection;
  connection.local_port = options.agent_port.value_or(agent_comms::kDefaultAgentPort);
  auto agent_connection = std::make_shared<RwLocked<agent_comms::AgentConnection>>(connection);
  auto service = std::make_shared<grpc_server::BrevantoServiceImpl>(device_manager, agent_connection, bus);
  service->journal = journal;
  journal->recover_connected_soon();

  // A loopback address with a 16-bit port always parses, so the listen
  // address cannot be invalid here.
  deliver_signals_received_during_startup();
  auto running = rpc::start_server(service, options.port);
  if (!running) return fail(std::move(running.error()).context("gRPC server failed"));
  // Only once the listener is bound, so that the line never precedes a
  // failure to bind.
  BLOG_INFO(kTarget, "Starting Brevanto gRPC server",
            log::display("addr", fmt::format("127.0.0.1:{}", (*running)->port)));
  if (options.port == 0) {
    BLOG_INFO(kTarget, "gRPC server bound", log::display("addr", fmt::format("127.0.0.1:{}", (*running)->port)));
  }

  const int shutdown_signal = wait_for_shutdown_signal();
  BLOG_INFO(kTarget, fmt::format("Received {}, shutting down", shutdown_signal_name(shutdown_signal)));
  // Daemon log streams write what the bus holds, that line included, and end.
  bus.close();
  // A supervisor (systemd, docker) sends one more signal and then SIGKILL: a
  // second signal must not wait for calls that may never end, or the device
  // keeps the capture's changes.
  // It also ends the device calls in flight (a start blocked on a wedged
  // device holds the capture), so that the undo starts at once.
  NextShutdownSignal second([&server = **running](int signal_number) {
    BLOG_INFO(kTarget, fmt::format("Received {} again, ending every open call", shutdown_signal_name(signal_number)));
    server.end_all_calls();
    adb::end_device_calls();
  });
  bool drained = (*running)->drain();
  // Replies still on their way to slow clients leave the daemon's sockets
  // while the device is put back: a client that reads slowly must not keep
  // the device changed, nor a supervisor's kill cut the clean-up short. A
  // second signal still ends that wait at once.
  std::future<bool> replies_delivered =
      drained ? std::async(std::launch::async, [&server = **running] { return server.close_connections(); })
              : std::async(std::launch::deferred, [] { return true; });

  // The clean-up's device calls are undos: a second signal leaves them be.
  std::optional<adb::UndoCalls> undo_calls(std::in_place);
  bool capture_undone = service->cleanup_network_proxy();
  bool recording_undone = service->cleanup_video_recording();
  bool forwards_undone = service->cleanup_webview_state();
  // An undo of what an earlier run left, still under way, is let finish.
  bool earlier_undone = journal->finish(std::chrono::steady_clock::now() + adb::ChangeJournal::recovery_bound());
  if (!earlier_undone) {
    BLOG_WARN(kTarget, "The undo of what an earlier run left on a device had not finished; its journal keeps it",
              log::duration("waited", adb::ChangeJournal::recovery_bound()));
  }
  // The last look: a step above that reported success proves nothing the
  // journal still holds gone, so what it holds is tried once more.
  bool journal_empty = journal->undo_what_is_left(std::chrono::steady_clock::now() +
                                                  adb::ChangeJournal::recovery_bound());
  undo_calls.reset();
  // A killed daemon's journal beside this one, of a device not seen, still
  // holds changes that nobody running will undo.
  bool others_empty = journal->others_hold_nothing();
  // A restore cut after "pm clear" left an app without its data.
  bool restores_whole = service->cleanup_app_state();
  bool delivered = replies_delivered.get();
  second.stop();  // from here on a signal changes nothing
  // Calls that were ended may still be writing into it; what they wrote goes.
  bool scratch_removed = release_run_folder();
  if (!scratch_removed) BLOG_WARN(kTarget, "The scratch folder of this run could not be removed");
  if (!capture_undone || !recording_undone || !forwards_undone || !earlier_undone || !journal_empty || !others_empty ||
      !restores_whole || !scratch_removed || network_proxy::a_stop_left_connections_running()) {
    BLOG_WARN(kTarget, "Brevanto daemon shut down, but its clean-up could not undo everything (see the warnings above)");
  } else if (!delivered) {
    BLOG_WARN(kTarget, "Brevanto daemon shut down, but replies may not have reached their clients (see the warnings above)");
  } else {
    BLOG_INFO(kTarget, "Brevanto daemon shut down cleanly");
  }
  // Handlers of the calls that were ended may still be blocked in a device
  // command, and destroying the server would wait for them: the process ends
  // right after this instead.
  if (!drained) (void)running->release();
  return ok();
}

}  // namespace

}  // namespace brevanto::main

int main(int argc, char** argv) {
  using namespace brevanto;
  // Descriptors 0 to 2: a daemon started with one of them closed would hand
  // that number to the first file or socket it opens.
  platform::fill_missing_standard_streams();
  // Before any thread exists, so that every thread inherits the mask.
  if (auto blocked = main::block_shutdown_signals(); !blocked) {
    std::fputs(("Failed to install SIGTERM handler: " + blocked.error().outer() + "\n").c_str(), stderr);
    return main::kFatalStatus;
  }
  signal(SIGPIPE, SIG_IGN);
  // Before gRPC starts its threads, each of which would otherwise take an
  // allocator arena of its own that keeps what it frees.
  platform::bound_allocator_caches();
  // Initialised once and never released: grpc++ otherwise stalls for seconds
  // in the server's destructor after large messages.
  grpc_init();
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
    std::fputs("Failed to install the TLS crypto provider\n", stderr);
    return main::kFatalStatus;
  }
  auto parsed = main::parse_args(std::vector<std::string>(argv + 1, argv + argc));
  if (auto* exit = std::get_if<main::ParseExit>(&parsed)) {
    std::fputs(exit->stderr_text.c_str(), stderr);
    return exit->status;
  }
  auto result = main::run_daemon(std::get<main::CommandLineOptions>(parsed));
  if (!result) std::fputs(result.error().render_fatal().c_str(), stderr);
  // Whatever road led here (one signal, two, an error), no child outlives the
  // daemon: handlers left blocked after a second signal and detached threads
  // may still own some, and a tool such as logcat on a quiet device would
  // run forever.
  process::end_all_children(main::kChildReapLimit);
  // Detached threads may still run: skip the static destructors they could
  // race with, as the process ends anyway.
  std::fflush(nullptr);
  std::_Exit(result ? 0 : 1);
}
