/*
 * Support for the CA tests: parses openssl date lines into epoch seconds and writes a host's leaf
 * certificate out as a scratch PEM file.
 */
#include "ca_test_support.h"

#include <time.h>

namespace brevanto::mitm_ca::test {

time_t openssl_date(const std::string& line) {
  // Without '=', npos + 1 wraps to 0 and the whole line is parsed.
  std::string value = line.substr(line.find('=') + 1);
  struct tm parts {};
  if (strptime(value.c_str(), "%b %d %H:%M:%S %Y GMT", &parts) == nullptr) {
    ADD_FAILURE() << "unreadable date: " << line;
    return 0;
  }
  return timegm(&parts);
}

std::string CaHomeTest::leaf_file(MitmAuthority& authority, const std::string& host, const std::string& name) {
  auto config = authority.server_config_for_host(host);
  EXPECT_TRUE(config) << host << ": " << config.error().outer();
  if (!config) return {};
  std::string path = scratch(name);
  testing::write_file(path, certificate_pem((*config)->certificate()));
  return path;
}

}  // namespace brevanto::mitm_ca::test
