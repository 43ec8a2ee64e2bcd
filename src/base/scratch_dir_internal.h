// What the run's folder, its sweep and the scratch files share, and what tests
// reach of them: the child records and how a recorded process is judged, the
// processes the sweep asks about, the removal of a tree by descriptor, and
// the random names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/platform/platform.h"
#include "base/scratch_dir.h"

namespace brevanto::scratch_internal {

// In a run's folder, one record per pending file ("pending-{16 hex
// digits}"): its path.
inline constexpr std::string_view kPendingRecordPrefix = "pending-";
// Only a file so named is removed for a record: never one a user made.
inline constexpr std::string_view kPendingMark = ".brevanto-partial-";

// One child's process group as a run's folder names it.
struct ChildRecord {
  pid_t pid = 0;
  int64_t started_after = 0;   // seconds since the epoch
  int64_t started_before = 0;  // seconds since the epoch
  std::string program;
};
// "{pid} {started after} {started before} {program}\n", as every daemon
// that named its children wrote it.
std::string format_child_record(const ChildRecord& record);
// None for what no daemon wrote as a record, and for the ids no child ever
// has: kill(-1) reaches every process, and 0 the sender's own group.
std::optional<ChildRecord> parse_child_record(std::string_view text);

// Who the daemon is: only a process of its own user that leads a group of
// its own, and never the daemon itself, can be a child it started.
struct Self {
  uid_t user = 0;  // the effective user
  pid_t pid = 0;
  pid_t group = 0;
  static Self now();
};

// What a record's process id stands for now.
enum class Seen : uint8_t {
  Gone,     // no such process, or one that has ended and waits to be reaped
  Ours,     // the recorded child, still running
  Another,  // a process that took the number since, or one that is not this user's
  Untold,   // the system could not tell
};
struct Judgement {
  Seen seen = Seen::Untold;
  std::string why;  // for Untold: the system's reason
};
Judgement judge(const ChildRecord& record, const platform::ProcessState& state, const Self& self);

// What the sweep asks about a recorded process and does to it: the
// system's own (platform::HeldProcess), or a test's stand-in.
class Processes {
 public:
  class Held {
   public:
    virtual ~Held() = default;
    virtual platform::ProcessState state() = 0;
    // 0 or the errno, as platform::HeldProcess::signal_group.
    virtual int signal_group(int signal) = 0;
  };
  virtual ~Processes() = default;
  virtual std::unique_ptr<Held> hold(pid_t pid) = 0;
};
Processes& system_processes();

// claim_run_folder with the processes it asks about.
Result<RunFolderSweep> claim_run_folder(Processes& processes);

// The names in the folder open as `folder` that `wanted` picks (all but "."
// and ".." without it), sorted, at most `limit` of them.
std::vector<std::string> names_in(int folder, const std::function<bool(std::string_view)>& wanted = {},
                                  size_t limit = std::numeric_limits<size_t>::max());

// Removes everything in the folder open as `folder`, however deep, through
// descriptors alone: a link is removed, never followed, and a folder inside
// is emptied only as the one that was opened, its permissions given back
// first where what was unpacked there took them away. A folder deeper than
// a few dozen levels is first moved up into `folder` (".brevanto-deeper-…"),
// so that neither the descriptors open at once nor the recursion grow with
// the depth.
void empty_folder(int folder);
// Empties the folder open as `folder`, then removes its name from `parent`
// while that name still holds it. True when a look afterwards finds the
// name gone.
bool remove_opened_folder(int parent, const std::string& name, int folder);
// Removes `name` from the folder open as `parent` with everything in it (as
// empty_folder); true when a look afterwards finds the name gone.
bool remove_tree_at(int parent, const std::string& name);
// remove_tree_at for the last component of `path`, in its parent.
bool remove_tree(const std::filesystem::path& path);

// "{n} random lower-case hex digits" from this thread's generator.
std::string random_hex(size_t n);
// Starts this thread's generator over from `seed`, so that a test can tell
// the names that come next.
void seed_random_names(uint64_t seed);

// Writes `text` whole to `name` in the run's folder (in the scratch root
// while none is claimed): the name shows the earlier text or the new one,
// never part of it.
Result<std::filesystem::path> note_in_run_folder(const std::string& name, std::string_view text);

}  // namespace brevanto::scratch_internal
