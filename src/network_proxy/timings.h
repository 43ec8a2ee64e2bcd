// The capture proxy's waits in one place, so tests can shrink them.
#pragma once

#include <chrono>

#include "network_proxy/byte_stream.h"

namespace brevanto::network_proxy {

struct Timings {
  // Each single read from a client or an upstream; also the whole remaining
  // Content-Length body of a request.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // A whole request head, from its first byte (from the accept for a
  // connection's first): a client that trickles a head line by line cannot
  // hold a connection for longer.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
  // How long a write to a client or an upstream may go without the peer
  // taking a byte; a slow reader that keeps taking bytes is never cut off.
  // Also how long the close of a client's connection (outside a stop) waits
  // for a client that acknowledges nothing of what is still on its way.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // Opening a TCP connection to an origin, name resolution included: the
  // whole race of the name's addresses (net::connect_address).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A whole TLS handshake, either side (the client's ClientHello included).
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  // The longest the proxy waits for the interceptor's on_request or
  // on_response before going on without it. The interceptor bounds its own
  // waits (a test's decision, a fetch: at most a few minutes together); this
  // only catches one that hangs.
  std::chrono::milliseconds handler_timeout{std::chrono::minutes(5)};
  // How long the origin may take to begin its answer while the client waits
  // for it (long polls answer after 30 s to a few minutes), and the longest
  // gap in a response that goes to its client as it arrives (an event
  // stream). A client that closes ends the wait at once; one that waits the
  // whole time is answered 504.
  std::chrono::milliseconds response_timeout{std::chrono::minutes(5)};
  // An upgraded connection (WebSocket) that carries nothing either way for
  // this long is closed.
  std::chrono::milliseconds tunnel_idle_timeout{std::chrono::minutes(10)};
  // After a refusal, how long what the client still sends is read and
  // dropped, so that the refusal is not lost to a reset.
  std::chrono::milliseconds refusal_linger{std::chrono::seconds(2)};
  // At a stop, how long a client's connection that the proxy ends reads
  // and drops what the client still sends before it closes, so that what
  // was handed to the client is not lost to a reset (outside a stop the
  // close waits as long as the client keeps acknowledging bytes; see
  // write_timeout). A client that ends its side, or has acknowledged
  // everything, ends the wait at once. Shorter than stop_grace, which waits
  // for it.
  std::chrono::milliseconds close_linger{500};
  // How long stop() waits for the connections it ends (their client sockets
  // shut down) to record what was in flight before it takes the entries; it
  // goes on as soon as they all have. The stop ends connects, name lookups
  // and the sockets it watches, so only a connection held by something it
  // cannot end is still running then: it records into nothing, and the stop
  // says so in a WARN.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(2)};
};

// The limit of every write the proxy makes to a client or an origin: a peer
// that stops taking bytes for write_timeout is given up, one that reads
// slowly is not.
inline WriteLimit write_limit(const Timings& timings) { return WriteLimit::idle_for(timings.write_timeout); }

}  // namespace brevanto::network_proxy
