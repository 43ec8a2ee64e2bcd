// What the journal, the device hold and the recovery share: the lists of
// changes a journal holds, and the checks on its files and directories.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/change_journal.h"
#include "base/error.h"
#include "base/fd.h"

namespace brevanto::adb::journal_internal {

inline constexpr mode_t kJournalFileMode = 0600;

// Adds the change unless one that same_change takes for it is there.
void add_once(std::vector<DeviceChange>& changes, const DeviceChange& change);
// Removes every entry that same_change takes for the change; whether any was.
bool remove_from(std::vector<DeviceChange>& changes, const DeviceChange& change);
// An earlier run's changes, then this run's, each once.
std::vector<DeviceChange> merged(const std::vector<DeviceChange>& earlier, const std::vector<DeviceChange>& current);
// In the order an undo takes them (the kinds' order), each kind's as they came.
void sort_for_undo(std::vector<DeviceChange>& changes);
// describe_change of each, joined with ", ".
std::string describe_all(const std::vector<DeviceChange>& changes);
// Whether every change is an app state restore's (its archive, its clear):
// this run's own leftovers are then a cut restore's, not a capture's.
bool app_state_only(const std::vector<DeviceChange>& changes);
// A directory only `owner` (by default this user) can change.
Result<void> check_private(const std::filesystem::path& directory, std::optional<uid_t> owner = std::nullopt);
// What a daemon that lost its hold on the device says of a change it no
// longer undoes (`why`: keep_hold's error, which names the holder now).
std::string left_to_holder(const std::string& serial, const DeviceChange& change, const Error& why);
// Moves a journal file or lock that must not be used (a link, a FIFO,
// another user's, writable by others) out of the way under a name of its
// own, so that a fresh one can be made; what it lists is never undone.
// False when nothing stands at the path or it could not be moved.
bool set_aside(const std::string& serial, const std::filesystem::path& path, std::string_view what, const Error& why);
// The same for `name` in the folder open as `folder`, renamed within it.
bool set_aside_at(const std::string& serial, int folder, const std::string& name, const std::filesystem::path& shown,
                  std::string_view what, const Error& why);
// Opens (making it when missing) and locks a lock file without waiting;
// nothing when another process holds it, an error otherwise.
Result<std::optional<UniqueFd>> lock_file(const std::string& serial, const std::filesystem::path& path,
                                          std::string_view what);
// A journal folder opened once, without following a link, and checked to be
// a directory private to its owner (`owner`; by default this user): every
// later look and change in it is relative to this descriptor, so that the
// folder swapped for a link meanwhile changes nothing outside it.
struct JournalFolder {
  UniqueFd fd;
  std::filesystem::path path;  // for messages only
  uid_t owner = 0;
  // The entry `name` of the folder, as messages show it.
  std::filesystem::path shown(const std::string& name) const { return path / name; }
};
Result<JournalFolder> open_journal_folder(const std::filesystem::path& path, std::optional<uid_t> owner = std::nullopt);
// lock_file for `name` in the folder: made and set aside only in a folder of
// this user's own.
Result<std::optional<UniqueFd>> lock_file_at(const std::string& serial, const JournalFolder& folder,
                                             const std::string& name, std::string_view what);
// The same for another user's lock file, which is neither made nor moved:
// no descriptor when it is not there (no daemon holds it), an error when it
// is not a regular file of the folder's owner.
Result<std::optional<UniqueFd>> lock_existing_file_at(const JournalFolder& folder, const std::string& name);
// "user root", or "uid 1234" for an id the password database does not name.
std::string describe_user(uid_t uid);

// What a user who may not open another user's hold file learns of it from
// the note beside it (hold_note_of), believed only when it is a regular file
// of the hold file's owner. Its holder keeps a shared lock on it while it
// holds; any user who may read it may lock it too, so a held lock counts
// only while the process the note names is of that owner and started before
// the note was written. Without a note to believe, only the owner is known,
// and the holder is taken for running.
struct SeenHold {
  HoldRecord record{};
  bool running = true;
};
SeenHold seen_through_note(const std::filesystem::path& hold_file, uid_t owner);

}  // namespace brevanto::adb::journal_internal
