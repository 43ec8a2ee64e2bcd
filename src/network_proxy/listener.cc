// The proxy's listener: the loopback socket, the accept thread that starts
// one thread per connection, and the handle's start and stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/memory_release.h"
#include "base/worker_pool.h"
#include "base/platform/platform.h"
#include "base/text.h"
#include "mitm_ca/mitm_authority.h"
#include "network_proxy/flows.h"
#include "network_proxy/http_codec.h"
#include "network_proxy/network_proxy.h"
#include "network_proxy/tls_stream.h"

namespace brevanto::network_proxy {

namespace {

// Connections the kernel may queue before the accept thread takes them.
constexpr int kListenBacklog = 1024;
// After an accept error (no descriptors left, say) the loop waits for the
// shutdown signal before it tries again, rather than spinning on the
// connection still queued: this long at first, twice as long after each
// failure in a row, up to the longest.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};
constexpr std::chrono::milliseconds kLongestAcceptErrorPause{1000};

// The accept failures of a process out of descriptors: they last until
// connections end, and are said once per episode.
bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

std::atomic<size_t> live_connections{0};
std::atomic<bool> connections_outlived_a_stop{false};

// "127.0.0.1:54321" of a connected socket's peer.
std::string peer_address(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "unknown";
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(v4->sin_port));
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  return fmt::format("[{}]:{}", text, ntohs(v6->sin6_port));
}

// The connections one proxy is serving, against its cap, and their sockets
// (the client's and the origin's), so that a stop can end them.
struct OpenConnections {
  std::atomic<size_t> count{0};
  LimitEpisodes refusals{"Proxy connection limit reached; new connections are closed at once",
                         "Proxy connection limit: {} connections were closed at once"};
  LimitEpisodes descriptors_spent{
      "Proxy accept error: too many open files; new connections wait to be accepted until descriptors are free "
      "(see the open-files limit at the daemon's start)",
      "Proxy accept error: too many open files: {} accepts failed before descriptors were free again"};
  std::shared_ptr<ConnectionSockets> sockets = std::make_shared<ConnectionSockets>();

  void ended() {
    // Idle: what the last burst freed goes back to the system. A client that
    // opens a connection per request asks again and again; the trims stay
    // apart all the same, and the last request is never left without one.
    if (count.fetch_sub(1) == 1) MemoryRelease::process().request();
    std::lock_guard lock(mutex);
    if (count.load() == 0) none_left.notify_all();
  }

  // True when every connection ended by the deadline.
  bool wait_until_none(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return none_left.wait_until(lock, deadline, [&] { return count.load() == 0; });
  }

  std::mutex mutex;
  std::condition_variable none_left;
};

void start_connection_thread(UniqueFd client, std::shared_ptr<const ConnectionContext> context,
                             std::shared_ptr<OpenConnections> open) {
  ++live_connections;
  ++open->count;
  // The job must be copyable; the descriptor travels in a shared box.
  auto box = std::make_shared<UniqueFd>(std::move(client));
  try {
    // Pool threads are reused: a forward-proxy client opens a connection for
    // every request, and creating a thread for each was most of the cost.
    WorkerPool::shared().submit([box, context, open] {
      UniqueFd fd = std::move(*box);
      std::string address = peer_address(fd.get());
      try {
        handle_connection(std::move(fd), address, *context);
      } catch (const std::exception& error) {
        // Out of memory, most likely: this connection ends, the proxy goes on.
        BLOG_WARN(kLogTarget, fmt::format("Proxy connection from {} failed: {}", address, error.what()));
      }
      open->ended();
      --live_connections;
    });
  } catch (const std::system_error& error) {
    open->ended();
    --live_connections;
    BLOG_WARN(kLogTarget, fmt::format("Proxy accept error: {}", error.what()));
  }
}

}  // namespace

size_t live_proxy_connections() { return live_connections.load(); }

bool a_stop_left_connections_running() { return connections_outlived_a_stop.load(); }

// The accept thread and its shutdown signal: a pipe whose write end this
// handle holds. Writing to it, or closing it, ends the loop.
struct NetworkProxy::Listener {
  UniqueFd socket;
  UniqueFd shutdown_read;
  UniqueFd shutdown_write;
  std::thread thread;
  std::shared_ptr<OpenConnections> open = std::make_shared<OpenConnections>();

  void run(std::shared_ptr<const ConnectionContext> context, uint16_t port) {
    BLOG_INFO(kLogTarget, "Network capture proxy started (MITM enabled)", log::number("port", port));
    const size_t cap = context->options.max_connections;
    std::chrono::milliseconds pause{0};
    while (true) {
      pollfd waits[2] = {{shutdown_read.get(), POLLIN, 0}, {socket.get(), POLLIN, 0}};
      int ready = ::poll(waits, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (waits[0].revents != 0) break;
      if (ready < 0 || waits[1].revents == 0) continue;
      auto accepted = platform::accept_connection(socket.get());
      if (accepted) {
        open->descriptors_spent.passed();
        pause = std::chrono::milliseconds(0);
      }
      if (accepted && open->count.load() >= cap) {
        // Taken off the queue and closed, so the client learns at once rather
        // than waiting in the backlog.
        open->refusals.hit();
        continue;
      }
      if (accepted) {
        open->refusals.passed();
        start_connection_thread(std::move(*accepted), context, open);
        continue;
      }
      int error = accepted.error();
      // A connection that went away before it was taken is no error of ours.
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) continue;
      if (out_of_descriptors(error)) {
        open->descriptors_spent.hit();
      } else {
        BLOG_WARN(kLogTarget, fmt::format("Proxy accept error: {}", os_error_text(error)));
      }
      pause = std::clamp(pause * 2, kAcceptErrorPause, kLongestAcceptErrorPause);
      pollfd shutdown_wait{shutdown_read.get(), POLLIN, 0};
      ::poll(&shutdown_wait, 1, static_cast<int>(pause.count()));
    }
    open->refusals.flush();
    open->descriptors_spent.flush();
    context->budget_refusals->flush();
    BLOG_INFO(kLogTarget, "Network capture proxy stopping");
    socket.reset();
  }

  // Stops accepting, then ends the connections already accepted: every
  // socket of theirs, so that no read or write waits on either side.
  void stop() {
    shutdown_write.reset();
    if (thread.joinable()) thread.join();
    open->sockets->end_all();
  }
  ~Listener() { stop(); }
};

NetworkProxy::NetworkProxy(NetworkProxy&&) noexcept = default;
NetworkProxy& NetworkProxy::operator=(NetworkProxy&&) noexcept = default;
NetworkProxy::~NetworkProxy() = default;

Result<NetworkProxy> NetworkProxy::start(std::shared_ptr<mitm_ca::MitmAuthority> authority) {
  return start(std::move(authority), ProxyOptions{});
}

Result<NetworkProxy> NetworkProxy::start(std::shared_ptr<mitm_ca::MitmAuthority> authority,
                                         const ProxyOptions& options) {
  // Connection threads allocate and free request and response buffers all
  // day; without this the allocator keeps what they freed.
  platform::bound_allocator_caches();
  constexpr std::string_view kAddress = "127.0.0.1:0";
  auto bind_failure = [&](int error) {
    return fail(Error(os_error_text(error)).context(fmt::format("Failed to bind proxy port at {}", kAddress)));
  };
  auto socket = platform::make_socket(AF_INET, SOCK_STREAM, /*nonblocking=*/true);
  if (!socket) return bind_failure(socket.error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(socket->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket->get(), kListenBacklog) != 0) {
    return bind_failure(errno);
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(os_error_text(errno));
  }
  uint16_t port = ntohs(address.sin_port);

  auto tls_settings = make_origin_client_context();
  if (!tls_settings) return fail(std::move(tls_settings.error()));
  auto pipe = platform::make_pipe();
  if (!pipe) return fail(Error(os_error_text(pipe.error())).context("Failed to create the proxy's shutdown signal"));

  NetworkProxy proxy;
  proxy.state_ = std::make_shared<Locked<ProxyState>>();
  {
    auto state = proxy.state_->lock();
    state->tls_client_config = std::move(*tls_settings);
    state->held_limit = options.held_capture_limit;
  }
  proxy.port_ = port;
  proxy.options_ = options;
  proxy.listener_ = std::make_unique<Listener>();
  Listener& listener = *proxy.listener_;
  listener.socket = std::move(*socket);
  listener.shutdown_read = std::move(pipe->first);
  listener.shutdown_write = std::move(pipe->second);
  listener.open->sockets->look_up_names_with(options.names ? options.names : net::NameLookup::system());
  proxy.budget_ = std::make_shared<BufferBudget>(options.buffer_budget);
  auto context = std::make_shared<const ConnectionContext>(ConnectionContext{
      proxy.state_, std::move(authority), options, proxy.budget_,
      std::make_shared<LimitEpisodes>("Proxy buffer budget spent; requests are answered 503 until some end",
                                      "Proxy buffer budget: {} requests were answered 503"),
      listener.open->sockets});
  try {
    listener.thread = std::thread([&listener, context, port] { listener.run(context, port); });
  } catch (const std::system_error& error) {
    return fail(Error(error.what()).context("Failed to start the proxy's accept thread"));
  }
  return proxy;
}

std::vector<CapturedEntry> NetworkProxy::stop() && {
  if (state_) state_->lock()->stopping = true;
  if (listener_) {
    listener_->stop();
    // Each connection, its sockets ended, records what was in flight and
    // ends (a name lookup under way ends with it); only one that waits on
    // neither side (in an interceptor's decision) can outlast this.
    if (!listener_->open->wait_until_none(deadline_after(options_.timings.stop_grace))) {
      connections_outlived_a_stop = true;
      BLOG_WARN(kLogTarget, fmt::format("Proxy stop: {} connections still running after {}; what they record is lost",
                                        listener_->open->count.load(), format_duration(options_.timings.stop_grace)));
    }
  }
  listener_.reset();
  std::vector<CapturedEntry> entries = drain_entries();
  state_.reset();
  return entries;
}

}  // namespace brevanto::network_proxy
