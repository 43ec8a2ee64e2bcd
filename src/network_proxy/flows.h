// The per-connection side of the capture proxy: the dispatcher that decides
// what a new connection carries, and the flows that serve it. Each runs on
// the connection's own thread and blocks; every wait has a deadline from
// the proxy's Timings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "network_proxy/byte_stream.h"
#include "network_proxy/limits.h"
#include "network_proxy/network_proxy.h"
#include "network_proxy/proxy_state.h"
#include "network_proxy/readers.h"
#include "network_proxy/streams.h"

namespace brevanto::mitm_ca {
class MitmAuthority;
}

namespace brevanto::network_proxy {

// The 400 a client gets for a request whose head breaks the message syntax.
inline constexpr std::string_view kBadRequestReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// What every connection of one proxy shares.
struct ConnectionContext {
  SharedProxyState state;
  std::shared_ptr<mitm_ca::MitmAuthority> authority;
  ProxyOptions options;
  std::shared_ptr<BufferBudget> budget;
  // The requests the budget turned away, logged by episode.
  std::shared_ptr<LimitEpisodes> budget_refusals;
  // Every socket of the connections, the origins' too: each connection to
  // an origin is opened as one of them.
  std::shared_ptr<ConnectionSockets> sockets;
};

// The 503 a client gets for a request the buffer budget has no room for.
inline constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Reads the connection's first bytes and hands it to its flow: transparent
// TLS (a TLS record), CONNECT interception, the PAC script, a forward-proxy
// request (absolute target) or transparent HTTP. The connection is one of
// the context's sockets, and closes without a reset (TcpStream::accepted).
void handle_connection(UniqueFd client, std::string client_address, const ConnectionContext& context);

// After a read_request: true when it gave a request. Otherwise the client is
// told why when it should be (400 for a malformed head, 503 when the buffer
// budget has no room, 413 for a body over the limit, which is also logged
// and recorded under `url`) and the connection is to end: a client told
// anything is given a moment to finish sending, so that the answer is not
// lost to a reset.
bool answer_refused_request(ByteStream& client, RequestRead& read, std::string_view url, bool is_https,
                            uint64_t started_at_ms, const ConnectionContext& context);

// What the record of a response read for a client says beyond the two
// messages: the whole size of a relayed body, a body the buffer budget left
// out, a client that stopped taking the response, and (`request_cut`, the
// failed write's error) an origin that answered before it took the whole
// request. Once the proxy is `stopping`, a failed write is the stop's doing
// and no note of its own.
RecordDetails relay_details(const ResponseRead& got, std::string_view request_cut, bool stopping);

// How many bytes of a response's body (its payload, a chunked one decoded)
// the first `delivered` bytes of its encoding `raw` carry: what a client
// that took only those has of it.
uint64_t body_bytes_within(std::string_view raw, size_t delivered, std::string_view request_method);

// Writes a made-up response (an interceptor's fulfilment) to its client.
// One the client did not take whole keeps in `response.body` only what
// reached the client, as a relayed one does, after `before_cut` has seen it
// whole; the returned note says the client cut it, unless the stop did.
Result<void> write_made_up(ByteStream& client, ProxyResponse& response, std::string_view request_method,
                           const ConnectionContext& context, const std::function<void()>& before_cut,
                           std::string& note);

// Writes a response held whole (read whole from its origin, or changed by
// an interceptor) to its client, and marks `got` when the client did not
// take it whole: `response.body` then keeps only what reached the client.
// `layout` is where the read found the body in `response.raw`, when the
// bytes are still the ones it read.
void write_whole_response(ByteStream& client, ProxyResponse& response, std::string_view request_method,
                          const std::optional<BodyLayout>& layout, WriteLimit limit, ResponseRead& got);

// The note of an exchange that switched protocols (a WebSocket's 101).
inline constexpr std::string_view kUpgradedNote = "upgraded: what passes after the 101 is not recorded";

// The 413 a client gets for a request body over kMaxProxyBody.
inline constexpr std::string_view kTooLargeReply =
    "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Relays bytes both ways between the client and the origin of a connection
// that switched protocols (a WebSocket after its 101), each side's pending
// bytes first, until either side ends or fails (what it sent still reaches
// the other), a side takes nothing of what waits for it for
// Timings::write_timeout (what it sent still reaches the other), or nothing
// passes either way for Timings::tunnel_idle_timeout. Each direction goes
// on while the other waits for its reader. The bytes are not recorded; the
// buffers of bytes in passage count against `budget`. Both streams must
// have a socket.
void relay_upgraded(ByteStream& client, std::string client_pending, ByteStream& origin, std::string origin_pending,
                    std::string_view host, const Timings& timings, BufferBudget* budget = nullptr);

// One forward-proxy request (absolute "http://" or "https://" target, read
// by parse_absolute_target: one it refuses is answered 400) whose head, and
// whatever followed it, is in `received`: to its origin over a
// fresh connection (TLS for https), answered, recorded; no keep-alive. An
// upgrade the client asks for goes on, and after the origin's 101 the
// connection is relayed (relay_upgraded).
void handle_http(ByteStream& client, std::string received, std::string_view method, const std::string& target,
                 const ConnectionContext& context);

// Where the requests of an intercepted connection go when the interceptor
// moves none of them elsewhere.
class Upstream {
 public:
  virtual ~Upstream() = default;
  // The connection to the origin, opened on first use (and again after
  // drop()); the reason when it cannot be opened.
  virtual Result<ByteStream*> get() = 0;
  // Ends the connection in use: the origin closed it while it was idle.
  virtual void drop() = 0;
};

// The intercepted TLS flow's origin: TLS to `connect_host`:`port`, verified
// for `connect_host`, opened when the first request must go there.
std::unique_ptr<Upstream> lazy_tls_upstream(const ConnectionContext& context, std::string connect_host, uint16_t port);
// A plain HTTP origin at "host:port": `first` when it is already open, else
// opened when the first request must go there.
std::unique_ptr<Upstream> tcp_upstream(const ConnectionContext& context, std::string address,
                                       std::unique_ptr<ByteStream> first = nullptr);

// Serves a client connection as a sequence of requests (keep-alive): each is
// read, shown to the interceptor, forwarded (or answered), relayed and
// recorded, until the client ends, a response says close, or anything fails.
// `pending`: bytes of the first request already read. `host`: the name the
// client asked for, as the interceptor and the records see it.
void serve_intercepted(ByteStream& client, std::string pending, std::string_view host, bool is_https,
                       Upstream& upstream, const ConnectionContext& context);

}  // namespace brevanto::network_proxy
