// Name lookups for connects that hold no thread of their own: c-ares runs
// each on the thread that asks, waiting on its own sockets together with
// the caller's end signal and deadline. A lookup ends the moment its
// connect is ended or its time is up, and one whose name server never
// answers holds nothing but the thread that asked, which it gives back then.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/socket_io.h"

struct ares_channeldata;

namespace brevanto::net {

// The channels a NameLookup keeps for its next lookups once they are done:
// a lookup takes one of them, or makes one when none is left, and gives it
// back after. A channel costs some 70 kB, so the memory lookups hold
// follows the lookups running at once, never the connections that once
// looked a name up; more lookups at once than this make channels that go
// when they end.
inline constexpr size_t kPooledLookupChannels = 8;

// Answers of the hosts file alone (no name server asked) are kept while the
// file stays as it was, for at most this long (the order of a name's
// addresses follows the routes to them, which may change), and for at most
// kKeptHostsAnswers names: a proxy that connects to a named origin for every
// request would otherwise read and parse the file, and probe the route to
// each address, every time.
inline constexpr std::chrono::seconds kHostsAnswerLife{1};
inline constexpr size_t kKeptHostsAnswers = 32;
// The coarsest step a file's times may move in: FAT's two seconds (ext4's
// and APFS's are finer, the kernel's clock tick). A file changed within this
// of a read may change again under the same times, size and all, as a
// version-control tool's index knows of racily clean files: what such a
// file answered is not kept, and the next lookup reads it again.
inline constexpr std::chrono::seconds kFileTimeTick{2};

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

  // A channel for one lookup: a pooled one, or a new copy of the settings
  // (null, with c-ares's status, when none could be made).
  ares_channeldata* take_channel(int& status) const;
  // Back to the pool, or destroyed when the pool is full.
  void give_back(ares_channeldata* channel) const;

  // What the hosts file was when a kept answer came from it.
  struct HostsFile {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    unsigned __int128 modified_ns = 0;
    unsigned __int128 changed_ns = 0;
    bool operator==(const HostsFile&) const = default;
  };
  // Whether the file as seen at `seen_ns` (the wall clock's, taken before
  // it was looked at) has been left alone for longer than kFileTimeTick, so
  // that a change after the read would show in its times.
  static bool settled(const HostsFile& file, unsigned __int128 seen_ns);
  struct HostsAnswer {
    std::string host;
    std::string port;
    HostsFile file;
    Clock::time_point taken;
    std::vector<ResolvedAddress> addresses;
  };
  // The hosts file c-ares reads as it is now; none when it cannot be seen.
  static std::optional<HostsFile> hosts_file();
  std::optional<std::vector<ResolvedAddress>> kept_answer(const std::string& host, const std::string& port,
                                                           const HostsFile& file) const;
  // Keeps the answer unless the file had not settled when it was read.
  void keep_answer(const std::string& host, const std::string& port, const HostsFile& file,
                   unsigned __int128 seen_ns, const std::vector<ResolvedAddress>& addresses) const;

  // Lookups run on copies: a channel serves one lookup at a time.
  ares_channeldata* settings_ = nullptr;
  // Why no channel could be made; empty when one was.
  std::string broken_;
  mutable std::mutex pool_mutex_;
  // Copies of the settings no lookup uses, at most kPooledLookupChannels;
  // guarded by pool_mutex_.
  mutable std::vector<ares_channeldata*> pool_;
  mutable std::mutex answers_mutex_;
  // At most kKeptHostsAnswers; guarded by answers_mutex_.
  mutable std::vector<HostsAnswer> answers_;
};

}  // namespace brevanto::net
