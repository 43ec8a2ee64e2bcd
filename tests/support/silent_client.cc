#include "support/silent_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

namespace brevanto::testing {

SilentHttp2Client::SilentHttp2Client(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  constexpr std::string_view kPrefaceAndSettings("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0", 33);
  if (::write(fd.get(), kPrefaceAndSettings.data(), kPrefaceAndSettings.size()) !=
      static_cast<ssize_t>(kPrefaceAndSettings.size())) {
    return;
  }
  // The server's own SETTINGS show that it has taken the connection in; our
  // acknowledgement makes it a fully open connection. Then silence.
  pollfd readable{fd.get(), POLLIN, 0};
  if (::poll(&readable, 1, 5000) != 1) return;
  char frames[512];
  if (::read(fd.get(), frames, sizeof frames) <= 0) return;
  constexpr std::string_view kSettingsAck("\0\0\0\x04\x01\0\0\0\0", 9);
  if (::write(fd.get(), kSettingsAck.data(), kSettingsAck.size()) != static_cast<ssize_t>(kSettingsAck.size())) return;
  socket_ = std::move(fd);
}

}  // namespace brevanto::testing
