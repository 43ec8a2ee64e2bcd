// What the daemon changed on each Android device and has not undone yet, kept
// on disk per device serial (~/.brevanto/journal), so that what a killed run
// left behind is undone by the next one: each change is written down before
// it is made and struck out once it is undone. The file is outside data when
// it is read back: its size is capped, every line is checked, and only values
// of the shapes the daemon itself makes ever reach a device command.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adb/parsers.h"
#include "base/error.h"
#include "base/fd.h"

namespace brevanto::adb {

// In the order an undo takes them: the traffic first, files last.
enum class ChangeKind : uint8_t {
  Redirect, HttpProxy, Reverse, CaOverlay, CaFile, Recording, AppStateArchive, AppStateRestore
};

struct DeviceChange {
  ChangeKind kind = ChangeKind::Redirect;
  // HttpProxy and Reverse: the device port. Redirect: the device port the
  // chain's rules redirect to, so that the undo removes only a chain of the
  // capture's own rules (0 in a line an earlier version wrote).
  uint16_t port = 0;
  // Reverse: the host port the capture mapped the device port to, so that
  // the undo removes only that mapping (0 in a line an earlier version wrote).
  uint16_t host_port = 0;
  // CaFile: the SHA-256 of the certificate put there (64 lower-case hex
  // digits), so that the undo removes only a file that still holds it
  // (empty in a line an earlier version wrote).
  std::string digest{};
  // CaFile, Recording and AppStateArchive: the file on the device.
  // AppStateRestore: the archive it unpacks, when known (a restore journaled
  // by an earlier version names none), whose name is in the command lines
  // of the device's processes that work on it.
  std::string path{};
  // HttpProxy: the device's own setting before the capture ("host:port"),
  // put back by the undo; empty when it had none.
  std::string earlier{};
  // AppStateRestore: the app, the owner its files are given (its user id;
  // empty when the restore ran as the app through run-as) and whether the
  // unpack was seen to finish. AppStateArchive: the app whose user works on
  // the file through run-as (empty: the shell's own user, root).
  std::string package{};
  std::string owner{};
  bool unpacked = false;
  // AppStateRestore, and AppStateArchive with a package: the installation
  // of the app the restore worked on, so that an app uninstalled and
  // installed again since is known for a new one (none in a line an earlier
  // version wrote).
  std::optional<AppInstallation> installation{};

  bool operator==(const DeviceChange&) const = default;
};

// Whether two entries stand for the same change on the device, and so take
// one line: the proxy setting is one value whatever port a capture wrote
// into it (the first entry's earlier value is the device's own).
bool same_change(const DeviceChange& a, const DeviceChange& b);

// The redirect chain and its jump from OUTPUT, its rules redirecting to `device_port`.
DeviceChange redirect_change(uint16_t device_port = 0);
// `settings put global http_proxy 127.0.0.1:{port}`, over the device's own
// setting `earlier` ("" for none).
DeviceChange http_proxy_change(uint16_t port, std::string earlier = "");
// Whether a proxy setting read from the device is one the journal may keep
// and a device command may carry: "host:port" (letters, digits, ".", "-",
// "_" or a bracketed IPv6 address; a port from 1 to 65535).
bool is_proxy_setting(std::string_view value);
// `adb reverse tcp:{port} tcp:{host_port}`.
DeviceChange reverse_change(uint16_t port, uint16_t host_port = 0);
// The Android 14+ trust-store overlay.
DeviceChange ca_overlay_change();
// The capture CA copied into the system or the user store; `digest` the
// SHA-256 of its content (see ca_digest).
DeviceChange ca_file_change(std::string path, std::string digest = "");
// The SHA-256 of a certificate file's content, as a CA file's line keeps it.
std::string ca_digest(std::string_view content);
// SHA-256 in lower-case hex; empty where OpenSSL cannot make it.
std::string sha256_hex(std::string_view content);
// A screen recording's file on the device.
DeviceChange recording_change(std::string path);
// An app-state archive pushed to the device for a restore; `package` (and
// its installation) when the app's own user unpacks it (through run-as).
DeviceChange app_state_archive_change(std::string path, std::string package = "",
                                      std::optional<AppInstallation> installation = std::nullopt);
// A restore under way for the app, from `pm clear` until its files have
// their owner and labels: its undo leaves the app whole or cleared. With an
// owner (a root restore) and the unpack seen finished, it gives the files
// that owner and their labels; otherwise it clears the app's data again.
// `archive` is the file the restore unpacks; `installation` the app's.
DeviceChange app_state_restore_change(std::string package, std::string owner, bool unpacked,
                                      std::string archive = "",
                                      std::optional<AppInstallation> installation = std::nullopt);

// Where a screen recording is kept on the device:
// "{prefix}{lower-case UUID}{suffix}".
inline constexpr std::string_view kDeviceRecordingPrefix = "/sdcard/brevanto-recording-";
inline constexpr std::string_view kDeviceRecordingSuffix = ".mp4";
// Where an app-state archive is kept on the device:
// "{prefix}{lower-case UUID}{suffix}".
inline constexpr std::string_view kDeviceAppStatePrefix = "/data/local/tmp/brevanto-app-state-";
inline constexpr std::string_view kDeviceAppStateSuffix = ".tar.gz";

// Whether the change's values have a shape the daemon makes: a port from 1 to
// 65535; a CA file `{store}/{8 hex digits}.{digit}` in the system or the user
// store; a recording `/sdcard/brevanto-recording-{lower-case UUID}.mp4`; an
// app-state archive `/data/local/tmp/brevanto-app-state-{lower-case UUID}.tar.gz`
// (and the package that unpacks it, if any); an earlier proxy setting that
// is_proxy_setting takes; a restore's package name (letters, digits, "."
// and "_"), owner (an app's user id, 10000 to 19999, or none) and archive
// (such a path, or none), and an installation (an app's user id with its
// data directory's inode, its first-install time or both, or none) on a
// restore or an archive with a package, on no other kind; a reverse's host
// port (1 to 65535, or none), a redirect's device port (the same) and a CA
// file's digest (64 lower-case hex digits, or none) on those kinds alone.
bool is_valid_change(const DeviceChange& change);
// "the iptables redirect (BREVANTO_REDIRECT)", "adb reverse tcp:41000", ...
std::string describe_change(const DeviceChange& change);

// A journal file: limits, its text and its reading.
inline constexpr size_t kMaxJournalBytes = 32 * 1024;
inline constexpr size_t kMaxJournalLines = 64;
// A restore's line with the longest package name a device takes (255 bytes).
inline constexpr size_t kMaxJournalLineBytes = 512;
inline constexpr std::string_view kJournalHeader = "brevanto-core device changes 1";
std::string journal_text(std::string_view serial, const std::vector<DeviceChange>& changes);
struct JournalContents {
  std::vector<DeviceChange> changes;  // valid ones, each once, in the file's order
  std::vector<std::string> refused;   // each line that was not, quoted, and why
};
// An error when the text is not a journal of this serial (its header or its
// serial line); lines that are not a valid change are refused one by one.
Result<JournalContents> parse_journal(std::string_view serial, std::string_view text);
// The file names of a serial's journal and its lock: the serial with every
// byte other than ASCII letters, digits, "-" and "_" written %XX.
std::string journal_file_name(std::string_view serial);
std::string journal_lock_name(std::string_view serial);
// The serial a journal file name stands for; nothing for other names.
std::optional<std::string> serial_of_journal_file(std::string_view file_name);

// The adb server through which a daemon reaches its devices, named as adb
// itself reads the environment: ADB_SERVER_SOCKET when set (even empty),
// else "tcp:{ANDROID_ADB_SERVER_ADDRESS}:{ANDROID_ADB_SERVER_PORT}" (the port
// alone, on localhost, when no address is set; 5037 when no port is). A
// serial names one device only on its server, so the two together name the
// device, and every spelling that reaches one server gives one name:
// "tcp:{host}:{port}" with the port a decimal number (a port written with
// leading zeros, blanks before it, a sign or in hexadecimal is read as adb
// reads it) and the host the address adb connects to, as text. A host name
// is looked up with the server's port; it is this machine's default server
// when any of its addresses is, else its first address, and a name that
// does not resolve stays, in lower case. The default server listens on
// 127.0.0.1 alone: 127.0.0.1, 0.0.0.0 (and their IPv4-mapped forms), and so
// localhost and any name they stand for, are written "localhost"; ::1 and
// ::, which reach only a server listening on the IPv6 loopback, are "[::1]".
// A value adb refuses names no server: "refused {what}". Another kind of
// socket adb connects to (localfilesystem:PATH, which local:PATH is too) is
// named by its whole text.
// Arguments are the variables' values, null when unset.
std::string adb_server_name(const char* socket, const char* address, const char* port);
// The numeric addresses a host name resolves to with a port ("5037"), in
// the order to try them; an error when it does not resolve.
using HostLookup = std::function<Result<std::vector<std::string>>(const std::string& name, const std::string& port)>;
// The same with `lookup` in place of the system's resolver: tests.
std::string adb_server_name(const char* socket, const char* address, const char* port, const HostLookup& lookup);
// The same from this process's environment.
std::string adb_server_of_environment();
// The server a daemon holds its devices under for its whole life, and what
// its adb children are pointed at so that every one of them reaches that
// server. adb looks a host name up at every call (any but "localhost"
// itself, which it takes for the loopback unasked): a child that carried
// the name would reach another server once the name's answer changed. So
// where the spelling names the host by such a name, each child gets
// ADB_SERVER_SOCKET=tcp:{ADDRESS}:{PORT} with the address the name was
// looked up to (127.0.0.1 for a name of the default server); where the
// name could not be looked up, no child runs at all (`unreachable` says
// why). Other spellings reach one server whatever any lookup says, and the
// children read the environment as it is.
struct AdbServerAtStart {
  std::string name;
  std::optional<std::string> children_socket{};
  std::optional<std::string> unreachable{};
};
AdbServerAtStart adb_server_for_children(const char* socket, const char* address, const char* port,
                                         const HostLookup& lookup);
// The daemon's server, named once at start from its environment: a value
// adb refuses, or a host name that could not be looked up within its bound,
// is said at WARN.
AdbServerAtStart adb_server_at_start();
// Whether a process of the user `uid` may connect to the server (named as
// adb_server_name names it): every user reaches a TCP server, an abstract
// or a vsock socket; a Unix socket in the file system only where each
// folder on its way (every link followed as the system follows it, up to
// its bound) lets that user search it and the socket lets that user write
// to it, by the mode bits of each, read by descriptor from the root down.
// The user's groups are those the group database lists; for a user it does
// not name, a group's bits count only where the others' allow the same. An
// error saying why not otherwise: a relative path, a folder or socket that
// does not let the user through, a link too many, nothing there.
Result<void> adb_server_reachable_by(std::string_view server, uid_t uid);
// The name of the file in the machine's hold directory that holds the
// device: "brevanto-device-{32 hex digits of the SHA-256 of the server, a
// NUL and the serial}.hold".
std::string device_hold_file_name(std::string_view adb_server, std::string_view serial);
// What a hold file says: the daemon that holds the device (or last held
// it), and the journal directory that lists what that daemon changed there,
// with its owner when that is not the holder (root took over a user's).
struct HoldRecord {
  std::optional<pid_t> pid{};
  std::optional<uid_t> uid{};
  std::optional<std::filesystem::path> journal{};
  std::optional<uid_t> journal_owner{};
  bool operator==(const HoldRecord&) const = default;
};
// "brevanto-core device hold 1", "adb-server {server}", "serial {serial}",
// then "holder {pid} {uid}", "journal {directory}" and "journal-owner
// {uid}" when known; values with bytes outside printable ASCII (or "%")
// have them written %XX.
std::string hold_text(std::string_view adb_server, std::string_view serial, const HoldRecord& record);
// Anything that is not such a text, or a line of it that is not, says nothing.
HoldRecord parse_hold(std::string_view text);
// What a hold file of `owner` may be believed to say: its holder only when
// that is the owner itself (no file names another user's process as the
// holder); the journal it names is its owner's, or another user's only in a
// file of root's (root takes over what any user left). `journal_owner` is
// always set beside a journal.
HoldRecord believed_hold(HoldRecord said, uid_t owner);
// The public note beside a hold file ("….holder"), which tells users who
// cannot open the hold file who holds the device.
std::filesystem::path hold_note_of(const std::filesystem::path& hold_file);

class ChangeJournal : public std::enable_shared_from_this<ChangeJournal> {
  struct Passkey {};

 public:
  // A journal kept in `directory`, which is created (0700) with its parent
  // and must be private to this user, whose holds on devices are files in
  // `hold_directory`, the same for every daemon on the machine (by default
  // "holds" beside `directory`, made here: tests). When the
  // journal's directory cannot be used that is a WARN, and the journal
  // refuses every change (unusable()); when the hold directory cannot, each
  // claim is refused, naming why. The device a serial names is the one on
  // `adb_server` (by default the server of this process's environment, as
  // adb_server_of_environment names it).
  static std::shared_ptr<ChangeJournal> open(const std::filesystem::path& directory,
                                             std::optional<std::filesystem::path> hold_directory = std::nullopt,
                                             std::optional<std::string> adb_server = std::nullopt);
  // One that refuses every change, for the reason given: a run without a
  // journal changes no device.
  static std::shared_ptr<ChangeJournal> unusable(std::string reason);
  // One kept in memory only (tests): this run still knows what it changed, a
  // later run does not. And the one such instance that callers without a
  // journal share.
  static std::shared_ptr<ChangeJournal> in_memory();
  static ChangeJournal& none();
  // $HOME/.brevanto/journal.
  static Result<std::filesystem::path> default_directory();
  // Where every daemon on the machine, whatever its user, HOME or
  // environment, takes its hold on a device: /var/tmp, a directory that
  // every user may write to and where none can remove or replace another's
  // file (root's, with the sticky bit), and that outlives a restart of the
  // machine. A hold is a lock (flock) on a file named after the device
  // (device_hold_file_name), which the system lets go when its process ends,
  // however it ends. Each daemon that takes a hold makes the file afresh, of
  // its own and open to nobody else (0600): no other user can lock it, keep
  // a handle on it or write to it. It names its holder and that daemon's
  // journal directory, so that the next daemon, whatever its HOME, finds
  // what a killed one left; a note beside it (hold_note_of) tells other
  // users who holds the device.
  static std::filesystem::path default_hold_directory();

  ChangeJournal(Passkey, std::optional<std::filesystem::path> directory,
                std::optional<std::filesystem::path> hold_directory, std::string adb_server,
                std::optional<std::string> unusable_reason);
  ~ChangeJournal();

  // Before a change is made, which it must not be when this fails: the
  // journal cannot be written (or is unusable, or full), or another running
  // daemon holds the device. The first change of this run on a device first
  // undoes what an earlier run left there. A change already held (the same
  // change, see same_change) takes no second line.
  Result<void> record(const std::string& serial, const DeviceChange& change);
  // The same change (see same_change) in a later state: written over the
  // entry this run holds, or recorded. The entry stays as it was when the
  // journal cannot be written.
  Result<void> update(const std::string& serial, const DeviceChange& change);
  // The same, only over an entry this run still holds: false, with nothing
  // written, once the change was struck out (another road saw it undone).
  Result<bool> update_held(const std::string& serial, const DeviceChange& change);
  // Once a change is seen undone (by this run, or one an earlier run left).
  void forget(const std::string& serial, const DeviceChange& change);
  // What the journal holds for the device, this run's and an earlier run's,
  // in the order an undo takes them.
  std::vector<DeviceChange> held(const std::string& serial);
  // undo_change, and the change struck out once the device shows it gone;
  // otherwise it stays, and the error says what is left and how to remove it.
  // Once another daemon took the device's hold, nothing is run: the change
  // stays, and the error says it is left to that daemon.
  Result<void> undo(const std::string& serial, const DeviceChange& change, std::chrono::nanoseconds timeout);

  // Before a capture changes a device: undoes what an earlier run left there
  // (in this journal, or in another HOME's journal the hold names) and takes
  // the device's journal for this run until release(), even while nothing
  // is written in it yet. Fails when another running daemon holds it: what
  // that daemon changed is its own to undo, never this one's. Fails when
  // what was left could not be undone: a capture's own setting would be the
  // same entry, and the retry would take it away under the capture. Also
  // fails when the journal cannot be used or written: no change is made on
  // a device unless its undo is on disk.
  Result<void> claim(const std::string& serial);
  void release(const std::string& serial);
  // Once a capture is over (stopped, or its start failed): what it left on
  // the device is tried again as an earlier run's is, the next time the
  // device is seen or a capture claims it, and the hold goes once it is undone.
  void leave_for_retry(const std::string& serial);
  // One change of this run's whose undo failed (the device went away): it is
  // tried again as an earlier run's is, the next time the device is seen.
  void leave_for_retry(const std::string& serial, const DeviceChange& change);

  // Undoes what an earlier run left on the device, if anything: logs WARN
  // "Undoing what an earlier run left on {serial}: {changes}", runs the undo
  // of each, and keeps in the journal only those whose undo failed (each a
  // WARN). A journal that another running daemon holds is left to it.
  void recover(const std::string& serial);
  // The same on a worker thread, at most one queued per serial; never blocks
  // (the device registry calls it when a device is first seen).
  void recover_soon(const std::string& serial);
  // Start-up: when journals are on disk, lists the adb devices on a worker
  // thread and recovers the connected ones; the others wait until they are seen.
  void recover_connected_soon();
  // When any call finds the device ready (a listing, a selection, a wait for
  // it): what this run could not undo on it is tried again on a worker
  // thread; nothing happens when nothing is left. Never blocks.
  void retry_soon(const std::string& serial);
  // The same, done before it returns (a SetDevice or a listing that found
  // the device ready puts it right within the call).
  void retry_now(const std::string& serial);
  // A restore of the app that was cut and is held for the device because
  // its undo failed (an earlier run's, or this run's left for a retry): put
  // right again now, as the recovery does, within its bound; with
  // `clearing`, by clearing the app's data whatever its unpack reached and
  // whichever installation the device has (undo_restore_by_clearing, for a
  // call that clears the data itself). Ok when none is held, or once
  // the device shows it put right and it is struck out; otherwise what is
  // left, why and how to mend it by hand, and the journal keeps it.
  Result<void> put_right_cut_restore(const std::string& serial, const std::string& package, bool clearing = false);
  // After a call cleared the app's data itself (ClearAppData, LaunchApp with
  // clear_data) and `pm clear` answered Success: a cut restore of the app
  // still held (its put-right failed, on a device too slow for the undo's
  // bound, say) is struck out once confirm_restore_cleared shows the app
  // cleared, whatever the put-right's own reads did; its commands run
  // within the call's own bound (the command timeout). Ok when none is
  // held; otherwise why the clear cannot be confirmed, and the journal
  // keeps it. Nothing the app writes after a clear so confirmed is ever
  // cleared by a retry: none is left to retry.
  Result<void> confirm_cleared(const std::string& serial, const std::string& package);
  // The apps whose cut restore is held for the device because its undo failed.
  std::vector<std::string> cut_restores(const std::string& serial);
  // Waits until no recovery of the device is queued or under way (one the
  // start-up or a first sighting started on a worker thread), at most until
  // the deadline: a call that acts on the device must not act beside its
  // undo (an app half restored by it). True when none is left.
  bool wait_for_recovery(const std::string& serial, std::chrono::steady_clock::time_point deadline);
  // Whether a recovery of the device is queued or under way.
  bool recovering(const std::string& serial);
  // Takes no more recoveries and waits for those under way, at most until
  // the deadline; true when none is left.
  bool finish(std::chrono::steady_clock::time_point deadline);
  // The longest recovery of one device: every kind of change, one after another.
  static std::chrono::nanoseconds recovery_bound();
  // The shutdown's last look, after finish(): what the journal still holds
  // for each device this run touched is tried once more on the devices that
  // answer (`adb get-state`), while the deadline has not passed; each change
  // still held is then a WARN with how to remove it by hand. True when the
  // journal holds nothing.
  bool undo_what_is_left(std::chrono::steady_clock::time_point deadline);
  // The shutdown's look at the rest of the directory: true when no journal
  // there that no running daemon holds (a killed one's, of a device not
  // seen) has a change left; each that does is a WARN.
  bool others_hold_nothing();

 private:
  struct Device {
    std::timed_mutex busy;              // held for a recovery and each write of the file
    std::vector<DeviceChange> earlier;  // guarded by busy: an earlier run's, not yet undone
    std::vector<DeviceChange> current;  // guarded by busy: this run's, not yet undone
    UniqueFd lock;                      // guarded by busy: held while either is not empty, or while claimed
    UniqueFd hold;                      // guarded by busy: the machine-wide hold, taken and let go with lock
    UniqueFd note;                      // guarded by busy: the hold's public note, shared-locked while held
    std::string lost;                   // guarded by busy: why the hold is no longer this daemon's, once it is not
    bool claimed = false;               // guarded by busy: between claim() and release()
    bool earlier_is_this_runs = false;  // guarded by busy: `earlier` was left by this run's capture
    bool pointed = false;               // guarded by busy: the hold file names this journal directory
  };
  enum class Lock : uint8_t { Taken, HeldElsewhere, Failed };
  struct Taking {
    Lock lock;
    std::string why;  // for HeldElsewhere and Failed
  };

  Device& device(const std::string& serial);
  std::filesystem::path file_of(std::string_view serial) const;
  Taking take_lock(const std::string& serial, Device& device);
  // Lets go of the hold and the journal's lock. A hold file that names only
  // this journal goes with them; one that names a journal not taken over
  // stays, for the next daemon.
  void let_go(const std::string& serial, Device& device);
  // The hold file's part of that: the file this daemon holds, if it is
  // still the one in the hold directory, goes or stays unheld.
  void leave_hold_file_locked(const std::string& serial, Device& device);
  // The hold directory: one where no user can remove or replace another's
  // file (its owner root or this user; writable by others only with the
  // sticky bit).
  Result<void> usable_hold_directory() const;
  std::filesystem::path hold_file(const std::string& serial) const;
  // The journal directory the device's hold file names, when it is another
  // than this one and a journal of the device is there, or may be:
  // `unreadable` says why it cannot be looked at; `owner` is whose that
  // journal must be (the hold file's owner, or the user whose journal root
  // took over). Read from the hold this daemon holds, or else from the file
  // in the hold directory.
  struct Elsewhere {
    std::filesystem::path directory;
    uid_t owner;
    std::optional<std::string> unreadable;
  };
  std::optional<Elsewhere> journal_elsewhere(const std::string& serial, const Device& device) const;
  // Rewrites the hold file this daemon made (it writes into no other) and
  // puts a fresh note beside it, which it keeps a shared lock on while it
  // holds the device (`holding`).
  Result<void> write_hold_locked(const std::string& serial, Device& device, const HoldRecord& record, bool holding);
  // Only the note, for a hold file just made with `record` in it: an error,
  // naming whose file it is, when something this user may not move stands
  // at its name.
  Result<void> place_note_locked(const std::string& serial, Device& device, const HoldRecord& record, bool holding);
  // Takes what a journal elsewhere holds for the device into `earlier` (this
  // journal first, then that file goes); then names this directory beside the
  // hold, also in place of a journal that cannot be read (a WARN names it).
  void adopt_elsewhere_locked(const std::string& serial, Device& device);
  // `replacing`: the journal the pointer names is taken over or cannot be read.
  void point_here_locked(const std::string& serial, Device& device, bool replacing = false);
  // Before a change: the hold file is still the one in the hold directory,
  // or taken there again; an error when another daemon took it meanwhile
  // (then and ever after: the device is that daemon's now).
  Result<void> keep_hold_locked(const std::string& serial, Device& device);
  // The cut restore of `package` the device's journal holds, its hold kept
  // first; none when it holds none. Under the device's lock.
  Result<std::optional<DeviceChange>> held_restore_locked(const std::string& serial, Device& device,
                                                          const std::string& package);
  // keep_hold_locked under the device's lock; ok for a journal in memory.
  Result<void> keep_hold(const std::string& serial);
  // Runs keep_hold_locked on every held device now and then, so that a hold
  // whose directory a cleaner removed is taken again while a capture runs.
  void watch_holds();
  void start_watching_holds();
  // Closes the journal to new work and ends the watcher, waiting for it.
  void stop_watching_holds();
  void recover_locked(const std::string& serial, Device& device);
  // A change seen undone goes from both lists and the file; the device is
  // no longer one to retry once nothing of an earlier run's is left.
  void strike_out_locked(const std::string& serial, Device& device, const DeviceChange& change);
  // Writes the device's file (or removes it, and lets the hold go, when it
  // holds nothing and no capture claims it).
  Result<void> save_locked(const std::string& serial, Device& device);
  // Queues the job unless one of that key is queued already or the journal
  // is closed; true when queued. `serials` are the devices it recovers,
  // each counted as recovering until the job has ended.
  bool run_soon(const std::string& key, std::function<void()> job, std::vector<std::string> serials = {});

  const std::optional<std::filesystem::path> directory_;  // none: kept in memory only
  const std::optional<std::filesystem::path> hold_directory_;  // with directory_
  // The server this daemon reaches devices through; empty without
  // directory_ (a journal in memory takes no hold, and looks no name up).
  const std::string adb_server_;
  const std::optional<std::string> unusable_;  // why every change is refused
  std::mutex devices_mutex_;
  std::map<std::string, std::unique_ptr<Device>> devices_;  // guarded by devices_mutex_; never erased
  std::mutex jobs_mutex_;
  std::condition_variable jobs_done_;
  std::set<std::string> queued_;  // guarded by jobs_mutex_: jobs not yet started
  int jobs_ = 0;                  // guarded by jobs_mutex_: queued or running
  bool closed_ = false;           // guarded by jobs_mutex_
  std::set<std::string> left_;    // guarded by jobs_mutex_: devices this run could not put back yet
  std::map<std::string, int> recovering_;  // guarded by jobs_mutex_: recoveries queued or running, per device
  std::thread hold_watcher_;      // guarded by jobs_mutex_: started with the first hold, ended by finish()
  std::condition_variable holds_wake_;  // with jobs_mutex_: ends the watcher's wait once closed_
};

}  // namespace brevanto::adb
