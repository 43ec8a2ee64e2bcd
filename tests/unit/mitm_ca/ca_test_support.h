// Shared kit of the certificate authority tests: a private HOME, the openssl
// command line, and leaf certificates written out for it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "mitm_ca/mitm_authority.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace brevanto::mitm_ca::test {

// Runs /usr/bin/openssl and returns the whole result.
inline Result<process::Output> run_openssl(std::vector<std::string> args) {
  return process::run({.program = "openssl", .args = std::move(args)}, std::chrono::seconds(30));
}

// Runs openssl, expecting success; its standard output.
inline std::string openssl(std::vector<std::string> args) {
  std::string shown;
  for (const auto& arg : args) shown += " " + arg;
  auto out = run_openssl(std::move(args));
  if (!out) {
    ADD_FAILURE() << "openssl" << shown << ": " << out.error().outer();
    return {};
  }
  EXPECT_TRUE(out->success()) << "openssl" << shown << ": " << out->status_text() << "\n" << out->stderr_text();
  return out->stdout_text();
}

// Seconds since the epoch of an openssl date line such as
// "notAfter=Mar  5 10:00:00 2026 GMT".
time_t openssl_date(const std::string& line);

inline constexpr long kDay = 86400;

class CaHomeTest : public ::testing::Test {
 protected:
  std::filesystem::path directory() const { return home_.path() / ".brevanto"; }
  std::string cert_path() const { return (directory() / "ca.pem").string(); }
  std::string key_path() const { return (directory() / "ca-key.pem").string(); }
  std::string scratch(const std::string& name) const { return scratch_.file(name); }

  // load_or_create, expected to succeed.
  std::shared_ptr<MitmAuthority> load() {
    auto authority = MitmAuthority::load_or_create();
    EXPECT_TRUE(authority) << authority.error().outer();
    return authority ? *authority : nullptr;
  }

  // The host's leaf as a PEM file for openssl.
  std::string leaf_file(MitmAuthority& authority, const std::string& host, const std::string& name = "leaf.pem");

  testing::TempDir home_;
  testing::TempDir scratch_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::LogCapture logs_;
};

}  // namespace brevanto::mitm_ca::test
