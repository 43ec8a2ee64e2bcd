// Name lookups for connects that hold no thread of their own: c-ares runs
// each on the thread that asks, waiting on its own sockets together with
// the caller's end signal and deadline. A lookup ends the moment its
// connect is ended or its time is up, and one whose name server never
// answers holds nothing but the thread that asked, which it gives back then.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/socket_io.h"

struct ares_channeldata;

namespace brevanto::net {

class NameLookup {
 public:
  // Where the system looks names up: its hosts file, then the name servers,
  // search domains and options of its resolver configuration, as they are
  // now.
  static std::shared_ptr<const NameLookup> system();
  // The same, but asking `servers` ("127.0.0.1:5353", several separated by
  // commas, IPv6 ones in brackets) in place of the configured ones: a test's
  // name server.
  static std::shared_ptr<const NameLookup> asking(const std::string& servers);
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // The addresses of `host` with the numeric `port`, in the order to try
  // them. Fails with ECANCELED once `end_signal` (-1 for none) is readable,
  // timed out at `deadline`, or with the resolver's own words in `message`
  // ("failed to resolve 'shop.test': Domain name not found"). Any number of
  // threads may ask at once.
  Resolution resolve(const std::string& host, const std::string& port, int end_signal,
                     Clock::time_point deadline) const;

 private:
  NameLookup() = default;
  // The system's settings, with `servers` in place of its name servers.
  static std::shared_ptr<const NameLookup> made(const std::optional<std::string>& servers);

  // Lookups run on copies, one a thread: a channel serves one thread.
  ares_channeldata* settings_ = nullptr;
  // Tells these settings from any other made in this process.
  uint64_t id_ = 0;
  // Why no channel could be made; empty when one was.
  std::string broken_;
};

}  // namespace brevanto::net
