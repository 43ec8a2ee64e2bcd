// The device side of network capture over a fake adb: where the CA goes
// (system store, the Android 14 overlay, the user store), the redirect chain
// with its one retry, and the global proxy setting.
#include "adb/capture_setup.h"

#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <tuple>

#include "adb_test_support.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace brevanto::adb::test {
namespace {

// The serial every rule's "-s" argument must match; the regex rules below spell it out literally,
// so a new serial means changing those patterns too.
constexpr const char* kSerial = "emulator-5554";
// The certificate's file name as install_ca_cert is given it; kTemp, kSystemPath and kUserPath are
// the device paths the tests expect to see quoted in shell lines and returned as device_path.
const std::string kCert = "9a5ba575.0";
const std::string kTemp = "/data/local/tmp/brevanto-ca-9a5ba575.0.pem";
const std::string kSystemPath = "/system/etc/security/cacerts/9a5ba575.0";
const std::string kUserPath = "/data/misc/user/0/cacerts-added/9a5ba575.0";
// An empty answer to this probe (shell_rule's default stdout) sends the install down the classic
// remount-and-copy path, while an answer naming the directory sends it to the tmpfs overlay.
const std::string kApexProbe = "ls -d /apex/com.android.conscrypt/cacerts 2>/dev/null";
// The mounts an Android 14 device lists, without and with a trust-store overlay.
const std::string kListMounts = "cat /proc/mounts";
// The conscrypt mounts are listed, but nothing is mounted on /system/etc/security/cacerts, so
// mounts_list finds no overlay here.
const std::string kMounts = "/dev/block/dm-0 / ext4 ro,seclabel,relatime 0 0\n"
                            "/dev/block/dm-5 /apex/com.android.conscrypt@340818022 ext4 ro,dirsync,seclabel 0 0\n"
                            "/dev/block/dm-5 /apex/com.android.conscrypt ext4 ro,dirsync,seclabel 0 0\n";
// The appended line has the cacerts directory as its second field, which is what mounts_list
// matches.
const std::string kMountsWithOverlay = kMounts + "tmpfs /system/etc/security/cacerts tmpfs rw,seclabel,relatime 0 0\n";

// The whole shell command travels as one argument after "shell", which is the form
// env_.shell_lines() reports and the tests compare against.
Argv shell_argv(const std::string& command) { return {"-s", kSerial, "shell", command}; }
// Exact-argument rule; a nonzero exit also writes "failed\n" to stderr, so shell_rule(kListMounts,
// "", 1) answers nothing on stdout and exits 1 with text on stderr.
json shell_rule(const std::string& command, const std::string& out = "", int exit = 0) {
  return {{"args", shell_argv(command)}, {"stdout", out}, {"exit", exit}, {"stderr", exit ? "failed\n" : ""}};
}

// The rule with more keys (marks).
json with(json rule, const json& more) {
  // update() adds the keys of `more` and overwrites any the rule already has, so
  // with(shell_rule(...), {{"mark", "copy"}}) is the same rule plus a mark.
  rule.update(more);
  return rule;
}

// Each test builds its own scenario; the fixture supplies a CA file, a scratch directory and
// timings with no settle or retry pauses.
class CaptureSetup : public AdbFixture {
 protected:
  // Only a PEM header line; the tests compare the pushed copy and the journal's digest against
  // these bytes.
  CaptureSetup() { testing::write_file(pem_, "-----BEGIN CERTIFICATE-----\n"); }
  // Settle and retry pauses are zeroed so retries cost no real time, while the remount wait keeps
  // a 10 s budget for a script-driven adb.
  static Timings capture_timings() {
    Timings t = fast_timings();
    t.root_settle = 0ms;
    t.remount_ready_timeout = 10s;
    t.iptables_retry_pause = 0ms;
    t.iptables_settle = 0ms;
    return t;
  }
  // What is pushed is a private copy of the CA file's bytes, kept as "pushed".
  json push_rule() const {
    // In the argv {"-s", serial, "push", source, kTemp}, index 3 is the local source, so the
    // private copy under a brevanto-ca-* directory is what gets kept as "pushed".
    return {{"args_regex", "^-s emulator-5554 push \\S+/brevanto-ca-\\w+/ca\\.pem " + kTemp + "$"},
            {"keep_arg_file", {{"as", "pushed"}, {"arg", 3}}}};
  }
  // Declared in the derived class, it is constructed after the base's timings_ and destroyed
  // before it, so its scope lies inside the base's.
  ScopedTimings capture_timings_{capture_timings()};
  // dir_ must stay declared before pem_ and bound_, whose initializers call dir_.file().
  testing::TempDir dir_;
  std::string pem_ = dir_.file("ca.pem");
};

// With id already reporting uid 0, no "adb root" is needed; after remount the readiness checks
// run, which is why ready_rules are appended.
TEST_F(CaptureSetup, RootedDeviceWithoutTheApexStoreGetsTheSystemStore) {
  scenario(concat(json::array({shell_rule("id", "uid=0(root) gid=0(root)\n"), push_rule(), shell_rule(kApexProbe),
                               {{"args", Argv{"-s", kSerial, "remount"}}, {"stdout", "remount succeeded\n"}},
                               shell_rule("touch /system/etc/security/cacerts/.brevanto-probe && rm -f "
                                          "/system/etc/security/cacerts/.brevanto-probe"),
                               shell_rule("cp '" + kTemp + "' '" + kSystemPath + "'"),
                               shell_rule("chmod 644 '" + kSystemPath + "'"), shell_rule("rm -f '" + kTemp + "'")}),
                  ready_rules(kSerial)));
  auto installed = install_ca_cert(kSerial, pem_, kCert);
  ASSERT_TRUE(installed) << installed.error().outer();
  EXPECT_EQ(installed->device_path, kSystemPath);
  EXPECT_FALSE(installed->apex_overlay);
  // The kept copy must hold exactly the CA file's bytes.
  EXPECT_EQ(env_.kept_file("pushed"), testing::read_file(pem_));
  // Removing the pushed temporary file is the last shell step.
  EXPECT_EQ(env_.shell_lines().back(), "rm -f '" + kTemp + "'");
  EXPECT_EQ(logs_.with_message("CA certificate installed in system store (trusted by all apps)").size(), 1u);
  // A device that is already root never gets "adb root".
  for (const auto& call : adb_calls()) EXPECT_NE(call, (Argv{"-s", kSerial, "root"}));
}

// uid 2000 leads to "adb root", whose refusal text turns into the error below.
TEST_F(CaptureSetup, ADeviceWithoutRootIsAWarningTextAndNothingIsPushed) {
  scenario(json::array({shell_rule("id", "uid=2000(shell)\n"),
                        {{"args", Argv{"-s", kSerial, "root"}}, {"stdout", "adbd cannot run as root in production builds\n"}}}));
  auto installed = install_ca_cert(kSerial, pem_, kCert);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().outer(),
            "Device does not support adb root \u2014 HTTPS traffic will not be captured. Install the CA cert manually "
            "from ~/.brevanto/ca.pem");
  // Only the id and root calls are made, so nothing is pushed.
  EXPECT_EQ(adb_calls().size(), 2u);
}

// The single regex rule answers the staging copy, the tmpfs mount and the per-namespace bind
// script with success and no output.
TEST_F(CaptureSetup, OnAndroid14TheApexStoreIsOverlaidInEveryNamespace) {
  scenario(json::array({shell_rule("id", "uid=0(root)\n"), push_rule(),
                        shell_rule(kApexProbe, "/apex/com.android.conscrypt/cacerts\n"), shell_rule(kListMounts, kMounts),
                        {{"args_regex", "^-s emulator-5554 shell (rm -rf|cp|mount|zygotes=)"}},
                        shell_rule("rm -f '" + kTemp + "'")}));
  auto installed = install_ca_cert(kSerial, pem_, kCert);
  ASSERT_TRUE(installed) << installed.error().outer();
  EXPECT_EQ(installed->device_path, kSystemPath);
  EXPECT_TRUE(installed->apex_overlay);
  auto lines = env_.shell_lines();
  // The exact count pins the order, so an added or dropped step shifts every index checked below.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[2], kListMounts);
  EXPECT_EQ(lines[3], "rm -rf /data/local/tmp/brevanto-cacerts && mkdir -p -m 700 /data/local/tmp/brevanto-cacerts && "
                      "cp /apex/com.android.conscrypt/cacerts/* /data/local/tmp/brevanto-cacerts/");
  EXPECT_EQ(lines[4], "cp '" + kTemp + "' /data/local/tmp/brevanto-cacerts/'9a5ba575.0'");
  EXPECT_EQ(lines[5], "mount -t tmpfs tmpfs /system/etc/security/cacerts");
  // The bind script is one long line; only its per-process nsenter fragment is checked.
  EXPECT_NE(lines[7].find("nsenter --mount=/proc/$pid/ns/mnt -- mount --bind /system/etc/security/cacerts "
                          "/apex/com.android.conscrypt/cacerts && continue"),
            std::string::npos);
  EXPECT_EQ(lines[8], "rm -rf /data/local/tmp/brevanto-cacerts");
  // No remount: the overlay needs none, and the classic copy would never be trusted.
  for (const auto& call : adb_calls()) EXPECT_NE(call, (Argv{"-s", kSerial, "remount"}));
}

// The overlay's bind step run for real by a shell: pidof, pgrep and nsenter
// are shell functions over host processes standing in for the zygote and its
// apps, and nsenter fails for the processes the case names.
class ApexOverlayProcesses : public CaptureSetup {
 protected:
  // The cases use real process ids whose presence in /proc tells a live process from one that has
  // gone.
  void SetUp() override {
    if (!std::filesystem::exists("/proc/self/status")) GTEST_SKIP() << "needs /proc";
  }
  // Zombie children kept for the test are reaped here, so none outlive the fixture.
  ~ApexOverlayProcesses() override {
    for (pid_t pid : unreaped_) ::waitpid(pid, nullptr, 0);
  }
  // A child that has ended: reaped (gone from /proc) or left a zombie.
  pid_t ended_child(bool reap) {
    // The child leaves through _exit at once, running none of the parent's atexit handlers or test
    // teardown.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    if (reap) {
      ::waitpid(pid, nullptr, 0);
    } else {
      // WNOWAIT waits for the exit but leaves the child unreaped, so its pid stays listed in /proc
      // while nothing runs.
      unreaped_.push_back(pid);
      // A zombie only once it has exited; waitid with WNOWAIT leaves it so.
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }
    return pid;
  }
  // The device's shell for the bind step: the host's sh with the tools faked.
  json bind_step_rule(pid_t zygote, const std::vector<pid_t>& apps, const std::vector<pid_t>& refusing) const {
    // Each pid gets a leading blank: apps {10, 20} give " 10 20", which the case pattern below
    // relies on.
    std::string app_list, refusing_list;
    for (pid_t pid : apps) app_list += " " + std::to_string(pid);
    for (pid_t pid : refusing) refusing_list += " " + std::to_string(pid);
    // nsenter strips "--mount=/proc/" and everything from the next slash, so
    // "--mount=/proc/123/ns/mnt" gives 123; the blank-padded case pattern keeps 12 from matching
    // 123, and every accepted pid is appended to bound_.
    std::string tools = "PATH=/usr/bin:/bin\n"
                        "pidof() { echo " + std::to_string(zygote) + "; }\n"
                        "pgrep() { echo" + app_list + "; }\n"
                        "nsenter() { pid=${1#--mount=/proc/}; pid=${pid%%/*}\n"
                        "  case ' " + refusing_list + " ' in *' '$pid' '*) echo \"nsenter: $1: refused\" >&2; return 1;; esac\n"
                        "  echo $pid >> '" + bound_ + "'; }\n";
    // Only the bind step is run by the host's sh: the command adb was given arrives as $1 and is
    // eval'd with the tool functions above in scope.
    return {{"args_regex", "^-s emulator-5554 shell zygotes=.* mount --bind "},
            {"exec", Argv{"/bin/sh", "-c", tools + "eval \"$1\"", "sh", "{last}"}}};
  }
  // The pids nsenter accepted, in order; a missing file means none were accepted.
  std::vector<std::string> bound() const {
    std::vector<std::string> pids;
    std::istringstream in(std::filesystem::exists(bound_) ? testing::read_file(bound_) : "");
    for (std::string pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  std::string bound_ = dir_.file("bound");
  std::vector<pid_t> unreaped_;
};

// This process plays the zygote and its parent a running app; the two ended children are one
// reaped and one zombie.
TEST_F(ApexOverlayProcesses, AppsThatEndedDuringTheSetUpAreSkippedAndALiveRefusalFails) {
  const pid_t live_zygote = ::getpid();
  const pid_t live_app = ::getppid();
  const pid_t gone = ended_child(true);
  const pid_t zombie = ended_child(false);
  struct Case {
    const char* name;
    std::vector<pid_t> refusing;
    bool overlaid;
    std::vector<pid_t> bound;
  };
  // `bound` lists what nsenter recorded, which is every pid not in `refusing`; only the refusal by
  // the running app makes the overlay fail.
  const Case cases[] = {
      {"every process takes the overlay", {}, true, {live_zygote, gone, zombie, live_app}},
      {"an app gone since pgrep listed it", {gone}, true, {live_zygote, zombie, live_app}},
      {"an app that ended but is not yet reaped", {zombie}, true, {live_zygote, gone, live_app}},
      {"both, the last in the list", {gone, zombie}, true, {live_zygote, live_app}},
      {"a running app whose namespace refuses", {gone, live_app}, false, {live_zygote, zombie}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls and the bound file are reset per case, so one case's pids never pile onto the next.
    env_.forget_calls();
    std::filesystem::remove(bound_);
    // The last listed app is the one that may refuse, so that a skip at the
    // end of the loop is seen too.
    scenario(json::array({shell_rule("id", "uid=0(root)\n"), push_rule(),
                          shell_rule(kApexProbe, "/apex/com.android.conscrypt/cacerts\n"),
                          shell_rule(kListMounts, kMounts),
                          bind_step_rule(live_zygote, {gone, zombie, live_app}, c.refusing),
                          {{"args_regex", "^-s emulator-5554 shell (rm -rf|cp |mount -t tmpfs|zygotes=.* umount )"}},
                          shell_rule("mkdir -p /data/misc/user/0/cacerts-added"),
                          shell_rule("chmod 644 '" + kUserPath + "'"), shell_rule("rm -f '" + kTemp + "'")}));
    auto installed = install_ca_cert(kSerial, pem_, kCert);
    ASSERT_TRUE(installed) << installed.error().outer();
    EXPECT_EQ(installed->apex_overlay, c.overlaid);
    // A failed overlay falls back to the user store path.
    EXPECT_EQ(installed->device_path, c.overlaid ? kSystemPath : kUserPath);
    std::vector<std::string> expected;
    for (pid_t pid : c.bound) expected.push_back(std::to_string(pid));
    EXPECT_EQ(bound(), expected);
    const auto lines = env_.shell_lines();
    // The umount through nsenter appears only when the overlay had to be taken down again.
    const bool undone = std::ranges::any_of(
        lines, [](const std::string& l) { return l.find("-- umount /apex/com.android.conscrypt/cacerts") != l.npos; });
    EXPECT_EQ(undone, !c.overlaid);
    if (!c.overlaid) {
      // The error names the running process, not the one that had gone.
      std::string failure;
      // The last matching debug message wins.
      for (const auto& message : logs_.messages(log::Level::Debug)) {
        if (message.starts_with("Failed to overlay the APEX CA store: ")) failure = message;
      }
      // The script's stderr arrives inside the message with newlines escaped, so the expected text
      // ends in a backslash followed by n.
      EXPECT_NE(failure.find("cannot overlay the CA store of running process " + std::to_string(live_app) + "\\n"),
                std::string::npos)
          << failure;
      // The process that had already gone is never blamed.
      EXPECT_EQ(failure.find("running process " + std::to_string(gone)), std::string::npos) << failure;
    }
  }
}

// The tmpfs mount exits 1, so the steps made so far are undone and the CA goes to the user store
// instead.
TEST_F(CaptureSetup, AFailedOverlayStepIsUndoneAndTheUserStoreTakesOver) {
  scenario(json::array({shell_rule("id", "uid=0(root)\n"), push_rule(),
                        shell_rule(kApexProbe, "/apex/com.android.conscrypt/cacerts\n"),
                        shell_rule(kListMounts, kMounts),
                        shell_rule("mount -t tmpfs tmpfs /system/etc/security/cacerts", "", 1),
                        {{"args_regex", "^-s emulator-5554 shell (rm -rf|cp '/data/local/tmp/brevanto-ca-9a5ba575.0.pem' /data|zygotes=)"}},
                        shell_rule("mkdir -p /data/misc/user/0/cacerts-added"),
                        shell_rule("cp '" + kTemp + "' '" + kUserPath + "'"), shell_rule("chmod 644 '" + kUserPath + "'"),
                        shell_rule("rm -f '" + kTemp + "'")}));
  auto installed = install_ca_cert(kSerial, pem_, kCert);
  ASSERT_TRUE(installed) << installed.error().outer();
  EXPECT_EQ(installed->device_path, kUserPath);
  EXPECT_FALSE(installed->apex_overlay);
  auto lines = env_.shell_lines();
  // The undo may be at any position; what matters is that it ran.
  auto undo = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("-- umount /apex/com.android.conscrypt/cacerts") != std::string::npos;
  });
  EXPECT_NE(undo, lines.end());
  EXPECT_EQ(logs_.with_message("CA certificate installed in user store (apps need network_security_config.xml to "
                               "trust it)")
                .size(),
            1u);
}

// An overlay already mounted is taken down before a new one goes up, so
// that two never stack; when that cannot be done, or whether one is there
// cannot be told, no tmpfs is mounted and the user store takes the CA.
TEST_F(CaptureSetup, AnOverlayAlreadyMountedIsRemovedFirstNeverStacked) {
  // Any umount the bind script runs succeeds.
  const json undo = {{"args_regex", "^-s emulator-5554 shell zygotes=.* umount "}};
  // `listing` answers "cat /proc/mounts"; in "one there, removed" the first listing shows the
  // overlay and later ones do not, so it is removed and a fresh tmpfs goes up.
  struct Case {
    std::string name;
    json listing;
    bool overlaid;
    bool undone_first;
  } cases[] = {
      {"none there", shell_rule(kListMounts, kMounts), true, false},
      {"one there, removed",
       {{"args", shell_argv(kListMounts)}, {"stdout", kMounts}, {"fail_times", 1},
        {"fail", {{"stdout", kMountsWithOverlay}}}},
       true, true},
      {"one there that stays", shell_rule(kListMounts, kMountsWithOverlay), false, true},
      {"the mounts cannot be listed", shell_rule(kListMounts, "", 1), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.forget_calls();
    logs_.clear();
    scenario(json::array({shell_rule("id", "uid=0(root)\n"), push_rule(),
                          shell_rule(kApexProbe, "/apex/com.android.conscrypt/cacerts\n"), c.listing, undo,
                          {{"args_regex", "^-s emulator-5554 shell (rm -rf|cp|mount|zygotes=)"}},
                          shell_rule("mkdir -p /data/misc/user/0/cacerts-added"),
                          shell_rule("chmod 644 '" + kUserPath + "'"), shell_rule("rm -f '" + kTemp + "'")}));
    auto installed = install_ca_cert(kSerial, pem_, kCert);
    ASSERT_TRUE(installed) << installed.error().outer();
    EXPECT_EQ(installed->apex_overlay, c.overlaid);
    const auto lines = env_.shell_lines();
    // A tmpfs mount must be issued exactly when the result is an overlay.
    const auto tmpfs = std::find(lines.begin(), lines.end(), "mount -t tmpfs tmpfs /system/etc/security/cacerts");
    EXPECT_EQ(tmpfs != lines.end(), c.overlaid);
    const auto first_undo = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("-- umount /apex/com.android.conscrypt/cacerts") != std::string::npos;
    });
    EXPECT_EQ(first_undo != lines.end(), c.undone_first);
    // When both happen, the old overlay's removal must come before the new mount, or two would
    // stack.
    if (c.undone_first && c.overlaid) {
      EXPECT_LT(first_undo, tmpfs);
    }
    // The message is logged once per case that found an overlay, whether or not its removal
    // worked.
    EXPECT_EQ(logs_.with_message("A trust-store overlay is already mounted on the system CA store; removing it first")
                  .size(),
              c.undone_first ? 1u : 0u);
  }
}

// A match needs the second field to equal the point: a trailing "\r" is tolerated, "cacerts2" is
// no prefix match, the point as the first (device) field does not count, and empty text finds
// nothing.
TEST(MountsList, AMountOnThePointIsFound) {
  EXPECT_FALSE(mounts_list(kMounts, "/system/etc/security/cacerts"));
  EXPECT_TRUE(mounts_list(kMountsWithOverlay, "/system/etc/security/cacerts"));
  EXPECT_TRUE(mounts_list("tmpfs /system/etc/security/cacerts tmpfs rw 0 0\r\n", "/system/etc/security/cacerts"));
  EXPECT_FALSE(mounts_list("tmpfs /system/etc/security/cacerts2 tmpfs rw 0 0\n", "/system/etc/security/cacerts"));
  EXPECT_FALSE(mounts_list("/system/etc/security/cacerts / ext4 ro 0 0\n", "/system/etc/security/cacerts"));
  EXPECT_FALSE(mounts_list("", "/system/etc/security/cacerts"));
}

// A copy a failed step made is taken back; it stays in the journal, with a
// WARN, unless the device shows it gone.
TEST_F(CaptureSetup, UserStoreChmodFailureRemovesTheCopyAndIsTheError) {
  Timings t = capture_timings();
  // wait-for-device is held 5000 ms below, far past this 300 ms budget, so the remounted system
  // path is given up and the user store is tried.
  t.remount_ready_timeout = 300ms;  // the device below never gets ready
  ScopedTimings short_wait(t);
  // `removed` decides whether "rm -f" clears the "copy" mark, which is what lets the presence
  // probe answer "absent".
  for (bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "the copy is gone" : "the copy stays");
    env_.forget_calls();
    logs_.clear();
    scenario(json::array({shell_rule("id", "uid=0(root)\n"), push_rule(), shell_rule(kApexProbe),
                          // A remount that "works" but leaves a device that never gets ready.
                          {{"args", Argv{"-s", kSerial, "remount"}}},
                          {{"args_contains", Argv{"wait-for-device"}}, {"hold_ms", 5000}},
                          shell_rule("mkdir -p /data/misc/user/0/cacerts-added"),
                          with(shell_rule("cp '" + kTemp + "' '" + kUserPath + "'"), {{"mark", "copy"}}),
                          shell_rule("chmod 644 '" + kUserPath + "'", "", 1),
                          with(shell_rule("rm -f '" + kUserPath + "'"), {{"unmark", removed ? "copy" : "none"}}),
                          // The copy holds what was pushed, which the take-back reads before it removes it.
                          {{"args", Argv{"-s", kSerial, "exec-out", "cat '" + kUserPath + "'"}},
                           {"stdout_file", "pushed"}},
                          with(shell_rule("[ -e '" + kUserPath + "' ] && echo present || echo absent", "present\n"),
                               {{"if_marked", "copy"}}),
                          shell_rule("[ -e '" + kUserPath + "' ] && echo present || echo absent", "absent\n"),
                          shell_rule("rm -f '" + kTemp + "'")}));
    // An in-memory journal lets the test read what is still held for the device after the failure.
    auto journal = ChangeJournal::in_memory();
    auto installed = install_ca_cert(kSerial, pem_, kCert, *journal);
    ASSERT_FALSE(installed);
    auto lines = env_.shell_lines();
    ASSERT_GE(lines.size(), 3u);
    // The last three shell steps are the take-back, the presence check and the temporary file's
    // removal, so the temp file is removed even on failure.
    EXPECT_EQ(lines[lines.size() - 3], "rm -f '" + kUserPath + "'");
    EXPECT_EQ(lines[lines.size() - 2], "[ -e '" + kUserPath + "' ] && echo present || echo absent");
    EXPECT_EQ(lines.back(), "rm -f '" + kTemp + "'");
    // A copy that stays is held as a CA file change carrying the digest of the CA file's bytes;
    // one shown gone leaves nothing held.
    EXPECT_EQ(journal->held(kSerial), removed ? std::vector<DeviceChange>{}
                                              : std::vector<DeviceChange>{ca_file_change(
                                                    kUserPath, ca_digest(testing::read_file(pem_)))});
    // The WARN appears only when the device still shows the copy after rm reported success.
    EXPECT_EQ(logs_.contains("WARN brevanto_core::adb: The device emulator-5554 still has the capture CA " + kUserPath +
                             ": `rm -f '" + kUserPath + "'` reported success, and the file is still there."),
              !removed);
  }
}

// The device's own proxy setting, read before the capture writes its own so
// that the undo puts it back; an answer that is no setting is refused. One
// of the form a capture writes is a leftover (never put back) only when a
// journal records it or it leads nowhere: no reverse for its device port,
// or one to a host port where nothing listens.
TEST_F(CaptureSetup, TheDevicesOwnProxySettingIsReadFirst) {
  // A port with a listener and one with none, for the reverse mappings below.
  const testing::LoopbackListener listener = testing::listen_on_loopback();
  const uint16_t live = ntohs(listener.address.sin_port);
  const uint16_t dead = testing::free_port();
  // reverse(p) gives a listing line mapping device tcp:43171 to host tcp:p.
  auto reverse = [](uint16_t host_port) { return fmt::format("host-19 tcp:43171 tcp:{}\n", host_port); };
  auto journaled = ChangeJournal::in_memory();
  // This journal already records a capture's proxy on 43171; every other case uses
  // ChangeJournal::none().
  ASSERT_TRUE(journaled->record(kSerial, http_proxy_change(43171)));
  // `read` is what the call returns: the kept setting, an empty string for none or a leftover, or
  // "error: " plus the message; `why` is the expected WARN reason.
  struct Case {
    std::string answer;
    std::optional<std::string> reverse_list;  // none: the listing fails
    std::string read;
    std::string why = "";  // for a setting of the form a capture writes: the WARN's reason
    ChangeJournal* journal = &ChangeJournal::none();
  } cases[] = {
      {":0\n", "", ""},
      {"null\n", "", ""},
      {"10.1.2.3:3128\n", "", "10.1.2.3:3128"},
      {"127.0.0.1:43171\n", "", "", "no adb reverse maps its device port 43171"},
      {"127.0.0.1:43171\n", reverse(dead), "",
       fmt::format("adb reverse tcp:43171 leads to host port {}, where nothing listens", dead)},
      {"127.0.0.1:43171\n", "host-19 tcp:43172 tcp:" + std::to_string(live) + "\n", "",
       "no adb reverse maps its device port 43171"},
      {"127.0.0.1:43171\n", reverse(live), "127.0.0.1:43171",
       fmt::format("adb reverse tcp:43171 leads to host port {}, where a program listens", live)},
      {"127.0.0.1:43171\n", reverse(live), "", "the change journal records it as a capture's setting",
       journaled.get()},
      {"127.0.0.1:43171\n", "host-19 tcp:43171 localabstract:debug\n", "127.0.0.1:43171",
       "adb reverse tcp:43171 leads to localabstract:debug on the host"},
      {"127.0.0.1:43171\n", std::nullopt, "127.0.0.1:43171",
       "where it leads could not be checked (`adb reverse --list` failed: "},
      {"127.0.0.1:43171\n", "error: closed\n", "127.0.0.1:43171",
       "where it leads could not be checked (`adb reverse --list` answered \"error: closed\")"},
      {"127.0.0.2:43171\n", "", "127.0.0.2:43171"},
      {"Error: closed\n", "", "error: cannot read the device's own proxy setting to put it back: `settings get global "
                              "http_proxy` answered \"Error: closed\""},
  };
  // With a nullopt listing no reverse rule is given, so "adb reverse --list" matches no rule and
  // fails, and the setting is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer + (c.reverse_list ? *c.reverse_list : "(no listing)"));
    json rules = json::array({{{"args", shell_argv("settings get global http_proxy")}, {"stdout", c.answer}}});
    if (c.reverse_list) rules.push_back({{"args", Argv{"-s", kSerial, "reverse", "--list"}}, {"stdout", *c.reverse_list}});
    scenario(rules);
    logs_.clear();
    auto value = read_global_http_proxy(kSerial, *c.journal);
    // Success and failure are folded into one string, so a single `read` column covers both
    // outcomes.
    EXPECT_EQ(value ? *value : "error: " + value.error().outer(), c.read);
    const auto warnings = logs_.messages(log::Level::Warn);
    // Exactly one WARN when a reason is expected, none otherwise; the reason is matched after ":
    // ".
    ASSERT_EQ(warnings.size(), c.why.empty() ? 0u : 1u);
    if (!c.why.empty()) {
      EXPECT_NE(warnings[0].find(": " + c.why), std::string::npos) << warnings[0];
    }
  }
}

// The first try's verification fails three times and the retry's succeeds, so the chain is built
// twice.
TEST_F(CaptureSetup, RedirectChainIsVerifiedWithOneRetry) {
  const std::string verify = "iptables -t nat -L OUTPUT -n | grep BREVANTO_REDIRECT";
  // Verification fails three times (the first try), then succeeds.
  scenario(json::array({{{"args", shell_argv(verify)}, {"fail_times", 3}, {"fail", {{"exit", 1}}},
                         {"stdout", "BREVANTO_REDIRECT  all\n"}},
                        {{"args_regex", "^-s emulator-5554 shell iptables -t nat -[NAIDFX] "}}}));
  EXPECT_EQ(setup_iptables_redirect(kSerial, 41000), RedirectSetup::Configured);
  auto lines = env_.shell_lines();
  const std::vector<std::string> chain = {
      "iptables -t nat -N BREVANTO_REDIRECT",
      "iptables -t nat -A BREVANTO_REDIRECT -d 127.0.0.0/8 -j RETURN",
      "iptables -t nat -A BREVANTO_REDIRECT -p tcp --dport 80 -j REDIRECT --to-port 41000",
      "iptables -t nat -A BREVANTO_REDIRECT -p tcp --dport 443 -j REDIRECT --to-port 41000",
      "iptables -t nat -I OUTPUT -j BREVANTO_REDIRECT",
  };
  // Two "-N" lines mean exactly one retry.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), chain.front()), 2);
  // find on reverse iterators locates the last "-N"; base() - 1 turns that into a forward iterator
  // on the same element.
  auto last_try = std::find(lines.rbegin(), lines.rend(), chain.front()).base() - 1;
  ASSERT_GE(lines.end() - last_try, static_cast<std::ptrdiff_t>(chain.size()));
  // The retry issues the whole chain, in this order, with nothing in between.
  EXPECT_EQ(std::vector<std::string>(last_try, last_try + static_cast<std::ptrdiff_t>(chain.size())), chain);
  EXPECT_EQ(logs_.with_message("iptables verification failed \u2014 chain not in OUTPUT, retrying setup").size(), 1u);
  auto done = logs_.with_message("iptables transparent redirect configured");
  ASSERT_EQ(done.size(), 1u);
  // The success log carries the proxy port as a field.
  EXPECT_EQ(done[0].field("proxy_port"), "41000");
  // A first apply that fails is no retry. One that iptables refuses a shell
  // without root made nothing: there is nothing to take down after it.
  // Refused by the tool itself whatever the exit status (adb on Android 6
  // passes none back), for any reason iptables cannot work here.
  const std::tuple<std::string, int, RedirectSetup, size_t> refusals[] = {
      {"no iptables\n", 1, RedirectSetup::Failed, 3},
      {"iptables: Resource temporarily unavailable.\n", 4, RedirectSetup::Failed, 3},
      {"iptables v1.8.7 (legacy): can't initialize iptables table `nat': Permission denied (you must be root)\n", 1,
       RedirectSetup::Refused, 0},
      {"iptables v1.4.20: can't initialize iptables table `nat': Permission denied (you must be root)\n", 0,
       RedirectSetup::Refused, 0},
      {"/system/bin/sh: iptables: can't execute: Permission denied\n", 126, RedirectSetup::Refused, 0},
      {"iptables v1.8.7 (legacy): can't initialize iptables table `nat': Table does not exist (do you need to "
       "insmod?)\n",
       3, RedirectSetup::Refused, 0},
  };
  for (const auto& [text, exit, outcome, removals_after] : refusals) {
    SCOPED_TRACE(text);
    env_.forget_calls();
    scenario(json::array({{{"args", shell_argv(chain.front())}, {"exit", exit}, {exit == 0 ? "stdout" : "stderr", text}},
                          {{"args_regex", "^-s emulator-5554 shell iptables -t nat -[DFX] "}}}));
    EXPECT_EQ(setup_iptables_redirect(kSerial, 41000), outcome);
    auto second = env_.shell_lines();
    // A single "-N": a failed or refused first apply is never retried.
    EXPECT_EQ(std::count(second.begin(), second.end(), chain.front()), 1);
    auto first = std::find(second.begin(), second.end(), chain.front());
    // A plain failure is followed by three removals answered by the -[DFX] rule, while a refusal
    // made nothing and so is followed by none.
    EXPECT_EQ(static_cast<size_t>(second.end() - first - 1), removals_after);
  }
}

}  // namespace
}  // namespace brevanto::adb::test
