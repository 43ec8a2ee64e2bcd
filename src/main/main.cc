// Process entry: command line, logging, tool discovery, the service state, the
// gRPC server on the loopback interface, and the orderly shutdown.
#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>

#include "adb/find.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"
#include "daemon_log_bus/daemon_log_bus.h"
#include "grpc_server/service_state.h"
#include "ios/find.h"
#include "main/options.h"
#include "rpc/server.h"

namespace brevanto::main {

namespace {

constexpr const char* kTarget = "brevanto_core";
constexpr int kFatalStatus = 101;

int g_signal_pipe_write = -1;

void on_shutdown_signal(int signo) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t ignored = write(g_signal_pipe_write, &byte, 1);
  errno = saved;
}

// Listens for SIGTERM and Ctrl+C once serving has begun; the first one starts
// the drain. Before this, either signal ends the process by its default effect.
class ShutdownSignal {
 public:
  Result<void> install() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    read_end_.reset(fds[0]);
    write_end_.reset(fds[1]);
    g_signal_pipe_write = write_end_.get();
    struct sigaction action {};
    action.sa_handler = on_shutdown_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGTERM, &action, nullptr) != 0) return fail(os_error_text(errno));
    // A Ctrl+C listener that cannot be installed counts as a Ctrl+C received.
    if (sigaction(SIGINT, &action, nullptr) != 0) on_shutdown_signal(SIGINT);
    return ok();
  }

  // Blocks until a signal arrives, then logs which one.
  void wait() {
    unsigned char byte = 0;
    while (read(read_end_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    if (byte == SIGTERM) {
      BLOG_INFO(kTarget, "Received SIGTERM, shutting down");
    } else {
      BLOG_INFO(kTarget, "Received Ctrl+C, shutting down");
    }
  }

 private:
  UniqueFd read_end_;
  UniqueFd write_end_;
};

void discover_tools() {
  if (auto path = adb::find_adb()) {
    BLOG_INFO(kTarget, "Found ADB", log::text("path", *path));
  } else {
    BLOG_WARN(kTarget, fmt::format("ADB not found on PATH: {}. Android device operations will not be available.",
                                   path.error().outer()));
  }
  if (auto path = ios::device::find_xcrun()) {
    BLOG_INFO(kTarget, "Found xcrun", log::text("path", *path));
  } else {
    BLOG_WARN(kTarget, fmt::format("xcrun not found on PATH: {}. iOS device operations will not be available.",
                                   path.error().outer()));
  }
}

Result<void> run_daemon(const CommandLineOptions& options) {
  log::Filter filter = log::filter_from_environment(options.verbose);
  daemon_log_bus::DaemonLogBus bus(daemon_log_bus::kBusCapacity);
  log::install(filter, {log::make_console_sink(log::colour_from_environment()),
                        std::make_shared<daemon_log_bus::DaemonLogLayer>(bus)});
  log::route_grpc_log();

  discover_tools();

  auto device_manager = std::make_shared<RwLocked<device::DeviceManager>>(device::DeviceManager(options.platform));
  agent_comms::AgentConnection connection;
  connection.local_port = options.agent_port.value_or(agent_comms::kDefaultAgentPort);
  auto agent_connection = std::make_shared<RwLocked<agent_comms::AgentConnection>>(connection);
  auto service = std::make_shared<grpc_server::BrevantoServiceImpl>(device_manager, agent_connection, bus);

  // A loopback address with a 16-bit port always parses, so the listen
  // address cannot be invalid here.
  BLOG_INFO(kTarget, "Starting Brevanto gRPC server", log::display("addr", fmt::format("127.0.0.1:{}", options.port)));

  auto running = rpc::start_server(service, options.port);
  if (!running) return fail(std::move(running.error()).context("gRPC server failed"));
  grpc::Server& server = *(*running)->server;

  ShutdownSignal signal;
  if (auto installed = signal.install(); !installed) {
    fmt::print(stderr, "Failed to install SIGTERM handler: {}\n", installed.error().outer());
    std::fflush(stderr);
    std::_Exit(kFatalStatus);
  }
  std::thread waiter([&] {
    signal.wait();
    server.Shutdown();  // drains: running calls finish, with no time limit
  });
  server.Wait();
  waiter.join();

  service->cleanup_network_proxy();
  service->cleanup_webview_state();
  BLOG_INFO(kTarget, "Brevanto daemon shut down cleanly");
  return ok();
}

}  // namespace

}  // namespace brevanto::main

int main(int argc, char** argv) {
  using namespace brevanto;
  signal(SIGPIPE, SIG_IGN);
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
  if (!result) {
    std::fputs(result.error().render_fatal().c_str(), stderr);
    return 1;
  }
  return 0;
}
