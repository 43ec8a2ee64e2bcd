// What every part of the capture proxy shares: the state behind one lock
// (recorded exchanges, upstream TLS settings, the interceptor, PAC hosts), the
// recorded exchange and how one is recorded, the interceptor interface with
// its decision type, and the 502 answer of the intercepting flows.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/locked.h"
#include "network_proxy/byte_stream.h"
#include "network_proxy/client_delivery.h"
#include "network_proxy/http_message.h"
#include "network_proxy/timings.h"

namespace brevanto::network_proxy {

// What the interceptor did with an exchange.
enum class Disposition { None, Mocked, Aborted, Continued };
// "", "mocked", "aborted", "continued".
std::string_view disposition_text(Disposition disposition);

// One recorded HTTP exchange.
struct CapturedEntry {
  std::string method;
  std::string url;           // "{http|https}://{host}{target}"
  std::string content_type;  // of the response; empty when it has none
  HeaderList request_headers;
  HeaderList response_headers;
  std::string request_body;   // cut to kCapturedBodyLimit
  std::string response_body;  // cut to kCapturedBodyLimit
  Disposition disposition = Disposition::None;
  // Bodies the record kept were dropped afterwards (the note says why); the
  // sizes stay.
  bool bodies_left_out = false;
  uint64_t request_body_size = 0;   // before the cut
  uint64_t response_body_size = 0;  // before the cut
  uint64_t started_at_ms = 0;       // wall clock, milliseconds since the UNIX epoch
  uint64_t duration_ms = 0;
  int32_t status_code = 0;  // 0 when none could be parsed
  bool is_https = false;
  // Empty when the record is the exchange as it passed; otherwise why it is
  // not (a message cut short, a body left out, an upgrade), "; "-separated.
  std::string note{};
};

// Forward the request exactly as it was read; changes the handler made to its
// copy are ignored.
struct PassThrough {};
// Forward the request as the handler left it (re-encoded); to its
// override_origin when the handler set one.
struct Continue {};
// Answer the client without contacting the origin: a status other than 0 is a
// fulfilment, 0 an abort.
struct Respond {
  ProxyResponse response;
};
using RequestDecision = std::variant<PassThrough, Continue, Respond>;

class ConnectionSockets;

// The interceptor the proxy consults for each request. Every call blocks the
// connection's thread until it returns, and the proxy waits for it: an
// implementation bounds each of its own waits (a test's decision, a fetch)
// with a deadline and answers PassThrough when one passes.
class NetworkHandler {
 public:
  virtual ~NetworkHandler() = default;
  // `host`: the authority the proxy uses for the exchange: the host, with
  // ":port" when the port is not the scheme's default.
  // `is_https`: the client side was TLS. The request may be changed in place.
  // `connections`: the asking proxy's (none when no proxy asks). Their end
  // is the capture's stop: the proxy no longer waits for the decision, and
  // the handler's own waits should end too (ConnectionSockets::on_end); a
  // connection the handler opens for the request (a fetch) is to be one of
  // them, so that the stop ends it.
  virtual RequestDecision on_request(ParsedRequest& request, std::string_view host, bool is_https,
                                     const std::shared_ptr<ConnectionSockets>& connections) = 0;
  // May change the response, which the flows then re-encode.
  virtual void on_response(const ParsedRequest& request, std::string_view host, bool is_https,
                           ProxyResponse& response) = 0;
  // Whether on_response may change responses. One that never does lets the
  // proxy pass each response on as it arrives (an event stream, a large
  // download) instead of holding it whole for a call that changes nothing.
  virtual bool changes_responses() const { return true; }
  // Events for observers.
  virtual void notify_request(const ParsedRequest& request, std::string_view host, bool is_https) = 0;
  virtual void notify_response(const ParsedRequest& request, const ProxyResponse& response, std::string_view host,
                               bool is_https, Disposition disposition) = 0;
};

// The memory an entry takes while it is held, its texts' reserved room included.
size_t held_size(const CapturedEntry& entry);

// What the recorded entries of one proxy may take until they are taken. Past
// it every exchange is still recorded with its sizes, but the oldest bodies
// held are left out to make room.
inline constexpr size_t kHeldCaptureLimit = size_t{256} * 1024 * 1024;

// The proxy's state, one per proxy. Every access takes its lock, and only for
// short work that never blocks: swapping or copying the handler pointer, the
// TLS settings pointer or the PAC host list, appending or taking entries. No
// handler call, network I/O or sleep happens under it; the flows copy the
// handler pointer and call it after unlocking.
struct ProxyState {
  std::vector<CapturedEntry> entries;  // in the order recorded
  size_t held_bytes = 0;               // held_size of every entry
  size_t held_limit = kHeldCaptureLimit;
  size_t first_with_bodies = 0;        // no entry before this one holds a body
  bool held_limit_logged = false;      // this episode over the limit has had its WARN
  // Takes every entry out; the next ones start a new episode.
  std::vector<CapturedEntry> take_entries();
  // Trust anchors for TLS connections to origin servers; built once at start.
  std::shared_ptr<SSL_CTX> tls_client_config;
  std::shared_ptr<NetworkHandler> handler;  // null when no interceptor is attached
  std::vector<std::string> network_hosts;   // host patterns for the PAC script
  // The proxy is stopping: an exchange recorded from now on was in flight
  // when its connection was ended, and its note says so.
  bool stopping = false;
  // Entries recorded since the proxy started, taken ones included: the
  // sequence number the next one gets.
  uint64_t recorded = 0;
};
using SharedProxyState = std::shared_ptr<Locked<ProxyState>>;

// "{http|https}://{host}{target}": the URL an exchange is recorded under, and
// the one the interceptor's routes match. The flows give it a host in its
// canonical form and a target in origin form (origin_form_target), so the
// URL names the host the request reaches; the target "*" gives the URL
// without a path.
std::string exchange_url(std::string_view host, std::string_view target, bool is_https);

// What a record says beyond the two messages it is given.
struct RecordDetails {
  // The whole response body's length when `response.body` holds only its
  // start (a response relayed rather than held).
  std::optional<uint64_t> response_body_size{};
  // The whole request body's length when the request was refused without
  // its body.
  std::optional<uint64_t> request_body_size{};
  // Why the record differs from the exchange (CapturedEntry::note); a cut
  // response adds its own reason.
  std::string note{};
  // A body the record should hold is left out (CapturedEntry::bodies_left_out).
  bool bodies_left_out = false;
};

// Builds and appends one entry (exchange_url, bodies cut,
// duration up to now) and logs "HTTP request captured (MITM)"; the entry's
// sequence number (ProxyState::recorded).
// The entry takes the request's and the response's headers and bodies: a
// caller done with them moves them in, and no body is copied.
uint64_t record_entry(Locked<ProxyState>& state, ParsedRequest request, ProxyResponse response, std::string_view host,
                      bool is_https, Disposition disposition, uint64_t started_at_ms, RecordDetails details = {});

// The same with the URL given, and without the log event.
uint64_t record_entry_at(Locked<ProxyState>& state, std::string url, ParsedRequest request, ProxyResponse response,
                         bool is_https, Disposition disposition, uint64_t started_at_ms, RecordDetails details = {});

// The note of an exchange that a stop ended while it was in flight.
inline constexpr std::string_view kStoppedNote = "the capture stopped while the exchange was in flight";

// The proxy is stopping. Its stop has ended every socket of its exchanges,
// so a failure met from now on is the stop's doing, not a peer's.
bool capture_stopping(Locked<ProxyState>& state);

// When the proxy is stopping, records the exchange as it stood (the
// request, no response) and returns true: its failure was the stop's, and
// the client, whose socket is shut, is answered nothing.
bool record_if_stopped(Locked<ProxyState>& state, std::string url, const ParsedRequest& request, bool is_https,
                       Disposition disposition, uint64_t started_at_ms);

// When the proxy is stopping, adds kStoppedNote to the entry with this
// sequence number, for an exchange recorded before the stop that went on
// until it (an upgraded relay): when the entry has been taken already, the
// taker has it without the note.
void note_if_stopped(Locked<ProxyState>& state, uint64_t sequence);

// Adds `note` to the entry with this sequence number; when the entry has
// been taken already, the taker has it without the note.
void add_note_to(Locked<ProxyState>& state, uint64_t sequence, std::string_view note);

// The note of a response its client stopped taking; `why`, the write's error.
std::string client_cut_note(std::string_view why);

// The client of the entry with this sequence number did not take the last
// `unreached` bytes of its response's body: the body is recorded as far as
// it reached the client (its size less those bytes, none when they are more,
// the recorded bytes cut to it) and the note says the client cut it (client_cut_note). Nothing when
// a cut is noted already (a failed write recorded how far it went), when
// the proxy is stopping (the stop's note stands for what it ended), or when
// the entry has been taken.
void note_client_cut(Locked<ProxyState>& state, uint64_t sequence, uint64_t unreached, std::string_view why);

// The entries one client connection records, on the thread that serves it:
// while one lives, every entry recorded on that thread for that state is the
// connection's, and the last of them is known, with how much of the
// connection's HTTP stream, and of its responses' bodies, had been handed
// over when it was recorded (its response's end) where `delivery` counts
// that.
class ConnectionRecords {
 public:
  explicit ConnectionRecords(Locked<ProxyState>& state, ClientDelivery* delivery = nullptr);
  ~ConnectionRecords();
  ConnectionRecords(const ConnectionRecords&) = delete;
  ConnectionRecords& operator=(const ConnectionRecords&) = delete;

  // Adds `note` to the last entry the connection recorded (add_note_to);
  // nothing when it recorded none.
  void note_last(std::string_view note);
  // The client never acknowledged the last `unacknowledged` bytes of its
  // connection: the last entry's response, when it had not reached the
  // client whole, is cut (note_client_cut) to the body bytes that did.
  void client_cut_last(uint64_t unacknowledged, std::string_view why);
  // Called by the recording of an entry on this thread.
  static void recorded(Locked<ProxyState>& state, uint64_t sequence);
  // Called by the writer of a response on this thread once the client's
  // stream took `written` bytes of it (ClientDelivery::body_handed_over).
  static void body_handed_over(size_t written, std::span<const BodyPiece> pieces);

 private:
  Locked<ProxyState>& state_;
  ClientDelivery* delivery_;
  std::optional<uint64_t> last_;
  uint64_t last_end_ = 0;       // where the last entry's response ended in the stream
  uint64_t last_body_end_ = 0;  // and in the bodies handed over
  ConnectionRecords* outer_;
};

// The note of an exchange whose client connection the proxy closed while
// bytes of it were still on their way to the client, which then sent more:
// those bytes may have been lost to the reset that followed.
std::string unreached_end_note(size_t queued);

// A WARN line for an exchange whose response reaches its client cut short
// (the bytes that came, then the connection's end), or that the client cut.
void log_cut_exchange(std::string_view url, std::string_view why);

// Milliseconds from `started_at_ms` to now; 0 when the wall clock went back.
uint64_t duration_since(uint64_t started_at_ms);

// A WARN line for every 502 the proxy answers: the entry it records has no
// room for the cause, and a test engineer needs it.
void log_bad_gateway(std::string_view origin, std::string_view reason);
// The same for every 504: the origin never began its answer.
void log_gateway_timeout(std::string_view origin, std::string_view reason);

// Answers the client 502 (a failed write is ignored), tells the handler when
// there is one, and records the exchange; `reason` goes to log_bad_gateway.
// Leaves the client stream open. While the proxy stops, only
// record_if_stopped.
void write_bad_gateway(ByteStream& client, const ParsedRequest& request, std::string_view host,
                       Disposition disposition, const std::shared_ptr<NetworkHandler>& handler, bool is_https,
                       Locked<ProxyState>& state, uint64_t started_at_ms, std::string_view reason,
                       const Timings& timings = {});

// The same for the origin that never answered within the proxy's bound: a
// 504 Gateway Timeout, logged at WARN with the reason.
void write_gateway_timeout(ByteStream& client, const ParsedRequest& request, std::string_view host,
                           Disposition disposition, const std::shared_ptr<NetworkHandler>& handler, bool is_https,
                           Locked<ProxyState>& state, uint64_t started_at_ms, std::string_view reason,
                           const Timings& timings = {});

}  // namespace brevanto::network_proxy
