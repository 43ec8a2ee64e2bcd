// The name of the adb server a daemon reaches its devices through, made as
// adb itself reads the environment, so that every spelling of one server
// gives one name (and so one hold on each of its devices).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/change_journal.h"
#include "adb/runner.h"
#include "base/log.h"
#include "base/name_lookup.h"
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

// The host as the address adb connects to: localhost, a numeric address, or
// what a name resolves to. adb tries a name's addresses in turn until one
// answers, so a name with any address of the default server reaches it
// whenever it runs; another name is taken for the first address it gives,
// the one adb tries first. A name that does not resolve stands for itself,
// in lower case.
std::string host_name(const std::string& host, long long port, const HostLookup& lookup) {
  if (to_lower_ascii(host) == kLoopback) return std::string(kLoopback);
  if (auto numeric = numeric_host(host)) return *numeric;
  if (!host.empty() && std::none_of(host.begin(), host.end(), is_blank)) {
    if (auto resolved = lookup(host, std::to_string(port))) {
      std::optional<std::string> first;
      for (const std::string& address : *resolved) {
        std::optional<std::string> numeric = numeric_host(address);
        if (numeric == kLoopback) return std::string(kLoopback);
        if (!first) first = std::move(numeric);
      }
      if (first) return *first;
    }
  }
  return to_lower_ascii(host);
}

std::string refused(std::string_view what) { return fmt::format("{}{}", kRefusedPrefix, what); }

// A server socket spec as adb reads it.
std::string spec_name(std::string_view spec, const HostLookup& lookup) {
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
  return fmt::format("tcp:{}:{}", host_name(host, *port, lookup), *port);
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

std::string adb_server_name(const char* socket, const char* address, const char* port, const HostLookup& lookup) {
  // The socket wins whenever it is set; an empty one names nothing adb can reach.
  if (socket != nullptr) return spec_name(socket, lookup);
  long long number = kDefaultServerPort;
  if (port != nullptr && *port != '\0') {
    auto parsed = whole_number(port);
    if (!parsed || *parsed < 1 || *parsed > kHighestPort) {
      return refused(fmt::format("ANDROID_ADB_SERVER_PORT={}", port));
    }
    number = *parsed;
  }
  // adb writes the address and the port into one spec, and reads that.
  if (address != nullptr) return spec_name(fmt::format("tcp:{}:{}", address, number), lookup);
  return spec_name(fmt::format("tcp:{}", number), lookup);
}

std::string adb_server_name(const char* socket, const char* address, const char* port) {
  return adb_server_name(socket, address, port, system_lookup);
}

std::string adb_server_of_environment() {
  return adb_server_name(std::getenv("ADB_SERVER_SOCKET"), std::getenv("ANDROID_ADB_SERVER_ADDRESS"),
                         std::getenv("ANDROID_ADB_SERVER_PORT"));
}

std::string adb_server_at_start() {
  const char* socket = std::getenv("ADB_SERVER_SOCKET");
  const char* address = std::getenv("ANDROID_ADB_SERVER_ADDRESS");
  const char* port = std::getenv("ANDROID_ADB_SERVER_PORT");
  std::optional<std::string> not_looked_up;
  const HostLookup lookup = [&](const std::string& name, const std::string& port_text) {
    auto found = system_lookup(name, port_text);
    if (!found) not_looked_up = found.error().outer();
    return found;
  };
  std::string server = adb_server_name(socket, address, port, lookup);
  if (server.starts_with(kRefusedPrefix)) {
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
  } else if (not_looked_up) {
    BLOG_WARN(kLogTarget,
              fmt::format("The adb server's host name could not be looked up ({}): this daemon holds its devices "
                          "under the name as written, {}, where a daemon that names that server by its address "
                          "does not meet it",
                          *not_looked_up, server));
  }
  return server;
}

}  // namespace brevanto::adb
