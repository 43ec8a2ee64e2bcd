#include "support/sleeper.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace brevanto::testing {

namespace {

int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Sleeper::Sleeper(std::vector<std::string> wrapper, pid_t group) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, group);
  wrapper.insert(wrapper.end(), {"/bin/sleep", "600"});
  std::vector<char*> argv;
  for (auto& word : wrapper) argv.push_back(word.data());
  argv.push_back(nullptr);
  char* no_env[] = {nullptr};
  started_after_ = seconds_now();
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), no_env);
  started_before_ = seconds_now();
  posix_spawnattr_destroy(&attributes);
  if (failed == 0) pid_ = pid;
}

Sleeper::~Sleeper() {
  if (pid_ > 0 && !reaped_) end();
}

bool Sleeper::runs() const { return pid_ > 0 && !reaped_ && !ended(); }

bool Sleeper::ended() const {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

bool Sleeper::wait_until_ended(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ended()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int Sleeper::end() {
  if (pid_ <= 0 || reaped_) return 0;
  ::kill(pid_, SIGKILL);
  return reap();
}

int Sleeper::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

}  // namespace brevanto::testing
