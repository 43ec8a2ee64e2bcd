// SaveAppState and RestoreAppState: an app's data to and from a .tar.gz on
// the host. Android packs and unpacks with tar on the device (as root, or
// through run-as) via a scratch file under /data/local/tmp; simulators with
// the host's tar right in the data container; physical iOS devices through
// devicectl copies in a private directory, with a reinstall and an agent
// restart. An archive from a request is checked and written again by the
// daemon before anything changes; only that new archive is unpacked.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "adb/change_journal.h"
#include "adb/operations.h"
#include "adb/runner.h"
#include "adb/shell_safety.h"
#include "agent_comms/request_id.h"
#include "archive/archive.h"
#include "base/log.h"
#include "base/process.h"
#include "base/file_io.h"
#include "base/scratch_dir.h"
#include "base/text.h"
#include "grpc_server/android_launch.h"
#include "grpc_server/handler_support.h"
#include "ios/devicectl.h"
#include "ios/simctl.h"

namespace brevanto::grpc_server {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSaveFailed = "APP_STATE_SAVE_FAILED";
constexpr std::string_view kRestoreFailed = "APP_STATE_RESTORE_FAILED";

// Android.
constexpr std::string_view kAndroidDataRoot = "/data/data/";
// The same directory as seen by user 0, the path apps themselves use.
constexpr std::string_view kAndroidUserDataRoot = "/data/user/0/";
// The data directory's link to the app's native libraries points at the
// install's own folder, whose name changes with every install: a save leaves
// it out, and the archive a restore unpacks leaves out the one that earlier
// saves hold, so that the device's own link stays.
constexpr std::string_view kAndroidNativeLibraryLink = "lib";
constexpr std::string_view kAndroidExclusions = "--exclude=./cache --exclude=./code_cache --exclude=./lib";
// Directories "pm clear" leaves in the data directory.
constexpr std::string_view kAndroidCacheDirectories[] = {"cache", "code_cache"};
// The user ids Android gives apps (a data directory under /data/data is user 0's).
constexpr uint64_t kFirstAppUid = 10'000;
constexpr uint64_t kLastAppUid = 19'999;

// iOS.
const std::vector<std::string> kIosExclusions = {
    "--exclude=./Library/Caches", "--exclude=./Library/WebKit", "--exclude=./Library/SplashBoard",
    "--exclude=./Library/Saved Application State", "--exclude=./tmp"};
constexpr std::string_view kPhysicalSources[] = {"Documents", "Library", "tmp"};
constexpr uint64_t kAgentRestartTimeoutMs = 10'000;
constexpr std::string_view kNoAppBundle =
    "device.restoreAppState on a physical iOS device requires the app bundle path cached at startAgent time. "
    "Brevanto's CLI passes this automatically when `app` is set.";

// Space kept free where an archive is unpacked or re-packed, beyond what it
// takes: the device's data partition is every app's, and a full one stops
// more than this app.
constexpr uint64_t kDeviceSpaceMargin = uint64_t{256} << 20;
constexpr uint64_t kHostSpaceMargin = uint64_t{64} << 20;
// The same for the device's inodes: a file system out of them takes no new
// file, whatever its free blocks.
constexpr uint64_t kDeviceInodeMargin = 4096;

// Of tar's complaints after a failed pack, the first so many characters
// reach the reply.
constexpr size_t kTarComplaintChars = 8192;
// The names of the sockets and FIFOs a save leaves out, together.
constexpr size_t kMaxSpecialListing = 256 * 1024;

// Host scratch directories.
constexpr std::string_view kRepackedPrefix = "brevanto-app-state-archive-";
constexpr std::string_view kPhysicalScratchPrefix = "brevanto-app-state-";
constexpr std::string_view kRepackedName = "archive.tar.gz";

// What both RPCs have resolved before they touch a device.
struct AppStateCall {
  std::string id;
  std::string serial;
  std::string package;
  std::string path;
  device::Platform platform = device::Platform::Android;
};

StatusOr<AppStateCall> common_entry(BrevantoServiceImpl& service, const std::string& request_id,
                                    const std::string& package, const std::string& path, bool restoring) {
  AppStateCall call{.id = BrevantoServiceImpl::request_id(request_id), .serial = {}, .package = package, .path = path};
  auto serial = service.active_serial();
  if (!serial) return std::unexpected(serial.error());
  call.serial = std::move(*serial);
  if (auto valid = BrevantoServiceImpl::validate_package_name(package); !valid.ok()) return std::unexpected(valid);
  if (path.empty()) return std::unexpected(invalid_argument("path is required"));
  if (restoring) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return std::unexpected(invalid_argument("App state archive not found: " + path));
  }
  auto platform = service.require_platform();
  if (!platform) return std::unexpected(platform.error());
  call.platform = *platform;
  return call;
}

// The request's archive, checked and written again into a private
// directory: every road unpacks or pushes that new archive, so no tar program
// ever reads a header the daemon did not write.
struct CheckedArchive {
  std::optional<ScratchDir> dir{};
  std::string path{};
  archive::Summary summary{};
  uint64_t compressed_bytes = 0;
  std::optional<std::string> refusal{};
  // What the device's own check answered, when it stopped the re-pack.
  std::optional<std::string> device_failure{};
};

// "1.5 GiB".
std::string size_text(uint64_t bytes) {
  constexpr std::string_view kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  if (unit == 0) return fmt::format("{} bytes", bytes);
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// "1.5 GiB (1610612736 bytes)": the figures a refusal is about.
std::string bytes_text(uint64_t bytes) {
  std::string text = size_text(bytes);
  return text.ends_with(" bytes") ? text : fmt::format("{} ({} bytes)", text, bytes);
}

// What deflate may make of `bytes` at worst (stored blocks), with gzip's frame.
uint64_t compressed_bound(uint64_t bytes) { return bytes + (bytes >> 12) + (bytes >> 14) + (bytes >> 25) + 64; }

// The request's archive, checked and written again into a private
// directory: every road unpacks or pushes that new archive, so no tar program
// ever reads a header the daemon did not write. Nothing is written before the
// check has measured the new archive against the scratch space (and, for a
// physical iOS device, the tree unpacked there too).
// `device_fits`, when given, is asked first: a device that cannot hold the
// tree refuses it before the host writes anything (its error is then the
// device's failure, not the archive's refusal).
StatusOr<CheckedArchive> check_request_archive(
    const BrevantoServiceImpl& service, const std::string& path, const archive::Limits& limits,
    bool unpacked_in_scratch,
    const std::function<Result<void>(const archive::Summary&)>& device_fits = {}) {
  auto dir = ScratchDir::create(kRepackedPrefix);
  if (!dir) return std::unexpected(internal_error("tempdir: " + dir.error().outer()));
  CheckedArchive checked{.path = dir->file(kRepackedName)};
  const std::string scratch = dir->text();
  auto fits = [&](const archive::Summary& summary) -> Result<void> {
    if (device_fits) {
      if (auto held = device_fits(summary); !held) {
        checked.device_failure = held.error().outer();
        return held;
      }
    }
    auto free = service.host_free_bytes(scratch);
    if (!free) return fail(free.error());
    const uint64_t archives = summary.written_bytes + compressed_bound(summary.written_bytes);
    const uint64_t need = archives + (unpacked_in_scratch ? summary.unpacked_bytes : 0) + kHostSpaceMargin;
    if (need <= *free) return ok();
    return fail(fmt::format("not enough scratch space on the host: re-packing it needs {} and {} has {} free ({} "
                            "for the new archive uncompressed and compressed{}, {} kept free)",
                            bytes_text(need), scratch, bytes_text(*free), size_text(archives),
                            unpacked_in_scratch ? ", " + size_text(summary.unpacked_bytes) + " unpacked" : "",
                            size_text(kHostSpaceMargin)));
  };
  const archive::RepackSteps steps{
      .deadline = archive::Deadline{.at = archive::Clock::now() + limits.deadline, .allowed = limits.deadline},
      .before_writing = fits};
  auto summary = archive::repack_tar_gz_file(path, checked.path, limits, steps);
  checked.dir = std::move(*dir);
  if (checked.device_failure) return checked;
  if (!summary) {
    checked.refusal = summary.error().outer();
    BLOG_WARN(kLogTarget, "App state archive refused", log::text("local_path", path),
              log::text("reason", *checked.refusal));
    return checked;
  }
  checked.summary = *summary;
  std::error_code ec;
  checked.compressed_bytes = fs::file_size(checked.path, ec);
  return checked;
}

// Why `need` bytes do not fit into `free` with `margin` kept, or nothing.
std::optional<std::string> space_shortfall(std::string_view where, uint64_t unpacked, uint64_t archive_bytes,
                                           uint64_t margin, uint64_t free) {
  const uint64_t need = unpacked + archive_bytes + margin;
  if (need <= free) return std::nullopt;
  return fmt::format("Not enough space on {} to restore the app state: it needs {} and has {} free ({} unpacked{}, "
                     "{} kept free)",
                     where, bytes_text(need), bytes_text(free), size_text(unpacked),
                     archive_bytes ? ", " + size_text(archive_bytes) + " for the archive itself" : "",
                     size_text(margin));
}

// The folders a save's path names that are missing, made as the user's own
// and open to no one else's writes whatever the umask (0755 at most): in a
// folder another user may write to, the archive (an app's tokens and
// databases) could be replaced or taken away. Failures are left to the
// write that follows, which says what matters.
void create_parent_directories(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return;
  fs::path made;
  for (const auto& part : parent) {
    made /= part;
    if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}

// ---- Android ------------------------------------------------------------------

// What an archive of the app's data directory may hold: what a restore
// unpacks, and what a save brings to the host.
archive::Limits android_limits(const std::string& package) {
  archive::Limits limits;
  limits.kept_top_level_link = std::string(kAndroidNativeLibraryLink);
  limits.kept_top_level_directories = {std::string(kAndroidCacheDirectories[0]),
                                       std::string(kAndroidCacheDirectories[1])};
  limits.own_absolute_paths = {std::string(kAndroidDataRoot) + package, std::string(kAndroidUserDataRoot) + package};
  limits.exact_names = true;
  return limits;
}

// A restore's archive on the device. From the moment it may exist, every
// way out of the run removes it: explicitly before a reply is built, and at
// the latest when the run's frame goes. With a journal it is a journaled
// change: written down before it may exist, struck out once its removal is
// read back (and no device command that names it runs any more), and
// otherwise left for the device's return (or the next start) to remove.
class DeviceScratch {
 public:
  // `runner`: the package whose user unpacks it through run-as (and its
  // installation), or "" for root.
  DeviceScratch(std::string serial, adb::ChangeJournal* journal, std::string runner,
                std::optional<adb::AppInstallation> installation)
      : serial_(std::move(serial)),
        path_(fmt::format("{}{}{}", adb::kDeviceAppStatePrefix, agent_comms::new_request_id(),
                          adb::kDeviceAppStateSuffix)),
        journal_(journal),
        runner_(std::move(runner)),
        installation_(runner_.empty() ? std::nullopt : std::move(installation)) {}
  ~DeviceScratch() { remove(); }
  DeviceScratch(const DeviceScratch&) = delete;
  DeviceScratch& operator=(const DeviceScratch&) = delete;

  const std::string& path() const { return path_; }
  std::string quoted() const { return adb::shell_quote(path_); }
  // Fails, with the file never made, when the journal cannot take it.
  Result<void> may_exist() {
    if (journal_) {
      if (auto recorded = journal_->record(serial_, change()); !recorded) return recorded;
    }
    armed_ = true;
    return ok();
  }
  // The outcome is no reply's: a leftover file only takes space, and a
  // journaled one is removed later.
  void remove() {
    if (!armed_) return;
    armed_ = false;
    if (!journal_) {
      (void)adb::shell_lenient(serial_, "rm -f " + quoted());
      return;
    }
    if (auto removed = journal_->undo(serial_, change(), adb::timings().command_timeout); !removed) {
      BLOG_WARN(kLogTarget,
                fmt::format("{}; the journal keeps it until the device is seen again", removed.error().outer()),
                log::text("serial", serial_));
      journal_->leave_for_retry(serial_, change());
    }
  }

 private:
  adb::DeviceChange change() const { return adb::app_state_archive_change(path_, runner_, installation_); }

  std::string serial_;
  std::string path_;
  adb::ChangeJournal* journal_;
  std::string runner_;
  std::optional<adb::AppInstallation> installation_;
  bool armed_ = false;
};

// A number as the device's stat prints it.
bool device_number(std::string_view word, uint64_t& value) {
  if (word.empty() || word.size() > 19 || !std::all_of(word.begin(), word.end(), is_ascii_digit)) return false;
  value = std::stoull(std::string(word));
  return true;
}

// Whether a failed pack is the device's tar refusing --exclude, in its own
// words (toybox: "Unknown option", busybox and GNU: "unrecognized option"):
// the one failure a pack without exclusions mends.
bool tar_refused_exclude(std::string_view error) {
  if (error.find("exclude") == std::string_view::npos) return false;
  for (std::string_view refusal : {"nknown option", "nrecognized option", "nvalid option", "not supported"}) {
    if (error.find(refusal) != std::string_view::npos) return true;
  }
  return false;
}

// The size of the app's data as `du -s -k` prints it ("{KiB}\t{path}").
Result<uint64_t> android_data_bytes(const std::string& serial, const std::string& prefix, const std::string& data_dir,
                                    std::chrono::nanoseconds timeout) {
  auto output = adb::shell_with_timeout(serial, fmt::format("{}du -s -k {}", prefix, data_dir), timeout);
  if (!output) return fail("Failed to read the size of the app's data on the device: " + output.error().outer());
  auto words = split_white_space(trim(*output));
  uint64_t kib = 0;
  if (words.empty() || !device_number(words[0], kib) || kib > UINT64_MAX / 1024) {
    return fail(fmt::format("Failed to read the size of the app's data on the device: du printed {}",
                            debug_quote(trim(*output))));
  }
  return kib * 1024;
}

// The archive streams to the host on exec-out, which passes no exit status
// back and sends the command's two streams as one: the device's shell keeps
// tar's complaints apart and writes them last, after its exit status and a
// mark that holds a fresh UUID, which no app's data can foresee (see
// PackEndView).
// The pack's command, run by the device's shell (mksh): tar writes the
// archive on its standard output (fd 3 within), its complaints go into `e`.
// They are written with the shell's own `print`, cut to what a reply can
// carry: an external printf would take them as one argument, which the
// system refuses past 128 KiB, and the pack's end would never come.
std::string pack_command(const std::string& prefix, std::string_view exclusions, const std::string& data_dir,
                         const std::string& mark) {
  return fmt::format(
      "{{ e=$({}tar czf - {}{}-C {} . 2>&1 >&3); s=$?; [ ${{#e}} -le {} ] || e=\"${{e:0:{}}} [cut]\"; echo; "
      "echo \"{} $s\"; print -rn -- \"$e\"; }} 3>&1",
      prefix, exclusions, exclusions.empty() ? "" : " ", data_dir, kTarComplaintChars, kTarComplaintChars, mark);
}

// A name as tar's --exclude reads it: a glob, whose own characters are
// written escaped so that they stand for themselves.
std::string exclude_pattern(std::string_view name) {
  std::string pattern;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// The app's files that are neither regular files, directories nor symbolic
// links (sockets, FIFOs, device files): the device's tar stops on a socket,
// and a restore refuses every such member. Their names relative to the data
// directory ("./files/sock"), read as the user that packs.
Result<std::vector<std::string>> android_special_files(const std::string& serial, const std::string& prefix,
                                                       const std::string& package, std::chrono::nanoseconds timeout) {
  const std::string root = std::string(kAndroidDataRoot) + package;
  std::string listed;
  auto found = adb::exec_out_streaming(
      serial,
      fmt::format("{}find {} ! -type f ! -type d ! -type l -print0 2>/dev/null", prefix, adb::shell_quote(root)),
      timeout, [&](std::string_view bytes) -> Result<void> {
        if (listed.size() + bytes.size() > kMaxSpecialListing) {
          return fail(fmt::format("the app's data holds more special files than a save leaves out (their names pass "
                                  "{})",
                                  bytes_text(kMaxSpecialListing)));
        }
        listed.append(bytes);
        return ok();
      });
  if (!found) return fail("Failed to list the app's sockets and FIFOs: " + found.error().outer());
  std::vector<std::string> names;
  for (size_t at = 0; at < listed.size();) {
    const size_t end = listed.find('\0', at);
    if (end == std::string::npos) break;  // cut: the rest is no whole name
    const std::string_view path = std::string_view(listed).substr(at, end - at);
    at = end + 1;
    if (!path.starts_with(root + "/")) continue;
    names.push_back("./" + std::string(path.substr(root.size() + 1)));
  }
  return names;
}

}  // namespace

std::optional<PackEndView> find_pack_end(std::string_view tail, uint64_t tail_offset, std::string_view mark) {
  const std::string start = "\n" + std::string(mark) + " ";
  const size_t at = tail.rfind(start);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = tail.substr(at + start.size());
  const size_t line_end = rest.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view status = rest.substr(0, line_end);
  if (status.empty() || status.size() > 3 || !std::all_of(status.begin(), status.end(), is_ascii_digit)) {
    return std::nullopt;
  }
  return PackEndView{.archive_bytes = tail_offset + at, .status = std::stoi(std::string(status)),
                     .errors = rest.substr(line_end + 1)};
}

namespace {

// The bytes of the pack's stream: written to `file` as they come, with the
// last kPackTailBytes kept to find its end.
class PackStream {
 public:
  PackStream(int fd, uint64_t max_bytes) : fd_(fd), max_bytes_(max_bytes) {}
  Result<void> take(std::string_view bytes) {
    if (received_ + bytes.size() > max_bytes_) {
      return fail(fmt::format("the device sent more than {}", bytes_text(max_bytes_)));
    }
    if (auto written = file_io::write_all(fd_, bytes); !written) {
      return fail("cannot write the archive on the host: " + written.error().outer());
    }
    received_ += bytes.size();
    tail_.append(bytes);
    if (tail_.size() > 2 * kPackTailBytes) tail_.erase(0, tail_.size() - kPackTailBytes);
    return ok();
  }
  std::string_view tail() const { return tail_; }
  uint64_t tail_offset() const { return received_ - tail_.size(); }
  uint64_t received() const { return received_; }
  // Back to nothing, for a second pack.
  Result<void> restart() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
      return fail("cannot write the archive on the host: " + os_error_text(errno));
    }
    received_ = 0;
    tail_.clear();
    return ok();
  }

 private:
  // Room for tar's complaints after the archive; more are cut off.
  static constexpr size_t kPackTailBytes = 1 << 20;
  int fd_;
  uint64_t max_bytes_;
  uint64_t received_ = 0;
  std::string tail_;
};

ActionResponse android_save(BrevantoServiceImpl& service, const AppStateCall& call) {
  const auto& timings = service.timings;
  const std::string package = adb::shell_quote(call.package);
  const std::string data_dir = adb::shell_quote(std::string(kAndroidDataRoot) + call.package);

  if (auto stopped = adb::shell(call.serial, force_stop_command(call.package)); !stopped) {
    BLOG_WARN(kLogTarget, fmt::format("Failed to force-stop app before save: {}", stopped.error().outer()),
              log::text("pkg", call.package));
  }
  const std::string prefix = adb::shell_is_root(call.serial) ? "" : "run-as " + package + " ";
  // The pack's bound grows with the data it packs, as the unpack's does, and
  // the transfer's with what it sends, as the push's does.
  auto bytes_of_data = android_data_bytes(call.serial, prefix, data_dir, timings.app_state_owner_lookup_timeout);
  if (!bytes_of_data) return service.action_error(call.id, std::string(kSaveFailed), bytes_of_data.error().outer());
  const std::chrono::nanoseconds bound =
      app_state_pack_bound(timings, *bytes_of_data) + app_state_push_bound(timings, *bytes_of_data);

  // Streamed to the host: the app's user may write nowhere outside its own
  // data, and nothing is left on the device.
  create_parent_directories(call.path);
  auto pending = PendingFile::create_beside(call.path);
  if (!pending) {
    return service.action_error(call.id, std::string(kSaveFailed),
                                "Failed to write the app state archive: " + pending.error().outer());
  }
  const archive::Limits limits = android_limits(call.package);
  PackStream stream(pending->fd(), limits.max_compressed_bytes + (uint64_t{1} << 20));
  // What a restore would refuse, and the device's tar may stop on, is left
  // out, and said.
  auto specials = android_special_files(call.serial, prefix, call.package, timings.app_state_owner_lookup_timeout);
  if (!specials) return service.action_error(call.id, std::string(kSaveFailed), specials.error().outer());
  std::string exclusions(kAndroidExclusions);
  if (!specials->empty()) {
    std::string names;
    for (const auto& name : *specials) {
      names += (names.empty() ? "" : ", ") + debug_quote(lossy_utf8(name));
      exclusions += " " + adb::shell_quote("--exclude=" + exclude_pattern(name));
    }
    BLOG_WARN(kLogTarget,
              fmt::format("Left out of the app state archive of {}: {} (sockets, FIFOs and device files, which a "
                          "restore refuses)",
                          call.package, names),
              log::text("pkg", call.package));
  }
  const std::string mark = "brevanto-app-state-end-" + agent_comms::new_request_id();
  const auto started = std::chrono::steady_clock::now();
  auto waited = [&] {
    return format_duration(std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
  };
  auto pack = [&](std::string_view exclusions) -> Result<PackEndView> {
    if (auto fresh = stream.restart(); !fresh) return fail(std::move(fresh.error()));
    auto sent = adb::exec_out_streaming(call.serial, pack_command(prefix, exclusions, data_dir, mark), bound,
                                        [&](std::string_view bytes) { return stream.take(bytes); });
    if (!sent) return fail(std::move(sent.error()));
    if (!sent->success()) {
      return fail(fmt::format("adb command failed (exit {}): {}", sent->status_text(), sent->stderr_text()));
    }
    auto end = find_pack_end(stream.tail(), stream.tail_offset(), mark);
    if (!end) {
      return fail(fmt::format("the stream from the device ended before the pack did ({} came)",
                              bytes_text(stream.received())));
    }
    if (end->status != 0) {
      return fail(fmt::format("the device's tar failed (exit status: {}): {}", end->status,
                              trim(lossy_utf8(end->errors))));
    }
    return *end;
  };
  auto packed = pack(exclusions);
  if (!packed && tar_refused_exclude(packed.error().outer())) {
    BLOG_DEBUG(kLogTarget, "tar with --exclude failed, retrying without exclusions");
    packed = pack("");
  }
  if (!packed) {
    return service.action_error(call.id, std::string(kSaveFailed),
                                fmt::format("Failed to archive app data (waited {}): {}", waited(),
                                            packed.error().outer()));
  }
  // Only the archive stays, checked whole: the gzip stream and the tar
  // within end where they should, and a restore would take it.
  if (::ftruncate(pending->fd(), static_cast<off_t>(packed->archive_bytes)) != 0) {
    return service.action_error(call.id, std::string(kSaveFailed),
                                "Failed to write the app state archive: " + os_error_text(errno));
  }
  if (auto checked = archive::check_tar_gz_fd(pending->fd(), limits); !checked) {
    return service.action_error(call.id, std::string(kSaveFailed),
                                "The app state archive the device sent was refused: " + checked.error().outer());
  }
  if (auto placed = pending->place(); !placed) {
    return service.action_error(call.id, std::string(kSaveFailed),
                                "Failed to write the app state archive: " + placed.error().outer());
  }
  BLOG_INFO(kLogTarget, "App state saved", log::text("pkg", call.package), log::text("local_path", call.path));
  return BrevantoServiceImpl::success_action_response(call.id);
}

// The owner the restored files get: read from the data directory before
// anything changes (the unpack must not decide it), and only an app's.
Result<std::string> android_app_uid(BrevantoServiceImpl& service, const AppStateCall& call,
                                    const std::string& data_dir) {
  auto owner = adb::shell_lenient_with_timeout(call.serial, "stat -c '%u' " + data_dir,
                                               service.timings.app_state_owner_lookup_timeout);
  if (!owner) return fail("Failed to determine app UID via stat: " + owner.error().outer());
  std::string uid(trim(*owner));
  if (uid.empty()) return fail("Failed to determine app UID: stat returned empty output");
  bool digits = uid.size() <= 9 && std::all_of(uid.begin(), uid.end(), is_ascii_digit);
  uint64_t value = digits ? std::stoull(uid) : 0;
  if (!digits || value < kFirstAppUid || value > kLastAppUid) {
    return fail(fmt::format("Failed to determine app UID: the data directory belongs to {}, which is not an app's "
                            "user id ({} to {})",
                            debug_quote(uid), kFirstAppUid, kLastAppUid));
  }
  return std::to_string(value);
}

// The free space of the file system that holds the app's data directory, as
// `stat -f` gives it: available blocks and their size, free and total
// inodes. A file system that counts no inodes (a total of 0) has no inode
// figure.
struct DeviceFreeSpace {
  uint64_t bytes = 0;
  std::optional<uint64_t> inodes{};
};

Result<DeviceFreeSpace> device_free_space(const std::string& serial, const std::string& prefix,
                                          const std::string& data_dir, std::chrono::nanoseconds timeout) {
  auto output =
      adb::shell_with_timeout(serial, fmt::format("{}stat -f -c '%a %S %d %c' {}", prefix, data_dir), timeout);
  if (!output) return fail("Failed to read the free space on the device: " + output.error().outer());
  auto words = split_white_space(trim(*output));
  uint64_t blocks = 0, block_size = 0, free_inodes = 0, total_inodes = 0;
  if (words.size() != 4 || !device_number(words[0], blocks) || !device_number(words[1], block_size) ||
      !device_number(words[2], free_inodes) || !device_number(words[3], total_inodes) || block_size == 0 ||
      blocks > UINT64_MAX / block_size) {
    return fail(fmt::format("Failed to read the free space on the device: stat printed {}", debug_quote(trim(*output))));
  }
  DeviceFreeSpace free{.bytes = blocks * block_size};
  if (total_inodes > 0) free.inodes = free_inodes;
  return free;
}

// What a restore on an Android device reads before anything changes: who
// runs its commands, the owner its files get, and the data partition's free
// space, which the tree is held against before the host writes the new
// archive and the archive again once it is written.
struct AndroidPreflight {
  bool root = false;
  std::string prefix;  // "run-as '{package}' " unless root
  std::string uid;     // root only
  // Which installation of the app the restore works on: a recovery tells
  // by it an app installed again since, whose data is another's.
  adb::AppInstallation installation{};
  DeviceFreeSpace free{};
};

// Why the tree (and the archive beside it, `archive_bytes`, 0 while it is
// not written yet) does not fit into the device's free space, or nothing.
std::optional<std::string> device_shortfall(const archive::Summary& summary, uint64_t archive_bytes,
                                            const DeviceFreeSpace& free) {
  if (auto short_of = space_shortfall("the device's data partition", summary.unpacked_bytes, archive_bytes,
                                      kDeviceSpaceMargin, free.bytes)) {
    return short_of;
  }
  if (!free.inodes) return std::nullopt;  // blocks alone
  // A file or directory each member, and the archive itself.
  const uint64_t need = summary.written_members + 1 + kDeviceInodeMargin;
  if (need <= *free.inodes) return std::nullopt;
  return fmt::format("Not enough free inodes on the device's data partition to restore the app state: it needs {} "
                     "and has {} free ({} members, 1 for the archive itself, {} kept free)",
                     need, *free.inodes, summary.written_members, kDeviceInodeMargin);
}

Result<void> android_preflight(BrevantoServiceImpl& service, const AppStateCall& call, const archive::Summary& summary,
                               AndroidPreflight& pre) {
  const std::string data_dir = adb::shell_quote(std::string(kAndroidDataRoot) + call.package);
  pre.root = adb::shell_is_root(call.serial);
  pre.prefix = pre.root ? "" : "run-as " + adb::shell_quote(call.package) + " ";
  if (pre.root) {
    auto found = android_app_uid(service, call, data_dir);
    if (!found) return fail(std::move(found.error()));
    pre.uid = std::move(*found);
  }
  auto installation =
      adb::read_app_installation(call.serial, call.package, service.timings.app_state_owner_lookup_timeout);
  if (!installation) return fail("Failed to read the app's installation: " + installation.error().outer());
  pre.installation = std::move(*installation);
  // A cut restore's files get the user id the system gives the app: the
  // one its data directory shows must be that one.
  if (pre.root && pre.uid != pre.installation.uid) {
    return fail(fmt::format("Failed to determine app UID: the data directory belongs to {}, but the system gives the "
                            "app the user id {}",
                            pre.uid, pre.installation.uid));
  }
  // The pushed archive and its unpacked tree share the data partition, and
  // nothing frees space before the unpack (the old data goes only then).
  auto free = device_free_space(call.serial, pre.prefix, data_dir, service.timings.app_state_owner_lookup_timeout);
  if (!free) return fail(std::move(free.error()));
  pre.free = *free;
  if (auto short_of = device_shortfall(summary, 0, pre.free)) return fail(*short_of);
  return ok();
}

ActionResponse android_restore(BrevantoServiceImpl& service, const AppStateCall& call, const CheckedArchive& checked,
                               const AndroidPreflight& pre) {
  const std::string& archive = checked.path;
  const auto& timings = service.timings;
  const uint64_t members = checked.summary.written_members;
  DeviceScratch scratch(call.serial, service.journal.get(), pre.root ? "" : call.package, pre.installation);
  const std::string data_dir = adb::shell_quote(std::string(kAndroidDataRoot) + call.package);
  const std::pair<std::string, std::string> app{call.serial, call.package};
  bool cleared = false;
  // The restore's journal entry, from `pm clear` until the app is whole.
  const std::string owner = pre.root ? pre.uid : "";
  bool restore_journaled = false;
  const auto restore_change = [&](bool unpacked) {
    return adb::app_state_restore_change(call.package, owner, unpacked, scratch.path(), pre.installation);
  };
  auto failed = [&](std::string message) {
    scratch.remove();
    if (restore_journaled) {
      // The restore failed: the app is cleared, whoever does it. Now when
      // the device answers (a step that just failed is not tried again);
      // otherwise as soon as it is seen again (SetDevice, a listing), or by
      // the shutdown or the next daemon.
      const adb::DeviceChange clear = restore_change(false);
      // The shutdown's clean-up may have put the app right meanwhile and
      // struck the entry out: it is not written again for an undo that
      // would now find the device's commands ended.
      auto still_held = service.journal->update_held(call.serial, clear);
      if (still_held && !*still_held) {
        message += "; the daemon's clean-up already put the app's data right";
      } else if (auto resolved = service.journal->undo(call.serial, clear, adb::timings().command_timeout)) {
        message += "; the app's data was cleared and not restored";
      } else {
        BLOG_WARN(kLogTarget, fmt::format("{}; the journal keeps it", resolved.error().outer()),
                  log::text("serial", call.serial), log::text("pkg", call.package));
        service.journal->leave_for_retry(call.serial, clear);
        message += "; the app's data may be partly gone and was not restored: it is cleared once the device answers";
      }
    }
    // A restore the shutdown cut stays for its clean-up to name.
    if (cleared && !adb::device_calls_ended()) service.app_data_cleared.write()->erase(app);
    return service.action_error(call.id, std::string(kRestoreFailed), message);
  };

  // The same reading, now with the archive's own size beside the tree.
  if (auto short_of = device_shortfall(checked.summary, checked.compressed_bytes, pre.free)) return failed(*short_of);
  if (auto stopped = adb::shell(call.serial, force_stop_command(call.package)); !stopped) {
    BLOG_WARN(kLogTarget, fmt::format("Failed to force-stop app before restore: {}", stopped.error().outer()),
              log::text("pkg", call.package));
  }
  if (auto journaled = scratch.may_exist(); !journaled) {
    return failed("Failed to push app state archive: " + journaled.error().outer());
  }
  // adb push keeps the file's mode: through run-as the app's user reads it
  // (the directory it lies in stays private on the host).
  {
    std::error_code ec;
    fs::permissions(archive, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read, ec);
    if (ec) return failed("Failed to push app state archive: cannot make it readable: " + ec.message());
  }
  if (auto pushed = adb::push_file_with_timeout(call.serial, archive, scratch.path(),
                                                app_state_push_bound(timings, checked.compressed_bytes));
      !pushed) {
    return failed("Failed to push app state archive: " + pushed.error().outer());
  }
  // From here the app's data may be gone until the last step ends: the
  // journal holds the restore until its files have their owner and labels,
  // so that whatever cuts it, the app is left whole or cleared.
  if (auto journaled = service.journal->record(call.serial, restore_change(false)); !journaled) {
    return failed("Failed to clear app data: " + journaled.error().outer());
  }
  restore_journaled = true;
  service.app_data_cleared.write()->insert(app);
  cleared = true;
  auto clear = adb::shell(call.serial, clear_data_command(call.package));
  if (!clear) return failed("Failed to clear app data: " + clear.error().outer());
  if (auto failure = pm_clear_failure(*clear)) return failed("pm clear failed: " + *failure);

  // -o: no owner from the archive (it holds none; the flag makes sure).
  const std::string unpack = fmt::format("{}tar xozf {} -C {}", pre.prefix, scratch.quoted(), data_dir);
  if (auto unpacked = adb::shell_with_timeout(
          call.serial, unpack, app_state_unpack_bound(timings, checked.summary.unpacked_bytes, members));
      !unpacked) {
    return failed("Failed to extract app state archive: " + unpacked.error().outer());
  }

  if (pre.root) {
    // Known unpacked: a cut from here gives the files their owner and labels.
    if (auto noted = service.journal->update(call.serial, restore_change(true)); !noted) {
      BLOG_WARN(kLogTarget,
                fmt::format("The journal could not note that the restore of {} was unpacked: {}", call.package,
                            noted.error().outer()),
                log::text("pkg", call.package));
    }
    // Files unpacked by root belong to root: give them the app's owner and labels.
    if (auto owned = adb::shell_with_timeout(call.serial, adb::app_data_owner_command(pre.uid, data_dir),
                                             app_state_fix_bound(timings, members));
        !owned) {
      return failed("Failed to fix ownership on restored app state: " + owned.error().outer());
    }
    if (auto labelled = adb::shell_with_timeout(call.serial, "restorecon -R " + data_dir,
                                                app_state_fix_bound(timings, members));
        !labelled) {
      return failed("Failed to fix SELinux context on restored app state: " + labelled.error().outer());
    }
  }
  // The steps above each answered: the app is whole.
  service.journal->forget(call.serial, restore_change(pre.root));
  restore_journaled = false;
  service.app_data_cleared.write()->erase(app);
  cleared = false;
  scratch.remove();
  BLOG_INFO(kLogTarget, "App state restored", log::text("pkg", call.package), log::text("local_path", call.path));
  return BrevantoServiceImpl::success_action_response(call.id);
}

// ---- iOS ----------------------------------------------------------------------

// The host's tar, with its own deadline. Errors: "Failed to run tar: {}" when
// it cannot start, "{failed_text}: {stderr}" when it fails.
Result<void> run_host_tar(std::vector<std::string> args, std::chrono::nanoseconds timeout,
                          std::string_view failed_text) {
  auto output = process::run(process::Command{.program = "tar", .args = std::move(args)}, timeout);
  if (!output) {
    if (output.error().kind() == ErrorKind::Timeout) {
      return fail(fmt::format("{}: did not finish within {}", failed_text, format_duration(timeout)));
    }
    return fail("Failed to run tar: " + output.error().outer());
  }
  if (!output->success()) return fail(fmt::format("{}: {}", failed_text, output->stderr_text()));
  return ok();
}

Result<void> pack_on_host(const BrevantoServiceImpl& service, const std::string& archive, const std::string& source) {
  std::vector<std::string> args = {"czf", adb::safe_host_path(archive)};
  args.insert(args.end(), kIosExclusions.begin(), kIosExclusions.end());
  args.insert(args.end(), {"-C", adb::safe_host_path(source), "."});
  return run_host_tar(std::move(args), service.timings.app_state_host_tar_timeout, "tar failed");
}

// Packs into a new file beside `path`, which takes its place once the pack
// has ended well: a failed or cut save leaves the earlier archive there.
Result<void> pack_into_place(const BrevantoServiceImpl& service, const std::string& path, const std::string& source) {
  create_parent_directories(path);
  auto pending = PendingFile::create_beside(path);
  if (!pending) return fail("Failed to write the app state archive: " + pending.error().outer());
  if (auto packed = pack_on_host(service, pending->path().string(), source); !packed) return packed;
  if (auto placed = pending->place(); !placed) {
    return fail("Failed to write the app state archive: " + placed.error().outer());
  }
  return ok();
}

// Only an archive the daemon wrote comes here. Files get the daemon's user
// as owner.
Result<void> unpack_on_host(const BrevantoServiceImpl& service, const std::string& archive,
                            const std::string& target) {
  return run_host_tar({"xzf", adb::safe_host_path(archive), "--no-same-owner", "-C", adb::safe_host_path(target)},
                      service.timings.app_state_host_tar_timeout, "tar extract failed");
}

ActionResponse simulator_save(BrevantoServiceImpl& service, const AppStateCall& call) {
  const auto& tools = service.timings.ios_device;
  auto container = ios::device::get_app_container(call.serial, call.package, tools);
  if (!container) {
    return service.action_error(call.id, std::string(kSaveFailed),
                                "Failed to locate app container: " + container.error().outer());
  }
  (void)ios::device::terminate_app(call.serial, call.package, tools);
  if (auto packed = pack_into_place(service, call.path, *container); !packed) {
    return service.action_error(call.id, std::string(kSaveFailed), packed.error().outer());
  }
  BLOG_INFO(kLogTarget, "iOS app state saved", log::text("pkg", call.package), log::text("local_path", call.path));
  return BrevantoServiceImpl::success_action_response(call.id);
}

StatusOr<ActionResponse> physical_save(BrevantoServiceImpl& service, const AppStateCall& call) {
  auto scratch = ScratchDir::create(kPhysicalScratchPrefix);
  if (!scratch) return std::unexpected(internal_error("tempdir: " + scratch.error().outer()));
  if (auto copied = ios::device::copy_app_container_from_device(call.serial, call.package, scratch->text(),
                                                                service.timings.ios_device);
      !copied) {
    return service.action_error(call.id, std::string(kSaveFailed),
                                "devicectl copy from failed: " + copied.error().outer());
  }
  if (auto packed = pack_into_place(service, call.path, scratch->text()); !packed) {
    return service.action_error(call.id, std::string(kSaveFailed), packed.error().outer());
  }
  BLOG_INFO(kLogTarget, "iOS physical app state saved", log::text("pkg", call.package),
            log::text("local_path", call.path));
  return BrevantoServiceImpl::success_action_response(call.id);
}

ActionResponse simulator_restore(BrevantoServiceImpl& service, const AppStateCall& call, const CheckedArchive& checked) {
  const std::string& archive = checked.path;
  const auto& tools = service.timings.ios_device;
  (void)ios::device::terminate_app(call.serial, call.package, tools);
  auto container = ios::device::get_app_container(call.serial, call.package, tools);
  if (!container) {
    return service.action_error(call.id, std::string(kRestoreFailed),
                                "Failed to locate app container: " + container.error().outer());
  }
  // Before the container is emptied.
  auto free = service.host_free_bytes(*container);
  if (!free) return service.action_error(call.id, std::string(kRestoreFailed), free.error().outer());
  if (auto short_of = space_shortfall("the simulator's file system", checked.summary.unpacked_bytes, 0,
                                      kHostSpaceMargin, *free)) {
    return service.action_error(call.id, std::string(kRestoreFailed), *short_of);
  }
  if (auto cleared = ios::device::clear_container(*container); !cleared) {
    BLOG_WARN(kLogTarget, "clear_container failed, continuing", log::text("pkg", call.package),
              log::text("error", cleared.error().outer()));
  }
  if (auto unpacked = unpack_on_host(service, archive, *container); !unpacked) {
    return service.action_error(call.id, std::string(kRestoreFailed), unpacked.error().outer());
  }
  BLOG_INFO(kLogTarget, "iOS simulator app state restored", log::text("pkg", call.package),
            log::text("local_path", call.path), log::text("container", *container));
  return BrevantoServiceImpl::success_action_response(call.id);
}

StatusOr<ActionResponse> physical_restore(BrevantoServiceImpl& service, const AppStateCall& call,
                                          const CheckedArchive& checked) {
  const std::string& archive = checked.path;
  auto scratch = ScratchDir::create(kPhysicalScratchPrefix);
  if (!scratch) return std::unexpected(internal_error("tempdir: " + scratch.error().outer()));
  auto failed = [&](std::string message) {
    return service.action_error(call.id, std::string(kRestoreFailed), message);
  };
  if (auto unpacked = unpack_on_host(service, archive, scratch->text()); !unpacked) {
    return failed(unpacked.error().outer());
  }
  std::vector<std::string> sources;
  for (std::string_view name : kPhysicalSources) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(scratch->path() / name, ec))) sources.push_back(scratch->file(name));
  }
  if (sources.empty()) return failed("Archive contained no Documents/Library/tmp directories");

  std::optional<agent_comms::IosAgentConfig> config = *service.ios_agent_config.read();
  if (!config || !config->app_path) return failed(std::string(kNoAppBundle));

  if (auto reinstalled = service.reinstall_on_physical_ios(call.serial, call.package, *config,
                                                          "Pre-restore uninstall failed, continuing");
      !reinstalled) {
    return failed("Pre-restore reinstall failed: " + reinstalled.error().outer());
  }
  if (auto copied =
          ios::device::copy_app_container_to_device(call.serial, call.package, sources, service.timings.ios_device);
      !copied) {
    return failed("devicectl copy to failed: " + copied.error().outer());
  }
  BLOG_INFO(kLogTarget, "iOS physical app state restored", log::text("pkg", call.package),
            log::text("local_path", call.path));
  if (auto restarted = service.restart_ios_agent_for_app(call.serial, call.package, kAgentRestartTimeoutMs, false);
      !restarted) {
    return failed("Agent restart after restore failed: " + restarted.error().outer());
  }
  return BrevantoServiceImpl::success_action_response(call.id);
}

}  // namespace

Result<uint64_t> host_free_bytes_of(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return fail(fmt::format("cannot read the free space of {}: {}", path, os_error_text(errno)));
  }
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

std::chrono::nanoseconds app_state_push_bound(const Timings& timings, uint64_t bytes) {
  return timings.app_state_push_base +
         std::chrono::seconds(bytes / std::max<uint64_t>(timings.app_state_push_bytes_per_second, 1));
}

std::chrono::nanoseconds app_state_unpack_bound(const Timings& timings, uint64_t bytes, uint64_t members) {
  return timings.app_state_device_tar_timeout +
         std::chrono::seconds(bytes / std::max<uint64_t>(timings.app_state_unpack_bytes_per_second, 1)) +
         std::chrono::seconds(members / std::max<uint64_t>(timings.app_state_members_per_second, 1));
}

std::chrono::nanoseconds app_state_pack_bound(const Timings& timings, uint64_t bytes) {
  return app_state_unpack_bound(timings, bytes, 0);
}

std::chrono::nanoseconds app_state_fix_bound(const Timings& timings, uint64_t members) {
  return timings.app_state_fix_timeout +
         std::chrono::seconds(members / std::max<uint64_t>(timings.app_state_members_per_second, 1));
}

bool BrevantoServiceImpl::cleanup_app_state() {
  auto cleared = app_data_cleared.write();
  for (const auto& [serial, package] : *cleared) {
    BLOG_WARN(kLogTarget, fmt::format("The app state restore of {} on {} was cut after `pm clear`: the app's data was "
                                      "cleared and not restored",
                                      package, serial),
              log::text("serial", serial), log::text("pkg", package));
  }
  return cleared->empty();
}

grpc::Status BrevantoServiceImpl::save_app_state(const rpc::CallContext&, const SaveAppStateRequest& request,
                                                 ActionResponse& reply) {
  auto span = handler_span("save_app_state");
  auto call = common_entry(*this, request.request_id(), request.package_name(), request.path(), false);
  if (!call) return call.error();
  if (call->platform == device::Platform::Android) {
    // Never an archive of data half restored.
    if (grpc::Status whole = require_app_data_whole(call->serial, call->package); !whole.ok()) return whole;
    return reply_with(android_save(*this, *call), reply);
  }
  if (is_active_ios_physical()) return reply_with(physical_save(*this, *call), reply);
  return reply_with(simulator_save(*this, *call), reply);
}

grpc::Status BrevantoServiceImpl::restore_app_state(const rpc::CallContext&, const RestoreAppStateRequest& request,
                                                    ActionResponse& reply) {
  auto span = handler_span("restore_app_state");
  auto call = common_entry(*this, request.request_id(), request.package_name(), request.path(), true);
  if (!call) return call.error();
  const bool android = call->platform == device::Platform::Android;
  const archive::Limits limits = android ? android_limits(call->package) : archive::Limits{};
  // One restore at a time: each holds scratch space for as long as it runs,
  // and the device's space is read for one archive, not for several.
  std::unique_lock one_at_a_time(app_state_restore, std::defer_lock);
  if (!one_at_a_time.try_lock_for(timings.app_state_restore_wait)) {
    reply = action_error(call->id, std::string(kRestoreFailed),
                         fmt::format("Another app state restore was still running after {}",
                                     format_duration(timings.app_state_restore_wait)));
    return grpc::Status::OK;
  }
  const bool physical = !android && is_active_ios_physical();
  // Nothing on the device or the host changes before the archive has passed,
  // and the device is asked whether it holds the tree before the host writes it.
  AndroidPreflight preflight;
  std::function<Result<void>(const archive::Summary&)> device_fits;
  if (android) {
    device_fits = [&](const archive::Summary& summary) { return android_preflight(*this, *call, summary, preflight); };
  }
  auto checked = check_request_archive(*this, call->path, limits, physical, device_fits);
  if (!checked) return checked.error();
  if (checked->device_failure) {
    reply = action_error(call->id, std::string(kRestoreFailed), *checked->device_failure);
    return grpc::Status::OK;
  }
  if (checked->refusal) {
    reply = action_error(call->id, std::string(kRestoreFailed), "App state archive refused: " + *checked->refusal);
    return grpc::Status::OK;
  }
  if (android) return reply_with(android_restore(*this, *call, *checked, preflight), reply);
  if (physical) return reply_with(physical_restore(*this, *call, *checked), reply);
  return reply_with(simulator_restore(*this, *call, *checked), reply);
}

}  // namespace brevanto::grpc_server
