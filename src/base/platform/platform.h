// The only place that calls interfaces a plain POSIX system (macOS) lacks.
// Every function has two roads: Linux's (pidfd, pipe2, accept4, socket type
// flags, MSG_NOSIGNAL, closefrom in spawn) and a plain-POSIX one, which the
// CMake option BREVANTO_POSIX_ONLY also selects on Linux so that it is tested.
// Both roads behave alike: every descriptor we create is closed on exec, a
// child inherits only its standard streams, a write to a closed peer gives
// EPIPE instead of SIGPIPE, and a child's exit wakes its waiter at once.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/fd.h"

namespace brevanto::platform {

// "linux" or "posix": the road this build takes.
std::string_view road();

// ---- Descriptors --------------------------------------------------------
// Failures give the errno.

std::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe();  // {read end, write end}
// A socket closed on exec; non-blocking when asked. Where the system knows
// SO_NOSIGPIPE, writes to it never raise SIGPIPE.
std::expected<UniqueFd, int> make_socket(int domain, int type, bool nonblocking = false);
std::expected<std::pair<UniqueFd, UniqueFd>, int> make_socket_pair(int domain, int type);
// The next connection on a listening socket, closed on exec and blocking.
std::expected<UniqueFd, int> accept_connection(int listen_fd);
// send() that reports a closed peer as EPIPE instead of raising SIGPIPE.
ssize_t send_no_sigpipe(int fd, const void* data, size_t size, int flags = 0);
// Sets or clears O_NONBLOCK; false when fcntl fails.
bool set_nonblocking(int fd, bool on);
// poll() events that report a peer's close even while its data is unread
// (Linux's POLLRDHUP); 0 where the system has none, and a caller then learns
// of the close only by peeking at the socket.
short peer_close_poll_events();
// The descriptors open in this process at the moment of the call.
std::vector<int> open_descriptors();
// The threads this process runs at the moment of the call; nothing where
// the system does not list them.
std::optional<size_t> thread_count();
// Bytes written to a connected stream socket that its peer's side has not yet
// taken in (the kernel's send queue: Linux's SIOCOUTQ, SO_NWRITE elsewhere);
// nothing where the system cannot tell, or the socket cannot be asked.
std::optional<size_t> unsent_bytes(int fd);
// How many bytes sent on a connected TCP socket its peer has acknowledged so
// far (Linux's tcpi_bytes_acked from TCP_INFO): it grows by every byte the
// peer's side takes in, not by the steps in which the send queue frees
// room. Nothing where the system does not count them; after the sending
// side is shut, a shrinking unsent_bytes tells the same.
std::optional<uint64_t> acknowledged_bytes(int fd);
// Whether unsent_bytes can tell on this road.
bool knows_unsent_bytes();
// Opens /dev/null on each of descriptors 0 to 2 that is not open, so that no
// file or socket the process opens later takes one of those numbers (and a
// log line or a child's read reaches it). On the Linux road this has already
// run before any library's initialisation, which opens descriptors of its
// own (gRPC's event descriptor); elsewhere the call fills what is still free.
void fill_missing_standard_streams();
// Whether the standard streams were filled before the libraries started.
bool fills_standard_streams_first();

// ---- Spawning -----------------------------------------------------------

// Held (exclusively) for the whole of one posix_spawn call. Where descriptors
// cannot be created close-on-exec atomically, their creation holds the shared
// side, so no child can inherit one in the moment before its flag is set.
class SpawnLock {
 public:
  SpawnLock();
  ~SpawnLock();
  SpawnLock(const SpawnLock&) = delete;
  SpawnLock& operator=(const SpawnLock&) = delete;

 private:
  bool held_ = false;
};

// What a child starts with: its program (a bare name is looked up on the
// daemon's PATH), argv and environment, and for each standard stream what it
// gets: the daemon's own, a file opened for it, or a descriptor of ours.
struct ChildStream {
  enum class Kind : uint8_t { Inherit, Open, Dup };
  Kind kind = Kind::Inherit;
  int fd = -1;                  // Dup: ours, given to the child as the stream
  const char* path = nullptr;   // Open
  int flags = 0;                // Open
  mode_t mode = 0;              // Open
};
struct SpawnPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  ChildStream streams[3]{};
  const char* cwd = nullptr;  // none: the daemon's
};
// Starts the child in a process group of its own (a deadline ends the whole
// group), with every signal at its default and none blocked, inheriting no
// descriptor but its standard streams. On Linux the child is also sent
// SIGKILL when the daemon ends, however it ends (a parent-death signal set
// in the child before it runs the tool); elsewhere nothing ends it then.
// The child's pid, or the errno (ENOENT: no such program on PATH; ENOSYS: the
// system cannot start a child in `cwd`).
std::expected<pid_t, int> spawn(const SpawnPlan& plan);
// Whether spawn's children end with the daemon on this road.
bool children_end_with_the_daemon();

// Readable when a child may have exited. Linux: the child's pidfd. Plain
// POSIX: a pipe that receives a byte on every SIGCHLD of the process, so
// readiness only means "look again" (waitpid with WNOHANG tells).
class ChildExitWatch {
 public:
  // Made before the spawn, so that no exit can be missed.
  static ChildExitWatch prepare();

  ChildExitWatch() = default;
  ChildExitWatch(ChildExitWatch&& other) noexcept;
  ChildExitWatch& operator=(ChildExitWatch&& other) noexcept;
  ~ChildExitWatch();

  void attach(pid_t pid);
  // -1 when there is nothing to poll; the caller then polls briefly instead.
  int fd() const;
  // Empties a plain-POSIX watch after a wake-up; nothing on Linux.
  void consume();
  void reset();

 private:
  UniqueFd fd_;
  UniqueFd write_end_;  // plain POSIX: where SIGCHLD's notifier writes
};

// ---- Memory -------------------------------------------------------------

// Keeps the allocator from holding on to memory a busy, many-threaded server
// has freed: glibc gives every thread that allocates its own arena (up to
// eight per core), keeps freed blocks in them, and raises its mmap threshold
// after every large free, so buffers of many megabytes stay resident for
// good. A few arenas, fixed thresholds and no small blocks held aside
// return such memory to the system.
// Once per process; nothing where the allocator does not cache this way.
void bound_allocator_caches();
// Hands the allocator's free pages back to the system (after a burst).
void release_free_memory();
// The bytes the allocator has handed out and not had back, every arena's
// and its direct mappings included; nothing where the allocator cannot
// tell.
std::optional<size_t> heap_in_use();

// ---- Files --------------------------------------------------------------

// The modification time in nanoseconds since the epoch; nothing before it.
std::optional<unsigned __int128> modified_time_ns(const struct stat& info);
// The status change time (which every write and rename of the file moves),
// the same way.
std::optional<unsigned __int128> changed_time_ns(const struct stat& info);

// ---- Users --------------------------------------------------------------

// The groups a process of the user runs with: its primary group and those
// the group database lists it in. Nothing when the password database does
// not name the user.
std::optional<std::vector<gid_t>> groups_of_user(uid_t uid);

// ---- Processes ----------------------------------------------------------

// Who a process is, as the system tells it.
struct ProcessIdentity {
  pid_t group = 0;
  uid_t real_user = 0;
  uid_t effective_user = 0;
  // When it started: to the clock tick on Linux, to the second elsewhere.
  std::chrono::system_clock::time_point started{};
  // The system's short name of its program: Linux's, the file name cut to
  // 15 bytes; elsewhere the file name of the path `ps` shows.
  std::string program;
};
// No process has the id, or the one that has it has ended and waits to be
// reaped.
struct ProcessGone {};
// The system could not be asked, or answered what is no process's state.
struct ProcessUntold {
  std::string reason;
};
using ProcessState = std::variant<ProcessGone, ProcessIdentity, ProcessUntold>;

// What the system says of the process with this id now. Linux reads its
// /proc entry (no `ps` needed); elsewhere the system's `ps` (/bin/ps or
// /usr/bin/ps) answers within 10 s, in a fixed time zone, so that the
// daemon's own TZ never shifts the start it tells.
ProcessState process_state(pid_t pid);

// A process taken hold of by its id. On Linux the hold is a pidfd opened
// before anything is read, so that what is read and what is signalled are of
// the process that had the id then, never of one that took the id since;
// elsewhere (and on a kernel without pidfds) the id is all there is.
class HeldProcess {
 public:
  explicit HeldProcess(pid_t pid);

  pid_t pid() const { return pid_; }
  ProcessState state() const;
  // Sends `signal` to the process group that the process leads, only while
  // the process has not ended: 0, or the errno (ESRCH once it has ended).
  int signal_group(int signal) const;

 private:
  pid_t pid_;
  UniqueFd pidfd_;  // Linux, where the kernel gives one
};

// The parsers behind process_state, for both roads' text. Each gives what
// the text tells or why it tells nothing.
// /proc/<pid>/stat and /proc/<pid>/status of one process; the boot time in
// seconds since the epoch and the clock's ticks per second turn its start
// into a time.
ProcessState parse_proc_entry(std::string_view stat, std::string_view status, int64_t boot_time,
                              int64_t ticks_per_second);
// The boot time ("btime") of /proc/stat.
std::optional<int64_t> parse_boot_time(std::string_view proc_stat);
// One line of `ps -o pgid= -o ruid= -o uid= -o stat= -o lstart= -o comm=`
// (procps or BSD), its start read as UTC.
ProcessState parse_ps_line(std::string_view line);

}  // namespace brevanto::platform
