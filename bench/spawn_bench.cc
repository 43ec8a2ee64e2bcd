// Child processes on this build's platform road: spawn-and-wait of short
// children, and how soon a waiter wakes after a child's exit. bench/spawn_bench.sh
// runs it from both builds and compares the roads.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/platform/platform.h"
#include "base/process.h"

namespace {

using namespace brevanto;
using Clock = std::chrono::steady_clock;

// Wall-clock time, because the stamp passes from one process to another: the child writes it at
// exit and the parent compares it with its own stamp after waking.
int64_t realtime_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Works on a copy, so the caller's samples stay unsorted. The index is min(n − 1, floor(p·n)):
// with 30 samples, p = 0.5 picks index 15, and p = 1.0 picks the largest value.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode: sleep, then write the moment of exit.
  if (argc == 3 && std::string(argv[1]) == "--exit-after-ms") {
    usleep(static_cast<useconds_t>(std::atoi(argv[2]) * 1000));
    // The stamp goes to stdout, which the parent sends to the scratch file. It is flushed so that
    // it is in the file when the child exits.
    std::printf("%lld\n", static_cast<long long>(realtime_ns()));
    std::fflush(stdout);
    return 0;
  }
  int spawns = argc > 1 ? std::atoi(argv[1]) : 1000;
  int waits = argc > 2 ? std::atoi(argv[2]) : 30;

  std::vector<double> spawn_us;
  for (int i = 0; i < spawns; ++i) {
    auto start = Clock::now();
    // Each sample covers both the spawn and the wait for "true" to finish.
    auto out = process::run({.program = "true"}, std::chrono::seconds(10));
    if (!out || !out->success()) return std::fprintf(stderr, "spawn failed\n"), 1;
    spawn_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }

  std::vector<double> wake_us;
  // Only the file's path is needed, for the child's stdout, so the descriptor from mkstemp is
  // closed at once.
  char scratch[] = "/tmp/spawn-bench-XXXXXX";
  int scratch_fd = mkstemp(scratch);
  if (scratch_fd < 0) return 1;
  close(scratch_fd);
  for (int i = 0; i < waits; ++i) {
    // The benchmark runs itself in child mode, so the child can stamp the moment of its exit.
    auto child = process::Child::spawn({.program = argv[0], .args = {"--exit-after-ms", "50"}},
                                       {.stdout_mode = process::Stdio::File, .stdout_path = scratch});
    if (!child) return 1;
    child->wait_until(Clock::now() + std::chrono::seconds(10));
    // Taken right after the wait returns. For example, a child stamp of 1000000000 ns and a wake
    // stamp of 1000250000 ns give a wake time of 250 µs.
    int64_t woke = realtime_ns();
    std::ifstream in(scratch);
    long long exited = 0;
    in >> exited;
    wake_us.push_back(static_cast<double>(woke - exited) / 1000.0);
  }
  unlink(scratch);

  // Prints one line of key=value pairs for spawn_bench.sh to compare between the two builds.
  std::printf("road=%s spawn_wait_p50_us=%.0f spawn_wait_p99_us=%.0f wake_p50_us=%.0f wake_max_us=%.0f\n",
              std::string(platform::road()).c_str(), percentile(spawn_us, 0.5), percentile(spawn_us, 0.99),
              percentile(wake_us, 0.5), percentile(wake_us, 1.0));
  return 0;
}
