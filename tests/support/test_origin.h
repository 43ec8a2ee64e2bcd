// Origin servers for the capture proxy's tests: plain or TLS HTTP/1.1 on
// 127.0.0.1, answering each request through a test's function and keeping
// every request with the connection it came on. The TLS origins present a
// leaf issued by a test root that this process trusts through SSL_CERT_FILE
// (set once, on first use, for the whole process) — or, for the verification
// tests, by a root nobody trusts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "mitm_ca/certificates.h"
#include "network_proxy/byte_stream.h"
#include "network_proxy/http_message.h"

namespace brevanto::testing {

// The roots of the test process: `trusted` is in SSL_CERT_FILE.
struct TestRoots {
  mitm_ca::KeyAndCertificate trusted;
  mitm_ca::KeyAndCertificate untrusted;
  std::string trusted_pem_path;
};
// Made on the first call, which also sets SSL_CERT_FILE to the trusted root.
const TestRoots& test_roots();

// What the origin does with one request.
struct OriginReply {
  std::string raw;             // written as it stands
  bool close_after = false;    // close the connection after writing
  bool hang = false;           // write `raw`, then neither read nor close until the origin ends
  // Runs after `raw` is written, with the connection (and the bytes already
  // read past the request): what a script does next, such as writing in
  // steps, echoing, or ending without a close_notify. The connection then
  // closes when `close_after`, else serves its next request.
  std::function<void(network_proxy::ByteStream&, std::string& pending)> then{};
};

// "HTTP/1.1 {status} OK" with Content-Length and the body.
OriginReply text_reply(std::string body, int status = 200, std::string extra_headers = "");

struct OriginRequest {
  int connection = 0;  // 1 for the first accepted connection, and so on
  network_proxy::ParsedRequest request;
};

class TestOrigin {
 public:
  using Responder = std::function<OriginReply(const network_proxy::ParsedRequest&)>;
  enum class Kind { Plain, Tls, UntrustedTls };

  // Serves on a free loopback port; `tls_host` names the TLS leaf (a DNS name
  // or an IP address).
  explicit TestOrigin(Responder responder, Kind kind = Kind::Plain, std::string tls_host = "localhost");
  ~TestOrigin();
  TestOrigin(const TestOrigin&) = delete;
  TestOrigin& operator=(const TestOrigin&) = delete;

  uint16_t port() const { return port_; }
  std::vector<OriginRequest> requests() const;

  // Answers a request from its head alone, before any of its body is read:
  // a reply given here is written, its `then` run (which may read the body
  // itself), and the connection closed with the rest of the body unread (an
  // origin that refuses an upload; an empty `raw` closes without an
  // answer), or with `hang` kept open, unread, until the origin ends. None
  // lets the request be read whole and go to the responder. The request is
  // kept with its head only (`raw` the head).
  using HeadResponder = std::function<std::optional<OriginReply>(const network_proxy::ParsedRequest& head)>;
  void answer_heads(HeadResponder responder);
  // The connections accepted from now on hold at most about this much that
  // the origin has not read yet (SO_RCVBUF).
  void limit_receive_buffer(int bytes);
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  void serve(UniqueFd fd, int connection);

  // A head answered early: true when the connection is to end.
  bool answered_early(network_proxy::ByteStream& stream, std::string& pending, int connection);

  Responder responder_;
  HeadResponder head_responder_;  // guarded by mutex_
  Kind kind_;
  std::shared_ptr<struct ssl_ctx_st> tls_;
  UniqueFd listener_;
  UniqueFd stop_read_, stop_write_;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;             // guarded by mutex_
  // A duplicate of each open connection's socket, to shut it down at the end.
  std::map<int, UniqueFd> open_sockets_;  // guarded by mutex_; by connection
  std::vector<OriginRequest> requests_;  // guarded by mutex_
  std::map<int, std::thread> threads_;   // guarded by mutex_; by connection
  std::vector<int> finished_;            // guarded by mutex_; threads to join
  std::thread accept_thread_;
};

}  // namespace brevanto::testing
