// The relay of an upgraded connection: after a 101 Switching Protocols the
// bytes are no longer HTTP (WebSocket frames, most often), so they pass
// both ways unread until either side ends.
//
// One thread serves both directions and never waits on either: it polls
// both sockets, reads and writes only what goes without waiting, and each
// direction keeps what its reader has not taken yet. A side that does not
// read holds back only what is sent to it, never what it sends.
#include <poll.h>

#include <array>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "base/socket_io.h"
#include "base/text.h"
#include "network_proxy/flows.h"
#include "network_proxy/http_codec.h"
#include "network_proxy/tls_stream.h"

namespace brevanto::network_proxy {

namespace {

// One direction of the relay: bytes read from `from` wait until `to` has
// taken them all (and sent on what it held of them), and only then is `from`
// read again. The buffer exists only while bytes wait, and counts against
// the buffer budget; when the budget has no room, a small one of the relay's
// own does the work.
class Direction {
 public:
  Direction(ByteStream& from, ByteStream& to, std::string_view from_name, std::string_view to_name,
            std::string pending, BufferBudget* budget, std::span<char> fallback)
      : from(from), to(to), from_name(from_name), to_name(to_name), share_(budget), fallback_(fallback) {
    if (pending.empty()) return;
    // Bytes that came with the upgrade's head wait like any read (they are
    // there already, room in the budget or not).
    (void)share_.grow_to(pending.capacity());
    filled_ = pending.size();
    owned_ = std::move(pending);
  }
  Direction(const Direction&) = delete;
  Direction& operator=(const Direction&) = delete;

  ByteStream& from;
  ByteStream& to;
  const std::string_view from_name;
  const std::string_view to_name;
  // `from` ended its stream.
  bool ended = false;
  // The last read found nothing: only the socket can tell of more.
  bool drained = false;
  // Since when bytes have waited for `to` without it taking any; none while
  // nothing waits (as of the last note_waiting).
  std::optional<Clock::time_point> waiting_since;

  // Bytes wait for `to`: read and not taken, or taken and held by `to`.
  bool waiting() const { return taken_ < filled_ || to.output_held() > 0; }
  std::string_view unsent() const {
    return std::string_view((on_fallback_ ? fallback_.data() : owned_.data()) + taken_, filled_ - taken_);
  }

  // Hands `to` what it takes now; true when it took anything (of what waited
  // here, or of what it held).
  Result<bool> push(Clock::time_point now) {
    const size_t held_before = to.output_held();
    auto took = to.write_now(unsent());
    if (!took) return fail(std::move(took.error()));
    taken_ += *took;
    // The buffer, and its share of the budget, stay until `to` holds none of
    // it either: a stalled TLS peer's records count as the read they came of.
    if (taken_ == filled_ && to.output_held() == 0) release();
    const bool moved = *took > 0 || to.output_held() < held_before;
    if (moved) waiting_since = now;
    return moved;
  }

  // One read of what `from` has now; false when nothing was there.
  Result<bool> pull() {
    if (!has_space()) {
      if (share_.grow_to(kRelayReadSize)) {
        // Room for a read, not filled first: it is read into at once.
        owned_.resize_and_overwrite(kRelayReadSize, [](char*, size_t size) { return size; });
      } else {
        on_fallback_ = true;
      }
    }
    auto got = from.read_now(space());
    drained = got && !*got;
    if (!got || !*got || **got == 0) {
      ended = got && *got && **got == 0;
      release();
      if (!got) return fail(std::move(got.error()));
      return ended;
    }
    filled_ = **got;
    taken_ = 0;
    return true;
  }

  // Notes when bytes begin to wait (a read's, or records `to` held of its own).
  void note_waiting(Clock::time_point now) {
    if (!waiting()) {
      waiting_since.reset();
    } else if (!waiting_since) {
      waiting_since = now;
    }
  }

 private:
  bool has_space() const { return on_fallback_ || !owned_.empty(); }
  std::span<char> space() { return on_fallback_ ? fallback_ : std::span<char>(owned_.data(), owned_.size()); }
  void release() {
    filled_ = taken_ = 0;
    on_fallback_ = false;
    std::string().swap(owned_);
    share_.release();
  }

  BudgetShare share_;
  std::span<char> fallback_;
  std::string owned_;         // the buffer, while in use and the budget had room
  bool on_fallback_ = false;  // fallback_ is in use instead
  size_t filled_ = 0;         // bytes read into the buffer
  size_t taken_ = 0;          // of them, taken by `to`
};

}  // namespace

void relay_upgraded(ByteStream& client, std::string client_pending, ByteStream& origin, std::string origin_pending,
                    std::string_view host, const Timings& timings, BufferBudget* budget) {
  std::array<std::array<char, kReadBufferSize>, 2> fallback;
  std::array<Direction, 2> directions{
      Direction(client, origin, "client", "origin", std::move(client_pending), budget, fallback[0]),
      Direction(origin, client, "origin", "client", std::move(origin_pending), budget, fallback[1])};
  auto other = [&](const Direction& direction) -> Direction& {
    return &direction == &directions[0] ? directions[1] : directions[0];
  };
  auto end = [&](std::string_view reason) {
    BLOG_DEBUG(kLogTarget, fmt::format("Upgraded connection for {} ends: {}", host, reason));
  };
  // The relay ends for one side (it ended, failed or stopped reading): what
  // it sent still goes to the other side, which then learns of the end at
  // once rather than at its next write.
  auto deliver = [&](Direction& direction) {
    if (direction.waiting()) (void)direction.to.write_all(direction.unsent(), write_limit(timings));
    direction.to.close(deadline_after(timings.write_timeout));
  };
  Clock::time_point last_activity = Clock::now();
  // By side (0 the client, 1 the origin): the last poll saw input, an end or
  // an error; the socket hung up, so a read cannot wait and it is polled no more.
  std::array<bool, 2> readable{false, false};
  std::array<bool, 2> hung_up{false, false};
  // A read of the side finds something (or the end) without the socket's word.
  auto input_unpolled = [&](size_t side) {
    return hung_up[side] || (!directions[side].drained && directions[side].from.has_buffered_input());
  };
  while (true) {
    const Clock::time_point now = Clock::now();
    bool moved = false;
    for (Direction& direction : directions) {
      if (!direction.waiting()) continue;
      auto took = direction.push(now);
      if (!took) {
        end(fmt::format("writing to the {} failed: {}", direction.to_name, took.error().outer()));
        deliver(other(direction));
        return;
      }
      moved = moved || *took;
    }
    // Each side is read once a round, so neither is served first for ever.
    for (size_t side = 0; side < 2; ++side) {
      Direction& direction = directions[side];
      const bool ready = readable[side] || input_unpolled(side);
      if (direction.waiting() || direction.ended || !ready) continue;
      auto got = direction.pull();
      if (!got) {
        end(fmt::format("the {} failed: {}", direction.from_name, got.error().outer()));
        deliver(direction);
        return;
      }
      moved = moved || *got;
    }
    if (moved) last_activity = now;
    for (Direction& direction : directions) direction.note_waiting(now);
    for (Direction& direction : directions) {
      // An end passes on once everything before it has.
      if (direction.ended && !direction.waiting()) {
        end(fmt::format("the {} closed it", direction.from_name));
        direction.to.close(deadline_after(timings.write_timeout));
        return;
      }
      if (direction.waiting_since && now - *direction.waiting_since >= timings.write_timeout) {
        end(fmt::format("the {} took nothing for {}", direction.to_name, format_duration(timings.write_timeout)));
        deliver(other(direction));
        return;
      }
    }
    if (now - last_activity >= timings.tunnel_idle_timeout) {
      end(fmt::format("nothing either way for {}", format_duration(timings.tunnel_idle_timeout)));
      return;
    }

    // Wait for either socket, until the first bound that could end the
    // relay; after a round that moved anything, only look at what they have
    // now. Each round learns anew which side has input, so a side whose
    // bytes keep coming never keeps the other from being read.
    Clock::time_point deadline = last_activity + timings.tunnel_idle_timeout;
    std::array<pollfd, 2> waits{};
    bool at_once = moved;
    for (size_t side = 0; side < 2; ++side) {
      const Direction& reading = directions[side];
      const Direction& writing = other(reading);
      short events = 0;
      if (!reading.waiting() && !reading.ended) {
        events |= POLLIN;
        at_once = at_once || input_unpolled(side);
      }
      if (writing.waiting_since) {
        events |= POLLOUT;
        deadline = std::min(deadline, *writing.waiting_since + timings.write_timeout);
      }
      waits[side] = {hung_up[side] ? -1 : reading.from.socket(), events, 0};
    }
    // The connection may stay idle for minutes: the thread's TLS output
    // buffer is not kept meanwhile.
    if (!at_once) hand_back_tls_output_buffer();
    int ready = ::poll(waits.data(), waits.size(), at_once ? 0 : net::poll_timeout(deadline));
    if (ready < 0 && errno != EINTR) {
      end(fmt::format("waiting for either side failed: {}", os_error_text(errno)));
      return;
    }
    for (size_t side = 0; side < 2; ++side) {
      const short events = ready > 0 ? waits[side].revents : 0;
      readable[side] = (events & (POLLIN | POLLHUP | POLLERR)) != 0;
      hung_up[side] = hung_up[side] || (events & (POLLHUP | POLLERR)) != 0;
    }
  }
}

}  // namespace brevanto::network_proxy
