// The device side of network capture over a fake adb: where the CA goes
// (system store, the Android 14 overlay, the user store), the redirect chain
// with its one retry, and the global proxy setting.
#include "adb/capture_setup.h"

#include "adb_test_support.h"
#include "support/temp_dir.h"

namespace brevanto::adb::test {
namespace {

constexpr const char* kSerial = "emulator-5554";
const std::string kCert = "9a5ba575.0";
const std::string kTemp = "/data/local/tmp/brevanto-ca-9a5ba575.0.pem";
const std::string kSystemPath = "/system/etc/security/cacerts/9a5ba575.0";
const std::string kUserPath = "/data/misc/user/0/cacerts-added/9a5ba575.0";
const std::string kApexProbe = "ls -d /apex/com.android.conscrypt/cacerts 2>/dev/null";

Argv shell_argv(const std::string& command) { return {"-s", kSerial, "shell", command}; }
json shell_rule(const std::string& command, const std::string& out = "", int exit = 0) {
  return {{"args", shell_argv(command)}, {"stdout", out}, {"exit", exit}, {"stderr", exit ? "failed\n" : ""}};
}

class CaptureSetup : public AdbFixture {
 protected:
  CaptureSetup() { testing::write_file(pem_, "-----BEGIN CERTIFICATE-----\n"); }
  static Timings capture_timings() {
    Timings t = fast_timings();
    t.root_settle = 0ms;
    t.remount_ready_timeout = 10s;
    t.iptables_retry_pause = 0ms;
    t.iptables_settle = 0ms;
    return t;
  }
  json push_rule() const { return {{"args", Argv{"-s", kSerial, "push", pem_, kTemp}}}; }
  ScopedTimings capture_timings_{capture_timings()};
  testing::TempDir dir_;
  std::string pem_ = dir_.file("ca.pem");
};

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
  EXPECT_EQ(env_.shell_lines().back(), "rm -f '" + kTemp + "'");
  EXPECT_EQ(logs_.with_message("CA certificate installed in system store (trusted by all apps)").size(), 1u);
  for (const auto& call : adb_calls()) EXPECT_NE(call, (Argv{"-s", kSerial, "root"}));
}

TEST_F(CaptureSetup, ADeviceWithoutRootIsAWarningTextAndNothingIsPushed) {
  scenario(json::array({shell_rule("id", "uid=2000(shell)\n"),
                        {{"args", Argv{"-s", kSerial, "root"}}, {"stdout", "adbd cannot run as root in production builds\n"}}}));
  auto installed = install_ca_cert(kSerial, pem_, kCert);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().outer(),
            "Device does not support adb root \u2014 HTTPS traffic will not be captured. Install the CA cert manually "
            "from ~/.brevanto/ca.pem");
  EXPECT_EQ(adb_calls().size(), 2u);
}

TEST_F(CaptureSetup, OnAndroid14TheApexStoreIsOverlaidInEveryNamespace) {
  scenario(json::array({shell_rule("id", "uid=0(root)\n"), push_rule(),
                        shell_rule(kApexProbe, "/apex/com.android.conscrypt/cacerts\n"),
                        {{"args_regex", "^-s emulator-5554 shell (rm -rf|cp|mount|zygotes=)"}},
                        shell_rule("rm -f '" + kTemp + "'")}));
  auto installed = install_ca_cert(kSerial, pem_, kCert);
  ASSERT_TRUE(installed) << installed.error().outer();
  EXPECT_EQ(installed->device_path, kSystemPath);
  EXPECT_TRUE(installed->apex_overlay);
  auto lines = env_.shell_lines();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[2], "rm -rf /data/local/tmp/brevanto-cacerts && mkdir -p -m 700 /data/local/tmp/brevanto-cacerts && "
                      "cp /apex/com.android.conscrypt/cacerts/* /data/local/tmp/brevanto-cacerts/");
  EXPECT_EQ(lines[3], "cp '" + kTemp + "' /data/local/tmp/brevanto-cacerts/'9a5ba575.0'");
  EXPECT_EQ(lines[4], "mount -t tmpfs tmpfs /system/etc/security/cacerts");
  EXPECT_NE(lines[6].find("nsenter --mount=/proc/$pid/ns/mnt -- mount --bind /system/etc/security/cacerts "
                          "/apex/com.android.conscrypt/cacerts || exit 1"),
            std::string::npos);
  EXPECT_EQ(lines[7], "rm -rf /data/local/tmp/brevanto-cacerts");
  // No remount: the overlay needs none, and the classic copy would never be trusted.
  for (const auto& call : adb_calls()) EXPECT_NE(call, (Argv{"-s", kSerial, "remount"}));
}

TEST_F(CaptureSetup, AFailedOverlayStepIsUndoneAndTheUserStoreTakesOver) {
  scenario(json::array({shell_rule("id", "uid=0(root)\n"), push_rule(),
                        shell_rule(kApexProbe, "/apex/com.android.conscrypt/cacerts\n"),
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
  auto undo = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("-- umount /apex/com.android.conscrypt/cacerts") != std::string::npos;
  });
  EXPECT_NE(undo, lines.end());
  EXPECT_EQ(logs_.with_message("CA certificate installed in user store (apps need network_security_config.xml to "
                               "trust it)")
                .size(),
            1u);
}

TEST_F(CaptureSetup, UserStoreChmodFailureRemovesTheCopyAndIsTheError) {
  Timings t = capture_timings();
  t.remount_ready_timeout = 300ms;  // the device below never gets ready
  ScopedTimings short_wait(t);
  scenario(json::array({shell_rule("id", "uid=0(root)\n"), push_rule(), shell_rule(kApexProbe),
                        // A remount that "works" but leaves a device that never gets ready.
                        {{"args", Argv{"-s", kSerial, "remount"}}},
                        {{"args_contains", Argv{"wait-for-device"}}, {"hold_ms", 5000}},
                        shell_rule("mkdir -p /data/misc/user/0/cacerts-added"),
                        shell_rule("cp '" + kTemp + "' '" + kUserPath + "'"),
                        shell_rule("chmod 644 '" + kUserPath + "'", "", 1), shell_rule("rm -f '" + kUserPath + "'"),
                        shell_rule("rm -f '" + kTemp + "'")}));
  auto installed = install_ca_cert(kSerial, pem_, kCert);
  ASSERT_FALSE(installed);
  auto lines = env_.shell_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "rm -f '" + kUserPath + "'");
  EXPECT_EQ(lines.back(), "rm -f '" + kTemp + "'");
}

TEST_F(CaptureSetup, RedirectChainIsVerifiedWithOneRetry) {
  const std::string verify = "iptables -t nat -L OUTPUT -n | grep BREVANTO_REDIRECT";
  // Verification fails three times (the first try), then succeeds.
  scenario(json::array({{{"args", shell_argv(verify)}, {"fail_times", 3}, {"fail", {{"exit", 1}}},
                         {"stdout", "BREVANTO_REDIRECT  all\n"}},
                        {{"args_regex", "^-s emulator-5554 shell iptables -t nat -[NAIDFX] "}}}));
  EXPECT_TRUE(setup_iptables_redirect(kSerial, 41000));
  auto lines = env_.shell_lines();
  const std::vector<std::string> chain = {
      "iptables -t nat -N BREVANTO_REDIRECT",
      "iptables -t nat -A BREVANTO_REDIRECT -d 127.0.0.0/8 -j RETURN",
      "iptables -t nat -A BREVANTO_REDIRECT -p tcp --dport 80 -j REDIRECT --to-port 41000",
      "iptables -t nat -A BREVANTO_REDIRECT -p tcp --dport 443 -j REDIRECT --to-port 41000",
      "iptables -t nat -I OUTPUT -j BREVANTO_REDIRECT",
  };
  EXPECT_EQ(std::count(lines.begin(), lines.end(), chain.front()), 2);
  auto last_try = std::find(lines.rbegin(), lines.rend(), chain.front()).base() - 1;
  ASSERT_GE(lines.end() - last_try, static_cast<std::ptrdiff_t>(chain.size()));
  EXPECT_EQ(std::vector<std::string>(last_try, last_try + static_cast<std::ptrdiff_t>(chain.size())), chain);
  EXPECT_EQ(logs_.with_message("iptables verification failed \u2014 chain not in OUTPUT, retrying setup").size(), 1u);
  auto done = logs_.with_message("iptables transparent redirect configured");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("proxy_port"), "41000");
  // A first apply that fails is no retry.
  env_.forget_calls();
  scenario(json::array({{{"args", shell_argv(chain.front())}, {"exit", 1}, {"stderr", "no iptables\n"}},
                        {{"args_regex", "^-s emulator-5554 shell iptables -t nat -[DFX] "}}}));
  EXPECT_FALSE(setup_iptables_redirect(kSerial, 41000));
  auto second = env_.shell_lines();
  EXPECT_EQ(std::count(second.begin(), second.end(), chain.front()), 1);
}

}  // namespace
}  // namespace brevanto::adb::test
