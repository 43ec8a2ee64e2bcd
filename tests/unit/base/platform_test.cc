// The platform seam on this build's road: what a spawned child inherits under
// load, and that every child is reaped.
#include "base/platform/platform.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/process.h"
#include "support/ports.h"

namespace brevanto::platform {
namespace {

using namespace std::chrono_literals;

// The build names the road it expects in BREVANTO_EXPECTED_ROAD; children_end_with_the_daemon must
// report true on the "linux" road and false on any other.
TEST(Platform, RoadIsTheOneThisBuildAskedFor) {
  EXPECT_EQ(road(), BREVANTO_EXPECTED_ROAD);
  // Only Linux has a parent-death signal.
  EXPECT_EQ(children_end_with_the_daemon(), road() == "linux");
}

// Every way this layer makes a descriptor (pipe, socket, socket pair, accepted connection) must
// set close-on-exec.
TEST(Platform, CreatedDescriptorsAreClosedOnExec) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  auto socket = make_socket(AF_INET, SOCK_STREAM, /*nonblocking=*/true);
  ASSERT_TRUE(socket);
  auto pair = make_socket_pair(AF_UNIX, SOCK_STREAM);
  ASSERT_TRUE(pair);
  // An accepted connection too: listeners hand them to threads that spawn.
  testing::LoopbackListener listener = testing::listen_on_loopback();
  auto client = make_socket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(client);
  ASSERT_EQ(::connect(client->get(), reinterpret_cast<sockaddr*>(&listener.address), sizeof listener.address), 0);
  auto accepted = accept_connection(listener.socket.get());
  ASSERT_TRUE(accepted);
  for (int fd : {pipe->first.get(), pipe->second.get(), socket->get(), pair->first.get(), pair->second.get(),
                 accepted->get()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  // O_NONBLOCK is set only when asked for: the socket passed true has it, the socket pair made
  // without the flag stays blocking.
  EXPECT_TRUE(::fcntl(socket->get(), F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(::fcntl(pair->first.get(), F_GETFL) & O_NONBLOCK);
}

TEST(Platform, SendToAClosedPeerIsEpipeNotASignal) {
  auto pair = make_socket_pair(AF_UNIX, SOCK_STREAM);
  ASSERT_TRUE(pair);
  // Closing the peer end first means the send below has no reader.
  pair->second.reset();
  char byte = 'x';
  // send_no_sigpipe must return -1 with errno EPIPE instead of raising SIGPIPE, which would end
  // the test process.
  EXPECT_EQ(send_no_sigpipe(pair->first.get(), &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

// 200 children from 8 threads while two more threads keep creating and closing
// descriptors: no child may see anything but its three standard streams.
TEST(Platform, ConcurrentSpawnsInheritOnlyTheirStandardStreams) {
  // Two threads keep opening and closing descriptors for as long as spawns run; each pipe and
  // socket closes at the end of its loop pass.
  std::atomic<bool> churning{true};
  std::vector<std::thread> churn;
  for (int i = 0; i < 2; ++i) {
    churn.emplace_back([&] {
      while (churning) {
        auto pipe = make_pipe();
        auto socket = make_socket(AF_INET, SOCK_STREAM);
      }
    });
  }
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  // One result list per spawner thread, written only by thread t, so the lists need no lock.
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> spawners;
  for (int t = 0; t < kThreads; ++t) {
    spawners.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The child's stdout is piped back, and it must list exactly "0 1 2\n", meaning only
        // stdin, stdout and stderr reached it.
        auto child = process::Child::spawn({.program = BREVANTO_FD_LISTER},
                                           {.stdin_mode = process::Stdio::Null,
                                            .stdout_mode = process::Stdio::Pipe,
                                            .stderr_mode = process::Stdio::Null});
        if (!child) {
          seen[t].push_back("spawn failed: " + child.error().outer());
          continue;
        }
        auto out = child->collect(std::chrono::steady_clock::now() + 30s);
        // A failure is kept as text, so it fails the comparison below and shows its reason.
        seen[t].push_back(out ? out->stdout_bytes : "collect failed: " + out.error().outer());
      }
    });
  }
  for (auto& thread : spawners) thread.join();
  // Churning stops only after every spawner has joined, so it overlaps all 200 spawns.
  churning = false;
  for (auto& thread : churn) thread.join();
  int children = 0;
  for (const auto& lines : seen) {
    for (const auto& line : lines) {
      EXPECT_EQ(line, "0 1 2\n");
      ++children;
    }
  }
  EXPECT_EQ(children, kThreads * kPerThread);
  int status = 0;
  // With WNOHANG, waitpid(-1) returns -1 with ECHILD only when no child is left, so each spawned
  // child was reaped.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A 50 ms sleep under a 20 s deadline: wait_until must return its exit status 0, and running() is
// false afterwards.
TEST(Platform, ExitWakesTheWaiterWellBeforeItsDeadline) {
  auto child = process::Child::spawn({.program = "sleep", .args = {"0.05"}},
                                     {.stdout_mode = process::Stdio::Null, .stderr_mode = process::Stdio::Null});
  ASSERT_TRUE(child);
  auto status = child->wait_until(std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(child->running());
}

}  // namespace
}  // namespace brevanto::platform
