// The name of the adb server a daemon reaches its devices through, made as
// adb itself reads the environment, so that every spelling of one server
// gives one name (and so one hold on each of its devices).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/change_journal.h"
#include "adb/runner.h"
#include "adb/journal_internal.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/name_lookup.h"
#include "base/platform/platform.h"
#include "base/text.h"

namespace brevanto::adb {

namespace {

constexpr std::string_view kTcpPrefix = "tcp:";
// The other kinds of socket adb connects to from a computer. It refuses
// any other spelling ("TCP:" included: it reads the kind as written) and
// cannot connect to localreserved: or acceptfd: there.
constexpr std::string_view kFilesystemSocket = "localfilesystem:";
constexpr std::string_view kOtherSocketKinds[] = {kFilesystemSocket, "localabstract:", "vsock:"};
// adb's other spelling of localfilesystem:, which connects to the same path.
constexpr std::string_view kLocalSocket = "local:";
constexpr std::string_view kRefusedPrefix = "refused ";
constexpr long long kDefaultServerPort = 5037;
// The port of "tcp:HOST" with none of its own, as adb takes it.
constexpr long long kDefaultHostPort = 5555;
constexpr long long kHighestPort = 65535;
// How long a host name in the environment may take to look up.
constexpr auto kLookupLimit = std::chrono::seconds(2);
constexpr std::string_view kLoopback = "localhost";
// A server listening on the IPv6 loopback, which ::1 and :: reach: not the
// default server, which adb starts on 127.0.0.1 alone.
constexpr std::string_view kIpv6Loopback = "[::1]";

// The blanks of the C locale, which adb skips before a number.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// A whole number as adb reads ANDROID_ADB_SERVER_PORT and the port of
// "tcp:PORT": blanks, then "0x" (or "0X") and hexadecimal digits, or
// decimal digits after an optional sign ("05037" is 5037, not octal); the
// rest of the text must be digits. Nothing when it is not one, or does
// not fit in 64 bits.
std::optional<long long> whole_number(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && is_blank(text[at])) ++at;
  text.remove_prefix(at);
  int base = 10;
  bool negative = false;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    const int digit = digit_value(c);
    if (digit >= base) return std::nullopt;
    if (value > (static_cast<unsigned long long>(LLONG_MAX) - static_cast<unsigned>(digit)) / base) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
  }
  const auto signed_value = static_cast<long long>(value);
  return negative ? -signed_value : signed_value;
}

// The port of "tcp:HOST:PORT" as adb takes it: what C's strtol makes of the
// text's start (blanks, a sign, decimal digits; anything after them
// ignored; 0 for none), cut to 32 bits, then within 1 to 65535.
std::optional<long long> host_port(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && is_blank(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  unsigned long long value = 0;
  bool saturated = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const unsigned digit = static_cast<unsigned>(text[at] - '0');
    if (value > (static_cast<unsigned long long>(LLONG_MAX) - digit) / 10) saturated = true;
    if (!saturated) value = value * 10 + digit;
  }
  long long wide = saturated ? (negative ? LLONG_MIN : LLONG_MAX) : static_cast<long long>(value);
  if (!saturated && negative) wide = -wide;
  const auto port = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(wide)));
  if (port < 1 || port > kHighestPort) return std::nullopt;
  return port;
}

// The address as text, every address that reaches this machine's default
// server written "localhost": adb starts its server on 127.0.0.1 alone, and
// a connection to 0.0.0.0 reaches it too. A connection to :: goes to ::1,
// where that server does not listen, so both name a server of the IPv6
// loopback's own.
std::string address_name(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const in_addr ip = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    const uint32_t host = ntohl(ip.s_addr);
    if (host == INADDR_LOOPBACK || host == INADDR_ANY) return std::string(kLoopback);
    ::inet_ntop(AF_INET, &ip, text, sizeof text);
    return text;
  }
  const in6_addr ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip)) return std::string(kIpv6Loopback);
  if (IN6_IS_ADDR_V4MAPPED(&ip)) {
    // The IPv4 address it stands for.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, &ip.s6_addr[12], 4);
    return address_name(reinterpret_cast<const sockaddr*>(&v4));
  }
  ::inet_ntop(AF_INET6, &ip, text, sizeof text);
  return fmt::format("[{}]", text);
}

// A numeric address (IPv4 in every form the system's resolver takes:
// 127.1, 0x7f000001; IPv6 without brackets) as address_name writes it.
std::optional<std::string> numeric_host(const std::string& host) {
  if (std::any_of(host.begin(), host.end(), is_blank)) return std::nullopt;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  if (::inet_aton(host.c_str(), &v4.sin_addr) != 0) return address_name(reinterpret_cast<const sockaddr*>(&v4));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) return address_name(reinterpret_cast<const sockaddr*>(&v6));
  return std::nullopt;
}

// What a spelling's host name was looked up to, for the children: adb looks
// a name up at every call (all but "localhost" itself, which it takes for
// the loopback unasked, and numeric addresses), so a child that carries the
// name may reach another server once its answer changes.
struct Lookup {
  bool name = false;                   // the host is a name adb looks up
  std::optional<std::string> address;  // where it was looked up to, as adb reads "tcp:ADDRESS:PORT"
};

// The address of the default server, which a name of it stands for.
constexpr std::string_view kDefaultServerAddress = "127.0.0.1";

// The host as the address adb connects to: localhost, a numeric address, or
// what a name resolves to. adb tries a name's addresses in turn until one
// answers, so a name with any address of the default server reaches it
// whenever it runs; another name is taken for the first address it gives,
// the one adb tries first. A name that does not resolve stands for itself,
// in lower case.
std::string host_name(const std::string& host, long long port, const HostLookup& lookup, Lookup& looked) {
  looked = {};
  if (to_lower_ascii(host) == kLoopback) {
    if (host != kLoopback) looked = {.name = true, .address = std::string(kDefaultServerAddress)};
    return std::string(kLoopback);
  }
  if (auto numeric = numeric_host(host)) return *numeric;
  looked.name = true;
  if (!host.empty() && std::none_of(host.begin(), host.end(), is_blank)) {
    if (auto resolved = lookup(host, std::to_string(port))) {
      std::optional<std::string> first;
      for (const std::string& address : *resolved) {
        std::optional<std::string> numeric = numeric_host(address);
        if (numeric == kLoopback) {
          looked.address = std::string(kDefaultServerAddress);
          return std::string(kLoopback);
        }
        if (!first) first = std::move(numeric);
      }
      if (first) {
        looked.address = first;
        return *first;
      }
    }
  }
  return to_lower_ascii(host);
}

std::string refused(std::string_view what) { return fmt::format("{}{}", kRefusedPrefix, what); }

// A server socket spec as adb reads it.
std::string spec_name(std::string_view spec, const HostLookup& lookup, Lookup& looked) {
  if (spec.empty()) return refused("ADB_SERVER_SOCKET=");
  if (!spec.starts_with(kTcpPrefix)) {
    // Another kind of socket (a Unix one) is named by its whole text.
    if (spec.starts_with(kLocalSocket)) return fmt::format("{}{}", kFilesystemSocket, spec.substr(kLocalSocket.size()));
    for (std::string_view kind : kOtherSocketKinds) {
      if (spec.starts_with(kind)) return std::string(spec);
    }
    return refused(spec);
  }
  const std::string_view rest = spec.substr(kTcpPrefix.size());
  // "tcp:PORT", on localhost: a port of 0 to 65535 in any of whole_number's
  // forms; a number beyond 32 bits is taken for a host.
  if (auto port = whole_number(rest); port && *port >= INT_MIN && *port <= INT_MAX) {
    if (*port < 0 || *port > kHighestPort) return refused(spec);
    return fmt::format("tcp:{}:{}", kLoopback, *port);
  }
  // "tcp:HOST", "tcp:HOST:PORT", "tcp:[IPv6]:PORT"; more than one colon
  // without brackets is an IPv6 address with no port of its own.
  std::string host;
  std::optional<long long> port = kDefaultHostPort;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return refused(spec);
    host = std::string(rest.substr(1, close - 1));
    port = host_port(rest.substr(close + 2));
  } else if (const size_t colon = rest.find(':'); colon != std::string_view::npos && rest.find(':', colon + 1) == std::string_view::npos) {
    host = std::string(rest.substr(0, colon));
    port = host_port(rest.substr(colon + 1));
  } else {
    host = std::string(rest);
  }
  if (host.empty() || !port) return refused(spec);
  const std::string named = host_name(host, *port, lookup, looked);
  if (looked.address) looked.address = fmt::format("tcp:{}:{}", *looked.address, *port);
  return fmt::format("tcp:{}:{}", named, *port);
}

// As many links as the system follows on one path before it gives up (ELOOP).
constexpr int kMaxLinksFollowed = 40;
// A link's target longer than this is not followed.
constexpr size_t kMaxLinkBytes = 4096;
// The permission bits of the others' class.
constexpr mode_t kSearch = 01;
constexpr mode_t kWrite = 02;

// Whether the mode bits let a process of `uid` (in `groups`, when known) do
// `what` (kSearch, kWrite): the owner's class for its owner, the group's
// for its members, else the others'.
bool lets(const struct stat& info, uid_t uid, const std::optional<std::vector<gid_t>>& groups, mode_t what) {
  if (info.st_uid == uid) return (info.st_mode & (what << 6)) != 0;
  const bool group_lets = (info.st_mode & (what << 3)) != 0;
  const bool others_let = (info.st_mode & what) != 0;
  if (!groups) return group_lets && others_let;
  if (std::find(groups->begin(), groups->end(), info.st_gid) != groups->end()) return group_lets;
  return others_let;
}

std::string mode_text(const struct stat& info) {
  return fmt::format("mode {:04o}, owner uid {}, group {}", info.st_mode & 07777, info.st_uid, info.st_gid);
}

// c-ares refuses the service "0" for every name: the lookup takes the port
// adb connects to.
Result<std::vector<std::string>> system_lookup(const std::string& name, const std::string& port) {
  const auto resolved =
      net::NameLookup::system()->resolve(name, port, -1, std::chrono::steady_clock::now() + kLookupLimit);
  if (!resolved && resolved.error().timed_out) {
    return fail(fmt::format("lookup of {} timed out after {}", name, format_duration(kLookupLimit)));
  }
  if (!resolved) return fail(resolved.error().text());
  std::vector<std::string> addresses;
  for (const net::ResolvedAddress& found : *resolved) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&found.address), found.length, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) == 0) {
      addresses.emplace_back(text);
    }
  }
  return addresses;
}

}  // namespace

namespace {

std::string server_name(const char* socket, const char* address, const char* port, const HostLookup& lookup,
                        Lookup& looked) {
  looked = {};
  // The socket wins whenever it is set; an empty one names nothing adb can reach.
  if (socket != nullptr) return spec_name(socket, lookup, looked);
  long long number = kDefaultServerPort;
  if (port != nullptr && *port != '\0') {
    auto parsed = whole_number(port);
    if (!parsed || *parsed < 1 || *parsed > kHighestPort) {
      return refused(fmt::format("ANDROID_ADB_SERVER_PORT={}", port));
    }
    number = *parsed;
  }
  // adb writes the address and the port into one spec, and reads that.
  if (address != nullptr) return spec_name(fmt::format("tcp:{}:{}", address, number), lookup, looked);
  return spec_name(fmt::format("tcp:{}", number), lookup, looked);
}

}  // namespace

std::string adb_server_name(const char* socket, const char* address, const char* port, const HostLookup& lookup) {
  Lookup looked;
  return server_name(socket, address, port, lookup, looked);
}

AdbServerAtStart adb_server_for_children(const char* socket, const char* address, const char* port,
                                         const HostLookup& lookup) {
  Lookup looked;
  AdbServerAtStart server{.name = server_name(socket, address, port, lookup, looked)};
  if (!looked.name) return server;
  if (looked.address) {
    server.children_socket = std::move(looked.address);
  } else {
    server.unreachable = fmt::format("the adb server's host name in {} could not be looked up when the daemon "
                                     "started, so which server an adb command would reach now is not known",
                                     server.name);
  }
  return server;
}

Result<void> adb_server_reachable_by(std::string_view server, uid_t uid) {
  if (!server.starts_with(kFilesystemSocket)) return ok();
  const std::string path(server.substr(kFilesystemSocket.size()));
  if (!path.starts_with('/')) {
    return fail(fmt::format("its socket's path {} is relative: which socket it names depends on the folder each "
                            "daemon ran in",
                            path));
  }
  const std::string user = journal_internal::describe_user(uid);
  const auto groups = platform::groups_of_user(uid);
  std::deque<std::string> left;
  auto push_parts = [&](std::string_view text) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= text.size();) {
      const size_t slash = std::min(text.find('/', at), text.size());
      if (slash > at && text.substr(at, slash - at) != ".") parts.emplace_back(text.substr(at, slash - at));
      at = slash + 1;
    }
    left.insert(left.begin(), parts.begin(), parts.end());
  };
  push_parts(path);
  UniqueFd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::filesystem::path shown = "/";
  int links = 0;
  while (true) {
    struct stat here {};
    if (!folder || ::fstat(folder.get(), &here) != 0) {
      return fail(fmt::format("{}: {}", shown.string(), os_error_text(errno)));
    }
    if (left.empty()) return fail(fmt::format("{} is a folder, not a socket", shown.string()));
    // Every folder on the way is searched, the socket's own included.
    if (!lets(here, uid, groups, kSearch)) {
      return fail(fmt::format("the folder {} does not let {} through ({})", shown.string(), user, mode_text(here)));
    }
    const std::string name = std::move(left.front());
    left.pop_front();
    struct stat entry {};
    if (::fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(fmt::format("{}: {}", (shown / name).string(), os_error_text(errno)));
    }
    if (S_ISLNK(entry.st_mode)) {
      if (++links > kMaxLinksFollowed) return fail(fmt::format("{}: {}", path, os_error_text(ELOOP)));
      std::string target(kMaxLinkBytes + 1, '\0');
      const ssize_t got = ::readlinkat(folder.get(), name.c_str(), target.data(), target.size());
      if (got < 0 || static_cast<size_t>(got) > kMaxLinkBytes) {
        return fail(fmt::format("{}: the link could not be read", (shown / name).string()));
      }
      target.resize(static_cast<size_t>(got));
      if (target.starts_with('/')) {
        folder.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        shown = "/";
      }
      push_parts(target);
      continue;
    }
    if (left.empty()) {
      if (!S_ISSOCK(entry.st_mode)) return fail(fmt::format("{} is not a socket", (shown / name).string()));
      if (!lets(entry, uid, groups, kWrite)) {
        return fail(fmt::format("the socket {} does not let {} connect to it ({})", (shown / name).string(), user,
                                mode_text(entry)));
      }
      return ok();
    }
    // Opened without following a link: one put there since the look above
    // is not gone through unchecked.
    UniqueFd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(fmt::format("{}: {}", (shown / name).string(), os_error_text(errno)));
    folder = std::move(next);
    shown = name == ".." ? shown.parent_path() : shown / name;
  }
}

std::string adb_server_name(const char* socket, const char* address, const char* port) {
  return adb_server_name(socket, address, port, system_lookup);
}

std::string adb_server_of_environment() {
  return adb_server_name(std::getenv("ADB_SERVER_SOCKET"), std::getenv("ANDROID_ADB_SERVER_ADDRESS"),
                         std::getenv("ANDROID_ADB_SERVER_PORT"));
}

AdbServerAtStart adb_server_at_start() {
  const char* socket = std::getenv("ADB_SERVER_SOCKET");
  const char* address = std::getenv("ANDROID_ADB_SERVER_ADDRESS");
  const char* port = std::getenv("ANDROID_ADB_SERVER_PORT");
  std::optional<std::string> not_looked_up;
  const HostLookup lookup = [&](const std::string& name, const std::string& port_text) {
    auto found = system_lookup(name, port_text);
    if (!found) not_looked_up = found.error().outer();
    return found;
  };
  AdbServerAtStart server = adb_server_for_children(socket, address, port, lookup);
  if (server.name.starts_with(kRefusedPrefix)) {
    // The variables adb read, as they are set: the socket alone when it is.
    std::string read;
    for (auto [variable, value] : {std::pair{"ADB_SERVER_SOCKET", socket},
                                   {"ANDROID_ADB_SERVER_ADDRESS", socket ? nullptr : address},
                                   {"ANDROID_ADB_SERVER_PORT", socket ? nullptr : port}}) {
      if (value != nullptr) read += fmt::format("{}{}={}", read.empty() ? "" : " ", variable, debug_quote(value));
    }
    BLOG_WARN(kLogTarget, fmt::format("adb refuses the adb server that {} names: no adb command reaches a device until "
                                      "the daemon is started with one adb takes",
                                      read));
  } else if (not_looked_up && server.unreachable) {
    BLOG_WARN(kLogTarget,
              fmt::format("The adb server's host name could not be looked up ({}): no adb command runs until the "
                          "daemon is started again with a name that resolves, or with the server's address, since the "
                          "server that {} leads to later is not known and a hold stands for one server alone",
                          *not_looked_up, server.name));
  }
  return server;
}

}  // namespace brevanto::adb
