// Who may change a device: the journal's own lock and the machine-wide
// hold that every daemon of this user takes, whatever its HOME.
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "adb/change_journal.h"
#include "adb/journal_internal.h"
#include "adb/runner.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/text.h"

namespace brevanto::adb {

using namespace journal_internal;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHoldSetting = "BREVANTO_DEVICE_HOLD_DIR";
// What the pointer to a journal directory may take: a path, and its line end.
constexpr size_t kMaxPointerBytes = 4096;

// The home the system gives this user, whatever HOME says: the same for
// every daemon of the user.
std::optional<fs::path> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

}  // namespace

fs::path ChangeJournal::default_hold_directory() {
  if (const char* set = std::getenv(std::string(kHoldSetting).c_str()); set != nullptr && *set != '\0') return set;
  // The same place for every daemon of the user however it was started: a
  // login shell's XDG_RUNTIME_DIR and HOME are not cron's, a CI runner's or
  // `sudo -u`'s, and two daemons holding in two places never see each other.
  // Only this user can make a directory in its own home; one in a folder
  // that anyone may write to could be made first by another user, and lock
  // this one out of every device.
  if (auto home = account_home()) return *home / kStateDirectoryName / "device-holds";
  return fmt::format("/tmp/brevanto-{}-device-holds", ::geteuid());
}

Result<void> ChangeJournal::usable_hold_directory() const {
  // Made again when something removed it (a cleaner of temporary files):
  // the locks of the daemons that hold a device stay theirs meanwhile.
  const fs::path& holds = *hold_directory_;
  auto usable = holds.has_parent_path() && !fs::exists(holds.parent_path())
                    ? create_private_directory(holds.parent_path())
                    : Result<void>(ok());
  if (usable) usable = create_private_directory(holds);
  if (usable) usable = check_private(holds);
  if (usable) return ok();
  return fail(fmt::format("the device hold directory {} cannot be used: {}. It holds no journal: it is where every "
                          "brevanto-core of this user takes its hold on a device; {} names another",
                          holds.string(), usable.error().outer(), kHoldSetting));
}

std::optional<ChangeJournal::Elsewhere> ChangeJournal::journal_elsewhere(const std::string& serial) const {
  auto file = open_private_file(*hold_directory_ / journal_pointer_name(serial), O_RDONLY);
  if (!file) return std::nullopt;
  auto text = file_io::read_all(file->get(), kMaxPointerBytes + 1);
  if (!text || text->size() > kMaxPointerBytes) return std::nullopt;
  const std::string_view line = trim(*text);
  if (line.empty() || line.front() != '/' || line.find('\n') != std::string_view::npos) return std::nullopt;
  const fs::path there{std::string(line)};
  // Only a directory or journal that is not there is nothing to look at:
  // one that cannot be looked into may hold a killed daemon's changes.
  auto cannot_look = [&](const fs::path& path) -> std::optional<Elsewhere> {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return Elsewhere{there, fmt::format("{}: {}", path.string(), os_error_text(errno))};
  };
  struct stat named {}, own {}, journal {};
  if (::stat(there.c_str(), &named) != 0) return cannot_look(there);
  if (::stat(directory_->c_str(), &own) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino) {
    return std::nullopt;
  }
  const fs::path path = there / journal_file_name(serial);
  if (::lstat(path.c_str(), &journal) != 0) return cannot_look(path);
  return Elsewhere{there, std::nullopt};
}

void ChangeJournal::point_here_locked(const std::string& serial, Device& device, bool replacing) {
  // Only the holder writes it, and never over a journal not yet taken over.
  if (!device.hold || device.pointed || (!replacing && journal_elsewhere(serial))) return;
  const fs::path pointer = *hold_directory_ / journal_pointer_name(serial);
  if (auto written = replace_file(pointer, directory_->string() + "\n", kJournalFileMode); !written) {
    BLOG_WARN(kLogTarget,
              fmt::format("Could not write {}: a daemon of this user with another HOME would not find this one's "
                          "journal of the device: {}",
                          pointer.string(), written.error().outer()),
              log::text("serial", serial));
    return;
  }
  device.pointed = true;
}

Result<void> ChangeJournal::keep_hold_locked(const std::string& serial, Device& device) {
  if (!device.lock) return ok();
  const fs::path path = *hold_directory_ / journal_lock_name(serial);
  const std::string lost = fmt::format("the hold on {} was lost (its file {} was removed or replaced)", serial,
                                       path.string());
  const std::string taken_since = fmt::format("{}, and another brevanto-core running on this machine took it since: "
                                              "the device is no longer this daemon's to change",
                                              lost);
  // Let go once another daemon took it: said once, refused at every change.
  if (!device.hold) return fail(taken_since);
  struct stat held {}, there {};
  if (::fstat(device.hold.get(), &held) == 0 && ::lstat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
      held.st_ino == there.st_ino) {
    return ok();
  }
  // The directory was removed or replaced: another daemon may take a hold
  // there that never meets this one's, and change the device under it.
  if (auto usable = usable_hold_directory(); !usable) {
    return fail(fmt::format("{} and cannot be taken again: {}", lost, usable.error().outer()));
  }
  auto lock = lock_file(serial, path, "device hold");
  if (!lock) return fail(fmt::format("{} and cannot be taken again: {}", lost, lock.error().outer()));
  if (!*lock) {
    device.hold.reset();
    return fail(taken_since);
  }
  device.hold = std::move(**lock);
  // The pointer went with the directory.
  device.pointed = false;
  point_here_locked(serial, device);
  BLOG_WARN(kLogTarget, fmt::format("The hold on {} was lost (its file {} was removed or replaced); this daemon took it "
                                    "again",
                                    serial, path.string()),
            log::text("serial", serial));
  return ok();
}

ChangeJournal::~ChangeJournal() { stop_watching_holds(); }

void ChangeJournal::stop_watching_holds() {
  std::thread watcher;
  {
    std::lock_guard lock(jobs_mutex_);
    closed_ = true;
    holds_wake_.notify_all();
    watcher = std::move(hold_watcher_);
  }
  if (watcher.joinable()) watcher.join();
}

void ChangeJournal::start_watching_holds() {
  std::lock_guard lock(jobs_mutex_);
  if (closed_ || hold_watcher_.joinable()) return;
  hold_watcher_ = std::thread([this] { watch_holds(); });
}

void ChangeJournal::watch_holds() {
  std::unique_lock lock(jobs_mutex_);
  while (!closed_) {
    holds_wake_.wait_for(lock, timings().hold_check_interval, [&] { return closed_; });
    if (closed_) break;
    lock.unlock();
    std::vector<std::pair<std::string, Device*>> devices;
    {
      std::lock_guard listing(devices_mutex_);
      for (auto& [serial, state] : devices_) devices.emplace_back(serial, state.get());
    }
    for (auto& [serial, state] : devices) {
      // A device busy now is looked at before its next change anyway.
      std::unique_lock busy(state->busy, std::try_to_lock);
      if (!busy || !state->hold) continue;
      if (auto kept = keep_hold_locked(serial, *state); !kept) {
        BLOG_WARN(kLogTarget, fmt::format("{}; no further change is made on the device", kept.error().outer()),
                  log::text("serial", serial));
      }
    }
    lock.lock();
  }
}

namespace journal_internal {

std::string journal_pointer_name(std::string_view serial) {
  std::string name = journal_lock_name(serial);
  return name.substr(0, name.size() - std::string_view(".lock").size()) + ".journal-dir";
}


// Opens (making it when missing) and locks a lock file without waiting;
// nothing when another process holds it (`held`), an error otherwise.
Result<std::optional<UniqueFd>> lock_file(const std::string& serial, const fs::path& path, std::string_view what) {
  auto fd = open_private_file(path, O_RDWR | O_CREAT, kJournalFileMode);
  if (!fd && set_aside(serial, path, what, fd.error())) fd = open_private_file(path, O_RDWR | O_CREAT, kJournalFileMode);
  if (!fd) return fail(std::move(fd.error()));
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    return fail(fmt::format("{}: {}", path.string(), os_error_text(errno)));
  }
  return std::optional<UniqueFd>(std::move(*fd));
}

}  // namespace journal_internal

ChangeJournal::Taking ChangeJournal::take_lock(const std::string& serial, Device& device) {
  // The journal's lock, then the machine-wide hold: another daemon of this
  // user, whatever its HOME (and so its journal), may be changing the device.
  const fs::path hold_path = *hold_directory_ / journal_lock_name(serial);
  const std::tuple<fs::path, std::string_view, std::string> locks[] = {
      {*directory_ / journal_lock_name(serial), "change journal's lock", "the change journal of " + serial},
      {hold_path, "device hold", fmt::format("the device {} (its hold {})", serial, hold_path.string())},
  };
  UniqueFd taken[2];
  for (size_t i = 0; i < std::size(locks); ++i) {
    const auto& [path, what, held] = locks[i];
    const bool hold = i == 1;
    if (hold) {
      if (auto usable = usable_hold_directory(); !usable) {
        std::string why = fmt::format("Could not take the hold on {}: {}", serial, usable.error().outer());
        BLOG_WARN(kLogTarget, why, log::text("serial", serial));
        return {Lock::Failed, std::move(why)};
      }
    }
    auto lock = lock_file(serial, path, what);
    if (!lock) {
      std::string why =
          hold ? fmt::format("Could not take the hold on {} ({}; {} names another place for it): {}", serial,
                             path.string(), kHoldSetting, lock.error().outer())
               : fmt::format("Could not lock the change journal of {}: {}", serial, lock.error().outer());
      BLOG_WARN(kLogTarget, why, log::text("serial", serial));
      return {Lock::Failed, std::move(why)};
    }
    if (!*lock) {
      return {Lock::HeldElsewhere, fmt::format("Another brevanto-core running on this machine holds {}: what it "
                                               "changed on the device is its own to undo. Stop its capture (or that "
                                               "daemon) first",
                                               held)};
    }
    taken[i] = std::move(**lock);
  }
  device.lock = std::move(taken[0]);
  device.hold = std::move(taken[1]);
  start_watching_holds();
  return {Lock::Taken, ""};
}

void ChangeJournal::let_go(Device& device) {
  device.lock.reset();
  device.hold.reset();
  device.pointed = false;
}
}  // namespace brevanto::adb
