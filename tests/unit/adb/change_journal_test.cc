// The device change journal: its file, read back as outside data (every line
// checked, nothing else reaches a device command), written before each change
// and cleared once it is undone, and the undo of what an earlier run left,
// over a fake adb.
#include "adb/change_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>
#include <future>
#include <thread>

#include "adb/journal_internal.h"
#include "adb_test_support.h"
#include "base/fd.h"
#include "base/platform/platform.h"
#include "base/process.h"
#include "base/text.h"
#include "support/another_user.h"
#include "support/daemon_process.h"
#include "support/files_bound.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace brevanto::adb::test {
namespace {

namespace fs = std::filesystem;
using journal_internal::describe_user;

constexpr const char* kSerial = "emulator-5554";
const std::string kCaFile = "/system/etc/security/cacerts/9a5ba575.0";
const std::string kUserCaFile = "/data/misc/user/0/cacerts-added/9a5ba575.0";
const std::string kRecording = "/sdcard/brevanto-recording-0f8fad5b-d9cb-469f-a165-70867728950e.mp4";
const std::string kAppStateArchive = "/data/local/tmp/brevanto-app-state-0f8fad5b-d9cb-469f-a165-70867728950e.tar.gz";
// What `pkill -f` and `pgrep -f` look for: the archive's name, but not their own command line.
const std::string kAppStateProcesses = "[b]revanto-app-state-0f8fad5b-d9cb-469f-a165-70867728950e";

// As this version names an installation, and as an earlier one did (the
// first-install time alone), and where the device printed the time in digits
// that are not ASCII (the inode alone).
const AppInstallation kInstallation{.uid = "10123", .data_inode = "8312", .first_installed = "2026-12-16T04:35:53"};
const AppInstallation kEarlierInstallation{.uid = "10123", .first_installed = "2026-12-16T04:35:53"};
const AppInstallation kInodeOnly{.uid = "10123", .data_inode = "18446744073709551615"};
// The SHA-256 of "-----BEGIN CERTIFICATE-----\n".
const std::string kDigest = ca_digest("-----BEGIN CERTIFICATE-----\n");

std::vector<DeviceChange> every_kind() {
  return {redirect_change(),   http_proxy_change(41000), reverse_change(65535),
          ca_overlay_change(), ca_file_change(kCaFile),  recording_change(kRecording),
          app_state_archive_change(kAppStateArchive), app_state_restore_change("com.example.app", "10123", true),
          app_state_restore_change("com.example_2.app", "", false)};
}

// The app-state changes as this version writes them: with the app's
// installation, and with a package name as long as a device takes.
std::vector<DeviceChange> with_installations() {
  const std::string longest = std::string(251, 'a') + ".app";
  const std::string other_archive = "/data/local/tmp/brevanto-app-state-1f8fad5b-d9cb-469f-a165-70867728950e.tar.gz";
  return {app_state_archive_change(kAppStateArchive, "com.example.app", kEarlierInstallation),
          app_state_archive_change(other_archive, longest, kInstallation),
          app_state_restore_change("com.example.app", "10123", true, kAppStateArchive, kInstallation),
          app_state_restore_change(longest, "", false, other_archive, kInstallation),
          app_state_restore_change("com.example_2.app", "", false, kAppStateArchive, kInodeOnly)};
}

std::string journal(const std::vector<std::string>& lines, std::string_view serial = kSerial) {
  std::string text = std::string(kJournalHeader) + "\nserial " + std::string(serial) + "\n";
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(JournalText, EveryKindIsWrittenAndReadBack) {
  const std::string text = journal_text(kSerial, every_kind());
  EXPECT_EQ(text, journal({"redirect", "http-proxy 41000", "reverse 65535", "ca-overlay", "ca-file " + kCaFile,
                           "recording " + kRecording, "app-state-archive " + kAppStateArchive,
                           "app-state-restore com.example.app 10123 unpacked",
                           "app-state-restore com.example_2.app - cleared"}));
  auto read = parse_journal(kSerial, text);
  ASSERT_TRUE(read) << read.error().outer();
  EXPECT_EQ(read->changes, every_kind());
  EXPECT_TRUE(read->refused.empty());

  const std::string installed = journal_text(kSerial, with_installations());
  for (const std::string& line : {"app-state-restore com.example.app 10123 unpacked " + kAppStateArchive +
                                      " installation=10123/inode:8312/2026-12-16T04:35:53",
                                  "app-state-restore com.example_2.app - cleared " + kAppStateArchive +
                                      " installation=10123/inode:18446744073709551615",
                                  "app-state-archive " + kAppStateArchive +
                                      " com.example.app installation=10123/2026-12-16T04:35:53"}) {
    EXPECT_NE(installed.find("\n" + line + "\n"), std::string::npos) << line << "\n" << installed;
  }
  auto read_installed = parse_journal(kSerial, installed);
  ASSERT_TRUE(read_installed) << read_installed.error().outer();
  EXPECT_EQ(read_installed->changes, with_installations());
  EXPECT_TRUE(read_installed->refused.empty()) << ::testing::PrintToString(read_installed->refused);

  // What the undo checks the device against: the reverse's host port, the
  // redirect's device port and the CA's digest. Lines without them (an
  // earlier version's) still read.
  const std::vector<DeviceChange> checked = {redirect_change(41000), reverse_change(41000, 8123),
                                             ca_file_change(kUserCaFile, kDigest)};
  const std::string own = journal_text(kSerial, checked);
  EXPECT_EQ(own, journal({"redirect device-port=41000", "reverse 41000 host-port=8123",
                          "ca-file " + kUserCaFile + " sha256=" + kDigest}));
  EXPECT_EQ(kDigest, "b93f51c3ac1bdd90edcce2019d2452a328cbf97443f3744cc7ec63033a5b2c16");
  auto read_own = parse_journal(kSerial, own);
  ASSERT_TRUE(read_own) << read_own.error().outer();
  EXPECT_EQ(read_own->changes, checked);
}

// A line that is not a change the daemon makes never reaches a device: a
// value that would change the command it goes into is refused with its line,
// and the lines around it still count.
TEST(JournalText, ALineThatIsNotAChangeTheDaemonMakesIsRefused) {
  const std::pair<std::string, std::string> refused[] = {
      {"reverse 1; reboot", "not a port"},
      {"reverse 0", "not a port"},
      {"reverse 65536", "not a port"},
      {"reverse 080", "not a port"},
      {"reverse +80", "not a port"},
      {"reverse  80", "not a port"},
      {"reverse", "not a port"},
      {"reverse 41000 8123", "not a host port"},
      {"reverse 41000 host-port=0", "not a host port"},
      {"reverse 41000 host-port=65536", "not a host port"},
      {"reverse 41000 host-port=8123 more", "not a host port"},
      {"ca-file " + kCaFile + " sha256=" + kDigest.substr(1), "not a digest of the certificate"},
      {"ca-file " + kCaFile + " sha256=" + std::string(64, 'A'), "not a digest of the certificate"},
      {"ca-file " + kCaFile + " sha256=" + kDigest + " more", "not a digest of the certificate"},
      {"ca-file " + kCaFile + " " + kDigest, "not a file the daemon makes"},
      {"http-proxy 41000 41001", "not a proxy setting"},
      {"http-proxy 41000 10.1.2.3:3128;reboot", "not a proxy setting"},
      {"http-proxy 41000 $(reboot):1", "not a proxy setting"},
      {"ca-file /system/etc/security/cacerts/9a5ba575.0; reboot", "not a file the daemon makes"},
      {"ca-file /system/etc/security/cacerts/../../../../data/x.0", "not a file the daemon makes"},
      {"ca-file '/system/etc/security/cacerts/9a5ba575.0'", "not a file the daemon makes"},
      {"ca-file /system/etc/security/cacerts/9A5BA575.0", "not a file the daemon makes"},
      {"ca-file /system/etc/security/cacerts/9a5ba575.0 ", "not a file the daemon makes"},
      {"ca-file /data/local/tmp/9a5ba575.0", "not a file the daemon makes"},
      {"recording /sdcard/brevanto-recording-$(reboot).mp4", "not a file the daemon makes"},
      {"recording /sdcard/brevanto-recording-0F8FAD5B-D9CB-469F-A165-70867728950E.mp4", "not a file the daemon makes"},
      {"recording /sdcard/../data/brevanto-recording-0f8fad5b-d9cb-469f-a165-70867728950e.mp4",
       "not a file the daemon makes"},
      {"recording /sdcard/*", "not a file the daemon makes"},
      {"app-state-archive /data/local/tmp/brevanto-app-state-0f8fad5b-d9cb-469f-a165-70867728950e.mp4",
       "not a file the daemon makes"},
      {"app-state-archive /data/local/tmp/brevanto-recording-0f8fad5b-d9cb-469f-a165-70867728950e.tar.gz",
       "not a file the daemon makes"},
      {"app-state-archive /data/local/tmp/brevanto-app-state-$(reboot).tar.gz", "not a file the daemon makes"},
      {"app-state-archive " + kRecording, "not a file the daemon makes"},
      {"app-state-restore com.example.app", "not a package, an owner and a state"},
      {"app-state-restore com.example.app 10123 done", "not a package, an owner and a state"},
      {"app-state-restore com.example.app 10123 cleared now", "not a package, an owner and a state"},
      {"app-state-restore com.example.app;reboot - cleared", "not a package and an owner the daemon restores"},
      {"app-state-restore $(reboot) - cleared", "not a package and an owner the daemon restores"},
      {"app-state-restore com.example.app 0 unpacked", "not a package and an owner the daemon restores"},
      {"app-state-restore com.example.app 9999 unpacked", "not a package and an owner the daemon restores"},
      {"app-state-restore com.example.app 20000 unpacked", "not a package and an owner the daemon restores"},
      {"app-state-restore com.example.app 010123 unpacked", "not a package and an owner the daemon restores"},
      {"app-state-restore com.example.app 10123 unpacked " + kAppStateArchive + " installation=10123",
       "not an installation of the app"},
      {"app-state-restore com.example.app 10123 unpacked " + kAppStateArchive + " installation=1000/2026-12-16T04:35:53",
       "not an installation of the app"},
      {"app-state-restore com.example.app 10123 unpacked " + kAppStateArchive + " installation=10123/2026-12-16T04:35",
       "not an installation of the app"},
      {"app-state-restore com.example.app 10123 unpacked " + kAppStateArchive +
           " installation=10123/2026-12-16T04:35:5$",
       "not an installation of the app"},
      {"app-state-restore com.example.app 10123 unpacked installation=10123/2026-12-16T04:35:53 " + kAppStateArchive,
       "not a package, an owner and a state"},
      {"app-state-archive " + kAppStateArchive + " installation=10123/2026-12-16T04:35:53",
       "not a file the daemon makes"},
      {"app-state-archive " + kAppStateArchive + " com.example.app installation=10123/2026/12/16",
       "not an installation of the app"},
      {"app-state-archive " + kAppStateArchive + " com.example.app installation=10123/2026-12-16T04:35:53 more",
       "not a file, a package and an installation"},
      {"app-state-archive " + kAppStateArchive + "  com.example.app", "not a file, a package and an installation"},
      {"app-state-archive " + kAppStateArchive + " com.example.app installation=10123/inode:0/2026-12-16T04:35:53",
       "not an installation of the app"},
      {"app-state-archive " + kAppStateArchive + " com.example.app installation=10123/inode:08312",
       "not an installation of the app"},
      {"app-state-archive " + kAppStateArchive + " com.example.app installation=10123/inode:",
       "not an installation of the app"},
      {"app-state-archive " + kAppStateArchive + " com.example.app installation=10123/inode:8312;reboot",
       "not an installation of the app"},
      {"app-state-archive " + kAppStateArchive + " com.example.app installation=10123/2026-12-16T04:35:53/inode:8312",
       "not an installation of the app"},
      {"app-state-archive " + kAppStateArchive + " com.example.app installation=10123/inode:8312/2026-12-16T04:35:53/",
       "not an installation of the app"},
      {"app-state-archive " + kAppStateArchive + " com.example.app installation=10123/", "not an installation of the app"},
      {"app-state-archive " + kAppStateArchive + " com.example.app installation=10123/inode:8312/",
       "not an installation of the app"},
      {"app-state-archive " + kAppStateArchive + " com.example.app installation=10123/inode:123456789012345678901",
       "not an installation of the app"},
      {"redirect now", "not a device port"},
      {"ca-overlay ", "this kind takes no value"},
      {"reboot", "not a kind of change"},
      {"Redirect", "not a kind of change"},
      {"", "not a kind of change"},
      {"redirect\t", "not printable ASCII"},
      {"ca-file /system/etc/security/cacerts/9a5ba575.0\xc3\xa9", "not printable ASCII"},
      {"reverse 41000" + std::string(506, ' '), "longer than 512 bytes"},
  };
  // In journals of as many lines as one may hold, each read alone.
  constexpr size_t kPerJournal = kMaxJournalLines - 8;
  for (size_t first = 0; first < std::size(refused); first += kPerJournal) {
    const size_t count = std::min(kPerJournal, std::size(refused) - first);
    std::vector<std::string> lines = {"reverse 41000"};
    for (size_t i = first; i < first + count; ++i) lines.push_back(refused[i].first);
    lines.push_back("redirect");
    lines.push_back("reverse 41000");  // once is enough
    auto read = parse_journal(kSerial, journal(lines));
    ASSERT_TRUE(read) << read.error().outer();
    EXPECT_EQ(read->changes, (std::vector<DeviceChange>{reverse_change(41000), redirect_change()}));
    ASSERT_EQ(read->refused.size(), count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_TRUE(read->refused[i].ends_with(": " + refused[first + i].second)) << read->refused[i];
    }
    if (first == 0) {
      EXPECT_EQ(read->refused[0], "\"reverse 1; reboot\": not a port");
    }
  }
  // A redirect's device port is written as the journal writes a port, after its key.
  auto redirects = parse_journal(kSerial, journal({"redirect 41000", "redirect device-port=0", "redirect device-port=",
                                                   "redirect device-port=41000;reboot", "redirect device-port=41000 ",
                                                   "redirect device-port=41000"}));
  ASSERT_TRUE(redirects) << redirects.error().outer();
  EXPECT_EQ(redirects->changes, std::vector<DeviceChange>{redirect_change(41000)});
  ASSERT_EQ(redirects->refused.size(), 5u);
  for (const auto& refusal : redirects->refused) EXPECT_TRUE(refusal.ends_with(": not a device port")) << refusal;
}

TEST(JournalText, AFileThatIsNoJournalOfTheSerialIsRefusedWhole) {
  std::vector<std::string> many(kMaxJournalLines - 1, "redirect");
  const std::pair<std::string, std::string> cases[] = {
      {"", "not a change journal (its first line is \"\")"},
      {"redirect\n", "not a change journal (its first line is \"redirect\")"},
      {journal({"redirect"}, "emulator-5556"),
       "not the journal of emulator-5554 (its serial line is \"serial emulator-5556\")"},
      {std::string(kJournalHeader) + "\n", "not the journal of emulator-5554 (its serial line is \"\")"},
      {journal(many), "more than 64 lines"},
      {journal({std::string(kMaxJournalBytes, 'x')}), "larger than 32768 bytes"},
  };
  for (const auto& [text, error] : cases) {
    auto read = parse_journal(kSerial, text);
    ASSERT_FALSE(read) << text.substr(0, 80);
    EXPECT_EQ(read.error().outer(), error);
  }
  many.pop_back();
  EXPECT_TRUE(parse_journal(kSerial, journal(many)));
}

TEST(JournalFiles, NamesStandForOneSerialEach) {
  const std::pair<std::string, std::string> names[] = {
      {"emulator-5554", "emulator-5554.journal"},
      {"192.168.1.5:5555", "192%2E168%2E1%2E5%3A5555.journal"},
      {"../etc", "%2E%2E%2Fetc.journal"},
      {"adb-R58M_x._adb-tls-connect._tcp", "adb-R58M_x%2E_adb-tls-connect%2E_tcp.journal"},
      {"a%b c", "a%25b%20c.journal"},
  };
  for (const auto& [serial, name] : names) {
    EXPECT_EQ(journal_file_name(serial), name);
    EXPECT_EQ(serial_of_journal_file(name), serial);
  }
  EXPECT_EQ(journal_lock_name("192.168.1.5:5555"), "192%2E168%2E1%2E5%3A5555.lock");
  for (std::string_view other : {"emulator-5554.lock", ".journal", "a.b.journal", "a%2e.journal", "a%2.journal",
                                 "a%.journal", "a%ZZ.journal", "emulator-5554.journal.tmp-1-2", "."}) {
    EXPECT_EQ(serial_of_journal_file(other), std::nullopt) << other;
  }
}

class Journal : public AdbFixture {
 protected:
  // The undo commands get the generous deadline of the other commands.
  static Timings journal_timings() {
    Timings t = fast_timings();
    t.journal_undo_timeout = 10s;
    t.ca_overlay_timeout = 10s;
    return t;
  }
  // The hold is looked at only before a change, never by the watch.
  static Timings unwatched_timings() {
    Timings t = journal_timings();
    t.hold_check_interval = 1h;
    return t;
  }
  std::string file() const { return (directory_ / journal_file_name(kSerial)).string(); }
  bool file_exists() const { return fs::exists(file()); }
  // What a run that was killed left: its journal, not locked by anyone.
  void left_by_earlier_run(const std::vector<std::string>& lines) {
    fs::create_directories(directory_);
    testing::write_file(file(), journal(lines));
  }
  // A device where every undo works, and its state read back shows it: no
  // jump, the proxy setting reset, no reverse mapping, no overlay, no file.
  static json device_that_undoes() {
    return json::array({// The nat table redirected() put the capture's chain in.
                        {{"args_regex", "^-s emulator-5554 shell iptables -t nat -"}, {"iptables_nat", true}},
                        // The capture's own setting until the reset.
                        {{"args", Argv{"-s", kSerial, "shell", "settings get global http_proxy"}},
                         {"unless_marked", "proxy-reset"},
                         {"stdout", "127.0.0.1:41000\n"}},
                        {{"args", Argv{"-s", kSerial, "shell", "settings put global http_proxy :0"}},
                         {"mark", "proxy-reset"}},
                        {{"args", Argv{"-s", kSerial, "shell", "settings get global http_proxy"}}, {"stdout", ":0\n"}},
                        {{"args", Argv{"-s", kSerial, "shell", "cat /proc/mounts"}}, {"stdout", "tmpfs /dev tmpfs rw 0 0\n"}},
                        {{"args_regex", "^-s emulator-5554 shell \\[ -e "}, {"stdout", "absent\n"}},
                        // The mappings mapped() put there, until each is removed.
                        {{"args", Argv{"-s", kSerial, "reverse", "--list"}}, {"stdout_list", "reverse"}},
                        {{"args_regex", "^-s emulator-5554 reverse --remove tcp:"},
                         {"remove_lines", {{"list", "reverse"}, {"containing", " {4} "}}}},
                        // No device command names an app-state archive any more.
                        {{"args_regex", "^-s emulator-5554 shell pgrep -f "}, {"exit", 1}},
                        {{"args_regex", "^-s emulator-5554 (shell (settings put global "
                                        "http_proxy :0$|zygotes=|rm -f |pkill -l KILL -f ))"}}});
  }
  // The device maps each device port to the same host port, as a capture
  // on its proxy's own port does (the journal's line "reverse P host-port=P").
  void mapped(const std::vector<uint16_t>& ports) {
    std::vector<std::string> lines;
    for (uint16_t port : ports) lines.push_back(fmt::format("host-19 tcp:{0} tcp:{0}", port));
    env_.set_list("reverse", lines);
  }
  static std::string reverse_line(uint16_t port) { return fmt::format("reverse {0} host-port={0}", port); }
  // The device's nat table holds the capture's chain to the device port,
  // entered from OUTPUT, as a capture set it up (the journal's line
  // "redirect device-port=P").
  void redirected(uint16_t port) { env_.set_list("nat", testing::capture_redirect_rules(port)); }
  static std::string redirect_line(uint16_t port) { return fmt::format("redirect device-port={}", port); }
  // The capture CA in the system store, as a capture put it there, until a
  // removal takes it: the file, what it holds, and the journal's line.
  static constexpr const char* kPem = "-----BEGIN CERTIFICATE-----\nMIIBcapture\n-----END CERTIFICATE-----\n";
  static json ca_file_held(const std::string& path) {
    return json::array({{{"args", Argv{"-s", kSerial, "shell", "rm -f '" + path + "'"}}, {"mark", "ca-removed"}},
                        {{"args", Argv{"-s", kSerial, "shell", "[ -e '" + path + "' ] && echo present || echo absent"}},
                         {"unless_marked", "ca-removed"}, {"stdout", "present\n"}},
                        {{"args", Argv{"-s", kSerial, "exec-out", "cat '" + path + "'"}}, {"stdout", kPem}}});
  }
  static std::string ca_line(const std::string& path) { return "ca-file " + path + " sha256=" + ca_digest(kPem); }

  // The device's hold file in a hold directory, and what it says.
  static fs::path hold_file(const fs::path& holds, std::string_view serial = kSerial) {
    return holds / device_hold_file_name(adb_server_of_environment(), serial);
  }
  static HoldRecord hold_of(const fs::path& holds) { return parse_hold(testing::read_file(hold_file(holds).string())); }
  // "user root, process 4242": this process, as a hold names its holder.
  static std::string this_process() { return fmt::format("{}, process {}", describe_user(::geteuid()), ::getpid()); }
  // The hold directory as /var/tmp is, in a home other users may pass
  // through: each may make files there, none may remove or replace another's.
  fs::path shared_hold_directory() {
    const fs::path holds = home_.path() / "holds";
    fs::create_directories(holds);
    EXPECT_EQ(::chmod(holds.c_str(), 01777), 0);
    EXPECT_EQ(::chmod(home_.path().c_str(), 0755), 0);
    return holds;
  }
  // The names in a directory, sorted (a FIFO among them is not opened).
  static std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // What a user's daemon, killed, left: its journal `text` in `folder` (made
  // private by the user, in a home of theirs), the journal's lock beside it,
  // open in the user's process as `lock`, and a hold file of the user's
  // naming that folder, whose holder no longer runs.
  void left_by_users_killed_daemon(testing::AnotherUser& user, const fs::path& holds, const fs::path& folder,
                                   const std::string& text) {
    const fs::path home = folder.parent_path().parent_path();
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), user.uid(), user.uid()), 0);
    const std::string left = hold_text(adb_server_of_environment(), kSerial,
                                       {.pid = 999999, .uid = user.uid(), .journal = folder});
    ASSERT_EQ(user.run("os.makedirs(" + py(folder.string()) + ", 0o700)\n"
                       "fd = os.open(" + py((folder / journal_file_name(kSerial)).string()) +
                       ", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)\n"
                       "os.write(fd, " + py(text) + ".encode())\nos.close(fd)\n"
                       "lock = os.open(" + py((folder / journal_lock_name(kSerial)).string()) +
                       ", os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)\n"
                       "fd = os.open(" + py(hold_file(holds).string()) +
                       ", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)\n"
                       "os.write(fd, " + py(left) + ".encode())\nos.close(fd)"),
              "");
  }
  // A Python string literal of the text (JSON's form is one for ASCII).
  static std::string py(const std::string& text) { return json(text).dump(); }

  ScopedTimings journal_timings_{journal_timings()};
  testing::TempDir home_;
  fs::path directory_ = home_.path() / ".brevanto" / "journal";
};

TEST_F(Journal, EachChangeIsWrittenBeforeAndStruckOutOnceUndone) {
  auto journal = ChangeJournal::open(directory_);
  EXPECT_EQ(fs::status(directory_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(directory_.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  journal->record(kSerial, reverse_change(41000));
  journal->record(kSerial, redirect_change());
  journal->record(kSerial, reverse_change(41000));
  EXPECT_EQ(testing::read_file(file()), ::brevanto::adb::test::journal({"reverse 41000", "redirect"}));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  journal->forget(kSerial, reverse_change(41001));
  journal->forget(kSerial, reverse_change(41000));
  EXPECT_EQ(testing::read_file(file()), ::brevanto::adb::test::journal({"redirect"}));
  journal->forget(kSerial, redirect_change());
  EXPECT_FALSE(file_exists());
  // None of it went near the device.
  EXPECT_TRUE(adb_calls().empty());
  EXPECT_TRUE(logs_.at_level(log::Level::Warn).empty());
}

// What a killed run left is undone in one go, the traffic first, and said
// so; the journal is then gone, and a second look finds nothing to do.
TEST_F(Journal, WhatAnEarlierRunLeftIsUndoneOnceAndCleared) {
  left_by_earlier_run({"app-state-archive " + kAppStateArchive, "recording " + kRecording, ca_line(kCaFile),
                       reverse_line(41000), "ca-overlay", "http-proxy 41000", redirect_line(41000)});
  // A killed daemon's hold file names its journal: this one's own.
  const fs::path holds = directory_.parent_path() / "holds";
  fs::create_directories(holds);
  testing::write_file(hold_file(holds).string(),
                      hold_text(adb_server_of_environment(), kSerial, {.pid = 999999, .uid = ::geteuid(), .journal = directory_}));
  scenario(concat(ca_file_held(kCaFile), device_that_undoes()));
  mapped({41000});
  redirected(41000);
  auto journal = ChangeJournal::open(directory_);
  journal->recover(kSerial);
  EXPECT_EQ(logs_.messages(log::Level::Warn),
            std::vector<std::string>{
                "Undoing what an earlier run left on emulator-5554: the iptables redirect (BREVANTO_REDIRECT), the "
                "global HTTP proxy setting (127.0.0.1:41000), adb reverse tcp:41000, the capture CA's trust-store "
                "overlay, the capture CA " + kCaFile + ", the screen recording " + kRecording +
                ", the app state archive " + kAppStateArchive});
  // Each undo, then the read back that shows it gone.
  auto calls = adb_calls();
  std::vector<std::string> started;
  for (const auto& call : calls) started.push_back(call.size() > 3 ? call[2] + " " + call[3] : "");
  ASSERT_EQ(started.size(), 23u);
  EXPECT_TRUE(started[11].starts_with("shell zygotes=")) << started[11];
  started[11] = "shell zygotes=...";
  EXPECT_EQ(started, (std::vector<std::string>{"shell iptables -t nat -S",
                                               "shell iptables -t nat -D OUTPUT -j BREVANTO_REDIRECT",
                                               "shell iptables -t nat -F BREVANTO_REDIRECT",
                                               "shell iptables -t nat -X BREVANTO_REDIRECT",
                                               "shell iptables -t nat -S",
                                               "shell settings get global http_proxy",
                                               "shell settings put global http_proxy :0",
                                               "shell settings get global http_proxy",
                                               "reverse --list",
                                               "reverse --remove",
                                               "reverse --list",
                                               "shell zygotes=...",
                                               "shell cat /proc/mounts",
                                               "shell [ -e '" + kCaFile + "' ] && echo present || echo absent",
                                               "exec-out cat '" + kCaFile + "'",
                                               "shell rm -f '" + kCaFile + "'",
                                               "shell [ -e '" + kCaFile + "' ] && echo present || echo absent",
                                               "shell rm -f '" + kRecording + "'",
                                               "shell [ -e '" + kRecording + "' ] && echo present || echo absent",
                                               "shell pkill -l KILL -f '" + kAppStateProcesses + "'",
                                               "shell pgrep -f '" + kAppStateProcesses + "'",
                                               "shell rm -f '" + kAppStateArchive + "'",
                                               "shell [ -e '" + kAppStateArchive + "' ] && echo present || echo absent"}))
      << ::brevanto::debug_list(started);
  EXPECT_EQ(calls[9], (Argv{"-s", kSerial, "reverse", "--remove", "tcp:41000"}));
  EXPECT_TRUE(env_.list("nat").empty()) << ::brevanto::debug_list(env_.list("nat"));
  EXPECT_TRUE(logs_.has_message("Undid what an earlier run left on the device"));
  EXPECT_FALSE(file_exists());
  EXPECT_FALSE(fs::exists(hold_file(holds)));
  // Its own journal, never taken for one of another HOME.
  EXPECT_FALSE(logs_.contains("another HOME"));

  logs_.clear();
  journal->recover(kSerial);
  journal->recover("emulator-5556");
  EXPECT_EQ(adb_calls().size(), 23u);
  EXPECT_TRUE(logs_.events().empty());
}

// A change whose undo fails, or that the device still shows after an undo
// that reported success, stays for the next time the device is seen, with a
// WARN naming why and how to remove it by hand; a mapping adb no longer
// knows needs no undo.
TEST_F(Journal, AChangeWhoseUndoFailsIsKeptForTheNextTime) {
  left_by_earlier_run({reverse_line(41000), reverse_line(41001), ca_line(kUserCaFile), "http-proxy 41000",
                       "recording " + kRecording});
  scenario(json::array({{{"args", Argv{"-s", kSerial, "reverse", "--remove", "tcp:41000"}},
                         {"stderr", "adb: error: listener 'tcp:41000' not found\n"}, {"exit", 1}},
                        {{"args", Argv{"-s", kSerial, "reverse", "--remove", "tcp:41001"}},
                         {"stderr", "error: device offline\n"}, {"exit", 1}},
                        // adb forgot tcp:41000 between the looks; tcp:41001 stays the capture's.
                        {{"args", Argv{"-s", kSerial, "reverse", "--list"}}, {"times", 1},
                         {"stdout", "host-19 tcp:41000 tcp:41000\nhost-19 tcp:41001 tcp:41001\n"}},
                        {{"args", Argv{"-s", kSerial, "reverse", "--list"}}, {"stdout", "host-19 tcp:41001 tcp:41001\n"}},
                        {{"args", Argv{"-s", kSerial, "exec-out", "cat '" + kUserCaFile + "'"}}, {"stdout", kPem}},
                        {{"args_regex", "shell rm -f '/data/"}, {"stderr", "rm: Read-only file system\n"}, {"exit", 1}},
                        {{"args_regex", "shell rm -f '/sdcard/"}},
                        {{"args_regex", "shell \\[ -e "}, {"stdout", "present\n"}},
                        {{"args_regex", "shell settings put global http_proxy :0$"}},
                        {{"args_regex", "shell settings get global http_proxy$"}, {"stdout", "null\n"}}}));
  auto journal = ChangeJournal::open(directory_);
  journal->recover(kSerial);
  auto warnings = logs_.messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 4u) << ::brevanto::debug_list(warnings);
  const std::string kept = "; the journal keeps it for the next time the device is seen";
  EXPECT_EQ(warnings[1], "The device emulator-5554 still has adb reverse tcp:41001: `adb reverse --remove tcp:41001` "
                         "failed: adb command failed (exit exit status: 1): error: device offline\\n, and `adb reverse "
                         "--list` still lists tcp:41001. Remove it by hand: adb -s emulator-5554 reverse --remove "
                         "tcp:41001" + kept);
  EXPECT_EQ(warnings[2], "The device emulator-5554 still has the capture CA " + kUserCaFile + ": `rm -f '" +
                             kUserCaFile + "'` failed: adb command failed (exit exit status: 1): rm: Read-only file "
                             "system\\n, and the file is still there. Remove it by hand: adb -s emulator-5554 shell rm "
                             "-f " + kUserCaFile + kept);
  // A removal that reported success is no proof.
  EXPECT_EQ(warnings[3], "The device emulator-5554 still has the screen recording " + kRecording + ": `rm -f '" +
                             kRecording + "'` reported success, and the file is still there. Remove it by hand: adb "
                             "-s emulator-5554 shell rm -f " + kRecording + kept);
  EXPECT_FALSE(logs_.has_message("Undid what an earlier run left on the device"));
  EXPECT_EQ(testing::read_file(file()), ::brevanto::adb::test::journal(
                                            {reverse_line(41001), ca_line(kUserCaFile), "recording " + kRecording}));

  // This run's own changes join them, and the next look tries them again.
  journal->record(kSerial, redirect_change());
  EXPECT_EQ(testing::read_file(file()),
            ::brevanto::adb::test::journal(
                {reverse_line(41001), ca_line(kUserCaFile), "recording " + kRecording, "redirect"}));
  scenario(device_that_undoes());
  mapped({41001});
  logs_.clear();
  env_.forget_calls();
  journal->recover(kSerial);
  EXPECT_EQ(adb_calls().size(), 6u);
  EXPECT_EQ(testing::read_file(file()), ::brevanto::adb::test::journal({"redirect"}));
  journal->forget(kSerial, redirect_change());
  EXPECT_FALSE(file_exists());
}

// The first change of a run on a device undoes what an earlier run left
// there before it is written down, so that undo cannot take the new one.
TEST_F(Journal, TheFirstChangeOfARunComesAfterTheUndoOfTheEarlierOnes) {
  left_by_earlier_run({reverse_line(41000)});
  scenario(device_that_undoes());
  mapped({41000});
  auto journal = ChangeJournal::open(directory_);
  journal->record(kSerial, reverse_change(41000));
  EXPECT_EQ(adb_calls(), (std::vector<Argv>{{"-s", kSerial, "reverse", "--list"},
                                            {"-s", kSerial, "reverse", "--remove", "tcp:41000"},
                                            {"-s", kSerial, "reverse", "--list"}}));
  EXPECT_EQ(testing::read_file(file()), ::brevanto::adb::test::journal({"reverse 41000"}));
  // Its own are never taken for an earlier run's.
  journal->recover(kSerial);
  EXPECT_EQ(adb_calls().size(), 3u);
}

// Another daemon still running holds its journal locked: its changes are
// its own to undo, and nothing of it is touched. A capture cannot claim the
// device; a change this run makes anyway is held in memory, and written
// once that daemon has gone.
TEST_F(Journal, AJournalAnotherRunningDaemonHoldsIsLeftToIt) {
  left_by_earlier_run({"redirect"});
  UniqueFd held(::open((directory_ / journal_lock_name(kSerial)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  auto journal = ChangeJournal::open(directory_);
  journal->recover(kSerial);
  EXPECT_TRUE(logs_.has_message("The change journal of this device belongs to another running brevanto-core; left to it"));
  auto claimed = journal->claim(kSerial);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().outer(),
            "Another brevanto-core running on this machine holds the change journal of emulator-5554: what it changed "
            "on the device is its own to undo. Stop its capture (or that daemon) first");
  // No change is made that this run could not journal.
  auto refused = journal->record(kSerial, reverse_change(41000));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().outer().starts_with("adb reverse tcp:41000 is not made: Another brevanto-core running on "
                                                  "this machine holds the change journal of emulator-5554"))
      << refused.error().outer();
  EXPECT_TRUE(adb_calls().empty());
  EXPECT_EQ(testing::read_file(file()), ::brevanto::adb::test::journal({"redirect"}));
  EXPECT_EQ(journal->held(kSerial), std::vector<DeviceChange>{});
  // The hold it made for the refused claim went again.
  EXPECT_FALSE(fs::exists(hold_file(directory_.parent_path() / "holds")));
  // Once that daemon has gone, the next look undoes its change.
  held.reset();
  scenario(device_that_undoes());
  journal->recover(kSerial);
  EXPECT_FALSE(file_exists());
  EXPECT_TRUE(journal->claim(kSerial));
  ASSERT_TRUE(journal->record(kSerial, reverse_change(41000)));
  EXPECT_EQ(testing::read_file(file()), ::brevanto::adb::test::journal({"reverse 41000"}));
  journal->release(kSerial);
}

// A claim holds the device's journal from before the capture's first change
// to its release, with nothing written in it: another daemon cannot take
// the device meanwhile. Released with nothing in it, the lock goes.
TEST_F(Journal, AClaimHoldsTheDeviceUntilItIsReleased) {
  auto journal = ChangeJournal::open(directory_);
  ASSERT_TRUE(journal->claim(kSerial));
  auto other = ChangeJournal::open(directory_);
  EXPECT_FALSE(other->claim(kSerial));
  journal->record(kSerial, reverse_change(41000));
  journal->forget(kSerial, reverse_change(41000));
  EXPECT_FALSE(other->claim(kSerial));
  journal->release(kSerial);
  EXPECT_TRUE(other->claim(kSerial));
  EXPECT_FALSE(journal->claim(kSerial));
  other->release(kSerial);
  EXPECT_FALSE(file_exists());
  // With nothing left by anyone, nothing is undone nor said.
  EXPECT_TRUE(adb_calls().empty());
  EXPECT_TRUE(logs_.at_level(log::Level::Warn).empty());
  // Without a file, there is no other daemon to tell apart.
  EXPECT_TRUE(ChangeJournal::in_memory()->claim(kSerial));
}

// A journal that cannot be read is set aside, never deleted; one that cannot
// be written refuses the change (the device keeps working otherwise), and a
// failed strike-out only leaves a line too many, a WARN each.
TEST_F(Journal, AJournalThatCannotBeReadOrWrittenIsAWarning) {
  // Unreadable: set aside, nothing run on the device.
  fs::create_directories(directory_);
  testing::write_file(file(), std::string(kMaxJournalBytes + 1, 'x'));
  auto journal = ChangeJournal::open(directory_);
  journal->recover(kSerial);
  auto warnings = logs_.messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("The change journal " + file() + " cannot be used, and is set aside as " +
                                      file() + ".set-aside-"))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(": larger than 32768 bytes")) << warnings[0];
  EXPECT_FALSE(file_exists());
  testing::write_file(file(), journal_text("emulator-5556", {redirect_change()}));
  journal->recover(kSerial);
  EXPECT_TRUE(logs_.contains("is set aside as")) << ::brevanto::debug_list(logs_.messages(log::Level::Warn));
  EXPECT_TRUE(logs_.contains(": not the journal of emulator-5554 (its serial line is \"serial emulator-5556\")"));
  EXPECT_TRUE(adb_calls().empty());

  // A directory that is gone: no change is made.
  logs_.clear();
  fs::remove_all(directory_);
  EXPECT_FALSE(journal->record(kSerial, redirect_change()));
  warnings = logs_.messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("Could not lock the change journal of emulator-5554: ")) << warnings[0];
  EXPECT_NE(warnings[0].find("No such file or directory"), std::string::npos) << warnings[0];

  // A journal file that can be neither removed nor replaced once this run
  // has written it (a directory stands there): the next change is refused,
  // and a strike-out that cannot be written is a WARN.
  logs_.clear();
  fs::create_directories(directory_);
  ASSERT_TRUE(journal->record(kSerial, redirect_change()));
  EXPECT_TRUE(logs_.at_level(log::Level::Warn).empty());
  fs::remove(file());
  fs::create_directories(file() + "/in-the-way");
  EXPECT_FALSE(journal->record(kSerial, reverse_change(41000)));
  journal->forget(kSerial, redirect_change());
  auto unwritten = logs_.at_level(log::Level::Warn);
  ASSERT_EQ(unwritten.size(), 3u);
  EXPECT_TRUE(unwritten[0].message.starts_with("Could not write the change journal " + file() + ": "))
      << unwritten[0].message;
  EXPECT_TRUE(unwritten[1].message.starts_with("adb reverse tcp:41000 is not made: the change journal " + file() +
                                               " cannot be written: "))
      << unwritten[1].message;
  EXPECT_TRUE(unwritten[2].message.starts_with("Could not remove the change journal " + file() + ": "))
      << unwritten[2].message;
  for (const auto& warning : unwritten) EXPECT_EQ(warning.field("serial"), kSerial);
  fs::remove_all(file());

  // A directory others could write to is not used at all: nothing is made.
  logs_.clear();
  fs::create_directories(directory_);
  fs::permissions(directory_, fs::perms::all);
  auto refused = ChangeJournal::open(directory_);
  warnings = logs_.messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "The device change journal cannot be kept in " + directory_.string() + ": " +
                            directory_.string() + " is not private to this user (mode 0777); no capture changes a "
                            "device until it can");
  EXPECT_FALSE(refused->record(kSerial, redirect_change()));
  EXPECT_FALSE(refused->claim(kSerial));
  EXPECT_FALSE(file_exists());
  EXPECT_TRUE(adb_calls().empty());
}

// A journal or lock that is not a regular file of this user's that only this
// user can change is never followed, read or waited on: it is set aside with
// a WARN, none of its lines reaches the device, and the journal goes on in a
// fresh file.
TEST_F(Journal, AJournalOrLockThatIsNotAPrivateRegularFileIsSetAside) {
  // Where planted links point: a journal, and a lock nobody made.
  const fs::path elsewhere = home_.path() / "elsewhere.journal";
  const fs::path nowhere = home_.path() / "nowhere";
  const std::string lock = (directory_ / journal_lock_name(kSerial)).string();
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string path;  // what is set aside
    std::string why;
  } cases[] = {
      {"a FIFO as the journal", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, file(),
       file() + " is not a regular file"},
      {"a link to a journal elsewhere",
       [&] {
         testing::write_file(elsewhere.string(), journal({"redirect"}));
         fs::create_symlink(elsewhere, file());
       },
       file(), file() + " is a symbolic link"},
      {"another user's journal",
       [&] {
         left_by_earlier_run({"redirect"});
         ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
       },
       file(), file() + " belongs to uid 65534, not to this user (uid 0)"},
      {"a journal others can write to",
       [&] {
         left_by_earlier_run({"redirect"});
         ASSERT_EQ(::chmod(file().c_str(), 0666), 0);
       },
       file(), file() + " can be written by group or others (mode 0666)"},
      {"a lock that links elsewhere",
       [&] {
         left_by_earlier_run({reverse_line(41000)});
         fs::create_symlink(nowhere, lock);
       },
       lock, lock + " is a symbolic link"},
      {"a FIFO as the lock",
       [&] {
         left_by_earlier_run({reverse_line(41000)});
         ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
       },
       lock, lock + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another user's journal" && ::geteuid() != 0) continue;
    fs::remove_all(directory_);
    fs::remove_all(elsewhere);
    fs::remove_all(nowhere);
    logs_.clear();
    env_.forget_calls();
    scenario(device_that_undoes());
    mapped({41000});
    auto journal = ChangeJournal::open(directory_);
    ASSERT_NO_FATAL_FAILURE(c.plant());
    // Opening a FIFO to read would wait for a writer: a test that would hang
    // is given one, and fails.
    auto recovered = std::async(std::launch::async, [&] { journal->recover(kSerial); });
    if (recovered.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the recovery waits on " << c.path;
      UniqueFd writer(::open(c.path.c_str(), O_WRONLY | O_CLOEXEC));
    }
    recovered.get();
    auto warnings = logs_.messages(log::Level::Warn);
    ASSERT_FALSE(warnings.empty());
    const std::string what = c.path == lock ? "change journal's lock" : "change journal";
    EXPECT_TRUE(warnings[0].starts_with("The " + what + " " + c.path + " cannot be used, and is set aside as " +
                                        c.path + ".set-aside-"))
        << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(": " + c.why)) << warnings[0];
    if (c.path == lock) {
      // The journal itself is sound: what it lists is undone.
      EXPECT_EQ(adb_calls(), (std::vector<Argv>{{"-s", kSerial, "reverse", "--list"},
                                                {"-s", kSerial, "reverse", "--remove", "tcp:41000"},
                                                {"-s", kSerial, "reverse", "--list"}}));
      EXPECT_FALSE(fs::exists(nowhere)) << "the lock's link was followed";
    } else {
      EXPECT_EQ(warnings.size(), 1u) << ::brevanto::debug_list(warnings);
      EXPECT_TRUE(adb_calls().empty());
    }
    logs_.clear();
    // The journal goes on: this run's change is written to a new file.
    journal->record(kSerial, reverse_change(41000));
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file())));  // read_file would wait on a FIFO
    EXPECT_EQ(testing::read_file(file()), ::brevanto::adb::test::journal({"reverse 41000"}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    EXPECT_TRUE(logs_.messages(log::Level::Warn).empty());
  }

  // One that cannot be set aside either (its new name would be too long) is
  // not used: the change is not made, with a WARN each.
  const std::string serial(240, 'x');
  const fs::path long_lock = directory_ / journal_lock_name(serial);
  ASSERT_EQ(::mkfifo(long_lock.c_str(), 0600), 0);
  logs_.clear();
  auto journal = ChangeJournal::open(directory_);
  EXPECT_FALSE(journal->record(serial, reverse_change(41000)));
  auto warnings = logs_.messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 3u) << ::brevanto::debug_list(warnings);
  EXPECT_EQ(warnings[0], "The change journal's lock " + long_lock.string() + " cannot be used, nor set aside: " +
                             long_lock.string() + " is not a regular file; renaming it failed: File name too long (os "
                             "error 36)");
  EXPECT_TRUE(warnings[1].starts_with("Could not lock the change journal of " + serial + ": " + long_lock.string()))
      << warnings[1];
  EXPECT_TRUE(warnings[2].starts_with("adb reverse tcp:41000 is not made: Could not lock the change journal"))
      << warnings[2];
  for (const auto& warning : logs_.at_level(log::Level::Warn)) EXPECT_EQ(warning.field("serial"), serial);
  EXPECT_EQ(journal->held(serial), std::vector<DeviceChange>{});
  EXPECT_FALSE(fs::exists(directory_ / journal_file_name(serial)));
}

// At start-up the journals on disk are undone for the devices adb lists as
// ready; another one keeps its journal until it is seen.
TEST_F(Journal, AtStartUpTheConnectedDevicesArePutBack) {
  left_by_earlier_run({reverse_line(41000)});
  testing::write_file((directory_ / journal_file_name("emulator-5556")).string(),
                      journal_text("emulator-5556", {reverse_change(41002, 41002)}));
  testing::write_file((directory_ / "not-a-journal.txt").string(), "reverse 1");
  scenario(concat(json::array({{{"args", Argv{"devices", "-l"}},
                                {"stdout", "List of devices attached\nemulator-5554 device transport_id:1\n"
                                           "emulator-5556 offline transport_id:2\n"}}}),
                  device_that_undoes()));
  mapped({41000});
  auto journal = ChangeJournal::open(directory_);
  journal->recover_connected_soon();
  EXPECT_TRUE(journal->finish(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(adb_calls(), (std::vector<Argv>{{"devices", "-l"},
                                            {"-s", kSerial, "reverse", "--list"},
                                            {"-s", kSerial, "reverse", "--remove", "tcp:41000"},
                                            {"-s", kSerial, "reverse", "--list"}}));
  EXPECT_FALSE(file_exists());
  EXPECT_TRUE(fs::exists(directory_ / journal_file_name("emulator-5556")));
  auto waiting = logs_.with_message("What an earlier run left on this device is undone once it is connected");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].field("serial"), "emulator-5556");
  // After finish, nothing more is started.
  journal->recover_soon("emulator-5556");
  EXPECT_TRUE(journal->finish(std::chrono::steady_clock::now()));
  EXPECT_EQ(adb_calls().size(), 4u);
}

// Without journals nothing is listed at start-up; a journal kept in memory
// writes nothing.
TEST_F(Journal, WithoutJournalsStartUpRunsNothing) {
  auto journal = ChangeJournal::open(directory_);
  journal->recover_connected_soon();
  EXPECT_TRUE(journal->finish(std::chrono::steady_clock::now() + 60s));
  auto none = ChangeJournal::in_memory();
  none->record(kSerial, redirect_change());
  none->recover_connected_soon();
  EXPECT_TRUE(adb_calls().empty());
  EXPECT_EQ(fs::directory_iterator(directory_), fs::directory_iterator());
}

// The shutdown's last look tries once more what the journal holds on the
// devices this run touched that answer, and says what is left; a device
// that does not answer is not tried, and says so too.
TEST_F(Journal, TheLastLookTriesWhatIsLeftOnceMoreAndNamesWhatStays) {
  const json answers = {{"args", Argv{"-s", kSerial, "get-state"}}, {"stdout", "device\n"}};
  const json still_mapped = {{"args", Argv{"-s", kSerial, "reverse", "--list"}},
                             {"stdout", "host-19 tcp:41000 tcp:41000\n"}};
  const std::string by_hand = "Remove it by hand: adb -s emulator-5554 reverse --remove tcp:41000";
  struct Case {
    std::string name;
    json device;
    bool empty;
    std::vector<std::string> warnings;  // their starts
    size_t calls;
  } cases[] = {
      {"every undo takes", concat(json::array({answers}), device_that_undoes()), true, {}, 9},
      {"the reverse mapping stays", concat(json::array({answers, still_mapped}), device_that_undoes()), false,
       {"The device emulator-5554 still has adb reverse tcp:41000: `adb reverse --remove tcp:41000` reported success, "
        "and `adb reverse --list` still lists tcp:41000. " + by_hand + "; the journal keeps it for the next start"},
       9},
      {"the device does not answer",
       json::array({{{"args", Argv{"-s", kSerial, "get-state"}}, {"stderr", "error: device offline\n"}, {"exit", 1}}}),
       false,
       {"The device emulator-5554 may still have the iptables redirect (BREVANTO_REDIRECT): it was not tried again "
        "(adb command failed (exit exit status: 1): error: device offline\\n)",
        "The device emulator-5554 may still have adb reverse tcp:41000: it was not tried again (adb command failed "
        "(exit exit status: 1): error: device offline\\n). " + by_hand + "; the journal keeps it for the next start"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(directory_);
    auto journal = ChangeJournal::open(directory_);
    journal->record(kSerial, reverse_change(41000, 41000));
    journal->record(kSerial, redirect_change(41000));
    scenario(c.device);
    mapped({41000});
    redirected(41000);
    env_.forget_calls();
    logs_.clear();
    EXPECT_EQ(journal->undo_what_is_left(std::chrono::steady_clock::now() + 60s), c.empty);
    EXPECT_EQ(adb_calls().size(), c.calls);
    auto warnings = logs_.messages(log::Level::Warn);
    std::erase_if(warnings, [](const std::string& w) { return w.starts_with("Could not check that the iptables"); });
    ASSERT_EQ(warnings.size(), c.warnings.size()) << ::brevanto::debug_list(warnings);
    for (size_t i = 0; i < warnings.size(); ++i) EXPECT_TRUE(warnings[i].starts_with(c.warnings[i])) << warnings[i];
    EXPECT_EQ(file_exists(), !c.empty);
    EXPECT_EQ(journal->held(kSerial).empty(), c.empty);
  }
  // Once the deadline has passed nothing is tried; a journal holding nothing is clean.
  auto journal = ChangeJournal::in_memory();
  EXPECT_TRUE(journal->undo_what_is_left(std::chrono::steady_clock::now() + 60s));
  journal->record(kSerial, reverse_change(41000));
  env_.forget_calls();
  logs_.clear();
  EXPECT_FALSE(journal->undo_what_is_left(std::chrono::steady_clock::now() - 1s));
  EXPECT_TRUE(adb_calls().empty());
  EXPECT_EQ(logs_.messages(log::Level::Warn),
            std::vector<std::string>{"The device emulator-5554 may still have adb reverse tcp:41000: it was not tried "
                                     "again (the clean-up had no time left for it). " + by_hand +
                                     "; the journal keeps it for the next start"});
}

// No change is made unless its undo is on disk: a journal that cannot be
// kept, or written, refuses the change and the capture's claim, with why.
TEST_F(Journal, AChangeWhoseUndoCannotBeWrittenIsRefused) {
  fs::create_directories(directory_.parent_path());
  testing::write_file(directory_.string(), "not a directory");
  auto unusable = ChangeJournal::open(directory_);
  auto claimed = unusable->claim(kSerial);
  ASSERT_FALSE(claimed);
  EXPECT_TRUE(claimed.error().outer().starts_with("No capture changes emulator-5554: the device change journal cannot "
                                                  "be kept in " + directory_.string() + ": "))
      << claimed.error().outer();
  EXPECT_FALSE(unusable->record(kSerial, reverse_change(41000)));
  EXPECT_TRUE(unusable->held(kSerial).empty());
  fs::remove(directory_);

  // Usable at first, then the directory goes (a full disk, a read-only one):
  // the write fails, and so does the change.
  auto journal = ChangeJournal::open(directory_);
  ASSERT_TRUE(journal->claim(kSerial));
  ASSERT_TRUE(journal->record(kSerial, redirect_change()));
  fs::remove_all(directory_);
  testing::write_file(directory_.string(), "in the way");
  auto refused = journal->record(kSerial, reverse_change(41000));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().outer().starts_with("adb reverse tcp:41000 is not made: the change journal " + file() +
                                                  " cannot be written: "))
      << refused.error().outer();
  EXPECT_EQ(journal->held(kSerial), std::vector<DeviceChange>{redirect_change()});
  journal->release(kSerial);
  fs::remove(directory_);
}

// A restore cut while its device was away, still left: a capture is refused
// with what left it named.
TEST_F(Journal, AClaimRefusedOverACutRestoreNamesTheRestore) {
  auto journal = ChangeJournal::open(directory_);
  const DeviceChange cleared = app_state_restore_change("com.example.app", "10123", false);
  ASSERT_TRUE(journal->update(kSerial, cleared));
  journal->leave_for_retry(kSerial, cleared);
  scenario(json::array());
  auto refused = journal->claim(kSerial);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().outer().starts_with(
      "No capture changes emulator-5554: what a cut app state restore left on it could not be undone: "))
      << refused.error().outer();
  EXPECT_EQ(journal->held(kSerial), std::vector<DeviceChange>{cleared});
}

// A restore's entry moves from "cleared" to "unpacked" in place, one line
// for the app; a write that fails leaves the entry as the file has it.
TEST_F(Journal, ARestoreIsNotedUnpackedInPlaceOrNotAtAll) {
  auto journal = ChangeJournal::open(directory_);
  const DeviceChange cleared = app_state_restore_change("com.example.app", "10123", false);
  const DeviceChange unpacked = app_state_restore_change("com.example.app", "10123", true);
  // Without an entry, the update records one.
  ASSERT_TRUE(journal->update(kSerial, cleared));
  ASSERT_TRUE(journal->record(kSerial, app_state_archive_change(kAppStateArchive)));
  ASSERT_TRUE(journal->update(kSerial, unpacked));
  EXPECT_EQ(testing::read_file(file()),
            ::brevanto::adb::test::journal({"app-state-restore com.example.app 10123 unpacked",
                                            "app-state-archive " + kAppStateArchive}));
  EXPECT_EQ(journal->held(kSerial), (std::vector<DeviceChange>{app_state_archive_change(kAppStateArchive), unpacked}));

  // Once another road struck the entry out, only update() writes it again.
  journal->forget(kSerial, unpacked);
  auto rewritten = journal->update_held(kSerial, cleared);
  ASSERT_TRUE(rewritten) << rewritten.error().outer();
  EXPECT_FALSE(*rewritten);
  EXPECT_EQ(journal->held(kSerial), std::vector<DeviceChange>{app_state_archive_change(kAppStateArchive)});
  EXPECT_EQ(testing::read_file(file()),
            ::brevanto::adb::test::journal({"app-state-archive " + kAppStateArchive}));

  ASSERT_TRUE(journal->update(kSerial, cleared));
  fs::remove_all(directory_);
  testing::write_file(directory_.string(), "in the way");
  EXPECT_FALSE(journal->update(kSerial, unpacked));
  EXPECT_EQ(journal->held(kSerial), (std::vector<DeviceChange>{app_state_archive_change(kAppStateArchive), cleared}));
  fs::remove(directory_);
}

// What the daemon writes its own reader takes: the same change takes one
// line however often it is made, and a journal at its reader's bound takes
// no further change. What the reader refuses is set aside, never deleted.
TEST_F(Journal, TheJournalNeverOutgrowsItsReader) {
  auto journal = ChangeJournal::open(directory_);
  ASSERT_TRUE(journal->claim(kSerial));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(journal->record(kSerial, redirect_change()));
    ASSERT_TRUE(journal->record(kSerial, http_proxy_change(static_cast<uint16_t>(41000 + i))));
  }
  EXPECT_EQ(testing::read_file(file()), ::brevanto::adb::test::journal({"redirect", "http-proxy 41000"}));
  uint16_t port = 42000;
  while (journal->record(kSerial, reverse_change(port))) ++port;
  const std::string text = testing::read_file(file());
  EXPECT_EQ(split_lines(text).size(), kMaxJournalLines);
  auto read = parse_journal(kSerial, text);
  ASSERT_TRUE(read) << read.error().outer();
  EXPECT_TRUE(read->refused.empty());
  EXPECT_EQ(journal->held(kSerial).size(), kMaxJournalLines - 2);
  journal.reset();

  // A file the reader refuses, whole or a line of it, is kept aside.
  const std::pair<std::string, std::string> refused[] = {
      {journal_text(kSerial, {}) + std::string(kMaxJournalLines, '\n'), "more than 64 lines"},
      {::brevanto::adb::test::journal({"redirect", "reverse 0"}), "1 lines refused"},
  };
  for (const auto& [content, why] : refused) {
    SCOPED_TRACE(why);
    fs::remove_all(directory_);
    left_by_earlier_run({});
    testing::write_file(file(), content);
    scenario(device_that_undoes());
    logs_.clear();
    ChangeJournal::open(directory_)->recover(kSerial);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(directory_)) {
      if (entry.path().filename().string().starts_with(journal_file_name(kSerial) + ".set-aside-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::read_file(aside[0].string()), content);
    EXPECT_TRUE(logs_.contains(why)) << ::brevanto::debug_list(logs_.messages(log::Level::Warn));
  }
}

// One hold per device for every daemon on the machine, whatever its HOME:
// another journal directory with the same hold directory is refused, and
// told who holds the device. The hold file names the holder and its
// journal while it is held, and goes once it is let go.
TEST_F(Journal, ADaemonWithAnotherJournalIsRefusedTheHeldDevice) {
  const fs::path holds = home_.path() / "holds";
  fs::create_directories(holds);
  auto journal = ChangeJournal::open(directory_, holds);
  auto other = ChangeJournal::open(home_.path() / "other-home" / ".brevanto" / "journal", holds);
  ASSERT_TRUE(journal->claim(kSerial));
  EXPECT_EQ(hold_of(holds), (HoldRecord{.pid = ::getpid(), .uid = ::geteuid(), .journal = directory_}));
  auto refused = other->claim(kSerial);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), "Another brevanto-core running on this machine holds the device emulator-5554 (" +
                                         this_process() + "; its hold file " + hold_file(holds).string() +
                                         "): what it changed on the device is its own to undo. Stop its capture (or "
                                         "that daemon) first");
  EXPECT_FALSE(other->record(kSerial, redirect_change()));
  journal->release(kSerial);
  EXPECT_FALSE(fs::exists(hold_file(holds)));
  EXPECT_TRUE(other->claim(kSerial));
  other->release(kSerial);
  EXPECT_FALSE(fs::exists(hold_file(holds)));
}

// What a capture left (its stop could not undo it) is tried again as an
// earlier run's is, when the device is seen again; the hold then goes.
TEST_F(Journal, WhatACaptureLeftIsTriedAgainAndTheHoldGoes) {
  auto journal = ChangeJournal::open(directory_);
  ASSERT_TRUE(journal->claim(kSerial));
  ASSERT_TRUE(journal->record(kSerial, reverse_change(41000)));
  ASSERT_TRUE(journal->record(kSerial, recording_change(kRecording)));
  ASSERT_TRUE(journal->record(kSerial, app_state_archive_change(kAppStateArchive)));
  journal->release(kSerial);
  journal->leave_for_retry(kSerial);
  scenario(device_that_undoes());
  journal->recover(kSerial);
  EXPECT_TRUE(logs_.has_message("Undid what a capture left on the device"));
  // The recording and a restore run on: their files stay this run's.
  EXPECT_EQ(journal->held(kSerial),
            (std::vector<DeviceChange>{recording_change(kRecording), app_state_archive_change(kAppStateArchive)}));
  journal->forget(kSerial, recording_change(kRecording));
  journal->forget(kSerial, app_state_archive_change(kAppStateArchive));
  EXPECT_FALSE(file_exists());
  EXPECT_TRUE(ChangeJournal::open(directory_)->claim(kSerial));
}

// A recovery still running on a device when the last look's deadline comes
// keeps the device: the last look cannot say nothing is left.
TEST_F(Journal, TheLastLookIsNotCleanWhileARecoveryHoldsADevice) {
  left_by_earlier_run({redirect_line(41000)});
  scenario(concat(json::array({{{"args_regex", "^-s emulator-5554 shell iptables -t nat -D "},
                                {"hold_until_released", "wedged"}}}),
                  device_that_undoes()));
  redirected(41000);
  auto journal = ChangeJournal::open(directory_);
  auto recovery = std::async(std::launch::async, [&] { journal->recover(kSerial); });
  ASSERT_TRUE(env_.wait_for_call("adb", [](const Argv& argv) { return argv.back().starts_with("iptables -t nat -D "); }));
  EXPECT_FALSE(journal->undo_what_is_left(std::chrono::steady_clock::now() + 100ms));
  EXPECT_TRUE(logs_.has_message("The undo of what an earlier run left on the device was still under way; its journal "
                                "keeps what it had not undone"));
  env_.release("wedged");
  recovery.get();
}

// The last look keeps its bound: each command within what is left of it,
// whatever its own deadline.
TEST_F(Journal, TheLastLookKeepsItsBound) {
  // Without the bound the held removal alone would take a minute.
  Timings slow = journal_timings();
  slow.iptables_cleanup_timeout = 60s;
  ScopedTimings slow_removal(slow);
  auto journal = ChangeJournal::open(directory_);
  ASSERT_TRUE(journal->record(kSerial, redirect_change(41000)));
  scenario(concat(json::array({{{"args", Argv{"-s", kSerial, "get-state"}}, {"stdout", "device\n"}},
                               {{"args_regex", "^-s emulator-5554 shell iptables -t nat -D "},
                                {"hold_until_released", "wedged"}}}),
                  device_that_undoes()));
  redirected(41000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(journal->undo_what_is_left(start + 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  env_.release("wedged");
}

// Two CA files (the system store's, and the user store's a fallback wrote)
// or two recordings are two changes: each its own line, struck out alone.
TEST_F(Journal, TwoFilesOfOneKindAreTwoChanges) {
  const std::string other_recording = "/sdcard/brevanto-recording-1f8fad5b-d9cb-469f-a165-70867728950e.mp4";
  auto journal = ChangeJournal::open(directory_);
  const std::pair<DeviceChange, DeviceChange> pairs[] = {
      {ca_file_change(kCaFile), ca_file_change(kUserCaFile)},
      {recording_change(kRecording), recording_change(other_recording)},
  };
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(describe_change(first));
    ASSERT_TRUE(journal->record(kSerial, first));
    ASSERT_TRUE(journal->record(kSerial, second));
    EXPECT_EQ(journal->held(kSerial), (std::vector<DeviceChange>{first, second}));
    journal->forget(kSerial, first);
    EXPECT_EQ(journal->held(kSerial), std::vector<DeviceChange>{second});
    journal->forget(kSerial, second);
    EXPECT_FALSE(file_exists());
  }
}

// A journal directory that others may write to is refused, and the refusal
// says why, not only where.
TEST_F(Journal, AJournalDirectoryOthersMayWriteIsRefusedWithItsCause) {
  fs::create_directories(directory_);
  fs::permissions(directory_, fs::perms::owner_all | fs::perms::group_all);
  auto refused = ChangeJournal::open(directory_)->claim(kSerial);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), "No capture changes emulator-5554: the device change journal cannot be kept in " +
                                         directory_.string() + ": " + directory_.string() +
                                         " is not private to this user (mode 0770)");
}

// The hold directory must be one where no user can remove or replace
// another's file: root's or this user's, writable by others only with the
// sticky bit. One that is not refuses the claim, saying it is the hold's.
TEST_F(Journal, AHoldDirectoryWhereOthersCouldReplaceAHoldIsRefused) {
  const fs::path holds = home_.path() / "holds";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string why;  // empty: usable
  } cases[] = {
      {"private", [&] { fs::create_directory(holds); }, ""},
      {"open to all, sticky (/tmp)",
       [&] {
         fs::create_directory(holds);
         ASSERT_EQ(::chmod(holds.c_str(), 01777), 0);
       },
       ""},
      {"open to all, not sticky",
       [&] {
         fs::create_directory(holds);
         ASSERT_EQ(::chmod(holds.c_str(), 0777), 0);
       },
       "others may write to it without the sticky bit (mode 0777), and so remove or replace any hold file there"},
      {"another user's",
       [&] {
         fs::create_directory(holds);
         ASSERT_EQ(::chown(holds.c_str(), 65534, 65534), 0);
       },
       "it belongs to " + describe_user(65534) + ", who could remove or replace any hold file there"},
      {"a file", [&] { testing::write_file(holds.string(), ""); }, "it is not a directory"},
      // A link is never followed, to a directory it may use or not.
      {"a link to a private directory",
       [&] {
         fs::create_directory(home_.path() / "real-holds");
         fs::create_directory_symlink(home_.path() / "real-holds", holds);
       },
       "it is not a directory"},
      {"a link to a directory open to all without the sticky bit",
       [&] {
         fs::create_directory(home_.path() / "open-holds");
         ASSERT_EQ(::chmod((home_.path() / "open-holds").c_str(), 0777), 0);
         fs::create_directory_symlink(home_.path() / "open-holds", holds);
       },
       "it is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another user's" && ::geteuid() != 0) continue;
    fs::remove_all(holds);
    ASSERT_NO_FATAL_FAILURE(c.make());
    auto journal = ChangeJournal::open(directory_, holds);
    auto claimed = journal->claim(kSerial);
    if (c.why.empty()) {
      EXPECT_TRUE(claimed) << claimed.error().outer();
      journal->release(kSerial);
      continue;
    }
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().outer(),
              "No capture changes emulator-5554: Could not take the hold on emulator-5554: the device hold directory " +
                  holds.string() + " cannot be used: " + c.why +
                  ". It holds no journal: it is where every brevanto-core on this machine takes its hold on a device");
    EXPECT_FALSE(file_exists());
  }
}

// A hold whose file was removed under the daemon (by its owner, root, a
// cleaner of old files): taken again before the next change when nobody
// took it meanwhile. Once another daemon took it, the device is that one's:
// this daemon changes nothing more there, its undo included, and says what
// it leaves to it; its journal keeps it.
TEST_F(Journal, AHoldWhoseFileWasRemovedIsTakenAgainOrTheDeviceLeftToItsNewHolder) {
  ScopedTimings no_watch(unwatched_timings());
  const fs::path holds = home_.path() / "holds";
  fs::create_directories(holds);
  const fs::path hold = hold_file(holds);
  auto journal = ChangeJournal::open(directory_, holds);
  ASSERT_TRUE(journal->claim(kSerial));
  fs::remove(hold);
  ASSERT_TRUE(journal->record(kSerial, reverse_change(41000)));
  EXPECT_TRUE(logs_.has_message("The hold on emulator-5554 was lost (its file " + hold.string() +
                                " was removed or replaced); this daemon took it again"));
  EXPECT_EQ(hold_of(holds).journal, directory_);
  fs::remove(hold);
  auto other = ChangeJournal::open(home_.path() / "other" / ".brevanto" / "journal", holds);
  ASSERT_TRUE(other->claim(kSerial));
  const std::string lost = "the hold on emulator-5554 was lost (its file " + hold.string() +
                           " was removed or replaced), and another brevanto-core running on this machine took it "
                           "since (" + this_process() + "): the device is no longer this daemon's to change";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = journal->record(kSerial, reverse_change(41001));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outer(), "adb reverse tcp:41001 is not made: " + lost);
  }
  scenario(device_that_undoes());
  env_.forget_calls();
  auto left = journal->undo(kSerial, reverse_change(41000), 10s);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().outer(),
            "The device emulator-5554 keeps adb reverse tcp:41000, not undone: " + lost);
  // The stop's retries and the shutdown's last look leave it too.
  journal->release(kSerial);
  journal->leave_for_retry(kSerial);
  journal->recover(kSerial);
  EXPECT_FALSE(journal->undo_what_is_left(std::chrono::steady_clock::now() + 60s));
  EXPECT_TRUE(adb_calls().empty());
  EXPECT_EQ(journal->held(kSerial), std::vector<DeviceChange>{reverse_change(41000)});
  EXPECT_EQ(testing::read_file(file()), ::brevanto::adb::test::journal({"reverse 41000"}));
  EXPECT_TRUE(logs_.has_message("The device emulator-5554 keeps adb reverse tcp:41000, not undone: " + lost +
                                "; the journal keeps it for the next start"));
  // The new holder's hold file is its own to the end.
  EXPECT_EQ(hold_of(holds).journal, home_.path() / "other" / ".brevanto" / "journal");
  other->release(kSerial);
  EXPECT_FALSE(fs::exists(hold));
  // Free again, the device is not this daemon's again: what it left waits
  // for the next daemon of its HOME.
  env_.forget_calls();
  auto still_left = journal->undo(kSerial, reverse_change(41000), 10s);
  ASSERT_FALSE(still_left);
  EXPECT_EQ(still_left.error().outer(), "The device emulator-5554 keeps adb reverse tcp:41000, not undone: " + lost);
  EXPECT_TRUE(adb_calls().empty());
  EXPECT_FALSE(fs::exists(hold));
}

// A daemon never keeps a hold file it finds, whoever made it: once its
// holder is seen to have ended, a fresh file of the daemon's own takes its
// place (0600, one link, its own text), and beside it a note every user may
// read. So a handle someone kept on the old file, or a hard link planted at
// the hold's name, writes to nothing the daemon reads, and nothing is ever
// written through them.
TEST_F(Journal, AHoldFileFoundThereIsReplacedNeverWrittenThrough) {
  const fs::path holds = home_.path() / "holds";
  fs::create_directories(holds);
  const fs::path hold = hold_file(holds);
  const fs::path other = home_.path() / "someone-elses-file";
  const std::string stale = hold_text(adb_server_of_environment(), kSerial, {.pid = 999999, .uid = ::geteuid()});
  const std::string forged = hold_text(adb_server_of_environment(), kSerial,
                                       {.pid = 1, .uid = 0, .journal = fs::path("/home/carol/.brevanto/journal")});
  struct Case {
    std::string name;
    std::optional<uid_t> owner;  // the planted file's owner; this user when none
    bool hard_link;              // the hold's name is a second name of `other`
  } cases[] = {
      {"a stale file of this user's, kept open for writing", std::nullopt, false},
      {"a hard link to another file of this user's", std::nullopt, true},
      {"a file another user made and keeps open for writing", uid_t{65534}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner && ::geteuid() != 0) continue;
    fs::remove(hold);
    fs::remove(other);
    testing::write_file(other.string(), stale);
    if (c.hard_link) {
      fs::create_hard_link(other, hold);
    } else {
      fs::copy_file(other, hold);
    }
    if (c.owner) {
      ASSERT_EQ(::chown(hold.c_str(), *c.owner, *c.owner), 0);
    }
    ASSERT_EQ(::chmod(hold.c_str(), 0644), 0);
    UniqueFd kept(::open(hold.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(kept);
    auto journal = ChangeJournal::open(directory_, holds);
    // Under a umask that would keep the note from other users (a service
    // started with UMask=0077): the modes are the daemon's, not the umask's.
    const mode_t earlier = ::umask(077);
    const bool claimed = static_cast<bool>(journal->claim(kSerial));
    ::umask(earlier);
    ASSERT_TRUE(claimed);
    // A file the hold's name was a second name of keeps what it held.
    EXPECT_EQ(testing::read_file(other.string()), stale);
    // The handle reaches a file no longer there: what it writes, nobody reads.
    ASSERT_EQ(::pwrite(kept.get(), forged.data(), forged.size(), 0), static_cast<ssize_t>(forged.size()));
    const HoldRecord mine{.pid = ::getpid(), .uid = ::geteuid(), .journal = directory_};
    EXPECT_EQ(hold_of(holds), mine);
    struct stat now {}, old {};
    ASSERT_EQ(::lstat(hold.c_str(), &now), 0);
    ASSERT_EQ(::fstat(kept.get(), &old), 0);
    EXPECT_NE(now.st_ino, old.st_ino);
    EXPECT_EQ(now.st_uid, ::geteuid());
    EXPECT_EQ(now.st_mode & 07777, 0600u);
    EXPECT_EQ(now.st_nlink, 1u);
    const fs::path note = hold_note_of(hold);
    // The name other users read: the hold's own with ".holder".
    EXPECT_EQ(note, holds / (hold.stem().string() + ".holder"));
    struct stat note_info {};
    ASSERT_EQ(::lstat(note.c_str(), &note_info), 0);
    EXPECT_EQ(note_info.st_mode & 07777, 0644u);
    EXPECT_EQ(note_info.st_uid, ::geteuid());
    EXPECT_EQ(parse_hold(testing::read_file(note.string())), mine);
    journal->release(kSerial);
    EXPECT_FALSE(fs::exists(hold));
    EXPECT_FALSE(fs::exists(note));
  }
}

// Who holds a device is told from the hold file's owner and from what only
// that owner could have written: a file that names another user's process
// as its holder is not believed, whatever it says.
TEST_F(Journal, ARefusalNamesTheHoldFilesOwnerNotTheHolderItClaims) {
  const fs::path holds = home_.path() / "holds";
  fs::create_directories(holds);
  ASSERT_EQ(::chmod(holds.c_str(), 01777), 0);
  const fs::path hold = hold_file(holds);
  const uid_t self = ::geteuid();
  const uid_t someone_else = self == 0 ? 65534 : 0;
  struct Case {
    std::string name;
    uid_t owner;
    pid_t says_pid;
    uid_t says_uid;
    std::string holder;
  } cases[] = {
      {"a holder of its own owner", self, 4242, self, fmt::format("{}, process 4242", describe_user(self))},
      {"another user's process, in a file of this user's", self, 1, someone_else,
       fmt::format("{}, its process id not written", describe_user(self))},
      {"root's first process, in a file of another user's", 65534, 1, 0,
       fmt::format("{}, its process id not written", describe_user(65534))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != self && self != 0) continue;
    fs::remove(hold);
    testing::write_file(hold.string(),
                        hold_text(adb_server_of_environment(), kSerial, {.pid = c.says_pid, .uid = c.says_uid}));
    ASSERT_EQ(::chown(hold.c_str(), c.owner, c.owner), 0);
    UniqueFd holder(::open(hold.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    auto refused = ChangeJournal::open(directory_, holds)->claim(kSerial);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outer(), "Another brevanto-core running on this machine holds the device emulator-5554 (" +
                                           c.holder + "; its hold file " + hold.string() +
                                           "): what it changed on the device is its own to undo. Stop its capture "
                                           "(or that daemon) first");
  }
}

// The hold directory full by size: the refusal says so as the system does.
TEST_F(Journal, AFullHoldDirectoryIsSaidAsTheSystemSaysIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small file system";
  const fs::path holds = home_.path() / "holds";
  fs::create_directories(holds);
  auto mounted = process::run({.program = "/usr/bin/mount", .args = {"-t", "tmpfs", "-o", "size=4k,mode=0700", "tmpfs",
                                                              holds.string()}},
                              30s);
  if (!mounted || !mounted->success()) {
    GTEST_SKIP() << "cannot mount a file system here: "
                 << (mounted ? mounted->stderr_text() : mounted.error().outer());
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { (void)process::run({.program = "/usr/bin/umount", .args = {path.string()}}, std::chrono::seconds(30)); }
  } unmount{holds};
  // Filled to the last byte.
  {
    UniqueFd filler(::open((holds / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler);
    const std::string block(512, 'x');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }
  auto refused = ChangeJournal::open(directory_, holds)->claim(kSerial);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), "No capture changes emulator-5554: Could not take the hold on emulator-5554: " +
                                         hold_file(holds).string() + ": " + os_error_text(ENOSPC));
  EXPECT_EQ(os_error_text(ENOSPC), "No space left on device (os error 28)");
}

// Root takes over what another user's killed daemon left while that user
// swaps the journal folder for a link to a folder of root's, again and
// again. Every step of the takeover is taken in the folder root opened and
// checked: root removes nothing outside it (a journal of root's own of the
// same name stays), and in the user's folder makes nothing and moves
// nothing, removing only the journal it read there.
TEST_F(Journal, RootTakesOverOnlyTheFolderItCheckedWhileAUserSwapsItForALink) {
  if (auto why = testing::another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr uid_t kUser = 54321;
  constexpr int kRounds = 40;
  testing::AnotherUser user(kUser);
  auto quoted = [](const fs::path& path) { return json(path.string()).dump(); };
  const fs::path holds = home_.path() / "holds";
  fs::create_directories(holds);
  ASSERT_EQ(::chmod(holds.c_str(), 01777), 0);
  // The user's home, where it swaps its journal folder and a link.
  const fs::path their_home = home_.path() / "user";
  const fs::path theirs = their_home / "journal";
  fs::create_directories(their_home);
  ASSERT_EQ(::chown(their_home.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
  // A folder only root may enter, with a journal of the same name.
  const fs::path roots = home_.path() / "root-only";
  fs::create_directories(roots);
  ASSERT_EQ(::chmod(roots.c_str(), 0700), 0);
  const std::string roots_journal = journal({"reverse 4242"});
  testing::write_file((roots / journal_file_name(kSerial)).string(), roots_journal);
  const std::vector<std::string> roots_tree = testing::tree_of(roots);
  const std::string vars = fmt::format("J = {}; L = {}; R = {}\n", quoted(theirs), quoted(their_home / "link"),
                                       quoted(their_home / "journal.real"));
  ASSERT_EQ(user.run(vars + "os.symlink(" + quoted(roots) + ", L)"), "");
  // A change to undo: root lists it in its own journal before it removes
  // the user's, which leaves the user time to swap.
  const std::string leave = journal({reverse_line(43171)});
  scenario(device_that_undoes());
  mapped({43171});
  int taken_over = 0;
  for (int round = 0; round < kRounds; ++round) {
    // What the user's killed daemon left: its journal, private, and its hold file naming it.
    ASSERT_EQ(user.run("os.makedirs(J, 0o700, exist_ok=True)\n"
                       "fd = os.open(os.path.join(J, " + json(journal_file_name(kSerial)).dump() +
                       "), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)\n"
                       "os.write(fd, " + json(leave).dump() + ".encode())\nos.close(fd)"),
              "");
    testing::write_file(hold_file(holds).string(),
                        hold_text(adb_server_of_environment(), kSerial, {.pid = 999999, .uid = kUser, .journal = theirs}));
    ASSERT_EQ(::chown(hold_file(holds).c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(hold_file(holds).c_str(), 0600), 0);
    ASSERT_EQ(user.run("stop = threading.Event()\n"
                       "def swap():\n"
                       "    while not stop.is_set():\n"
                       "        try:\n"
                       "            os.rename(J, R); os.rename(L, J); os.rename(J, L); os.rename(R, J)\n"
                       "        except OSError:\n"
                       "            pass\n"
                       "swapper = threading.Thread(target=swap)\nswapper.start()"),
              "");
    auto journal = ChangeJournal::open(directory_, holds);
    ASSERT_TRUE(journal->claim(kSerial));
    journal->release(kSerial);
    ASSERT_EQ(user.run("stop.set()\nswapper.join()\n"
                       "if os.path.islink(J): os.rename(J, L)\n"
                       "if not os.path.exists(J): os.rename(R, J)\n"
                       "if not os.path.islink(L): result = 'the link is gone'"),
              "");
    ASSERT_EQ(testing::tree_of(roots), roots_tree) << "round " << round;
    const auto left = testing::tree_of(theirs);
    EXPECT_TRUE(left.empty() || left == std::vector<std::string>{journal_file_name(kSerial) + ": " + leave})
        << "round " << round << ": " << debug_list(left);
    if (left.empty()) {
      ++taken_over;
      EXPECT_FALSE(fs::exists(hold_file(holds))) << "round " << round;
    } else if (struct stat hold {}; ::stat(hold_file(holds).c_str(), &hold) == 0) {
      // Swapped away when looked for: still named for the next daemon, by a
      // file of root's own. (Not there at all when looked for, it is
      // nothing to take over, and is named no more.)
      EXPECT_EQ(hold.st_uid, 0u);
      EXPECT_EQ(hold_of(holds), (HoldRecord{.journal = theirs, .journal_owner = kUser})) << "round " << round;
    }
  }
  // Most rounds find the folder in place, and take its journal over.
  EXPECT_GT(taken_over, 0);
}

// What the daemon says just before a file of its own takes the place of a
// hold file whose holder ended: the moment another process may act in.
constexpr const char* kTakingOver =
    "The holder of the device's hold file has ended: a file of this daemon's own takes its place";

// What a user's killed daemon left, in a hold directory shared as /var/tmp
// is: its journal, listing a reverse mapping, in a folder of the user's;
// the journal's lock, open in the user's process as `lock`; and its hold
// file naming that folder.
class JournalLeftByAUser : public Journal {
 protected:
  static constexpr uid_t kUser = 54321;
  void SetUp() override {
    if (auto why = testing::another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
    user_.emplace(kUser);
    holds_ = shared_hold_directory();
    ASSERT_NO_FATAL_FAILURE(left_by_users_killed_daemon(*user_, holds_, theirs_, journal({reverse_line(43171)})));
  }

  std::optional<testing::AnotherUser> user_;
  fs::path holds_;
  const fs::path theirs_ = home_.path() / "user" / ".brevanto" / "journal";
};

// A user plants a hold file naming a journal folder of its own and keeps
// that journal's lock. Root's daemon never takes such a hold for that user:
// when it sees the device and when a capture asks for it, it is refused,
// naming the user whose lock blocks, and the user's file stays as it was,
// with nothing of root's beside it (so no other user is refused in root's
// name). Once the lock is let go, root takes over what the journal lists
// and leaves no hold behind.
TEST_F(JournalLeftByAUser, RootNeverHoldsADeviceForAUserWhoseJournalIsInUse) {
  auto& user = *user_;
  const fs::path& holds = holds_;
  const fs::path& theirs = theirs_;
  const fs::path hold = hold_file(holds);
  ASSERT_EQ(user.run("fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)"), "");
  const std::string planted = testing::read_file(hold.string());
  struct stat before {};
  ASSERT_EQ(::lstat(hold.c_str(), &before), 0);
  const auto their_tree = testing::tree_of(theirs);
  const std::string in_use = "the change journal " + (theirs / journal_file_name(kSerial)).string() + " of " +
                             describe_user(kUser) + ", which " + hold.string() + " names, is in use: the lock " +
                             (theirs / journal_lock_name(kSerial)).string() + " is held. What it lists is " +
                             describe_user(kUser) + "'s to undo; the device is taken over once that lock is let go";
  scenario(json::array());
  auto journal = ChangeJournal::open(directory_, holds);
  journal->recover(kSerial);
  EXPECT_TRUE(logs_.has_message("Could not take the hold on emulator-5554: " + in_use))
      << debug_list(logs_.messages(log::Level::Warn));
  auto refused = journal->claim(kSerial);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), "No capture changes emulator-5554: Could not take the hold on emulator-5554: " +
                                         in_use);
  EXPECT_TRUE(adb_calls().empty());
  struct stat after {};
  ASSERT_EQ(::lstat(hold.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, kUser);
  EXPECT_EQ(testing::read_file(hold.string()), planted);
  EXPECT_EQ(names_in(holds), std::vector<std::string>{hold.filename().string()});
  EXPECT_EQ(testing::tree_of(theirs), their_tree);
  EXPECT_FALSE(file_exists());

  ASSERT_EQ(user.run("os.close(lock)"), "");
  scenario(device_that_undoes());
  mapped({43171});
  ASSERT_TRUE(journal->claim(kSerial));
  EXPECT_EQ(adb_calls(), (std::vector<Argv>{{"-s", kSerial, "reverse", "--list"}, {"-s", kSerial, "reverse", "--remove", "tcp:43171"},
                                            {"-s", kSerial, "reverse", "--list"}}));
  EXPECT_EQ(testing::tree_of(theirs), std::vector<std::string>{journal_lock_name(kSerial) + ": "});
  EXPECT_EQ(hold_of(holds), (HoldRecord{.pid = ::getpid(), .uid = 0, .journal = directory_}));
  journal->release(kSerial);
  EXPECT_TRUE(names_in(holds).empty()) << debug_list(names_in(holds));
}

// The user takes its journal's lock in the moment root's daemon puts a file
// of its own in place of the user's hold file, once it has seen that lock
// free: root takes nothing over, and its hold names its own journal alone,
// never the user's, so that nothing of root's stays behind naming it.
TEST_F(JournalLeftByAUser, AJournalLockedInTheMomentOfItsTakeoverIsNeverNamedByRootsHold) {
  auto& user = *user_;
  const fs::path& holds = holds_;
  const fs::path& theirs = theirs_;
  const auto their_tree = testing::tree_of(theirs);
  logs_.on_message(kTakingOver, [&] {
    logs_.on_message(kTakingOver, {});
    EXPECT_EQ(user.run("fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)"), "");
  });
  scenario(json::array());
  auto journal = ChangeJournal::open(directory_, holds);
  ASSERT_TRUE(journal->claim(kSerial));
  EXPECT_TRUE(adb_calls().empty());
  EXPECT_TRUE(logs_.has_message("The change journal " + (theirs / journal_file_name(kSerial)).string() + " of " +
                                describe_user(kUser) + " that " + hold_file(holds).string() +
                                " names is in use: its lock " + (theirs / journal_lock_name(kSerial)).string() +
                                " is held. It is not taken over, and the pointer names this daemon's journal "
                                "directory " + directory_.string() + " instead: what it lists is " +
                                describe_user(kUser) + "'s to undo"))
      << debug_list(logs_.messages(log::Level::Warn));
  EXPECT_EQ(hold_of(holds), (HoldRecord{.pid = ::getpid(), .uid = 0, .journal = directory_}));
  EXPECT_EQ(testing::tree_of(theirs), their_tree);
  journal->release(kSerial);
  EXPECT_TRUE(names_in(holds).empty()) << debug_list(names_in(holds));
}

// Whatever another user put at the name of root's note (a file, kept locked
// or not, one that names another holder, a directory, a FIFO, a link) never
// stands for it: root's daemon puts a note of its own there, setting a
// directory aside unread, so that the users who read the note are told the
// true holder. A link is replaced, never followed.
TEST_F(Journal, WhatAUserPutAtTheNotesNameNeverStandsForRootsNote) {
  if (auto why = testing::another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr uid_t kUser = 54321;
  testing::AnotherUser user(kUser);
  const fs::path holds = shared_hold_directory();
  const fs::path note = hold_note_of(hold_file(holds));
  const fs::path linked = home_.path() / "linked";
  testing::write_file(linked.string(), "root's own\n");
  const std::string lie = hold_text(adb_server_of_environment(), kSerial,
                                    {.pid = 1, .uid = kUser, .journal = fs::path("/home/someone/.brevanto/journal")});
  ASSERT_EQ(user.run("N = " + py(note.string()) + "; LIE = " + py(lie) + "; LINKED = " + py(linked.string())), "");
  const struct Case {
    std::string name;
    std::string plant;  // as the user, at N
    bool set_aside;     // else replaced
  } cases[] = {
      {"a file", "fd = os.open(N, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)\nos.close(fd)", false},
      {"a file it keeps locked",
       "kept = os.open(N, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)\nfcntl.flock(kept, fcntl.LOCK_EX)", false},
      {"a file naming another holder",
       "fd = os.open(N, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)\nos.write(fd, LIE.encode())\nos.close(fd)", false},
      {"a directory", "os.mkdir(N, 0o755)", true},
      {"a FIFO", "os.mkfifo(N, 0o644)", false},
      {"a symbolic link", "os.symlink(LINKED, N)", false},
  };
  auto journal = ChangeJournal::open(directory_, holds);
  const HoldRecord mine{.pid = ::getpid(), .uid = 0, .journal = directory_};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(user.run(c.plant), "");
    ASSERT_TRUE(journal->claim(kSerial));
    struct stat info {};
    ASSERT_EQ(::lstat(note.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(parse_hold(testing::read_file(note.string())), mine);
    const auto seen = journal_internal::seen_through_note(hold_file(holds), 0);
    EXPECT_EQ(seen.record, believed_hold(mine, 0));
    EXPECT_TRUE(seen.running);
    EXPECT_EQ(testing::read_file(linked.string()), "root's own\n");
    journal->release(kSerial);
    // What was set aside stays, unread; nothing else is left.
    const auto left = names_in(holds);
    EXPECT_EQ(left.size(), c.set_aside ? 1u : 0u) << debug_list(left);
    for (const auto& name : left) {
      EXPECT_TRUE(name.starts_with(note.filename().string() + ".set-aside-")) << name;
      struct stat aside {};
      ASSERT_EQ(::lstat((holds / name).c_str(), &aside), 0);
      EXPECT_TRUE(S_ISDIR(aside.st_mode));
      EXPECT_EQ(aside.st_uid, kUser);
      fs::remove_all(holds / name);
    }
  }
}

// What a user who cannot open another user's hold file is told by the note
// beside it: only a regular file of the hold file's owner is believed, and
// its holder runs only while the note is locked and the process it names is
// that owner's and started before the note was written. Another user's
// lock on the note of a holder that ended, or a process that took its id
// since, tells nothing. Without a note to believe, the holder is taken for
// running: only its owner is known.
TEST_F(Journal, ANoteIsBelievedOnlyAsItsOwnersAndItsHolderRunsOnlyWhileThatProcessDoes) {
  if (auto why = testing::another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr uid_t kOwner = 54321;
  constexpr uid_t kOther = 54322;
  testing::AnotherUser owner(kOwner);
  testing::AnotherUser other(kOther);
  const fs::path holds = shared_hold_directory();
  const fs::path hold = hold_file(holds);
  const fs::path note = hold_note_of(hold);
  testing::write_file(hold.string(), "");
  ASSERT_EQ(::chown(hold.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::chmod(hold.c_str(), 0600), 0);
  auto pid_of = [](testing::AnotherUser& user) { return static_cast<pid_t>(std::stol(user.run("result = os.getpid()"))); };
  const pid_t running = pid_of(owner);
  const pid_t others = pid_of(other);
  pid_t ended = 0;
  {
    testing::AnotherUser gone(kOwner);
    ended = pid_of(gone);
  }
  const std::string held = "N = " + py(note.string()) + "\nheld = []\n";
  ASSERT_EQ(owner.run(held), "");
  ASSERT_EQ(other.run(held), "");
  const std::string shared_lock = "held.append(os.open(N, os.O_RDONLY))\nfcntl.flock(held[-1], fcntl.LOCK_SH)";
  const std::string lock = "held.append(os.open(N, os.O_RDONLY))\nfcntl.flock(held[-1], fcntl.LOCK_EX)";
  // The note saying `record`, a file of `uid`.
  auto write_note = [&](const HoldRecord& record, uid_t uid) {
    testing::write_file(note.string(), hold_text(adb_server_of_environment(), kSerial, record));
    ASSERT_EQ(::chown(note.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(note.c_str(), 0644), 0);
  };
  // A note saying `record`, a file of `uid`, then `holder` taking `how` on it.
  auto note_held = [&](HoldRecord record, uid_t uid, testing::AnotherUser& holder, const std::string& how) {
    return [&, record, uid, how] {
      write_note(record, uid);
      ASSERT_EQ(holder.run(how), "");
    };
  };
  const fs::path their_journal = "/home/owner/.brevanto/journal";
  const struct Case {
    std::string name;
    std::function<void()> make;
    HoldRecord record;
    bool running;
  } cases[] = {
      {"no note", [] {}, {}, true},
      {"a directory of the owner's",
       [&] {
         fs::create_directory(note);
         ASSERT_EQ(::chown(note.c_str(), kOwner, kOwner), 0);
       },
       {}, true},
      {"another user's note naming the owner's running process, which that user locks",
       note_held({.pid = running, .uid = kOwner}, kOther, other, shared_lock), {}, true},
      {"the owner's note naming its running process, which holds it",
       note_held({.pid = running, .uid = kOwner}, kOwner, owner, shared_lock), {.pid = running, .uid = kOwner},
       true},
      {"the owner's note naming its running process, held by nobody",
       [&] { write_note({.pid = running, .uid = kOwner}, kOwner); }, {.pid = running, .uid = kOwner}, false},
      {"the owner's note naming a process that ended, shared-locked by another user",
       note_held({.pid = ended, .uid = kOwner}, kOwner, other, shared_lock), {.pid = ended, .uid = kOwner}, false},
      {"the owner's note naming a process that ended, locked by another user",
       note_held({.pid = ended, .uid = kOwner}, kOwner, other, lock), {.pid = ended, .uid = kOwner}, false},
      {"the owner's note naming another user's running process as its own",
       note_held({.pid = others, .uid = kOwner}, kOwner, other, shared_lock), {.pid = others, .uid = kOwner},
       false},
      {"the owner's note, written before the process it names started",
       [&] {
         write_note({.pid = running, .uid = kOwner}, kOwner);
         const timespec hour_ago[2] = {{.tv_sec = ::time(nullptr) - 3600, .tv_nsec = 0},
                                       {.tv_sec = ::time(nullptr) - 3600, .tv_nsec = 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, note.c_str(), hour_ago, AT_SYMLINK_NOFOLLOW), 0);
         ASSERT_EQ(owner.run(shared_lock), "");
       },
       {.pid = running, .uid = kOwner}, false},
      {"the owner's note naming no holder but a journal, locked by another user",
       note_held({.journal = their_journal}, kOwner, other, lock), {.journal = their_journal, .journal_owner = kOwner},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(note);
    ASSERT_EQ(owner.run("for n in held: os.close(n)\nheld.clear()"), "");
    ASSERT_EQ(other.run("for n in held: os.close(n)\nheld.clear()"), "");
    ASSERT_NO_FATAL_FAILURE(c.make());
    const auto seen = journal_internal::seen_through_note(hold, kOwner);
    EXPECT_EQ(seen.record, c.record);
    EXPECT_EQ(seen.running, c.running);
  }
}

// What a hold file says must stay readable by every other daemon: a value
// too long for it (an adb server named at length, a long serial, a journal
// directory deep in a long HOME) refuses the hold, saying which, and no file
// is made; values at the bound, all at once, make a hold file every daemon
// reads whole.
TEST_F(Journal, AValueTooLongForAHoldFileIsRefusedAndOnesAtTheBoundAreReadWhole) {
  constexpr size_t kBound = 1024;
  const fs::path holds = home_.path() / "holds";
  fs::create_directories(holds);
  // A journal directory whose path is `length` bytes.
  auto directory_of = [&](size_t length) {
    std::string path = (home_.path() / "journals").string();
    while (path.size() < length) {
      const size_t left = length - path.size();
      const size_t part = left > 201 ? (left == 202 ? 199 : 200) : left - 1;
      path += "/" + std::string(part, 'd');
    }
    return fs::path(path);
  };
  const std::string long_server = "localfilesystem:/" + std::string(kBound + 100 - 17, 's');
  const std::string long_serial(kBound + 1, 'e');
  const struct Case {
    std::string value;
    std::optional<std::string> server;
    std::string serial;
    fs::path directory;
    size_t bytes;
  } cases[] = {
      {"the adb server's name", long_server, kSerial, directory_, long_server.size()},
      {"the serial", std::nullopt, long_serial, directory_, long_serial.size()},
      {"the journal directory", std::nullopt, kSerial, directory_of(kBound + 1), kBound + 1},
      // Counted as written: a "%" takes three bytes there.
      {"the journal directory", std::nullopt, kSerial, directory_of(kBound - 1).string().replace(kBound - 2, 1, "%"),
       kBound + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<testing::ScopedEnv> server;
    if (c.server) server.emplace("ADB_SERVER_SOCKET", *c.server);
    auto refused = ChangeJournal::open(c.directory, holds)->claim(c.serial);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outer(),
              fmt::format("No capture changes {0}: Could not take the hold on {0}: {1} takes {2} bytes in a hold file, "
                          "more than the {3} a value may: other daemons could not read the hold",
                          c.serial, c.value, c.bytes, kBound));
    EXPECT_TRUE(names_in(holds).empty()) << debug_list(names_in(holds));
  }
  testing::ScopedEnv server("ADB_SERVER_SOCKET", "localfilesystem:/" + std::string(kBound - 17, 's'));
  const fs::path longest = directory_of(kBound);
  auto journal = ChangeJournal::open(longest, holds);
  ASSERT_TRUE(journal->claim(kSerial));
  const HoldRecord mine{.pid = ::getpid(), .uid = ::geteuid(), .journal = longest};
  EXPECT_EQ(hold_of(holds), mine);
  EXPECT_EQ(parse_hold(testing::read_file(hold_note_of(hold_file(holds)).string())), mine);
  journal->release(kSerial);
}

// A hold file that another user replaces each time this daemon is about to
// put its own in its place: given up on after as many tries as it takes,
// naming whose file it found there last, and nothing of the daemon's stays.
TEST_F(Journal, AHoldReplacedAgainAndAgainIsRefusedNamingWhoseFileWasThereLast) {
  if (auto why = testing::another_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr uid_t kUser = 54321;
  testing::AnotherUser user(kUser);
  const fs::path holds = shared_hold_directory();
  const fs::path hold = hold_file(holds);
  const std::string left = hold_text(adb_server_of_environment(), kSerial, {.pid = 999999, .uid = kUser});
  ASSERT_EQ(user.run("H = " + py(hold.string()) + "; TEXT = " + py(left) + "\n"
                     "def replace():\n"
                     "    fd = os.open(H + '.next', os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)\n"
                     "    os.write(fd, TEXT.encode())\n"
                     "    os.close(fd)\n"
                     "    os.rename(H + '.next', H)\n"
                     "replace()"),
            "");
  int replaced = 0;
  logs_.on_message(kTakingOver, [&] {
    ++replaced;
    EXPECT_EQ(user.run("replace()"), "");
  });
  auto refused = ChangeJournal::open(directory_, holds)->claim(kSerial);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), "No capture changes emulator-5554: Could not take the hold on emulator-5554: " +
                                         hold.string() + " was replaced again and again while this daemon took it, "
                                         "the last time by a file of " + describe_user(kUser));
  EXPECT_GT(replaced, 1);
  EXPECT_EQ(names_in(holds), std::vector<std::string>{hold.filename().string()});
  EXPECT_EQ(fs::status(hold).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  struct stat info {};
  ASSERT_EQ(::lstat(hold.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kUser);
}

// An ended holder's file that cannot be replaced (a file mounted over the
// hold's name, which rename refuses): the claim is refused in the system's
// own words and holds nothing, with no scratch file or note left behind.
TEST_F(Journal, AnEndedHoldThatCannotBeReplacedIsRefusedInTheSystemsWords) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a file over the hold's name";
  const fs::path holds = home_.path() / "holds";
  fs::create_directories(holds);
  const fs::path hold = hold_file(holds);
  const fs::path ended = home_.path() / "ended-hold";
  const std::string left = hold_text(adb_server_of_environment(), kSerial, {.pid = 999999, .uid = 0});
  testing::write_file(ended.string(), left);
  testing::write_file(hold.string(), "");
  auto mounted = process::run({.program = "/usr/bin/mount", .args = {"--bind", ended.string(), hold.string()}}, 30s);
  if (!mounted || !mounted->success()) {
    GTEST_SKIP() << "cannot mount a file here: " << (mounted ? mounted->stderr_text() : mounted.error().outer());
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { (void)process::run({.program = "/usr/bin/umount", .args = {path.string()}}, std::chrono::seconds(30)); }
  } unmount{hold};
  auto refused = ChangeJournal::open(directory_, holds)->claim(kSerial);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), "No capture changes emulator-5554: Could not take the hold on emulator-5554: " +
                                         hold.string() + ": " + os_error_text(EBUSY));
  EXPECT_EQ(names_in(holds), std::vector<std::string>{hold.filename().string()});
  EXPECT_EQ(testing::read_file(hold.string()), left);
  EXPECT_FALSE(file_exists());
}

// A hold lost (its file removed) while its note cannot be put back (a file
// mounted over the note's name): the change is refused, and the next one,
// once the note can be placed, takes the hold again.
TEST_F(Journal, AHoldWhoseNoteCannotBePlacedAgainIsTakenOnceItCan) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a file over the note's name";
  ScopedTimings no_watch(unwatched_timings());
  const fs::path holds = home_.path() / "holds";
  fs::create_directories(holds);
  const fs::path hold = hold_file(holds);
  const fs::path note = hold_note_of(hold);
  auto journal = ChangeJournal::open(directory_, holds);
  ASSERT_TRUE(journal->claim(kSerial));
  fs::remove(hold);
  const fs::path blocker = home_.path() / "blocker";
  testing::write_file(blocker.string(), "");
  auto mounted = process::run({.program = "/usr/bin/mount", .args = {"--bind", blocker.string(), note.string()}}, 30s);
  if (!mounted || !mounted->success()) {
    GTEST_SKIP() << "cannot mount a file here: " << (mounted ? mounted->stderr_text() : mounted.error().outer());
  }
  auto refused = journal->record(kSerial, reverse_change(41000));
  (void)process::run({.program = "/usr/bin/umount", .args = {note.string()}}, 30s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().outer().starts_with("adb reverse tcp:41000 is not made: the hold on emulator-5554 was "
                                                  "lost (its file " + hold.string() + " was removed or replaced) and "
                                                  "cannot be taken again: "))
      << refused.error().outer();
  ASSERT_TRUE(journal->record(kSerial, reverse_change(41001)));
  EXPECT_EQ(hold_of(holds).journal, directory_);
  EXPECT_EQ(parse_hold(testing::read_file(note.string())), hold_of(holds));
  journal->release(kSerial);
}

// The ended holder's file is removed (by a cleaner of old files) and another
// daemon takes the hold in the moment this one is about to replace that
// file: this one is refused, naming that daemon, as whenever a running
// daemon holds the device.
TEST_F(Journal, ATakeoverLostToAnotherDaemonNamesThatDaemon) {
  const fs::path holds = home_.path() / "holds";
  fs::create_directories(holds);
  const fs::path hold = hold_file(holds);
  testing::write_file(hold.string(), hold_text(adb_server_of_environment(), kSerial, {.pid = 999999, .uid = ::geteuid()}));
  const fs::path other_directory = home_.path() / "other" / ".brevanto" / "journal";
  auto other = ChangeJournal::open(other_directory, holds);
  logs_.on_message(kTakingOver, [&] {
    logs_.on_message(kTakingOver, {});
    fs::remove(hold);
    EXPECT_TRUE(other->claim(kSerial));
  });
  auto refused = ChangeJournal::open(directory_, holds)->claim(kSerial);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), "Another brevanto-core running on this machine holds the device emulator-5554 (" +
                                         this_process() + "; its hold file " + hold.string() +
                                         "): what it changed on the device is its own to undo. Stop its capture (or "
                                         "that daemon) first");
  EXPECT_EQ(hold_of(holds), (HoldRecord{.pid = ::getpid(), .uid = ::geteuid(), .journal = other_directory}));
  other->release(kSerial);
  EXPECT_TRUE(names_in(holds).empty()) << debug_list(names_in(holds));
}

// The lock beside a journal of this user's other HOME that the hold names
// cannot be used (a link planted there): it is set aside under its own name,
// said by that name, and the journal is taken over as any other.
TEST_F(Journal, ALockBesideAJournalElsewhereThatCannotBeUsedIsSetAsideByName) {
  const fs::path holds = home_.path() / "holds";
  fs::create_directories(holds);
  const fs::path other = home_.path() / "other-home" / ".brevanto" / "journal";
  fs::create_directories(other);
  fs::permissions(other, fs::perms::owner_all);
  testing::write_file((other / journal_file_name(kSerial)).string(), journal({reverse_line(43171)}));
  fs::permissions(other / journal_file_name(kSerial), fs::perms::owner_read | fs::perms::owner_write);
  const fs::path lock = other / journal_lock_name(kSerial);
  const fs::path target = home_.path() / "target";
  testing::write_file(target.string(), "not a lock\n");
  fs::create_symlink(target, lock);
  testing::write_file(hold_file(holds).string(),
                      hold_text(adb_server_of_environment(), kSerial, {.pid = 999999, .uid = ::geteuid(), .journal = other}));
  scenario(device_that_undoes());
  mapped({43171});
  auto journal = ChangeJournal::open(directory_, holds);
  ASSERT_TRUE(journal->claim(kSerial));
  const std::string said_start = "The change journal's lock " + lock.string() + " cannot be used, and is set aside as " +
                                 lock.string() + ".set-aside-";
  const std::string said_end = ": " + lock.string() + " is a symbolic link";
  const auto warnings = logs_.messages(log::Level::Warn);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [&](const std::string& m) { return m.starts_with(said_start) && m.ends_with(said_end); }),
            1)
      << debug_list(warnings);
  std::vector<std::string> aside;
  for (const auto& name : names_in(other)) {
    if (name.starts_with(journal_lock_name(kSerial) + ".set-aside-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u) << debug_list(names_in(other));
  EXPECT_EQ(fs::read_symlink(other / aside[0]), target);
  EXPECT_EQ(testing::read_file(target.string()), "not a lock\n");
  EXPECT_EQ(adb_calls(), (std::vector<Argv>{{"-s", kSerial, "reverse", "--list"}, {"-s", kSerial, "reverse", "--remove", "tcp:43171"},
                                            {"-s", kSerial, "reverse", "--list"}}));
  EXPECT_FALSE(fs::exists(other / journal_file_name(kSerial)));
  journal->release(kSerial);
}

// Let go, a hold keeps nothing of its files open: no descriptor of this
// process reaches the hold file or its note any more (the note's shared
// lock would tell other users that its holder still holds).
TEST_F(Journal, AReleasedHoldKeepsNoDescriptorOfItsFilesOpen) {
  const fs::path holds = home_.path() / "holds";
  fs::create_directories(holds);
  auto journal = ChangeJournal::open(directory_, holds);
  ASSERT_TRUE(journal->claim(kSerial));
  struct stat hold {}, note {};
  ASSERT_EQ(::stat(hold_file(holds).c_str(), &hold), 0);
  ASSERT_EQ(::stat(hold_note_of(hold_file(holds)).c_str(), &note), 0);
  auto reaching = [](const struct stat& file) {
    int count = 0;
    for (int fd : platform::open_descriptors()) {
      struct stat open {};
      if (::fstat(fd, &open) == 0 && open.st_dev == file.st_dev && open.st_ino == file.st_ino) ++count;
    }
    return count;
  };
  EXPECT_EQ(reaching(hold), 1);
  EXPECT_EQ(reaching(note), 1);
  journal->release(kSerial);
  EXPECT_FALSE(fs::exists(hold_file(holds)));
  EXPECT_EQ(reaching(hold), 0);
  EXPECT_EQ(reaching(note), 0);
}

// Every daemon on the machine holds a device in the same place whatever its
// environment, under a name that only the adb server it reaches the device
// through and the serial make: each spelling of one server makes the same,
// as adb reads it, and a spelling adb refuses names no server.
TEST(DeviceHold, OneNameForOneDeviceWhateverTheEnvironment) {
  struct Saved {
    std::string name;
    std::optional<std::string> value;
    explicit Saved(std::string n) : name(std::move(n)) {
      if (const char* v = std::getenv(name.c_str())) value = v;
    }
    ~Saved() { value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str()); }
  } home("HOME"), runtime("XDG_RUNTIME_DIR"), temporary("TMPDIR"), socket("ADB_SERVER_SOCKET"),
      address("ANDROID_ADB_SERVER_ADDRESS"), port("ANDROID_ADB_SERVER_PORT");
  ::setenv("HOME", "/somewhere/else", 1);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  ::setenv("TMPDIR", "/scratch", 1);
  EXPECT_EQ(ChangeJournal::default_hold_directory(), fs::path("/var/tmp"));
  ::setenv("ANDROID_ADB_SERVER_PORT", "5038", 1);
  ::unsetenv("ADB_SERVER_SOCKET");
  ::unsetenv("ANDROID_ADB_SERVER_ADDRESS");
  EXPECT_EQ(adb_server_of_environment(), "tcp:localhost:5038");

  // A name server of the test's own: the machine's names for its loopback
  // (as /etc/hosts gives them, the IPv6 one first where it has both), and
  // hosts elsewhere. It notes each name it is asked with its port.
  std::vector<std::string> asked;
  const HostLookup lookup = [&](const std::string& name, const std::string& port) -> Result<std::vector<std::string>> {
    asked.push_back(name + " " + port);
    const std::map<std::string, std::vector<std::string>> known = {
        {"build-box.test", {"127.0.0.1"}},
        {"Build-Box.test", {"127.0.0.1"}},
        {"ip6-box.test", {"::1"}},
        {"both-box.test", {"::1", "127.0.0.1"}},
        {"any-box.test", {"::", "0.0.0.0"}},
        {"mapped-box.test", {"::ffff:127.0.0.1"}},
        {"farm.test", {"10.0.0.2"}},
        {"farm-and-box.test", {"10.0.0.2", "fe80::1%eth0", "127.0.0.1"}},
        {"farms.test", {"not an address", "2001:DB8::2", "10.0.0.2"}},
        {"nothing.test", {}},
    };
    auto found = known.find(name);
    if (found == known.end()) return fail(fmt::format("failed to resolve '{}': Domain name not found", name));
    return found->second;
  };
  const std::string default_server = "tcp:localhost:5037";
  // Each row as `adb` itself (29.0.6, Debian's) reads the environment: seen
  // by where it connects in a private network namespace, and whether it
  // reaches a server listening on 127.0.0.1:5037.
  const std::tuple<const char*, const char*, const char*, std::string> names[] = {
      {nullptr, nullptr, nullptr, default_server},
      // The seven spellings of the default server that once each got a hold of their own.
      {"tcp:localhost:05037", nullptr, nullptr, default_server},
      {"tcp:05037", nullptr, nullptr, default_server},
      {"tcp:0.0.0.0:5037", nullptr, nullptr, default_server},
      {nullptr, nullptr, "05037", default_server},
      {nullptr, nullptr, "0x13AD", default_server},
      {nullptr, nullptr, " 5037", default_server},
      {nullptr, "0.0.0.0", nullptr, default_server},
      // More of the same server.
      {nullptr, nullptr, "", default_server},
      {nullptr, nullptr, "0X13ad", default_server},
      {nullptr, nullptr, "\t+5037", default_server},
      {nullptr, nullptr, "0000000000000000005037", default_server},
      {nullptr, nullptr, " 0x013ad", default_server},
      {nullptr, "127.0.0.1", "5037", default_server},
      {nullptr, "LocalHost", nullptr, default_server},
      {nullptr, "127.1", nullptr, default_server},
      {nullptr, "0x7f000001", nullptr, default_server},
      {nullptr, "2130706433", nullptr, default_server},
      {nullptr, "0", "0x13AD", default_server},
      {nullptr, "build-box.test", nullptr, default_server},
      // adb tries every address of a name until one answers.
      {nullptr, "both-box.test", nullptr, default_server},
      {nullptr, "any-box.test", nullptr, default_server},
      {"tcp:mapped-box.test:5037", nullptr, nullptr, default_server},
      {nullptr, "farm-and-box.test", nullptr, default_server},
      {"tcp:5037", nullptr, nullptr, default_server},
      {"tcp:0x13ad", nullptr, nullptr, default_server},
      {"tcp: 5037", nullptr, nullptr, default_server},
      {"tcp:+5037", nullptr, nullptr, default_server},
      {"tcp:localhost", "10.0.0.2", "6000", "tcp:localhost:5555"},
      {"tcp:127.0.0.1:5037", "10.0.0.2", "6000", default_server},
      {"tcp:[::ffff:127.0.0.1]:5037", nullptr, nullptr, default_server},
      {"tcp:[::ffff:0.0.0.0]:5037", nullptr, nullptr, default_server},
      {"tcp:[127.0.0.1]:5037", nullptr, nullptr, default_server},
      {"tcp:LOCALHOST:+5037", nullptr, nullptr, default_server},
      {"tcp:localhost: 5037", nullptr, nullptr, default_server},
      {"tcp:localhost:5037 ", nullptr, nullptr, default_server},
      {"tcp:127.0.0.1:5037/x", nullptr, nullptr, default_server},
      // adb keeps the port's low 32 bits in the HOST:PORT form.
      {"tcp:localhost:4294972333", nullptr, nullptr, default_server},
      {"tcp:Build-Box.test:5037", nullptr, nullptr, default_server},
      {"tcp:5037", "10.0.0.2", "abc", default_server},
      // Other servers.
      {nullptr, nullptr, "5038", "tcp:localhost:5038"},
      {nullptr, nullptr, "012", "tcp:localhost:12"},
      {nullptr, "10.0.0.2", nullptr, "tcp:10.0.0.2:5037"},
      {nullptr, "farm.test", "0x13AD", "tcp:10.0.0.2:5037"},
      {nullptr, "127.0.0.2", nullptr, "tcp:127.0.0.2:5037"},
      {"tcp:5038", nullptr, "5037", "tcp:localhost:5038"},
      {"tcp:0", nullptr, nullptr, "tcp:localhost:0"},
      {"tcp:build-host:5037", nullptr, nullptr, "tcp:build-host:5037"},
      {"tcp:Build-Host:5037", nullptr, nullptr, "tcp:build-host:5037"},
      {"tcp:[2001:DB8::1]:5037", nullptr, nullptr, "tcp:[2001:db8::1]:5037"},
      {"tcp:farms.test:5037", nullptr, nullptr, "tcp:[2001:db8::2]:5037"},
      {"tcp:nothing.test:5037", nullptr, nullptr, "tcp:nothing.test:5037"},
      // The server adb starts listens on 127.0.0.1 alone; the IPv6 loopback,
      // and :: (a connection to it goes there), reach only a server that
      // listens there.
      {nullptr, "[::1]", nullptr, "tcp:[::1]:5037"},
      {nullptr, "[::]", "5038", "tcp:[::1]:5038"},
      {nullptr, "ip6-box.test", nullptr, "tcp:[::1]:5037"},
      {"tcp:[::1]:5037", nullptr, nullptr, "tcp:[::1]:5037"},
      {"tcp:[::]:5037", nullptr, nullptr, "tcp:[::1]:5037"},
      {"tcp:[0::1]:05037", nullptr, nullptr, "tcp:[::1]:5037"},
      // Two colons and no brackets: adb reads one IPv6 address, on its own port.
      {nullptr, "::1", nullptr, "tcp:[::0.1.80.55]:5555"},
      {"tcp:::1:5037", nullptr, nullptr, "tcp:[::0.1.80.55]:5555"},
      // adb takes a port that is not a number for a host.
      {"tcp:5037x", nullptr, nullptr, "tcp:5037x:5555"},
      {"tcp:+0x13ad", nullptr, nullptr, "tcp:+0x13ad:5555"},
      {"tcp:4294972333", nullptr, nullptr, "tcp:4294972333:5555"},
      {"localfilesystem:/run/adb/server", "10.0.0.2", "6000", "localfilesystem:/run/adb/server"},
      {"local:/run/adb/server", nullptr, nullptr, "localfilesystem:/run/adb/server"},
      {"localabstract:adb-server", nullptr, nullptr, "localabstract:adb-server"},
      {"vsock:2:5037", nullptr, nullptr, "vsock:2:5037"},
      // What adb refuses reaches no server at all.
      {"", nullptr, nullptr, "refused ADB_SERVER_SOCKET="},
      {"", "", "", "refused ADB_SERVER_SOCKET="},
      {nullptr, "", nullptr, "refused tcp::5037"},
      {nullptr, nullptr, "5037 ", "refused ANDROID_ADB_SERVER_PORT=5037 "},
      {nullptr, nullptr, "5037\n", "refused ANDROID_ADB_SERVER_PORT=5037\n"},
      {nullptr, nullptr, "0", "refused ANDROID_ADB_SERVER_PORT=0"},
      {nullptr, nullptr, "0x0", "refused ANDROID_ADB_SERVER_PORT=0x0"},
      {nullptr, nullptr, "-5037", "refused ANDROID_ADB_SERVER_PORT=-5037"},
      {nullptr, nullptr, "65536", "refused ANDROID_ADB_SERVER_PORT=65536"},
      {nullptr, nullptr, "0x10000", "refused ANDROID_ADB_SERVER_PORT=0x10000"},
      {nullptr, nullptr, "+0x13ad", "refused ANDROID_ADB_SERVER_PORT=+0x13ad"},
      {nullptr, nullptr, "00x13AD", "refused ANDROID_ADB_SERVER_PORT=00x13AD"},
      {nullptr, nullptr, "0x", "refused ANDROID_ADB_SERVER_PORT=0x"},
      {nullptr, nullptr, "   ", "refused ANDROID_ADB_SERVER_PORT=   "},
      {nullptr, nullptr, "1e3", "refused ANDROID_ADB_SERVER_PORT=1e3"},
      {nullptr, nullptr, "4294972333", "refused ANDROID_ADB_SERVER_PORT=4294972333"},
      {nullptr, nullptr, "99999999999999999999", "refused ANDROID_ADB_SERVER_PORT=99999999999999999999"},
      {nullptr, "127.0.0.1", "5037x", "refused ANDROID_ADB_SERVER_PORT=5037x"},
      {"tcp:", nullptr, nullptr, "refused tcp:"},
      {"tcp::5037", nullptr, nullptr, "refused tcp::5037"},
      {"tcp:5037:", nullptr, nullptr, "refused tcp:5037:"},
      {"tcp:-5037", nullptr, nullptr, "refused tcp:-5037"},
      {"tcp:65536", nullptr, nullptr, "refused tcp:65536"},
      {"tcp:localhost:0x13ad", nullptr, nullptr, "refused tcp:localhost:0x13ad"},
      {"tcp:localhost:0", nullptr, nullptr, "refused tcp:localhost:0"},
      {"tcp:localhost:65536", nullptr, nullptr, "refused tcp:localhost:65536"},
      {"tcp:localhost:99999999999999999999", nullptr, nullptr, "refused tcp:localhost:99999999999999999999"},
      {"tcp:[::1]", nullptr, nullptr, "refused tcp:[::1]"},
      // A kind of socket adb does not know.
      {"TCP:5037", nullptr, nullptr, "refused TCP:5037"},
      {"localhost:5037", nullptr, nullptr, "refused localhost:5037"},
      {"unix:/run/adb/server", nullptr, nullptr, "refused unix:/run/adb/server"},
      // Kinds adb knows but cannot connect to from a computer.
      {"localreserved:adbd", nullptr, nullptr, "refused localreserved:adbd"},
      {"acceptfd:3", nullptr, nullptr, "refused acceptfd:3"},
  };
  for (const auto& [socket_value, address_value, port_value, expected] : names) {
    EXPECT_EQ(adb_server_name(socket_value, address_value, port_value, lookup), expected)
        << "ADB_SERVER_SOCKET=" << (socket_value ? debug_quote(socket_value) : "-")
        << " ANDROID_ADB_SERVER_ADDRESS=" << (address_value ? debug_quote(address_value) : "-")
        << " ANDROID_ADB_SERVER_PORT=" << (port_value ? debug_quote(port_value) : "-");
  }
  // A name is looked up once, with the port adb connects to (c-ares
  // refuses the port 0 for every name); a name with blanks, which no
  // resolver takes, is not looked up.
  const std::tuple<const char*, const char*, const char*, std::vector<std::string>> lookups[] = {
      {nullptr, "farm.test", "0x13AD", {"farm.test 5037"}},
      {nullptr, "farm.test", nullptr, {"farm.test 5037"}},
      {"tcp:farm.test", nullptr, nullptr, {"farm.test 5555"}},
      {"tcp:farm.test: 06000x", nullptr, nullptr, {"farm.test 6000"}},
      {"tcp:farm test:5037", nullptr, nullptr, {}},
      {"tcp:localhost:5037", nullptr, nullptr, {}},
      {"tcp:10.0.0.2:5037", nullptr, nullptr, {}},
  };
  for (const auto& [socket_value, address_value, port_value, expected] : lookups) {
    asked.clear();
    (void)adb_server_name(socket_value, address_value, port_value, lookup);
    EXPECT_EQ(asked, expected) << (socket_value ? socket_value : "-") << " " << (address_value ? address_value : "-");
  }
  // Without a name server of its own, the system's.
  EXPECT_EQ(adb_server_name(nullptr, "localhost", "05037"), default_server);
  const std::string name = device_hold_file_name("tcp:localhost:5037", kSerial);
  EXPECT_TRUE(name.starts_with("brevanto-device-") && name.ends_with(".hold") && name.size() == 16 + 32 + 5) << name;
  EXPECT_EQ(device_hold_file_name("tcp:localhost:5037", kSerial), name);
  for (const auto& [server, serial] : {std::pair<std::string, std::string>{"tcp:localhost:5038", kSerial},
                                       {"tcp:localhost:5037", "emulator-5556"},
                                       // The server and the serial are told apart, however they split.
                                       {"tcp:localhost:5037emulator-5554", ""}}) {
    EXPECT_NE(device_hold_file_name(server, serial), name) << server << " " << serial;
  }
}

// Every adb child reaches the server the daemon named at start: a spelling
// that names the host by a name adb looks up (any but "localhost" itself,
// and no numeric address) points each child at the address the name was
// looked up to; one that did not resolve lets no child run; every other
// spelling leaves the children to the environment as it is.
TEST(DeviceHold, EachChildIsPointedAtTheAddressTheNameWasLookedUpTo) {
  const HostLookup lookup = [](const std::string& name, const std::string&) -> Result<std::vector<std::string>> {
    const std::map<std::string, std::vector<std::string>> known = {
        {"build-box.test", {"127.0.0.1"}},    {"both-box.test", {"::1", "127.0.0.1"}},
        {"ip6-box.test", {"::1"}},            {"farm.test", {"10.0.0.2"}},
        {"farms.test", {"2001:DB8::2", "10.0.0.2"}}, {"LocalHost", {"127.0.0.1", "::1"}},
    };
    auto found = known.find(name);
    if (found == known.end()) return fail(fmt::format("failed to resolve '{}': Domain name not found", name));
    return found->second;
  };
  struct Case {
    const char* socket;
    const char* address;
    const char* port;
    std::string name;
    std::optional<std::string> children;
    bool refused;
  } cases[] = {
      {nullptr, "build-box.test", nullptr, "tcp:localhost:5037", "tcp:127.0.0.1:5037", false},
      {nullptr, "both-box.test", "5038", "tcp:localhost:5038", "tcp:127.0.0.1:5038", false},
      {nullptr, "ip6-box.test", nullptr, "tcp:[::1]:5037", "tcp:[::1]:5037", false},
      {"tcp:farm.test:6000", nullptr, nullptr, "tcp:10.0.0.2:6000", "tcp:10.0.0.2:6000", false},
      {"tcp:farms.test:5037", nullptr, nullptr, "tcp:[2001:db8::2]:5037", "tcp:[2001:db8::2]:5037", false},
      {nullptr, "LocalHost", "0x13AD", "tcp:localhost:5037", "tcp:127.0.0.1:5037", false},
      // Nothing to look up: the spelling reaches one server whatever happens.
      {nullptr, nullptr, nullptr, "tcp:localhost:5037", std::nullopt, false},
      {nullptr, "localhost", nullptr, "tcp:localhost:5037", std::nullopt, false},
      {"tcp:127.0.0.1:5037", nullptr, nullptr, "tcp:localhost:5037", std::nullopt, false},
      {nullptr, "[::1]", nullptr, "tcp:[::1]:5037", std::nullopt, false},
      {"localfilesystem:/run/adb/server", nullptr, nullptr, "localfilesystem:/run/adb/server", std::nullopt, false},
      {"", nullptr, nullptr, "refused ADB_SERVER_SOCKET=", std::nullopt, false},
      // A name that did not resolve: which server it leads to later is not known.
      {"tcp:gone.test:5037", nullptr, nullptr, "tcp:gone.test:5037", std::nullopt, true},
      {nullptr, "gone.test", nullptr, "tcp:gone.test:5037", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AdbServerAtStart server = adb_server_for_children(c.socket, c.address, c.port, lookup);
    EXPECT_EQ(server.name, c.name);
    EXPECT_EQ(server.children_socket, c.children);
    EXPECT_EQ(server.unreachable.has_value(), c.refused);
    if (c.refused) {
      EXPECT_EQ(*server.unreachable, "the adb server's host name in " + c.name +
                                         " could not be looked up when the daemon started, so which server an adb "
                                         "command would reach now is not known");
    }
  }
}

// Whether a user may connect to an adb server, as root decides before it
// takes over that user's journal: any user reaches a TCP server or an
// abstract socket; a Unix socket in the file system only through folders
// that let the user search them and a socket that lets the user write.
// The test users are not in the password database: a group's bits count for
// them only where the others' allow the same.
TEST(DeviceHold, WhoMayReachAServerIsReadFromTheModesOnTheWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files owners";
  constexpr uid_t kUser = 54321;
  testing::TempDir dir;
  const fs::path base = dir.path();
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  auto folder = [&](const std::string& name, mode_t mode, gid_t group = 0) {
    const fs::path path = base / name;
    fs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), 0, group), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  std::vector<UniqueFd> sockets;
  auto socket_at = [&](const fs::path& path, mode_t mode) {
    auto made = platform::make_socket(AF_UNIX, SOCK_STREAM);
    EXPECT_TRUE(made);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.string().size(), sizeof address.sun_path - 1));
    EXPECT_EQ(::bind(made->get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    sockets.push_back(std::move(*made));
    return "localfilesystem:" + path.string();
  };
  const fs::path open = folder("open", 0755);
  const fs::path closed = folder("closed", 0700);
  const fs::path group_only = folder("group-only", 0750, kUser);
  const std::string reachable = socket_at(open / "adb.sock", 0666);
  const std::string behind_closed = socket_at(closed / "adb.sock", 0666);
  const std::string not_writable = socket_at(open / "adb-ro.sock", 0644);
  const std::string behind_group = socket_at(group_only / "adb.sock", 0666);
  fs::create_symlink(open / "adb.sock", open / "link.sock");
  fs::create_symlink("../closed/adb.sock", open / "link-closed.sock");
  fs::create_symlink(open / "loop", open / "loop");
  fs::create_symlink("/", open / "root");
  testing::write_file((open / "file").string(), "");
  const std::string user = describe_user(kUser);
  const std::pair<std::string, std::string> cases[] = {
      {"tcp:localhost:5037", ""},
      {"tcp:10.0.0.2:5037", ""},
      {"localabstract:adb", ""},
      {reachable, ""},
      {"localfilesystem:" + (open / "link.sock").string(), ""},
      {"localfilesystem:" + (open / "." / ".." / "open" / "adb.sock").string(), ""},
      {behind_closed, "the folder " + closed.string() + " does not let " + user +
                          " through (mode 0700, owner uid 0, group 0)"},
      {"localfilesystem:" + (open / "link-closed.sock").string(),
       "the folder " + closed.string() + " does not let " + user + " through (mode 0700, owner uid 0, group 0)"},
      {not_writable, "the socket " + (open / "adb-ro.sock").string() + " does not let " + user +
                         " connect to it (mode 0644, owner uid 0, group 0)"},
      {behind_group, "the folder " + group_only.string() + " does not let " + user +
                         " through (mode 0750, owner uid 0, group 54321)"},
      {"localfilesystem:" + (open / "file").string(), (open / "file").string() + " is not a socket"},
      {"localfilesystem:" + (open / "none").string(), (open / "none").string() + ": No such file or directory (os error 2)"},
      {"localfilesystem:" + (open / "loop").string(),
       (open / "loop").string() + ": Too many levels of symbolic links (os error 40)"},
      {"localfilesystem:" + (open / "root").string(), "/ is a folder, not a socket"},
      {"localfilesystem:relative/adb.sock",
       "its socket's path relative/adb.sock is relative: which socket it names depends on the folder each daemon ran "
       "in"},
  };
  for (const auto& [server, why] : cases) {
    SCOPED_TRACE(server);
    auto reached = adb_server_reachable_by(server, kUser);
    EXPECT_EQ(reached ? "" : reached.error().outer(), why);
  }
  // Its owner passes where others may not.
  ASSERT_EQ(::chown(closed.c_str(), kUser, kUser), 0);
  EXPECT_TRUE(adb_server_reachable_by(behind_closed, kUser));
  // For a user the password database names, the groups it lists count.
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return;
  const fs::path theirs = folder("their-group", 0750, nobody->pw_gid);
  const std::string behind_their_group = socket_at(theirs / "adb.sock", 0666);
  EXPECT_TRUE(adb_server_reachable_by(behind_their_group, nobody->pw_uid));
  EXPECT_FALSE(adb_server_reachable_by(behind_group, nobody->pw_uid));
}

// Host names go through the system's own resolver (c-ares) with the
// server's port: a name of the loopback meets the default server, a name of
// another host meets its numeric form, both when the daemon starts and
// whenever the name is made. The test runs itself again in a mount
// namespace whose /etc/hosts is its own, where it finds the marker.
constexpr const char* kHostsOfTheTestsOwn = "BREVANTO_TEST_HOSTS_OF_ITS_OWN";

TEST(DeviceHold, AHostNameIsLookedUpThroughTheSystemsResolver) {
  if (std::getenv(kHostsOfTheTestsOwn) == nullptr) {
    brevanto::testing::TempDir dir;
    const std::string hosts = (dir.path() / "hosts").string();
    brevanto::testing::write_file(hosts,
                                  "127.0.0.1 localhost\n"
                                  "127.0.0.1 build-box.test\n"
                                  "::1 both-box.test\n"
                                  "127.0.0.1 both-box.test\n"
                                  "::1 ip6-box.test\n"
                                  "10.0.0.2 farm.test\n");
    const std::vector<brevanto::testing::BoundFile> bound = {{hosts, "/etc/hosts"}};
    if (auto why = brevanto::testing::files_bound_unavailable(bound); !why.empty()) GTEST_SKIP() << why;
    std::vector<std::string> argv = brevanto::testing::with_files_bound(bound);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    argv.push_back(fs::read_symlink("/proc/self/exe").string());
    argv.push_back(fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name()));
    auto ran = process::run({.program = argv.front(),
                             .args = {argv.begin() + 1, argv.end()},
                             .env = std::vector<std::string>{"PATH=/usr/bin:/bin", std::string(kHostsOfTheTestsOwn) + "=1"}},
                            120s);
    ASSERT_TRUE(ran) << ran.error().outer();
    EXPECT_TRUE(ran->success()) << ran->stdout_text() << ran->stderr_text();
    EXPECT_NE(ran->stdout_text().find("[  PASSED  ] 1 test."), std::string::npos) << ran->stdout_text();
    return;
  }
  // The last column: what the daemon's adb children are pointed at, the
  // address each name was looked up to (a numeric spelling needs none).
  const std::tuple<const char*, const char*, const char*, std::string, std::optional<std::string>> names[] = {
      {nullptr, "build-box.test", nullptr, "tcp:localhost:5037", "tcp:127.0.0.1:5037"},
      {"tcp:BUILD-BOX.test:05037", nullptr, nullptr, "tcp:localhost:5037", "tcp:127.0.0.1:5037"},
      {nullptr, "both-box.test", "0x13AD", "tcp:localhost:5037", "tcp:127.0.0.1:5037"},
      {"tcp:both-box.test", nullptr, nullptr, "tcp:localhost:5555", "tcp:127.0.0.1:5555"},
      {nullptr, "ip6-box.test", nullptr, "tcp:[::1]:5037", "tcp:[::1]:5037"},
      {nullptr, "farm.test", "6000", "tcp:10.0.0.2:6000", "tcp:10.0.0.2:6000"},
      {"tcp:10.0.0.2:6000", nullptr, nullptr, "tcp:10.0.0.2:6000", std::nullopt},
      {nullptr, "localhost", nullptr, "tcp:localhost:5037", std::nullopt},
      {nullptr, "LocalHost", nullptr, "tcp:localhost:5037", "tcp:127.0.0.1:5037"},
  };
  for (const auto& [socket_value, address_value, port_value, expected, children] : names) {
    const std::string shown = fmt::format("{} {} {}", socket_value ? socket_value : "-",
                                          address_value ? address_value : "-", port_value ? port_value : "-");
    EXPECT_EQ(adb_server_name(socket_value, address_value, port_value), expected) << shown;
    // This process is the namespace's alone: its environment is the test's.
    for (auto [variable, value] : {std::pair{"ADB_SERVER_SOCKET", socket_value},
                                   {"ANDROID_ADB_SERVER_ADDRESS", address_value},
                                   {"ANDROID_ADB_SERVER_PORT", port_value}}) {
      value ? ::setenv(variable, value, 1) : ::unsetenv(variable);
    }
    const AdbServerAtStart at_start = adb_server_at_start();
    EXPECT_EQ(at_start.name, expected) << shown;
    EXPECT_EQ(at_start.children_socket, children) << shown;
    EXPECT_EQ(at_start.unreachable, std::nullopt) << shown;
  }
}

// A hold file as every daemon writes it, and read back as outside data:
// anything not in its form says nothing.
TEST(DeviceHold, AHoldFileIsReadBackAsOutsideData) {
  const HoldRecord whole{.pid = 4242, .uid = 1000, .journal = fs::path("/home/tester/.brevanto/journal")};
  EXPECT_EQ(hold_text("tcp:localhost:5037", kSerial, whole),
            "brevanto-core device hold 1\nadb-server tcp:localhost:5037\nserial emulator-5554\nholder 4242 1000\n"
            "journal /home/tester/.brevanto/journal\n");
  const HoldRecord odd{.journal = fs::path("/home/jos\xc3\xa9/a%b\nc/.brevanto/journal")};
  const std::string odd_text = hold_text("localfilesystem:/tmp/a b", "serial\nwith\rbreaks", odd);
  EXPECT_EQ(split_lines(odd_text).size(), 4u) << odd_text;
  EXPECT_EQ(parse_hold(odd_text), odd);
  EXPECT_EQ(parse_hold(hold_text("tcp:localhost:5037", kSerial, whole)), whole);
  const std::string header = "brevanto-core device hold 1\n";
  const std::pair<std::string, HoldRecord> cases[] = {
      {"", {}},
      {"/home/tester/.brevanto/journal\n", {}},
      {"brevanto-core device hold 2\nholder 4242 1000\n", {}},
      {header + "holder 4242\n", {}},
      {header + "holder 0 1000\n", {}},
      {header + "holder -1 1000\n", {}},
      {header + "holder 4242 x\n", {}},
      {header + "holder 99999999999 1000\n", {}},
      {header + "journal relative/path\n", {}},
      {header + "journal /a%2\n", {}},
      {header + "journal /a%00b\n", {}},
      // No daemon writes a value longer than 1024 bytes: one carried into its own hold would make it unreadable.
      {header + "journal /" + std::string(1024, 'j') + "\n", {}},
      {header + "journal /" + std::string(1023, 'j') + "\n", {.journal = fs::path("/" + std::string(1023, 'j'))}},
      {header + "holder 4242 0\r\njournal /root/.brevanto/journal\r\n",
       {.pid = 4242, .uid = 0, .journal = fs::path("/root/.brevanto/journal")}},
  };
  for (const auto& [text, record] : cases) EXPECT_EQ(parse_hold(text), record) << debug_quote(text);
}

// A daemon with another HOME, killed, left changes in its journal: the next
// daemon that takes the device's hold, whatever its HOME, finds that journal
// through the hold, takes its changes over and undoes them before its own.
TEST_F(Journal, WhatADaemonWithAnotherHomeLeftIsTakenOverAndUndone) {
  const fs::path holds = home_.path() / "holds";
  fs::create_directories(holds);
  const fs::path other_directory = home_.path() / "other-home" / ".brevanto" / "journal";
  const fs::path other_file = other_directory / journal_file_name(kSerial);
  {
    auto killed = ChangeJournal::open(other_directory, holds);
    ASSERT_TRUE(killed->claim(kSerial));
    ASSERT_TRUE(killed->record(kSerial, reverse_change(43171, 43171)));
    ASSERT_TRUE(killed->record(kSerial, http_proxy_change(43171, "10.1.2.3:3128")));
    EXPECT_EQ(hold_of(holds).journal, other_directory);
  }  // its locks go with it, as with a process killed
  EXPECT_TRUE(fs::exists(other_file));
  scenario(concat(json::array({{{"args", Argv{"-s", kSerial, "shell", "settings get global http_proxy"}},
                                {"times", 1},
                                {"stdout", "127.0.0.1:43171\n"}},
                               {{"args", Argv{"-s", kSerial, "shell", "settings put global http_proxy '10.1.2.3:3128'"}}},
                               {{"args", Argv{"-s", kSerial, "shell", "settings get global http_proxy"}},
                                {"stdout", "10.1.2.3:3128\n"}}}),
                  device_that_undoes()));
  mapped({43171});
  auto journal = ChangeJournal::open(directory_, holds);
  ASSERT_TRUE(journal->claim(kSerial));
  EXPECT_EQ(adb_calls(), (std::vector<Argv>{{"-s", kSerial, "shell", "settings get global http_proxy"},
                                            {"-s", kSerial, "shell", "settings put global http_proxy '10.1.2.3:3128'"},
                                            {"-s", kSerial, "shell", "settings get global http_proxy"},
                                            {"-s", kSerial, "reverse", "--list"}, {"-s", kSerial, "reverse", "--remove", "tcp:43171"},
                                            {"-s", kSerial, "reverse", "--list"}}));
  EXPECT_FALSE(fs::exists(other_file));
  EXPECT_TRUE(logs_.has_message("Undid what an earlier run left on the device"));
  EXPECT_EQ(hold_of(holds), (HoldRecord{.pid = ::getpid(), .uid = ::geteuid(), .journal = directory_}));
  EXPECT_EQ(parse_hold(testing::read_file(hold_note_of(hold_file(holds)).string())), hold_of(holds));
  journal->release(kSerial);
  EXPECT_FALSE(fs::exists(hold_file(holds)));
}

// The same as soon as the device is seen, and before the first change of
// a run that does not capture (a recording): the killed daemon's journal is
// looked for through the hold before the hold is taken, not only by a
// capture's claim.
TEST_F(Journal, WhatADaemonWithAnotherHomeLeftIsUndoneWhenTheDeviceIsSeenOrFirstChanged) {
  const fs::path holds = home_.path() / "holds";
  fs::create_directories(holds);
  const fs::path other_directory = home_.path() / "other-home" / ".brevanto" / "journal";
  const fs::path other_file = other_directory / journal_file_name(kSerial);
  for (const bool seen : {true, false}) {
    SCOPED_TRACE(seen ? "the device seen" : "a recording");
    {
      auto killed = ChangeJournal::open(other_directory, holds);
      ASSERT_TRUE(killed->claim(kSerial));
      ASSERT_TRUE(killed->record(kSerial, reverse_change(43171, 43171)));
    }
    scenario(device_that_undoes());
    mapped({43171});
    env_.forget_calls();
    auto journal = ChangeJournal::open(directory_, holds);
    if (seen) {
      journal->recover(kSerial);
    } else {
      ASSERT_TRUE(journal->record(kSerial, recording_change(kRecording)));
    }
    EXPECT_EQ(adb_calls(), (std::vector<Argv>{{"-s", kSerial, "reverse", "--list"}, {"-s", kSerial, "reverse", "--remove", "tcp:43171"},
                                              {"-s", kSerial, "reverse", "--list"}}));
    EXPECT_FALSE(fs::exists(other_file));
    if (!seen) journal->forget(kSerial, recording_change(kRecording));
    EXPECT_FALSE(fs::exists(hold_file(holds)));
  }
}

// Another user's daemon, killed, left a hold file naming its journal: root
// takes it over, reading that journal as that user's and making nothing
// among its files, undoes what it records and names its own journal. A
// hold file never makes a daemon read or remove a journal of anyone but the
// file's owner: one naming another user's journal is not read.
TEST_F(Journal, WhatAnotherUsersKilledDaemonLeftIsTakenOverByRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of another user";
  constexpr uid_t kOther = 65534;
  const fs::path holds = home_.path() / "holds";
  const fs::path theirs = home_.path() / "other-user" / ".brevanto" / "journal";
  const fs::path their_journal = theirs / journal_file_name(kSerial);
  for (const uid_t directory_owner : {kOther, uid_t{0}}) {
    SCOPED_TRACE(directory_owner == kOther ? "its own journal" : "a journal not of the hold file's owner");
    fs::remove_all(home_.path() / "other-user");
    fs::create_directories(theirs);
    testing::write_file(their_journal.string(), journal({reverse_line(43171)}));
    ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(their_journal.c_str(), 0600), 0);
    ASSERT_EQ(::chown(theirs.c_str(), directory_owner, directory_owner), 0);
    ASSERT_EQ(::chown(their_journal.c_str(), directory_owner, directory_owner), 0);
    fs::create_directories(holds);
    ASSERT_EQ(::chmod(holds.c_str(), 01777), 0);
    testing::write_file(hold_file(holds).string(),
                        hold_text(adb_server_of_environment(), kSerial, {.pid = 999999, .uid = kOther, .journal = theirs}));
    ASSERT_EQ(::chown(hold_file(holds).c_str(), kOther, kOther), 0);
    logs_.clear();
    scenario(device_that_undoes());
    mapped({43171});
    env_.forget_calls();
    auto journal = ChangeJournal::open(directory_, holds);
    ASSERT_TRUE(journal->claim(kSerial));
    const auto taken = logs_.with_message(kTakingOver);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].field("owner"), describe_user(kOther));
    struct stat hold {};
    ASSERT_EQ(::stat(hold_file(holds).c_str(), &hold), 0);
    EXPECT_EQ(hold.st_uid, 0u);
    EXPECT_EQ(hold_of(holds), (HoldRecord{.pid = ::getpid(), .uid = 0, .journal = directory_}));
    // The note other users read tells the same, rewritten with the hold.
    EXPECT_EQ(parse_hold(testing::read_file(hold_note_of(hold_file(holds)).string())), hold_of(holds));
    EXPECT_FALSE(fs::exists(theirs / journal_lock_name(kSerial)));
    if (directory_owner == kOther) {
      EXPECT_EQ(adb_calls(), (std::vector<Argv>{{"-s", kSerial, "reverse", "--list"}, {"-s", kSerial, "reverse", "--remove", "tcp:43171"},
                                                {"-s", kSerial, "reverse", "--list"}}));
      EXPECT_TRUE(logs_.has_message("The change journal " + their_journal.string() + " of a brevanto-core of " +
                                    describe_user(kOther) + ", no longer running, holds adb reverse tcp:43171: this "
                                    "daemon takes it over"));
      EXPECT_FALSE(fs::exists(their_journal));
    } else {
      EXPECT_TRUE(adb_calls().empty());
      EXPECT_TRUE(logs_.contains("The change journal " + their_journal.string() + " that " +
                                 hold_file(holds).string() + " names cannot be read: " + theirs.string() +
                                 " is not private to uid 65534 (mode 0700, owner uid 0)"))
          << debug_list(logs_.messages(log::Level::Warn));
      EXPECT_EQ(testing::read_file(their_journal.string()), ::brevanto::adb::test::journal({reverse_line(43171)}));
    }
    journal->release(kSerial);
    EXPECT_FALSE(fs::exists(hold_file(holds)));
  }
}

// The lock beside another user's journal is not a lock file of theirs (a
// link, a file of root's): root neither reads that journal nor touches
// anything in their folder, and names why in a WARN.
TEST_F(Journal, AnotherUsersJournalBesideALockNotTheirsIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of another user";
  constexpr uid_t kOther = 65534;
  const fs::path holds = home_.path() / "holds";
  const fs::path theirs = home_.path() / "other-user" / ".brevanto" / "journal";
  const fs::path lock = theirs / journal_lock_name(kSerial);
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"a link", [&] { fs::create_symlink("/etc/passwd", lock); },
       lock.string() + ": " + os_error_text(ELOOP)},
      {"a file of root's",
       [&] {
         testing::write_file(lock.string(), "");
         ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
       },
       lock.string() + " is not a lock file of " + describe_user(kOther)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path() / "other-user");
    fs::create_directories(theirs);
    testing::write_file((theirs / journal_file_name(kSerial)).string(), journal({reverse_line(43171)}));
    for (const fs::path& path : {theirs.parent_path(), theirs, theirs / journal_file_name(kSerial)}) {
      ASSERT_EQ(::chown(path.c_str(), kOther, kOther), 0);
      ASSERT_EQ(::chmod(path.c_str(), fs::is_directory(path) ? 0700 : 0600), 0);
    }
    ASSERT_NO_FATAL_FAILURE(c.make());
    const auto before = testing::tree_of(theirs);
    fs::create_directories(holds);
    testing::write_file(hold_file(holds).string(),
                        hold_text(adb_server_of_environment(), kSerial, {.pid = 999999, .uid = kOther, .journal = theirs}));
    ASSERT_EQ(::chown(hold_file(holds).c_str(), kOther, kOther), 0);
    logs_.clear();
    scenario(json::array());
    env_.forget_calls();
    auto journal = ChangeJournal::open(directory_, holds);
    ASSERT_TRUE(journal->claim(kSerial));
    EXPECT_TRUE(adb_calls().empty());
    EXPECT_TRUE(logs_.has_message("The change journal " + (theirs / journal_file_name(kSerial)).string() + " that " +
                                  hold_file(holds).string() + " names cannot be read: " + c.why +
                                  "; what it lists is not undone, and the pointer names this daemon's journal "
                                  "directory " + directory_.string() + " instead"))
        << debug_list(logs_.messages(log::Level::Warn));
    EXPECT_EQ(testing::tree_of(theirs), before);
    journal->release(kSerial);
  }
}

// The journal the pointer names is in use by a daemon starting in that
// HOME (it holds that journal's lock): left to it, and the pointer keeps
// naming it, so that it is never hidden from the next daemon.
TEST_F(Journal, AJournalElsewhereInUseIsLeftToItAndStillNamed) {
  const fs::path holds = home_.path() / "holds";
  const fs::path pointer = hold_file(holds);
  const fs::path other_directory = home_.path() / "other-home" / ".brevanto" / "journal";
  fs::create_directories(other_directory);
  fs::permissions(other_directory, fs::perms::owner_all);
  testing::write_file((other_directory / journal_file_name(kSerial)).string(), journal({reverse_line(43171)}));
  fs::permissions(other_directory / journal_file_name(kSerial), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(holds);
  fs::permissions(holds, fs::perms::owner_all);
  const std::string left = hold_text(adb_server_of_environment(), kSerial, {.journal = other_directory});
  testing::write_file(pointer.string(), left);
  UniqueFd starting(::open((other_directory / journal_lock_name(kSerial)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(starting);
  ASSERT_EQ(::flock(starting.get(), LOCK_EX | LOCK_NB), 0);
  scenario(json::array());
  auto journal = ChangeJournal::open(directory_, holds);
  ASSERT_TRUE(journal->claim(kSerial));
  EXPECT_TRUE(adb_calls().empty());
  EXPECT_TRUE(logs_.contains("is in use by a brevanto-core starting in another HOME; left to it"));
  EXPECT_EQ(hold_of(holds), (HoldRecord{.pid = ::getpid(), .uid = ::geteuid(), .journal = other_directory}));
  EXPECT_TRUE(fs::exists(other_directory / journal_file_name(kSerial)));
  // Let go, it still names that journal, and no longer this daemon: so
  // does the note other users read.
  journal->release(kSerial);
  EXPECT_EQ(testing::read_file(pointer.string()), left);
  EXPECT_EQ(testing::read_file(hold_note_of(pointer).string()), left);
}

// The device's own proxy setting put back, but the capture's still read:
// the undo fails, and the journal keeps the entry with the device's own
// value for the next try.
TEST_F(Journal, AProxySettingNotPutBackStaysJournaledWithTheDevicesOwn) {
  auto journal = ChangeJournal::open(directory_);
  ASSERT_TRUE(journal->claim(kSerial));
  ASSERT_TRUE(journal->record(kSerial, http_proxy_change(41000, "10.1.2.3:3128")));
  scenario(json::array({{{"args", Argv{"-s", kSerial, "shell", "settings put global http_proxy '10.1.2.3:3128'"}}},
                        {{"args", Argv{"-s", kSerial, "shell", "settings get global http_proxy"}},
                         {"stdout", "127.0.0.1:41000\n"}}}));
  auto undone = journal->undo(kSerial, http_proxy_change(41000, "10.1.2.3:3128"), 10s);
  ASSERT_FALSE(undone);
  EXPECT_TRUE(undone.error().outer().starts_with("The device emulator-5554 still has the global HTTP proxy setting "
                                                 "(127.0.0.1:41000 over the device's own 10.1.2.3:3128)"))
      << undone.error().outer();
  EXPECT_EQ(journal->held(kSerial), std::vector<DeviceChange>{http_proxy_change(41000, "10.1.2.3:3128")});
  EXPECT_EQ(testing::read_file(file()), ::brevanto::adb::test::journal({"http-proxy 41000 10.1.2.3:3128"}));
  journal->release(kSerial);
}

// A capture may not start over a leftover whose undo failed: its own proxy
// setting would be the same entry, and the retry would reset it under it.
// Once the retry (the device seen ready) undoes it, the claim goes through.
TEST_F(Journal, AClaimIsRefusedWhileALeftoverStaysAndTheRetryOnReadinessClearsIt) {
  auto journal = ChangeJournal::open(directory_);
  ASSERT_TRUE(journal->claim(kSerial));
  ASSERT_TRUE(journal->record(kSerial, http_proxy_change(41000)));
  journal->release(kSerial);
  journal->leave_for_retry(kSerial);
  scenario(json::array({{{"args", Argv{"-s", kSerial, "shell", "settings put global http_proxy :0"}}},
                        {{"args", Argv{"-s", kSerial, "shell", "settings get global http_proxy"}},
                         {"stdout", "127.0.0.1:41000\n"}}}));
  auto refused = journal->claim(kSerial);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(),
            "No capture changes emulator-5554: what an earlier capture left on it could not be undone: the global "
            "HTTP proxy setting (127.0.0.1:41000). It is tried again each time the device is seen ready; the "
            "daemon's warnings say how to remove it by hand");
  EXPECT_EQ(journal->held(kSerial), std::vector<DeviceChange>{http_proxy_change(41000)});
  // The device seen ready: what is left on it is tried again, on it alone.
  scenario(device_that_undoes());
  mapped({43171});
  env_.forget_calls();
  journal->retry_soon("emulator-5556");
  journal->retry_soon(kSerial);
  EXPECT_TRUE(journal->finish(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(adb_calls(), (std::vector<Argv>{{"-s", kSerial, "shell", "settings get global http_proxy"},
                                            {"-s", kSerial, "shell", "settings put global http_proxy :0"},
                                            {"-s", kSerial, "shell", "settings get global http_proxy"}}));
  EXPECT_TRUE(logs_.has_message("Undid what a capture left on the device"));
  EXPECT_FALSE(file_exists());
  ASSERT_TRUE(journal->claim(kSerial));
  journal->release(kSerial);
}

// Any call that finds the device ready asks for a retry from its own
// thread while a recovery strikes the device off what this run left: the
// look at that list and its change take the same lock (a race shows under
// ThreadSanitizer: scripts/fuzz.sh tsan).
TEST_F(Journal, RetriesAskedFromManyThreadsWhileARecoveryRuns) {
  auto journal = ChangeJournal::open(directory_);
  ASSERT_TRUE(journal->claim(kSerial));
  ASSERT_TRUE(journal->record(kSerial, reverse_change(41000)));
  journal->release(kSerial);
  journal->leave_for_retry(kSerial);
  scenario(device_that_undoes());
  mapped({43171});
  std::atomic<bool> recovered{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!recovered) journal->retry_soon(kSerial);
    });
  }
  journal->recover(kSerial);
  recovered = true;
  for (auto& caller : callers) caller.join();
  EXPECT_TRUE(journal->finish(std::chrono::steady_clock::now() + 60s));
  EXPECT_TRUE(journal->held(kSerial).empty());
  EXPECT_FALSE(file_exists());
}

TEST(ChangeJournalBound, EveryKindOneAfterAnother) {
  // The redirect's read before its removal and its four commands, each
  // reading with `adb root` and a second try before it (its wait and
  // pause), two for most other kinds, three for a reverse (what the
  // device maps first), four for a CA file (whether it is there and what it
  // holds first), five for the proxy setting (what
  // the device shows, where the device's own leads, then the put back and
  // its read), an app-state
  // archive's thirteen (whether the app is installed, and which
  // installation with a look at its data directory's inode, then two rounds
  // of ending its commands as two users) and a cut restore's seventeen (the
  // same eleven, the fix's four, then the clear's two), the overlay's own
  // removal, and a second to start them.
  EXPECT_EQ(ChangeJournal::recovery_bound(), 330s);
}

}  // namespace
}  // namespace brevanto::adb::test
