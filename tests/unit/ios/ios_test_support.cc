// Shared kit of the iOS tooling tests.
#include "ios_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/temp_dir.h"

namespace brevanto::ios::testing {

class LogCapture::Recorder : public log::Sink {
 public:
  void on_event(const log::Event& event, const std::vector<const log::SpanFrame*>& spans) override {
    LoggedEvent recorded{event.level, std::string(event.target), event.message, event.fields, {}};
    for (auto* s : spans) recorded.spans.push_back(s->name);
    std::lock_guard lock(mutex);
    events.push_back(std::move(recorded));
  }
  mutable std::mutex mutex;
  std::vector<LoggedEvent> events;
};

LogCapture::LogCapture() : recorder_(std::make_shared<Recorder>()) {
  log::install(*log::Filter::parse("trace"), {recorder_});
}

LogCapture::~LogCapture() { log::install(log::Filter::default_for(false), {}); }

std::vector<LoggedEvent> LogCapture::events() const {
  std::lock_guard lock(recorder_->mutex);
  return recorder_->events;
}

std::vector<LoggedEvent> LogCapture::with_message(const std::string& message) const {
  std::vector<LoggedEvent> out;
  for (auto& e : events()) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

FakeAgentListener::FakeAgentListener(std::function<std::optional<std::string>(int)> reply) : reply_(std::move(reply)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeAgentListener::~FakeAgentListener() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  std::lock_guard lock(mutex_);
  for (int fd : held_) ::close(fd);
}

std::vector<std::string> FakeAgentListener::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeAgentListener::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int index = connections_++;
    std::string request;
    char buffer[512];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (request.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd r{fd, POLLIN, 0};
      if (::poll(&r, 1, 50) <= 0) continue;
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    auto reply = reply_(index);
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (!reply) {
      held_.push_back(fd);
      continue;
    }
    if (!reply->empty()) (void)!::write(fd, reply->data(), reply->size());
    ::close(fd);
  }
}

uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool process_gone(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }

bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<pid_t> pids_of(const brevanto::testing::FakeEnv& env, const std::string& tool) {
  std::vector<pid_t> pids;
  std::istringstream in(brevanto::testing::read_file(env.dir().file("invocations.jsonl")));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto entry = nlohmann::json::parse(line);
    if (entry.at("tool") == tool) pids.push_back(entry.at("pid").get<pid_t>());
  }
  return pids;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace brevanto::ios::testing
