// The streams a proxied connection runs over: replayed bytes come first and
// alone, and a TLS handshake with a silent peer ends at its deadline.
#include "network_proxy/streams.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/platform/platform.h"
#include "mitm_ca/openssl_handles.h"
#include "network_proxy/tls_stream.h"
#include "support/scripted_stream.h"

namespace brevanto::network_proxy {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedStream;

std::string read_one(ByteStream& stream, size_t room) {
  std::string buffer(room, '\0');
  auto got = stream.read_some(std::span<char>(buffer), Clock::now() + 1s);
  EXPECT_TRUE(got);
  buffer.resize(got ? *got : 0);
  return buffer;
}

TEST(PrefixedStream, ReplaysThePrefixFirstWithoutMixingAndWritesGoThrough) {
  auto inner = std::make_unique<ScriptedStream>();
  ScriptedStream& scripted = *inner;
  scripted.data("inner").end();
  PrefixedStream stream(std::move(inner), "abcde");
  EXPECT_EQ(read_one(stream, 3), "abc");
  EXPECT_EQ(read_one(stream, 100), "de");
  EXPECT_EQ(read_one(stream, 100), "inner");
  EXPECT_EQ(read_one(stream, 100), "");
  ASSERT_TRUE(stream.write_all("out", Clock::now() + 1s));
  EXPECT_EQ(scripted.written(), "out");
}

TEST(TlsStream, AHandshakeWithASilentPeerEndsAtItsDeadline) {
  auto pair = platform::make_socket_pair(AF_UNIX, SOCK_STREAM);
  ASSERT_TRUE(pair);
  auto context = make_origin_client_context();
  ASSERT_TRUE(context);
  auto ssl = new_origin_connection(context->get(), "localhost");
  ASSERT_TRUE(ssl);
  auto started = Clock::now();
  auto tls = TlsStream::connect(std::move(*ssl), std::make_unique<TcpStream>(std::move(pair->first)),
                                started + 100ms);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().kind(), ErrorKind::Timeout);
  EXPECT_LT(Clock::now() - started, 5s);
}

TEST(TlsStream, OriginNamesAreCheckedBeforeAnyConnection) {
  auto context = make_origin_client_context();
  ASSERT_TRUE(context);
  EXPECT_TRUE(new_origin_connection(context->get(), "example.com"));
  EXPECT_TRUE(new_origin_connection(context->get(), "[::1]"));
  EXPECT_FALSE(new_origin_connection(context->get(), "bad host"));
  EXPECT_FALSE(new_origin_connection(context->get(), ""));
}

}  // namespace
}  // namespace brevanto::network_proxy
