// A name server on 127.0.0.1 for the tests of lookups that go the system's
// way: it answers A and AAAA questions from its table (a name it does not
// know does not exist), and leaves the questions about a held name
// unanswered until it is released. Lookups are pointed at it with
// net::NameLookup::asking(address()).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace brevanto::testing {

class TestNameServer {
 public:
  TestNameServer();
  // On an IPv4 address and port of the caller's choice (port 53, for a
  // resolver configuration, which can name no other): throws when it
  // cannot be bound there.
  TestNameServer(const std::string& ip, uint16_t port);
  ~TestNameServer();
  TestNameServer(const TestNameServer&) = delete;
  TestNameServer& operator=(const TestNameServer&) = delete;

  // "IP:PORT".
  std::string address() const;
  // `name` has these addresses ("127.0.0.1", "::1"), each answered to the
  // question of its kind in this order.
  void add(const std::string& name, const std::vector<std::string>& addresses);
  // The questions about `name` go unanswered until release(), from now on.
  void hold(const std::string& name);
  // Answers the questions held so far (`name` has no address then), and
  // every later one at once.
  void release();
  // How many questions about `name` came so far.
  int asked(const std::string& name) const;
  // From how many sockets they came: each lookup asks from one of its own
  // (its retries and its questions of either kind from the same one).
  size_t askers(const std::string& name) const;
  // How many questions came so far, about any name.
  int questions() const;
  // How many questions were answered so far.
  int answered() const;

 private:
  struct Question {
    std::string packet;
    sockaddr_storage from{};
    socklen_t from_length = 0;
  };
  void serve();
  // The answer to a question packet; empty when it is not one.
  std::string answer(const std::string& packet);
  void send_to(const Question& question, const std::string& reply);

  UniqueFd socket_;
  UniqueFd stop_read_, stop_write_;
  std::string ip_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> names_;  // guarded by mutex_
  std::set<std::string> held_names_;                       // guarded by mutex_
  bool released_ = false;                                  // guarded by mutex_
  std::vector<Question> held_;                             // guarded by mutex_
  std::map<std::string, int> asked_;                       // guarded by mutex_
  std::map<std::string, std::set<std::string>> askers_;    // guarded by mutex_; by name
  int answered_ = 0;                                       // guarded by mutex_
  std::thread thread_;
};

}  // namespace brevanto::testing
