// The name server of the lookup tests: DNS over UDP, one question a packet.
#include "support/test_name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "base/platform/platform.h"

namespace brevanto::testing {

namespace {

// DNS record type and class numbers, and the fixed 12-byte header before the question.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;
constexpr size_t kHeaderSize = 12;

// Big-endian, as every DNS field is.
uint16_t read_u16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]));
}

void append_u16(std::string& bytes, uint16_t value) {
  bytes.push_back(static_cast<char>(value >> 8));
  bytes.push_back(static_cast<char>(value & 0xff));
}

// The name a question asks about, lower case, and where its type begins.
bool read_name(const std::string& packet, size_t& at, std::string& name) {
  while (at < packet.size()) {
    const auto length = static_cast<unsigned char>(packet[at++]);
    if (length == 0) return true;
    // Over 63 also rejects compression pointers (top bits set), so a question using one is
    // dropped.
    if (length > 63 || at + length > packet.size()) return false;
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < length; ++i) name += static_cast<char>(std::tolower(static_cast<unsigned char>(packet[at + i])));
    at += length;
  }
  return false;
}

}  // namespace

TestNameServer::TestNameServer() : TestNameServer("127.0.0.1", 0) {}

// Binding port 0 lets the system pick a free port, which getsockname then reports.
TestNameServer::TestNameServer(const std::string& ip, uint16_t port) : ip_(ip) {
  auto made = platform::make_socket(AF_INET, SOCK_DGRAM);
  if (!made) throw std::runtime_error("no socket for the test name server");
  socket_ = std::move(*made);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address for the test name server: " + ip);
  }
  socklen_t length = sizeof address;
  if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(fmt::format("the test name server cannot bind {}:{}", ip, port));
  }
  port_ = ntohs(address.sin_port);
  // Closing the write end wakes serve()'s poll on the read end, which is how the thread is
  // stopped.
  auto pipe = platform::make_pipe();
  if (!pipe) throw std::runtime_error("no pipe for the test name server");
  stop_read_ = std::move(pipe->first);
  stop_write_ = std::move(pipe->second);
  thread_ = std::thread([this] { serve(); });
}

TestNameServer::~TestNameServer() {
  // The pipe is closed before the join, else serve() would poll forever.
  stop_write_.reset();
  thread_.join();
}

std::string TestNameServer::address() const { return fmt::format("{}:{}", ip_, port_); }

void TestNameServer::add(const std::string& name, const std::vector<std::string>& addresses) {
  std::lock_guard lock(mutex_);
  names_[name] = addresses;
}

void TestNameServer::hold(const std::string& name) {
  std::lock_guard lock(mutex_);
  held_names_.insert(name);
  // Setting released_ back means any held name, not only this one, waits again from now on.
  released_ = false;
}

void TestNameServer::release() {
  std::vector<Question> held;
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    held.swap(held_);
  }
  // Answered outside the lock: answer() and send_to() take mutex_ themselves, and it is not
  // recursive.
  for (const Question& question : held) send_to(question, answer(question.packet));
}

int TestNameServer::asked(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto found = asked_.find(name);
  return found == asked_.end() ? 0 : found->second;
}

size_t TestNameServer::askers(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto found = askers_.find(name);
  return found == askers_.end() ? 0 : found->second.size();
}

int TestNameServer::questions() const {
  std::lock_guard lock(mutex_);
  int count = 0;
  // Counts every parsed question, held or not, of any type.
  for (const auto& [name, asked] : asked_) count += asked;
  return count;
}

int TestNameServer::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

void TestNameServer::serve() {
  while (true) {
    pollfd waits[2] = {{socket_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is retried.
    if (::poll(waits, 2, -1) < 0) continue;
    // The stop check comes first, so packets still queued at the end are never read.
    if (waits[1].revents != 0) return;
    Question question;
    question.from_length = sizeof question.from;
    char packet[1500];
    const ssize_t got = ::recvfrom(socket_.get(), packet, sizeof packet, 0,
                                   reinterpret_cast<sockaddr*>(&question.from), &question.from_length);
    // Shorter packets and, below, ones whose name cannot be read are dropped without being
    // counted.
    if (got < static_cast<ssize_t>(kHeaderSize)) continue;
    question.packet.assign(packet, static_cast<size_t>(got));
    size_t at = kHeaderSize;
    std::string name;
    if (!read_name(question.packet, at, name)) continue;
    {
      std::lock_guard lock(mutex_);
      ++asked_[name];
      // Keyed by the raw source address bytes, so each distinct address and port counts as one
      // asker.
      askers_[name].insert(std::string(reinterpret_cast<const char*>(&question.from), question.from_length));
      // Queued without an answer; release() later answers it from the table as it then stands.
      if (held_names_.contains(name) && !released_) {
        held_.push_back(std::move(question));
        continue;
      }
    }
    send_to(question, answer(question.packet));
  }
}

std::string TestNameServer::answer(const std::string& packet) {
  size_t at = kHeaderSize;
  std::string name;
  // Four more bytes are needed after the name for the type and class; the class is not checked.
  if (!read_name(packet, at, name) || at + 4 > packet.size()) return {};
  const uint16_t type = read_u16(packet, at);
  const size_t question_end = at + 4;
  std::vector<std::string> addresses;
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    if (auto found = names_.find(name); found != names_.end()) {
      known = true;
      addresses = found->second;
    }
    // A held name, once released, has no address.
    known = known || held_names_.contains(name);
  }
  std::string records;
  uint16_t count = 0;
  for (const std::string& address : addresses) {
    unsigned char data[16];
    const bool v6 = address.find(':') != std::string::npos;
    // A v6 address answers only AAAA and a v4 one only A, so a name known with none of the asked
    // kind gets no records but no error either.
    if ((v6 ? kTypeAaaa : kTypeA) != type || ::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), data) != 1) {
      continue;
    }
    // 0xc00c, a pointer to offset 12, where the question's name starts in the reply too.
    append_u16(records, 0xc000 | kHeaderSize);  // the question's name
    append_u16(records, type);
    append_u16(records, kClassIn);
    records.append("\0\0\0\x3c", 4);  // a minute to live
    append_u16(records, v6 ? 16 : 4);
    records.append(reinterpret_cast<const char*>(data), v6 ? 16 : 4);
    ++count;
  }
  // The reply keeps the query's ID.
  std::string reply = packet.substr(0, 2);
  // A response, recursion as asked and available; NXDOMAIN for a name not known.
  const uint16_t flags = static_cast<uint16_t>(0x8080 | (read_u16(packet, 2) & 0x0100) | (known ? 0 : 3));
  // For query flags 0x0100 this gives 0x8180 for a known name and 0x8183 for an unknown one.
  append_u16(reply, flags);
  // One question, `count` answers, no authority or additional records.
  append_u16(reply, 1);
  append_u16(reply, count);
  append_u16(reply, 0);
  append_u16(reply, 0);
  // The question is echoed as it came, in its original case.
  reply += packet.substr(kHeaderSize, question_end - kHeaderSize);
  reply += records;
  return reply;
}

void TestNameServer::send_to(const Question& question, const std::string& reply) {
  // Questions that could not be parsed get no reply and are not counted as answered.
  if (reply.empty()) return;
  (void)::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&question.from),
                 question.from_length);
  // Counted whether or not sendto succeeded.
  std::lock_guard lock(mutex_);
  ++answered_;
}

}  // namespace brevanto::testing
