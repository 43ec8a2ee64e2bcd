// The kit of the capture proxy's loopback tests: a proxy with its own CA in
// a private HOME, curl and openssl as real clients, raw client connections,
// and waiting for the entries a proxy records after its clients are served.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "mitm_ca/mitm_authority.h"
#include "network_proxy/network_proxy.h"
#include "network_proxy/streams.h"
#include "support/fake_network_handler.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_origin.h"

namespace brevanto::network_proxy::test {

using testing::OriginReply;
using testing::TestOrigin;

// Options with waits short enough that a test that goes wrong ends soon.
ProxyOptions test_options();
// The same, with transparent plain HTTP going to the origin's port.
ProxyOptions transparent_to(const TestOrigin& origin);

// A request to the origin named by its path: "/big/N" answers N patterned
// bytes, "/chunked/N" the same chunk-encoded, "/close/..." says
// Connection: close, "/unframed/..." has no framing and runs until the
// origin closes, anything else "hello {target}".
OriginReply standard_reply(const ParsedRequest& request);
// `size` bytes that are not one byte repeated, so a lost or moved piece shows.
std::string patterned(size_t size);
// The body in chunks of `chunk_size`, the last chunk, `trailers`, the blank line.
std::string chunk_encoded(std::string_view body, size_t chunk_size, std::string_view trailers = "");

// The two roads to an origin that the flows are tried on: an absolute URL to
// the forward proxy (a plain origin), and a CONNECT tunnel with TLS.
enum class Way { Forward, Tunnel };
inline constexpr Way kWays[] = {Way::Forward, Way::Tunnel};
std::string way_name(Way way);
// The origin each road reaches.
TestOrigin::Kind origin_kind(Way way);

// What an upgraded test origin does after its 101 (an OriginReply's `then`):
// "echo:{bytes};" for every read, the bytes that came with the request
// first, until the connection ends.
void echo_each_read(ByteStream& stream, std::string& pending);
// Reads from `stream` until `text` has come (or 10 s pass); all it read.
std::string read_until(ByteStream& stream, std::string_view text);

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest();
  ~ProxyTest() override;

  NetworkProxy& start(const ProxyOptions& options = test_options());
  uint16_t port() const { return proxy_->port(); }
  std::string proxy_url() const;
  const std::string& ca_file() const { return ca_file_; }
  // TLS client settings that trust the proxy's CA alone, as a device would
  // after the capture set-up; null when the CA file cannot be loaded.
  std::shared_ptr<SSL_CTX> client_trusting_proxy() const;

  // curl with the arguments; its whole result.
  process::Output curl(std::vector<std::string> args);
  // curl through the proxy with the CA trusted.
  process::Output curl_via_proxy(std::vector<std::string> args);
  // A curl -w format that prints "|code connects|" after each transfer.
  static constexpr std::string_view kTransferSummary = "|%{http_code} %{num_connects}|";

  // A raw connection to the proxy; with a `receive_buffer` size, the
  // client's kernel holds no more than that much of what is unread.
  std::unique_ptr<TcpStream> connect_raw(int receive_buffer = 0);
  // Reads `size` bytes a `step` at a time with a pause after each, like a
  // client on a slow link (or until the stream ends or fails).
  static std::string read_slowly(ByteStream& stream, size_t size, size_t step, std::chrono::milliseconds pause);
  // Everything the proxy sends until it closes the connection (or `within`
  // passes: a large body on a loaded machine is given longer).
  static std::string read_to_end(ByteStream& stream, std::chrono::seconds within = std::chrono::seconds(10));
  // The same, saying whether the end came (rather than the time passing).
  struct ToEnd {
    std::string bytes;
    bool ended = false;
  };
  static ToEnd read_until_end(ByteStream& stream, std::chrono::seconds within = std::chrono::seconds(10));

  // A CONNECT tunnel through the proxy to `host`:`port`, its "200
  // Connection Established" read; with `tls`, a TLS client over it that
  // trusts the proxy's CA and names `host`. `receive_buffer` as for
  // connect_raw.
  std::unique_ptr<ByteStream> open_tunnel(uint16_t port, bool tls, int receive_buffer = 0,
                                          const std::string& host = "localhost");

  // A connection that reaches `origin` the given way, and the target its
  // request line names for `path`; `receive_buffer` as for connect_raw.
  struct Reach {
    std::unique_ptr<ByteStream> client;
    std::string target;
  };
  Reach reach(Way way, const TestOrigin& origin, std::string_view path, int receive_buffer = 0);

  // Waits until at least `count` entries are recorded and returns them all
  // (entries are recorded after the client has its answer).
  std::vector<CapturedEntry> wait_for_entries(size_t count);
  // The entries so far, after the proxy's connections have all ended.
  std::vector<CapturedEntry> entries_when_idle();
  // wait_for_entries, and the entries are then forgotten: a test that tries
  // case after case on one proxy starts each with none.
  std::vector<CapturedEntry> take_entries(size_t count);

  std::shared_ptr<testing::FakeNetworkHandler> handler_ = std::make_shared<testing::FakeNetworkHandler>();
  std::optional<NetworkProxy> proxy_;

 private:
  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  std::shared_ptr<mitm_ca::MitmAuthority> authority_;
  std::string ca_file_;
  std::vector<CapturedEntry> drained_;
};

}  // namespace brevanto::network_proxy::test
