// The fake on-device agent: one thread accepting, one thread per connection
// reading lines and answering them as scripted.
#include "support/fake_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/platform/platform.h"
#include "support/ports.h"

namespace brevanto::testing {

namespace {

using Json = nlohmann::json;

// Setup failures throw with errno's text, since the constructor has no other way to report them.
[[noreturn]] void fail_setup(const char* what) {
  throw std::runtime_error(std::string("FakeAgent: ") + what + ": " + std::strerror(errno));
}

// Loops until every byte is sent, retrying on EINTR; a zero or negative result returns false,
// which ends the serve loop.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = platform::send_no_sigpipe(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

FakeReply FakeReply::success(Json result) {
  FakeReply reply;
  reply.result = std::move(result);
  return reply;
}

FakeReply FakeReply::failure(std::string message, std::string type) {
  FakeReply reply;
  reply.error = Json{{"message", std::move(message)}, {"type", std::move(type)}};
  return reply;
}

FakeReply FakeReply::raw_line(std::string line) {
  FakeReply reply;
  reply.raw = std::move(line);
  return reply;
}

FakeReply FakeReply::silent() {
  FakeReply reply;
  reply.action = Action::NoReply;
  return reply;
}

FakeReply FakeReply::close_connection() {
  FakeReply reply;
  reply.action = Action::Close;
  return reply;
}

FakeReply FakeReply::reset_connection() {
  FakeReply reply;
  reply.action = Action::Reset;
  return reply;
}

// Each builder returns a changed copy, so replies chain, as in
// FakeReply::success(x).after(wait).twice(), and a base reply can be reused.
FakeReply FakeReply::after(std::chrono::milliseconds wait) const {
  FakeReply copy = *this;
  copy.delay = wait;
  return copy;
}

FakeReply FakeReply::with_id(Json replacement) const {
  FakeReply copy = *this;
  copy.id = std::move(replacement);
  return copy;
}

FakeReply FakeReply::without_id() const {
  FakeReply copy = *this;
  copy.omit_id = true;
  return copy;
}

FakeReply FakeReply::preceded_by(std::string line) const {
  FakeReply copy = *this;
  copy.lines_before.push_back(std::move(line));
  return copy;
}

FakeReply FakeReply::twice() const {
  FakeReply copy = *this;
  copy.copies = 2;
  return copy;
}

// A ping is an object with command "ping" and no method; a line that did not parse as JSON is
// never a ping.
bool FakeRequest::is_ping() const {
  return json && json->is_object() && !json->contains("method") && json->value("command", Json()) == "ping";
}

// Returns "" when the line is not an object or its method is missing or not a string; reply_for
// then looks up replies under "" before the default.
std::string FakeRequest::method() const {
  if (!json || !json->is_object()) return "";
  auto found = json->find("method");
  return found != json->end() && found->is_string() ? found->get<std::string>() : "";
}

std::string FakeRequest::id() const {
  if (!json || !json->is_object()) return "";
  auto found = json->find("id");
  return found != json->end() && found->is_string() ? found->get<std::string>() : "";
}

Json FakeRequest::params() const {
  if (!json || !json->is_object()) return Json();
  return json->value("params", Json());
}

// Port 0 lets the system choose; listen_on reads the chosen port back.
FakeAgent::FakeAgent() : FakeAgent(0) {}

FakeAgent::FakeAgent(uint16_t port) {
  // The pipe wakes the accept thread: stop_accepting writes one byte to it to make poll return.
  auto wake = platform::make_pipe();
  if (!wake) fail_setup("pipe");
  accept_wake_fd_ = wake->first.release();
  accept_wake_write_fd_ = wake->second.release();
  listen_on(port);
}

// Accepting stops first so no connection thread is added; stopping_ and shutdown then end reads
// and delays in serve; the threads are moved out under the lock and joined without it, because
// each serve takes the lock before it exits.
FakeAgent::~FakeAgent() {
  stop_accepting();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, connection] : open_) ::shutdown(connection.fd, SHUT_RDWR);
    threads = std::move(connection_threads_);
  }
  changed_.notify_all();
  for (auto& thread : threads) thread.join();
  ::close(accept_wake_fd_);
  ::close(accept_wake_write_fd_);
}

void FakeAgent::listen_on(uint16_t port) {
  auto made = platform::make_socket(AF_INET, SOCK_STREAM);
  if (!made) fail_setup("socket");
  int fd = made->release();
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    fail_setup("bind/listen");
  }
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // Read back so port_ holds the real port when 0 was asked for.
  port_ = ntohs(address.sin_port);
  listen_fd_ = fd;
  accept_thread_ = std::thread([this] { accept_loop(); });
}

// Returns at once when no accept thread runs, so a second call does nothing; the wake byte is read
// back so a later accept loop on the same pipe does not see a stale wake-up.
void FakeAgent::stop_accepting() {
  if (!accept_thread_.joinable()) return;
  char one = 1;
  (void)!::write(accept_wake_write_fd_, &one, sizeof(one));
  accept_thread_.join();
  char drained = 0;
  (void)!::read(accept_wake_fd_, &drained, sizeof(drained));
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void FakeAgent::accept_loop() {
  while (true) {
    // Waits on the listener and the wake pipe together; any event on the pipe ends the loop, even
    // with a connection waiting.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {accept_wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    auto accepted = platform::accept_connection(listen_fd_);
    if (!accepted) continue;
    int fd = accepted->release();
    std::lock_guard lock(mutex_);
    // Every accepted connection is counted, those closed at once included, so connections_accepted
    // counts each attempt that got through accept.
    int id = ++accepted_;
    if (close_on_accept_ || stopping_) {
      ::close(fd);
      continue;
    }
    // Each open connection is tracked by id so drop_connections and the destructor can shut it
    // down; its thread is kept for joining.
    open_[id] = Connection{.fd = fd, .dropped = false};
    connection_threads_.emplace_back([this, id, fd] { serve(id, fd); });
  }
}

// Called with mutex_ held; it tries a queued one-time reply for the key, then the standing reply,
// then "pong" for a ping, then the default.
FakeReply FakeAgent::reply_for(const FakeRequest& request) {
  std::string key = request.is_ping() ? std::string(kPing) : request.method();
  if (auto queue = queued_.find(key); queue != queued_.end() && !queue->second.empty()) {
    FakeReply reply = std::move(queue->second.front());
    queue->second.pop_front();
    return reply;
  }
  if (auto standing = standing_.find(key); standing != standing_.end()) return standing->second;
  if (request.is_ping()) return FakeReply::success("pong");
  return default_reply_;
}

void FakeAgent::serve(int id, int fd) {
  std::string buffered;
  bool open = true;
  while (open) {
    // Reads until a newline is buffered; several lines in one chunk are answered one by one before
    // reading again, and bytes after the last newline are dropped when the peer closes.
    size_t newline = buffered.find('\n');
    if (newline == std::string::npos) {
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffered.append(chunk, static_cast<size_t>(n));
      continue;
    }
    FakeRequest request{.raw = buffered.substr(0, newline), .json = std::nullopt, .connection = id};
    buffered.erase(0, newline + 1);
    // A line that is not JSON is still recorded and answered, with json left empty.
    try {
      request.json = Json::parse(request.raw);
    } catch (const Json::exception&) {
    }

    FakeReply reply;
    {
      std::unique_lock lock(mutex_);
      reply = reply_for(request);
      // Recorded before any delay, so wait_for_requests already sees a request whose reply is
      // still being held.
      requests_.push_back(request);
      changed_.notify_all();
      // A delay ends early when the fake stops or the connection is dropped.
      bool cut = changed_.wait_for(lock, reply.delay, [&] { return stopping_ || open_[id].dropped; });
      if (cut) break;
    }

    if (reply.action == FakeReply::Action::Close) break;
    if (reply.action == FakeReply::Action::Reset) {
      // A zero linger time makes close send a reset instead of an orderly shutdown.
      linger abort{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
      break;
    }
    // Nothing is sent, but the connection stays open and the next line is read.
    if (reply.action == FakeReply::Action::NoReply) continue;

    std::string out;
    for (const auto& line : reply.lines_before) out += line + "\n";
    std::string line;
    if (reply.raw) {
      line = *reply.raw;
    } else {
      Json object = Json::object();
      // The id is left out altogether, or taken from the explicit replacement, or else copied from
      // the request with whatever JSON type it had, or else absent.
      if (!reply.omit_id) {
        if (reply.id) {
          object["id"] = *reply.id;
        } else if (request.json && request.json->is_object() && request.json->contains("id")) {
          object["id"] = (*request.json)["id"];
        }
      }
      if (reply.result) object["result"] = *reply.result;
      if (reply.error) object["error"] = *reply.error;
      line = object.dump();
    }
    // copies is 2 after twice(), so the same line goes out twice in one send.
    for (int i = 0; i < reply.copies; ++i) out += line + "\n";
    open = send_all(fd, out);
  }
  // Erasing and notifying here lets drop_connections' wait for an empty open_ finish.
  std::lock_guard lock(mutex_);
  open_.erase(id);
  ::close(fd);
  changed_.notify_all();
}

// A standing reply replaces any earlier one for the method and answers every call no queued reply
// serves.
void FakeAgent::on(std::string_view method, FakeReply reply) {
  std::lock_guard lock(mutex_);
  standing_.insert_or_assign(std::string(method), std::move(reply));
}

// Queued replies are used in order, one per call, before any standing reply.
void FakeAgent::once(std::string_view method, FakeReply reply) {
  std::lock_guard lock(mutex_);
  queued_[std::string(method)].push_back(std::move(reply));
}

void FakeAgent::set_default(FakeReply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

std::vector<FakeRequest> FakeAgent::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeRequest> FakeAgent::requests_for(std::string_view method) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeRequest> found;
  for (const auto& request : requests_) {
    if (method == kPing ? request.is_ping() : request.method() == method) found.push_back(request);
  }
  return found;
}

std::vector<std::string> FakeAgent::methods() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  for (const auto& request : requests_) found.push_back(request.method());
  return found;
}

bool FakeAgent::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

int FakeAgent::connections_accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

int FakeAgent::open_connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(open_.size());
}

// Marks each open connection dropped, which also cuts short a delay in progress, and shuts its
// socket; true when every serve thread has removed its entry within the timeout.
bool FakeAgent::drop_connections(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  for (auto& [id, connection] : open_) {
    connection.dropped = true;
    ::shutdown(connection.fd, SHUT_RDWR);
  }
  changed_.notify_all();
  return changed_.wait_for(lock, timeout, [&] { return open_.empty(); });
}

void FakeAgent::stop_listening() { stop_accepting(); }

// Binds the same port again so the daemon's configured agent port reaches it; does nothing while
// still listening.
void FakeAgent::resume_listening() {
  if (accept_thread_.joinable()) return;
  listen_on(port_);
}

// While set, accepted connections are closed at once but still counted.
void FakeAgent::set_close_on_accept(bool close) {
  std::lock_guard lock(mutex_);
  close_on_accept_ = close;
}

uint16_t FakeAgent::unused_port() { return free_port(); }

}  // namespace brevanto::testing
