// Recording exchanges and the shared 502 answer.
#include "network_proxy/proxy_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "network_proxy/client_delivery.h"
#include "network_proxy/handler_calls.h"
#include "network_proxy/http_codec.h"
#include "network_proxy/http_parse.h"

namespace brevanto::network_proxy {

// Each of the four enumerators has its own case; the return after the switch gives "" for a value
// outside them, such as one made by a cast.
std::string_view disposition_text(Disposition disposition) {
  switch (disposition) {
    case Disposition::None: return "";
    case Disposition::Mocked: return "mocked";
    case Disposition::Aborted: return "aborted";
    case Disposition::Continued: return "continued";
  }
  return "";
}

namespace {

// Declared here because leave_out_oldest_bodies uses it, while its definition sits in a later
// anonymous namespace beside cut_body.
void add_note(std::string& notes, std::string_view note);

// Counts reserved room, not just what is in use. A list with capacity 4 holding one header whose
// name and value have capacities 15 and 22 counts 4 * sizeof(Header) + 37.
size_t held_size(const HeaderList& headers) {
  size_t size = headers.capacity() * sizeof(Header);
  for (const Header& header : headers) size += header.name.capacity() + header.value.capacity();
  return size;
}

// While the held entries pass their limit, the bodies of the oldest go,
// recorded in their notes; the bodies move to `dropped`. True when this
// starts an episode over the limit.
bool leave_out_oldest_bodies(ProxyState& state, std::vector<std::string>& dropped) {
  bool first = false;
  // Stops once under the limit or once every entry has been passed. Headers, URLs and notes stay,
  // so held_bytes can remain above the limit after the loop.
  while (state.held_bytes > state.held_limit && state.first_with_bodies < state.entries.size()) {
    // first_with_bodies only moves forward, so each call resumes where the last one stopped, and
    // an entry is never visited twice. take_entries resets it to 0.
    CapturedEntry& oldest = state.entries[state.first_with_bodies++];
    // An entry with no bodies is stepped over but still counted as passed. This keeps the rule
    // that no entry before first_with_bodies holds a body.
    if (oldest.request_body.empty() && oldest.response_body.empty()) continue;
    // Subtracted before and added back after the change, because dropping the bodies shrinks the
    // entry while the added note grows it.
    state.held_bytes -= held_size(oldest);
    // The bodies' memory moves into `dropped`, which the caller frees once the lock is released,
    // so the freeing is not done under the lock.
    dropped.push_back(std::exchange(oldest.request_body, {}));
    dropped.push_back(std::exchange(oldest.response_body, {}));
    oldest.bodies_left_out = true;
    // The limit is shown in whole MiB: the default of 256 * 1024 * 1024 bytes prints as 256.
    add_note(oldest.note, fmt::format("bodies left out: the capture held more than {} MiB",
                                      state.held_limit / (1024 * 1024)));
    state.held_bytes += held_size(oldest);
    // True only on the first drop after held_limit_logged was false, so one WARN is given per
    // episode until take_entries clears the flag.
    first = first || !std::exchange(state.held_limit_logged, true);
  }
  return first;
}

}  // namespace

// Uses capacities, so the bodies count the room cut_body left after shrinking, not only their
// length.
size_t held_size(const CapturedEntry& entry) {
  return sizeof(CapturedEntry) + entry.method.capacity() + entry.url.capacity() + entry.content_type.capacity() +
         held_size(entry.request_headers) + held_size(entry.response_headers) + entry.request_body.capacity() +
         entry.response_body.capacity() + entry.note.capacity();
}

// `recorded` is not reset, so sequence numbers keep rising across takes. held_entry relies on this
// to map a sequence number onto the entries still held.
std::vector<CapturedEntry> ProxyState::take_entries() {
  held_bytes = 0;
  first_with_bodies = 0;
  held_limit_logged = false;
  return std::exchange(entries, {});
}

uint64_t duration_since(uint64_t started_at_ms) {
  // A wall clock stepped back gives 0, not a wrapped-around duration.
  uint64_t now_ms = unix_time_ms();
  return now_ms > started_at_ms ? now_ms - started_at_ms : 0;
}

std::string exchange_url(std::string_view host, std::string_view target, bool is_https) {
  // "*" (OPTIONS of the server as a whole) is the URL with no path.
  if (target == "*") target = "";
  return fmt::format("{}://{}{}", is_https ? "https" : "http", host, target);
}

// The duration is computed here for the log and again in record_entry_at for the entry, so the two
// values can differ by the time between the calls.
uint64_t record_entry(Locked<ProxyState>& state, ParsedRequest request, ProxyResponse response, std::string_view host,
                      bool is_https, Disposition disposition, uint64_t started_at_ms, RecordDetails details) {
  std::string url = exchange_url(host, request.target, is_https);
  BLOG_DEBUG(kLogTarget, "HTTP request captured (MITM)", log::text("method", request.method), log::text("url", url),
             log::number("status_code", response.status), log::number("duration_ms", duration_since(started_at_ms)));
  return record_entry_at(state, std::move(url), std::move(request), std::move(response), is_https, disposition,
                         started_at_ms, std::move(details));
}

namespace {

// The body as recorded: its first kCapturedBodyLimit bytes, in memory of that size.
std::string cut_body(std::string body) {
  // Bodies at or under the limit come back untouched, with their capacity as it was. Longer ones
  // are resized and asked to shrink, so held_size sees room close to the cut length.
  if (body.size() > kCapturedBodyLimit) {
    body.resize(kCapturedBodyLimit);
    body.shrink_to_fit();
  }
  return body;
}

// An empty note adds nothing. The separator goes only between notes: "" then "a" then "b" gives
// "a; b".
void add_note(std::string& notes, std::string_view note) {
  if (note.empty()) return;
  if (!notes.empty()) notes += "; ";
  notes += note;
}

}  // namespace

uint64_t record_entry_at(Locked<ProxyState>& state, std::string url, ParsedRequest request, ProxyResponse response,
                         bool is_https, Disposition disposition, uint64_t started_at_ms, RecordDetails details) {
  std::string content_type(get_header(response.headers, "content-type").value_or(""));
  uint64_t duration_ms = duration_since(started_at_ms);
  // Sizes come from details when given, otherwise from the bodies before cut_body, so they are
  // whole lengths, not cut ones.
  uint64_t request_body_size = details.request_body_size.value_or(request.body.size());
  uint64_t whole_response_size = details.response_body_size.value_or(response.body.size());
  std::string note;
  // The response's own cut reason comes first, then the caller's note.
  if (!response.cut.empty()) add_note(note, fmt::format("response cut: {}", response.cut));
  add_note(note, details.note);
  // The entry is built before the lock is taken, so the moves and the body cuts run without
  // holding it.
  CapturedEntry entry{
      .method = std::move(request.method),
      .url = std::move(url),
      .content_type = std::move(content_type),
      .request_headers = std::move(request.headers),
      .response_headers = std::move(response.headers),
      .request_body = cut_body(std::move(request.body)),
      .response_body = cut_body(std::move(response.body)),
      .disposition = disposition,
      .bodies_left_out = details.bodies_left_out,
      .request_body_size = request_body_size,
      .response_body_size = whole_response_size,
      .started_at_ms = started_at_ms,
      .duration_ms = duration_ms,
      .status_code = response.status,
      .is_https = is_https,
      .note = std::move(note),
  };
  // Bodies left out are freed after the lock is released.
  std::vector<std::string> dropped;
  // These are copied out under the lock for the work done after it is released.
  bool first_over_limit = false;
  size_t limit = 0;
  uint64_t sequence = 0;
  {
    auto locked = state.lock();
    // Checked under the same lock as the append, so the note matches the stop state at the moment
    // the entry joins the list.
    if (locked->stopping) add_note(entry.note, kStoppedNote);
    // The new entry is counted before trimming. When every older entry has already lost its
    // bodies, the new entry's own bodies can be the ones left out.
    locked->held_bytes += held_size(entry);
    locked->entries.push_back(std::move(entry));
    // The value before the increment: the first entry since start gets 0.
    sequence = locked->recorded++;
    limit = locked->held_limit;
    first_over_limit = leave_out_oldest_bodies(*locked, dropped);
  }
  // Runs after the lock is released, and links the sequence number to the connection this thread
  // serves, if there is one.
  ConnectionRecords::recorded(state, sequence);
  if (first_over_limit) {
    BLOG_WARN(kLogTarget,
              fmt::format("Captured exchanges hold more than {} MiB; the oldest bodies are left out until the "
                          "entries are taken (sizes and headers are kept)",
                          limit / (1024 * 1024)));
  }
  return sequence;
}

// The flag is read under the lock, but it can change as soon as the lock is released.
bool capture_stopping(Locked<ProxyState>& state) { return state.lock()->stopping; }

bool record_if_stopped(Locked<ProxyState>& state, std::string url, const ParsedRequest& request, bool is_https,
                       Disposition disposition, uint64_t started_at_ms) {
  if (!capture_stopping(state)) return false;
  // The request is copied, since it arrives by const reference and record_entry_at takes it by
  // value. The response is empty.
  record_entry_at(state, std::move(url), request, ProxyResponse{}, is_https, disposition, started_at_ms);
  return true;
}

namespace {

// The entry with this sequence number; null once it has been taken.
CapturedEntry* held_entry(ProxyState& state, uint64_t sequence) {
  // The entries still held are the last ones recorded.
  const uint64_t first_held = state.recorded - state.entries.size();
  // For example, with recorded 10 and 4 entries held, first_held is 6. Sequence 7 maps to index 1;
  // sequence 5 was taken and gives null.
  if (sequence < first_held || sequence >= state.recorded) return nullptr;
  return &state.entries[static_cast<size_t>(sequence - first_held)];
}

// The caller holds the lock. held_bytes is adjusted around the note because appending can change
// its capacity.
void add_note_locked(ProxyState& state, uint64_t sequence, std::string_view note) {
  CapturedEntry* entry = held_entry(state, sequence);
  if (entry == nullptr) return;
  state.held_bytes -= held_size(*entry);
  add_note(entry->note, note);
  state.held_bytes += held_size(*entry);
}

// How every note of a client that did not take its response begins.
constexpr std::string_view kClientCut = "client cut:";

// The innermost ConnectionRecords alive on this thread. Constructors push onto it and destructors
// pop via outer_, so objects on one thread must end in reverse order of creation.
thread_local ConnectionRecords* current_records = nullptr;

}  // namespace

void note_if_stopped(Locked<ProxyState>& state, uint64_t sequence) {
  auto locked = state.lock();
  if (locked->stopping) add_note_locked(*locked, sequence, kStoppedNote);
}

void add_note_to(Locked<ProxyState>& state, uint64_t sequence, std::string_view note) {
  add_note_locked(*state.lock(), sequence, note);
}

ConnectionRecords::ConnectionRecords(Locked<ProxyState>& state, ClientDelivery* delivery)
    : state_(state), delivery_(delivery), outer_(current_records) {
  current_records = this;
}

ConnectionRecords::~ConnectionRecords() { current_records = outer_; }

void ConnectionRecords::note_last(std::string_view note) {
  if (last_) add_note_to(state_, *last_, note);
}

// Nothing happens without a recorded entry or a delivery counter, or when the position `delivery_`
// reports as reached is at or past the end of the last response.
void ConnectionRecords::client_cut_last(uint64_t unacknowledged, std::string_view why) {
  if (!last_ || delivery_ == nullptr) return;
  const uint64_t reached = delivery_->reached(unacknowledged);
  if (reached >= last_end_) return;
  // Only body bytes count: not the head, nor a chunked body's framing.
  note_client_cut(state_, *last_, last_body_end_ - std::min(last_body_end_, delivery_->body_within(reached)), why);
}

void ConnectionRecords::recorded(Locked<ProxyState>& state, uint64_t sequence) {
  // Ignored when no ConnectionRecords is active on this thread, or when the active one serves a
  // different state.
  if (current_records == nullptr || &current_records->state_ != &state) return;
  current_records->last_ = sequence;
  // Entries are recorded once their response has been handed over.
  if (const ClientDelivery* delivery = current_records->delivery_) {
    current_records->last_end_ = delivery->handed_over();
    current_records->last_body_end_ = delivery->body_bytes();
  }
}

void ConnectionRecords::body_handed_over(size_t written, std::span<const BodyPiece> pieces) {
  if (current_records != nullptr && current_records->delivery_ != nullptr) {
    current_records->delivery_->body_handed_over(written, pieces);
  }
}

// Starting with kClientCut lets note_client_cut see that a cut was noted already.
std::string client_cut_note(std::string_view why) {
  return fmt::format("{} the client stopped taking the response ({})", kClientCut, why);
}

void note_client_cut(Locked<ProxyState>& state, uint64_t sequence, uint64_t unreached, std::string_view why) {
  // Declared first, so freed after the lock is released.
  std::string dropped;
  auto locked = state.lock();
  // While stopping, the stop's note stands, so the entry is left unchanged.
  CapturedEntry* entry = locked->stopping ? nullptr : held_entry(*locked, sequence);
  if (entry == nullptr) return;
  locked->held_bytes -= held_size(*entry);
  // Saturating: a size of 1000 with 1500 unreached becomes 0, not a wrapped value.
  entry->response_body_size -= std::min(unreached, entry->response_body_size);
  // For example, 800 recorded bytes and a size that drops to 600 cut the body to 600. The swap
  // leaves the old 800-byte string in `dropped`.
  if (entry->response_body.size() > entry->response_body_size) {
    dropped = entry->response_body.substr(0, static_cast<size_t>(entry->response_body_size));
    entry->response_body.swap(dropped);
  }
  // A write that failed noted the cut already, with its own cause.
  if (entry->note.find(kClientCut) == std::string::npos) add_note(entry->note, client_cut_note(why));
  locked->held_bytes += held_size(*entry);
}

std::string unreached_end_note(size_t queued) {
  return fmt::format(
      "the end of the response may not have reached the client: {} bytes were still on their way when the proxy "
      "closed the connection",
      queued);
}

void log_cut_exchange(std::string_view url, std::string_view why) {
  BLOG_WARN(kLogTarget, fmt::format("Exchange for {} cut short: {}", url, why));
}

void log_bad_gateway(std::string_view origin, std::string_view reason) {
  BLOG_WARN(kLogTarget, fmt::format("Answering 502 Bad Gateway for {}: {}", origin, reason));
}

void log_gateway_timeout(std::string_view origin, std::string_view reason) {
  BLOG_WARN(kLogTarget, fmt::format("Answering 504 Gateway Timeout for {}: {}", origin, reason));
}

namespace {

void write_gateway_error(ByteStream& client, ProxyResponse response, const ParsedRequest& request,
                         std::string_view host, Disposition disposition,
                         const std::shared_ptr<NetworkHandler>& handler, bool is_https, Locked<ProxyState>& state,
                         uint64_t started_at_ms, const Timings& timings,
                         void (*log)(std::string_view origin, std::string_view reason), std::string_view reason) {
  // While stopping, only the request is recorded: there is no log line, no write to the client and
  // no handler call.
  if (record_if_stopped(state, exchange_url(host, request.target, is_https), request, is_https, disposition,
                        started_at_ms)) {
    return;
  }
  // The log comes before the write, so the cause is logged even when the write blocks until its
  // limit.
  log(host, reason);
  // The client may already be gone; the exchange is recorded all the same.
  (void)client.write_all(response.raw, write_limit(timings));
  if (handler) tell_response(handler, request, response, host, is_https, disposition);
  // The request and response are copied into the record, since both are still lvalues here.
  record_entry(state, request, response, host, is_https, disposition, started_at_ms);
}

}  // namespace

// Uses the shared path with the 502 response and its own WARN line.
void write_bad_gateway(ByteStream& client, const ParsedRequest& request, std::string_view host,
                       Disposition disposition, const std::shared_ptr<NetworkHandler>& handler, bool is_https,
                       Locked<ProxyState>& state, uint64_t started_at_ms, std::string_view reason,
                       const Timings& timings) {
  write_gateway_error(client, bad_gateway_response(), request, host, disposition, handler, is_https, state,
                      started_at_ms, timings, log_bad_gateway, reason);
}

void write_gateway_timeout(ByteStream& client, const ParsedRequest& request, std::string_view host,
                           Disposition disposition, const std::shared_ptr<NetworkHandler>& handler, bool is_https,
                           Locked<ProxyState>& state, uint64_t started_at_ms, std::string_view reason,
                           const Timings& timings) {
  // Differs from write_bad_gateway only in the 504 response and the log function it passes.
  write_gateway_error(client, proxy_error_response(504), request, host, disposition, handler, is_https, state,
                      started_at_ms, timings, log_gateway_timeout, reason);
}

}  // namespace brevanto::network_proxy
