// Deadline-bound socket writes: a write with an idle bound goes on as long
// as its peer keeps taking bytes, however coarsely the send buffer gives
// its room back.
#include "base/socket_io.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/platform/platform.h"
#include "support/ports.h"

namespace brevanto::net {
namespace {

using namespace std::chrono_literals;

// A reader that takes 16 KiB every 30 ms behind a large send buffer: room
// comes back to the writer only once a good part of the buffer has gone,
// which takes far longer than the idle bound, yet the reader never stops
// taking bytes. The write goes on to its end.
TEST(WriteAll, AWriteToAPeerThatKeepsReadingOutlastsTheIdleBound) {
  if (!platform::knows_unsent_bytes()) GTEST_SKIP() << "this road cannot tell what the peer took";
  testing::LoopbackListener listener = testing::listen_on_loopback();
  auto reader = platform::make_socket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(reader);
  int small = 16 * 1024;
  ::setsockopt(reader->get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(::connect(reader->get(), reinterpret_cast<sockaddr*>(&listener.address), sizeof listener.address), 0);
  UniqueFd writer(::accept(listener.socket.get(), nullptr, nullptr));
  ASSERT_TRUE(writer);
  const std::string payload(5 << 20, 'w');
  std::atomic<size_t> read{0};
  std::thread taking([&] {
    char buffer[16 * 1024];
    for (const auto give_up = Clock::now() + 120s; Clock::now() < give_up;) {
      auto got = read_some(reader->get(), buffer, sizeof buffer, Clock::now() + 30s);
      if (!got || *got == 0) return;
      read += *got;
      std::this_thread::sleep_for(30ms);
    }
  });
  size_t written = 0;
  auto done = write_all(writer.get(), payload, Clock::now() + 120s, std::chrono::milliseconds(1000), &written);
  EXPECT_TRUE(done) << done.error().text() << " after " << written << " bytes, " << read.load() << " read";
  writer.reset();
  taking.join();
  EXPECT_EQ(read.load(), done ? payload.size() : written);
}

}  // namespace
}  // namespace brevanto::net
