// Who may change a device: the journal's own lock and the machine-wide
// hold that every daemon of this user takes, whatever its HOME.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <tuple>

#include "adb/change_journal.h"
#include "adb/journal_internal.h"
#include "adb/runner.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/text.h"

namespace brevanto::adb {

using namespace journal_internal;
namespace fs = std::filesystem;

fs::path ChangeJournal::default_hold_directory() {
  if (const char* set = std::getenv("BREVANTO_DEVICE_HOLD_DIR"); set != nullptr && *set != '\0') return set;
  // /tmp exists on every system the daemon runs on, whatever HOME says; the
  // folder is this user's own, checked as private before it is used.
  return fmt::format("/tmp/brevanto-{}-device-holds", ::geteuid());
}

namespace {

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

}  // namespace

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
    auto lock = lock_file(serial, path, what);
    if (!lock) {
      std::string why = fmt::format("Could not lock the change journal of {}: {}", serial, lock.error().outer());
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
  return {Lock::Taken, ""};
}

void ChangeJournal::let_go(Device& device) {
  device.lock.reset();
  device.hold.reset();
}
}  // namespace brevanto::adb
