// The relay of an upgraded connection: after a 101 Switching Protocols the
// bytes are no longer HTTP (WebSocket frames, most often), so they pass
// both ways unread until either side ends.
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "network_proxy/flows.h"
#include "network_proxy/http_codec.h"
#include "network_proxy/streams.h"

namespace brevanto::network_proxy {

void relay_upgraded(ByteStream& client, std::string client_pending, ByteStream& origin, std::string origin_pending,
                    std::string_view host, const Timings& timings) {
  ByteStream* sides[2] = {&client, &origin};
  // Bytes each side sent with (or right after) the upgrade's head.
  if (!client_pending.empty() && !origin.write_all(client_pending, write_limit(timings))) return;
  if (!origin_pending.empty() && !client.write_all(origin_pending, write_limit(timings))) return;
  std::string().swap(client_pending);
  std::string().swap(origin_pending);
  std::string buffer(kRelayReadSize, '\0');
  while (true) {
    auto ready = wait_for_either(client, origin, deadline_after(timings.tunnel_idle_timeout));
    if (!ready) {
      BLOG_DEBUG(kLogTarget, fmt::format("Upgraded connection for {} ends: {}", host,
                                         ready.error().kind() == ErrorKind::Timeout
                                             ? fmt::format("nothing either way for {}",
                                                           format_duration(timings.tunnel_idle_timeout))
                                             : ready.error().outer()));
      return;
    }
    ByteStream& from = *sides[*ready];
    ByteStream& to = *sides[1 - *ready];
    auto got = from.read_some(std::span<char>(buffer), deadline_after(timings.read_timeout));
    if (!got || *got == 0) {
      BLOG_DEBUG(kLogTarget, fmt::format("Upgraded connection for {} ends: the {} {}", host,
                                         *ready == 0 ? "client" : "origin",
                                         got ? "closed it" : fmt::format("failed: {}", got.error().outer())));
      // The other side learns of the end at once, not at its next write.
      to.close(deadline_after(timings.write_timeout));
      return;
    }
    if (auto written = to.write_all(std::string_view(buffer.data(), *got), write_limit(timings)); !written) {
      BLOG_DEBUG(kLogTarget, fmt::format("Upgraded connection for {} ends: writing to the {} failed: {}", host,
                                         *ready == 0 ? "origin" : "client", written.error().outer()));
      return;
    }
  }
}

}  // namespace brevanto::network_proxy
