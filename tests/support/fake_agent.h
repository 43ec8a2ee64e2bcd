// FakeAgent: a stand-in for the on-device agent. A JSON-lines TCP server on
// 127.0.0.1 that answers each request line with one reply line carrying the
// request's "id" and a "result" or an "error", answers the liveness line
// {"command":"ping"} with any line, records every line it reads, and can
// misbehave on request (delays, silence, closing, wrong ids, junk lines,
// refusing connections).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace brevanto::testing {

// What the fake does with one request line.
struct FakeReply {
  enum class Action {
    Reply,    // send the reply lines
    NoReply,  // read the request and never answer (the connection stays open)
    Close,    // read the request and close the connection without answering
    Reset,    // read the request and abort the connection (the peer sees a reset)
  };
  Action action = Action::Reply;
  // The reply object: "id" (the request's own unless replaced or left out),
  // then "result" and/or "error" when set. Ignored when `raw` is set.
  std::optional<nlohmann::json> result{};
  std::optional<nlohmann::json> error{};
  std::optional<nlohmann::json> id{};  // replaces the echoed id
  bool omit_id = false;
  std::optional<std::string> raw{};       // the reply line exactly as given (a newline is added)
  std::vector<std::string> lines_before{};  // sent first, each followed by a newline ("" is a blank line)
  int copies = 1;                           // 2: two reply lines for one request
  std::chrono::milliseconds delay{0};       // before anything is sent (or the connection closed)

  static FakeReply success(nlohmann::json result = nlohmann::json::object());
  // {"error":{"message":..,"type":..}}
  static FakeReply failure(std::string message, std::string type);
  static FakeReply raw_line(std::string line);
  static FakeReply silent();
  static FakeReply close_connection();
  static FakeReply reset_connection();

  FakeReply after(std::chrono::milliseconds wait) const;
  FakeReply with_id(nlohmann::json replacement) const;
  FakeReply without_id() const;
  FakeReply preceded_by(std::string line) const;
  FakeReply twice() const;
};

// One line the fake read.
struct FakeRequest {
  std::string raw;                    // without its newline
  std::optional<nlohmann::json> json;  // when the line is JSON
  int connection = 0;                 // 1 for the first accepted connection, and so on

  bool is_ping() const;          // the liveness line {"command":"ping"}
  std::string method() const;    // "" when there is none
  std::string id() const;        // "" when there is none or it is not a string
  nlohmann::json params() const;  // null when there are none
};

class FakeAgent {
 public:
  // The key under which the liveness line's reply is scripted.
  static constexpr std::string_view kPing = "#ping";

  // Listens on 127.0.0.1 on a free port at once.
  FakeAgent();
  // Listens on 127.0.0.1 on this port (0: a free one).
  explicit FakeAgent(uint16_t port);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  uint16_t port() const { return port_; }

  // Replies: a queued one-time reply for the method is used first, then the
  // standing reply for it, then the default (success with {} for methods,
  // {"result":"pong"} for the ping line).
  void on(std::string_view method, FakeReply reply);
  void once(std::string_view method, FakeReply reply);
  void set_default(FakeReply reply);

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests_for(std::string_view method) const;  // kPing for ping lines
  // The method of every line read, in order ("" for the ping line and any other line without one).
  std::vector<std::string> methods() const;
  // Waits until at least `count` lines have been read.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
  int connections_accepted() const;
  int open_connections() const;

  // Closes every open connection from the agent's side and waits until they are closed.
  bool drop_connections(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes the listening socket: connects are refused until resume_listening().
  void stop_listening();
  void resume_listening();
  // Accepted connections are closed at once, before anything is read.
  void set_close_on_accept(bool close);

  // A loopback port with nothing listening on it (bound once, then released).
  static uint16_t unused_port();

 private:
  struct Connection {
    int fd = -1;
    bool dropped = false;
  };

  void listen_on(uint16_t port);
  void accept_loop();
  void serve(int id, int fd);
  FakeReply reply_for(const FakeRequest& request);
  void stop_accepting();

  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int accept_wake_fd_ = -1;        // read end of the pipe that ends the accept loop
  int accept_wake_write_fd_ = -1;
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool close_on_accept_ = false;
  int accepted_ = 0;
  std::map<int, Connection> open_;  // by connection number
  std::vector<std::thread> connection_threads_;
  std::vector<FakeRequest> requests_;
  std::map<std::string, FakeReply, std::less<>> standing_;
  std::map<std::string, std::deque<FakeReply>, std::less<>> queued_;
  FakeReply default_reply_ = FakeReply::success();
};

}  // namespace brevanto::testing
