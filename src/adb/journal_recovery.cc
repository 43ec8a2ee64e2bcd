// The undo of what an earlier run (or a capture of this one) left on a
// device: at start-up, when the device is seen, and the shutdown's last look.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "adb/change_journal.h"
#include "adb/journal_internal.h"
#include "adb/operations.h"
#include "adb/runner.h"
#include "adb/undo.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/text.h"
#include "base/worker_pool.h"

namespace brevanto::adb {

using namespace journal_internal;
namespace fs = std::filesystem;

namespace {

// More journals than any machine has devices: the start-up scan stops there.
constexpr size_t kMaxJournalFiles = 1000;

// The devices whose journal files lie in `directory`, up to the number the
// daemon ever looks at; none, with a WARN that what `whose` left listed there
// is not undone, when it cannot be listed (a folder made unreadable may hold
// any journal).
std::optional<std::vector<std::string>> journal_serials(const std::filesystem::path& directory,
                                                        std::string_view whose) {
  std::vector<std::string> serials;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) {
    const int error = errno;
    if (error == ENOENT) return serials;
    BLOG_WARN(kLogTarget, fmt::format("The change journal directory {} cannot be read: {}; what {} left listed there "
                                      "is not undone",
                                      directory.string(), os_error_text(error), whose));
    return std::nullopt;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (auto serial = serial_of_journal_file(entry->d_name)) serials.push_back(std::move(*serial));
    if (serials.size() == kMaxJournalFiles) break;
  }
  ::closedir(listing);
  return serials;
}

}  // namespace

bool ChangeJournal::undo_what_is_left(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::pair<std::string, Device*>> devices;
  {
    std::lock_guard lock(devices_mutex_);
    for (auto& [serial, state] : devices_) devices.emplace_back(serial, state.get());
  }
  // Every command within the bound, whatever its own deadline.
  DeviceCallDeadline bound(deadline);
  const Duration timeout = timings().journal_undo_timeout;
  bool all_undone = true;
  for (auto& [serial, state] : devices) {
    // A recovery still under way (finish() stopped waiting for it) holds the
    // device until it ends.
    std::unique_lock busy(state->busy, deadline);
    if (!busy) {
      BLOG_WARN(kLogTarget, "The undo of what an earlier run left on the device was still under way; its journal keeps "
                            "what it had not undone",
                log::text("serial", serial));
      all_undone = false;
      continue;
    }
    std::vector<DeviceChange> changes = merged(state->earlier, state->current);
    if (changes.empty()) continue;
    sort_for_undo(changes);
    // One more try on a device that answers; one that does not would only
    // cost every command's deadline. One that another daemon holds now is
    // not tried at all.
    const auto kept = keep_hold_locked(serial, *state);
    const std::optional<Error> unreachable = [&]() -> std::optional<Error> {
      if (!kept) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) return Error("the clean-up had no time left for it");
      auto answer = run_adb(serial, {"get-state"}, timeout);
      if (!answer) return std::move(answer.error());
      if (trim(*answer) != "device") return Error(fmt::format("adb get-state answered {}", debug_quote(trim(*answer))));
      return std::nullopt;
    }();
    // One reason for each change that stays.
    std::vector<std::string> reasons;
    for (const auto& change : changes) {
      if (!kept) {
        reasons.push_back(left_to_holder(serial, change, kept.error()));
      } else if (unreachable) {
        reasons.push_back(fmt::format("The device {} may still have {}: it was not tried again ({}). Remove it by "
                                      "hand: {}",
                                      serial, describe_change(change), unreachable->outer(),
                                      removal_by_hand(serial, change)));
      } else if (auto undone = undo_change(serial, change, timeout); !undone) {
        reasons.push_back(undone.error().outer());
      } else {
        remove_from(state->earlier, change);
        remove_from(state->current, change);
      }
    }
    (void)save_locked(serial, *state);
    for (const auto& reason : reasons) {
      BLOG_WARN(kLogTarget, fmt::format("{}; the journal keeps it for the next start", reason),
                log::text("serial", serial));
    }
    all_undone = all_undone && reasons.empty();
  }
  return all_undone;
}

bool ChangeJournal::others_hold_nothing() {
  if (!directory_) return true;
  const auto serials = journal_serials(*directory_, "a brevanto-core no longer running");
  if (!serials) return false;
  bool nothing = true;
  for (const auto& serial : *serials) {
    {
      // This run's own are the last look's.
      std::lock_guard lock(devices_mutex_);
      if (auto found = devices_.find(serial); found != devices_.end()) {
        std::unique_lock busy(found->second->busy, std::try_to_lock);
        if (!busy || found->second->lock) continue;
      }
    }
    // A journal whose lock a running daemon holds is that daemon's to undo.
    const fs::path lock_path = *directory_ / journal_lock_name(serial);
    if (auto lock = open_private_file(lock_path, O_RDWR)) {
      if (::flock(lock->get(), LOCK_SH | LOCK_NB) != 0) continue;
    }
    const fs::path path = file_of(serial);
    auto file = open_private_file(path, O_RDONLY);
    auto text = file ? file_io::read_all(file->get(), kMaxJournalBytes) : Result<std::string>(fail(file.error()));
    auto read = text ? parse_journal(serial, *text) : Result<JournalContents>(fail(std::move(text.error())));
    if (read && read->changes.empty() && read->refused.empty()) continue;
    nothing = false;
    BLOG_WARN(kLogTarget,
              fmt::format("The change journal {} of a brevanto-core no longer running holds {}; it is undone once a "
                          "daemon sees the device",
                          path.string(), read ? describe_all(read->changes) : "what cannot be read: " + read.error().outer()),
              log::text("serial", serial));
  }
  return nothing;
}

void ChangeJournal::recover(const std::string& serial) {
  if (!directory_) return;
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  recover_locked(serial, state);
}

void ChangeJournal::recover_locked(const std::string& serial, Device& state) {
  if (!state.lock) {
    // Nothing of this run's is in the device's file (what it holds in
    // memory alone stays there): a file is an earlier run's, or that of
    // another daemon still running.
    const fs::path path = file_of(serial);
    struct stat info {};
    const bool here = !(::lstat(path.c_str(), &info) != 0 && errno == ENOENT);
    if (!here && !journal_elsewhere(serial, state)) return;
    switch (take_lock(serial, state).lock) {
      case Lock::Taken: break;
      case Lock::HeldElsewhere:
        BLOG_INFO(kLogTarget, "The change journal of this device belongs to another running brevanto-core; left to it",
                  log::text("serial", serial));
        return;
      case Lock::Failed: return;
    }
    // What is not a file of this user's that only this user can change is
    // moved out of the way, unread: its lines could name any change.
    if (!here) {
    } else if (auto file = open_private_file(path, O_RDONLY); !file) {
      set_aside(serial, path, "change journal", file.error());
    } else {
      auto text = file_io::read_all(file->get(), kMaxJournalBytes + 1);
      auto read = text ? parse_journal(serial, *text) : Result<JournalContents>(fail(std::move(text.error())));
      // Nothing the reader refuses is lost: it is kept aside, for a person
      // to look at, and what it could take is undone.
      if (!read) {
        set_aside(serial, path, "change journal", read.error());
      } else {
        for (const auto& refused : read->refused) {
          BLOG_WARN(kLogTarget, fmt::format("A line of the change journal {} is ignored: {}", path.string(), refused),
                    log::text("serial", serial));
        }
        if (!read->refused.empty()) {
          set_aside(serial, path, "change journal", Error(fmt::format("{} lines refused", read->refused.size())));
        }
        state.earlier = std::move(read->changes);
        state.earlier_is_this_runs = false;
      }
    }
    adopt_elsewhere_locked(serial, state);
    if (state.earlier.empty()) {
      // Nothing to undo: the file goes, and the lock with it.
      (void)save_locked(serial, state);
      return;
    }
    (void)save_locked(serial, state);
  } else {
    // Once another daemon took the device, what this one left there is not
    // this one's to change: the journal keeps it, and the retries stop.
    if (auto kept = keep_hold_locked(serial, state); !kept) {
      for (const auto& change : state.earlier) {
        BLOG_WARN(kLogTarget, left_to_holder(serial, change, kept.error()) + "; the journal keeps it",
                  log::text("serial", serial));
      }
      std::lock_guard lock(jobs_mutex_);
      left_.erase(serial);
      return;
    }
    adopt_elsewhere_locked(serial, state);
    if (state.earlier.empty()) return;
  }
  sort_for_undo(state.earlier);
  // This run's own leftovers are a capture's, or an app-state restore's that
  // could not be put right while the device was away.
  const std::string_view leftover = app_state_only(state.earlier) ? "a cut app state restore" : "a capture";
  if (state.earlier_is_this_runs) {
    BLOG_WARN(kLogTarget,
              fmt::format("Undoing what {} left on {}: {}", leftover, serial, describe_all(state.earlier)),
              log::text("serial", serial));
  } else {
    BLOG_WARN(kLogTarget, fmt::format("Undoing what an earlier run left on {}: {}", serial, describe_all(state.earlier)),
              log::text("serial", serial));
  }
  std::vector<DeviceChange> left;
  for (const auto& change : state.earlier) {
    if (auto undone = undo_change(serial, change, timings().journal_undo_timeout); !undone) {
      BLOG_WARN(kLogTarget,
                fmt::format("{}; the journal keeps it for the next time the device is seen", undone.error().outer()),
                log::text("serial", serial));
      left.push_back(change);
    }
  }
  {
    std::lock_guard lock(jobs_mutex_);
    if (left.empty()) {
      left_.erase(serial);
    } else {
      left_.insert(serial);
    }
  }
  const bool undone = left.empty();
  const bool this_runs = state.earlier_is_this_runs;
  state.earlier = std::move(left);
  (void)save_locked(serial, state);
  // Said once the journal says so too.
  if (undone) {
    BLOG_INFO(kLogTarget,
              this_runs ? fmt::format("Undid what {} left on the device", leftover)
                        : std::string("Undid what an earlier run left on the device"),
              log::text("serial", serial));
  }
}

void ChangeJournal::adopt_elsewhere_locked(const std::string& serial, Device& state) {
  // Whether the pointer may name this journal in place of the one it names.
  bool replacing = false;
  if (auto elsewhere = journal_elsewhere(serial, state)) {
    const std::string name = journal_file_name(serial);
    const fs::path path = elsewhere->directory / name;
    // A pointer kept to what no daemon can read would hide this daemon's
    // journal from the next one: it is named here, and pointed past.
    auto cannot_read = [&](const std::string& why) {
      BLOG_WARN(kLogTarget,
                fmt::format("The change journal {} that {} names cannot be read: {}; what it lists is not undone, and "
                            "the pointer names this daemon's journal directory {} instead",
                            path.string(), hold_file(serial).string(), why,
                            directory_->string()),
                log::text("serial", serial));
      replacing = true;
    };
    // Another user's (root takes over what any user left): its files are
    // read as theirs, and nothing is made or moved among them. Every step
    // is taken in the folder as it was when it was opened and checked:
    // swapped for a link meanwhile, it leads nowhere else.
    const bool theirs = elsewhere->owner != ::geteuid();
    auto folder = elsewhere->unreadable
                      ? Result<JournalFolder>(fail(*elsewhere->unreadable))
                      : open_journal_folder(elsewhere->directory,
                                            theirs ? std::optional<uid_t>(elsewhere->owner) : std::nullopt);
    auto lock = folder ? lock_file_at(serial, *folder, journal_lock_name(serial), "change journal's lock")
                       : Result<std::optional<UniqueFd>>(fail(folder.error()));
    if (lock && !*lock && theirs) {
      // Taken since the hold was (its taking refuses while it is held): no
      // hold of this daemon's names another user's journal for that user.
      BLOG_WARN(kLogTarget,
                fmt::format("The change journal {} of {} that {} names is in use: its lock {} is held. It is not taken "
                            "over, and the pointer names this daemon's journal directory {} instead: what it lists is "
                            "{}'s to undo",
                            path.string(), describe_user(elsewhere->owner), hold_file(serial).string(),
                            folder->shown(journal_lock_name(serial)).string(), directory_->string(),
                            describe_user(elsewhere->owner)),
                log::text("serial", serial));
      replacing = true;
    } else if (lock && !*lock) {
      // Its own lock too: a daemon of that HOME starting now looks at it.
      BLOG_INFO(kLogTarget, fmt::format("The change journal {} is in use by a brevanto-core starting in another HOME; "
                                        "left to it",
                                        path.string()),
                log::text("serial", serial));
    } else {
      auto file = lock ? open_private_file_at(folder->fd.get(), name, path, O_RDONLY, 0600,
                                              theirs ? std::optional<uid_t>(elsewhere->owner) : std::nullopt)
                       : Result<UniqueFd>(fail(std::move(lock.error())));
      auto text = file ? file_io::read_all(file->get(), kMaxJournalBytes + 1) : Result<std::string>(fail(file.error()));
      auto read = text ? parse_journal(serial, *text) : Result<JournalContents>(fail(std::move(text.error())));
      if (!read) {
        cannot_read(read.error().outer());
      } else {
        for (const auto& refused : read->refused) {
          BLOG_WARN(kLogTarget, fmt::format("A line of the change journal {} is ignored: {}", path.string(), refused),
                    log::text("serial", serial));
        }
        bool listed = true;
        if (!read->changes.empty()) {
          if (state.earlier.empty()) state.earlier_is_this_runs = false;
          for (const auto& change : read->changes) add_once(state.earlier, change);
          BLOG_WARN(kLogTarget,
                    fmt::format("The change journal {} of a brevanto-core {}, no longer running, holds {}: this daemon "
                                "takes it over",
                                path.string(), theirs ? "of " + describe_user(elsewhere->owner) : "with another HOME",
                                describe_all(read->changes)),
                    log::text("serial", serial));
          // This journal lists them before that file goes: nothing is lost
          // should this daemon be killed in between.
          listed = static_cast<bool>(save_locked(serial, state));
        }
        // The entry of the folder that was read, whatever its path leads to now.
        if (listed && ::unlinkat(folder->fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
          BLOG_WARN(kLogTarget,
                    fmt::format("Could not remove the change journal {}: {}", path.string(), os_error_text(errno)),
                    log::text("serial", serial));
        }
        replacing = listed;
      }
    }
  }
  point_here_locked(serial, state, replacing);
}

Result<std::optional<DeviceChange>> ChangeJournal::held_restore_locked(const std::string& serial, Device& state,
                                                                       const std::string& package) {
  auto held = std::find_if(state.earlier.begin(), state.earlier.end(), [&](const DeviceChange& change) {
    return change.kind == ChangeKind::AppStateRestore && change.package == package;
  });
  if (held == state.earlier.end()) return std::nullopt;
  if (auto kept = keep_hold_locked(serial, state); !kept) return fail(left_to_holder(serial, *held, kept.error()));
  return *held;
}

Result<void> ChangeJournal::put_right_cut_restore(const std::string& serial, const std::string& package,
                                                  bool clearing) {
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  auto held = held_restore_locked(serial, state, package);
  if (!held) return fail(std::move(held.error()));
  if (!*held) return ok();
  const DeviceChange change = **held;
  const Duration timeout = timings().journal_undo_timeout;
  DeviceCallDeadline bound(std::chrono::steady_clock::now() + undo_bound(ChangeKind::AppStateRestore, timeout));
  if (auto undone = clearing ? undo_restore_by_clearing(serial, change, timeout) : undo_change(serial, change, timeout);
      !undone) {
    return undone;
  }
  strike_out_locked(serial, state, change);
  return ok();
}

Result<void> ChangeJournal::confirm_cleared(const std::string& serial, const std::string& package) {
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  auto held = held_restore_locked(serial, state, package);
  if (!held) return fail(std::move(held.error()));
  if (!*held) return ok();
  const DeviceChange change = **held;
  // The call's own bound for each command, not the recovery's: a device
  // too slow for the one may answer the other.
  const Duration timeout = timings().command_timeout;
  DeviceCallDeadline bound(std::chrono::steady_clock::now() + confirm_cleared_bound(timeout));
  if (auto confirmed = confirm_restore_cleared(serial, change, timeout); !confirmed) return confirmed;
  BLOG_INFO(kLogTarget,
            fmt::format("The app state restore of {} on {} that was cut is put right: the app's data was cleared and "
                        "is read back so",
                        package, serial),
            log::text("serial", serial), log::text("pkg", package));
  strike_out_locked(serial, state, change);
  return ok();
}

void ChangeJournal::strike_out_locked(const std::string& serial, Device& state, const DeviceChange& change) {
  remove_from(state.earlier, change);
  remove_from(state.current, change);
  if (state.earlier.empty()) {
    std::lock_guard lock(jobs_mutex_);
    left_.erase(serial);
  }
  (void)save_locked(serial, state);
}

std::vector<std::string> ChangeJournal::cut_restores(const std::string& serial) {
  Device& state = device(serial);
  std::lock_guard busy(state.busy);
  std::vector<std::string> packages;
  for (const auto& change : state.earlier) {
    if (change.kind == ChangeKind::AppStateRestore) packages.push_back(change.package);
  }
  return packages;
}

void ChangeJournal::retry_soon(const std::string& serial) {
  {
    std::lock_guard lock(jobs_mutex_);
    if (!left_.contains(serial)) return;
  }
  recover_soon(serial);
}

void ChangeJournal::retry_now(const std::string& serial) {
  {
    std::lock_guard lock(jobs_mutex_);
    if (closed_ || !left_.contains(serial)) return;
  }
  recover(serial);
}

bool ChangeJournal::run_soon(const std::string& key, std::function<void()> job, std::vector<std::string> serials) {
  {
    std::lock_guard lock(jobs_mutex_);
    if (closed_ || !queued_.insert(key).second) return false;
    ++jobs_;
    for (const auto& serial : serials) ++recovering_[serial];
  }
  auto done = [this, serials] {
    std::lock_guard lock(jobs_mutex_);
    for (const auto& serial : serials) {
      if (auto found = recovering_.find(serial); found != recovering_.end() && --found->second == 0) {
        recovering_.erase(found);
      }
    }
    --jobs_;
    // Also wakes those waiting for one device's recovery.
    jobs_done_.notify_all();
  };
  try {
    WorkerPool::shared().submit([self = shared_from_this(), key, job = std::move(job), done] {
      {
        std::lock_guard lock(self->jobs_mutex_);
        self->queued_.erase(key);
      }
      job();
      done();
    });
  } catch (const std::system_error& error) {
    BLOG_WARN(kLogTarget, fmt::format("Could not start undoing what an earlier run left: {}", error.what()));
    {
      std::lock_guard lock(jobs_mutex_);
      queued_.erase(key);
    }
    done();
  }
  return true;
}

void ChangeJournal::recover_soon(const std::string& serial) {
  if (!directory_) return;
  run_soon(serial, [this, serial] { recover(serial); }, {serial});
}

bool ChangeJournal::recovering(const std::string& serial) {
  std::lock_guard lock(jobs_mutex_);
  return recovering_.contains(serial);
}

bool ChangeJournal::wait_for_recovery(const std::string& serial, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(jobs_mutex_);
  return jobs_done_.wait_until(lock, deadline, [&] { return !recovering_.contains(serial); });
}

void ChangeJournal::recover_connected_soon() {
  if (!directory_) return;
  auto listed = journal_serials(*directory_, "an earlier run");
  if (!listed || listed->empty()) return;
  const std::vector<std::string> serials = std::move(*listed);
  // The key cannot be a serial: "%" never stays in one. Each device with a
  // journal counts as recovering until the listing has shown it absent or
  // its recovery has ended.
  run_soon("%start-up", [this, serials] {
    auto rows = list_devices();
    if (!rows) {
      BLOG_WARN(kLogTarget, fmt::format("Could not list the Android devices to undo what an earlier run left on them: "
                                        "{}; each is undone once it is seen",
                                        rows.error().outer()));
      return;
    }
    for (const auto& serial : serials) {
      const bool connected = std::any_of(rows->begin(), rows->end(), [&](const AdbDevice& row) {
        return row.serial == serial && row.state == "device";
      });
      if (connected) {
        recover(serial);
      } else {
        BLOG_INFO(kLogTarget, "What an earlier run left on this device is undone once it is connected",
                  log::text("serial", serial));
      }
    }
  }, serials);
}

bool ChangeJournal::finish(std::chrono::steady_clock::time_point deadline) {
  bool done = false;
  {
    std::unique_lock lock(jobs_mutex_);
    closed_ = true;
    holds_wake_.notify_all();
    done = jobs_done_.wait_until(lock, deadline, [&] { return jobs_ == 0; });
  }
  stop_watching_holds();
  return done;
}

}  // namespace brevanto::adb
