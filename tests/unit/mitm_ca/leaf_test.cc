// Per-host leaf certificates and their cache.
#include <fmt/format.h>

#include <ctime>
#include <latch>
#include <set>
#include <thread>

#include "ca_test_support.h"
#include "base/text.h"

namespace brevanto::mitm_ca::test {
namespace {

using Leaves = CaHomeTest;

// Each server_config_for_host call that finds no cached leaf logs this message once, so the count
// is the number of leaves made; the tests below read cache hits and misses from it.
size_t generations(const testing::LogCapture& logs) {
  return logs.with_message("Generating leaf certificate for MITM").size();
}

TEST_F(Leaves, LeafNamesTheHostAndVerifiesForServerUse) {
  auto authority = load();
  ASSERT_TRUE(authority);
  // 60 + 1 + 60 + 8 = 129 bytes with each label within 63, so the name is valid but longer than
  // the 64 bytes a common name keeps.
  const std::string long_host = std::string(60, 'a') + "." + std::string(60, 'b') + ".example";
  struct Case {
    std::string host;
    std::string san;
    std::string subject;
    std::vector<std::string> verify_name;
  };
  // An empty verify_name runs openssl verify with no name check, testing only the chain and the
  // sslserver purpose; the bracketed IPv6 case is issued for the address without its brackets.
  const Case cases[] = {
      {"api.example.com", "DNS:api.example.com", "subject=CN = api.example.com", {"-verify_hostname", "api.example.com"}},
      {"Upper_Case-1.test", "DNS:Upper_Case-1.test", "subject=CN = Upper_Case-1.test", {}},
      {"localhost", "DNS:localhost", "subject=CN = localhost", {"-verify_hostname", "localhost"}},
      {"10.0.2.2", "IP Address:10.0.2.2", "subject=CN = 10.0.2.2", {"-verify_ip", "10.0.2.2"}},
      {"2001:db8::1", "IP Address:2001:DB8:0:0:0:0:0:1", "subject=CN = 2001:db8::1", {"-verify_ip", "2001:db8::1"}},
      {"[::1]", "IP Address:0:0:0:0:0:0:0:1", "subject=CN = [::1]", {"-verify_ip", "::1"}},
      // The common name stops at 64 bytes; the SAN carries the whole name.
      {long_host, "DNS:" + long_host, "subject=CN = " + long_host.substr(0, 64), {"-verify_hostname", long_host}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Every case writes the same scratch file, so each openssl call below reads the current case's
    // leaf.
    std::string leaf = leaf_file(*authority, c.host);
    EXPECT_EQ(openssl({"x509", "-in", leaf, "-noout", "-subject", "-issuer"}),
              c.subject + "\nissuer=CN = Brevanto MITM CA, O = Brevanto\n");
    EXPECT_EQ(openssl({"x509", "-in", leaf, "-noout", "-ext", "subjectAltName"}),
              "X509v3 Subject Alternative Name: \n    " + c.san + "\n");
    // basicConstraints is asked for but absent from the expected text, so the leaf must carry no
    // such extension.
    EXPECT_EQ(openssl({"x509", "-in", leaf, "-noout", "-ext", "basicConstraints,keyUsage,extendedKeyUsage"}),
              "X509v3 Key Usage: critical\n    Digital Signature\n"
              "X509v3 Extended Key Usage: \n    TLS Web Server Authentication\n");
    std::string text = openssl({"x509", "-in", leaf, "-noout", "-text"});
    EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos);
    EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);

    std::vector<std::string> verify = {"verify", "-CAfile", authority->ca_cert_path().string(), "-purpose", "sslserver"};
    verify.insert(verify.end(), c.verify_name.begin(), c.verify_name.end());
    verify.push_back(leaf);
    EXPECT_EQ(openssl(verify), leaf + ": OK\n");

    // The leaf must be valid from one day back to 365 days ahead, each bound within 120 s of now;
    // 365 * 86400 = 31,536,000 s.
    time_t now = std::time(nullptr);
    EXPECT_NEAR(static_cast<double>(openssl_date(openssl({"x509", "-in", leaf, "-noout", "-startdate"}))),
                static_cast<double>(now - kDay), 120);
    EXPECT_NEAR(static_cast<double>(openssl_date(openssl({"x509", "-in", leaf, "-noout", "-enddate"}))),
                static_cast<double>(now + 365 * kDay), 120);
  }
}

TEST_F(Leaves, NamesThatAreNotHostsGetNoCertificateAndAreNotCached) {
  auto authority = load();
  ASSERT_TRUE(authority);
  // The last entry is 63 + 1 + 63 + 1 + 63 + 1 + 62 = 254 bytes, one over the 253 of the longest
  // name accepted below; the one before it has a 64-byte label.
  const std::string bad_hosts[] = {
      "",
      "two words",
      "a.example,DNS:evil.example",
      "line\nbreak",
      std::string("nul\0byte", 8),
      "double..dot",
      ".leading",
      "trailing.",
      "*.wildcard",
      "caf\xC3\xA9.example",
      std::string(64, 'x') + ".example",
      std::string(63, 'x') + "." + std::string(63, 'x') + "." + std::string(63, 'x') + "." + std::string(62, 'x'),
  };
  for (const auto& host : bad_hosts) {
    SCOPED_TRACE(debug_quote(host));
    // Cleared for each host so that the generation count below covers only that host's two calls.
    logs_.clear();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto config = authority->server_config_for_host(host);
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().outer(), "Failed to create cert params for host");
    }
    // Nothing was cached, so the second call tried again.
    EXPECT_EQ(generations(logs_), 2u);
  }
  // The longest names that fit are accepted.
  EXPECT_TRUE(authority->server_config_for_host(std::string(63, 'x') + ".example"));
  EXPECT_TRUE(authority->server_config_for_host(std::string(63, 'x') + "." + std::string(63, 'x') + "." +
                                                std::string(63, 'x') + "." + std::string(61, 'x')));
}

TEST_F(Leaves, CacheKeepsOneLeafPerExactHostText) {
  auto authority = load();
  ASSERT_TRUE(authority);
  auto first = authority->server_config_for_host("cached.example");
  auto again = authority->server_config_for_host("cached.example");
  // Only the case of one letter differs, yet a second leaf is made: the cache key is the host text
  // exactly as given.
  auto other_case = authority->server_config_for_host("Cached.example");
  ASSERT_TRUE(first && again && other_case);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_NE(first->get(), other_case->get());
  EXPECT_EQ(generations(logs_), 2u);
  // The first generation logged is for the first host asked, at debug level, with the host in its
  // hostname field.
  EXPECT_EQ(logs_.with_message("Generating leaf certificate for MITM").at(0).field("hostname"), "cached.example");
  EXPECT_EQ(logs_.with_message("Generating leaf certificate for MITM").at(0).level, log::Level::Debug);
}

// An app that reaches a new host every time cannot grow the cache for ever:
// it keeps the hosts used last, and one in use stays however many pass by.
TEST_F(Leaves, CacheKeepsTheHostsUsedLast) {
  // kept and dropped take two slots and the loop adds 999 more hosts, 1001 in all; kept, asked
  // again at i = 0, 100, …, 900, stays recent, so dropped is the one evicted. Generations: 2 + 999
  // + dropped's second = 1002.
  EXPECT_EQ(MitmAuthority::kLeafCacheSize, 1000u);
  auto authority = load();
  ASSERT_TRUE(authority);
  auto kept = authority->server_config_for_host("kept.example");
  auto dropped = authority->server_config_for_host("dropped.example");
  ASSERT_TRUE(kept && dropped);
  for (size_t i = 0; i + 1 < MitmAuthority::kLeafCacheSize; ++i) {
    ASSERT_TRUE(authority->server_config_for_host(fmt::format("h{}.example", i)));
    if (i % 100 == 0) {
      // A cache hit: it makes no leaf but marks kept as recently used.
      ASSERT_TRUE(authority->server_config_for_host("kept.example"));
    }
  }
  auto kept_again = authority->server_config_for_host("kept.example");
  auto dropped_again = authority->server_config_for_host("dropped.example");
  ASSERT_TRUE(kept_again && dropped_again);
  EXPECT_EQ(kept->get(), kept_again->get());
  EXPECT_NE(dropped->get(), dropped_again->get());
  EXPECT_EQ(generations(logs_), MitmAuthority::kLeafCacheSize + 2);
}

TEST_F(Leaves, ConcurrentFirstRequestsForOneHostMakeOneLeaf) {
  auto authority = load();
  ASSERT_TRUE(authority);
  constexpr int kThreads = 100;
  std::vector<const ServerConfig*> results(kThreads);
  // The latch releases all 100 threads together, so their first requests for the host overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto config = authority->server_config_for_host("burst.example");
      results[i] = config ? config->get() : nullptr;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(generations(logs_), 1u);
  // Without this check, 100 failed calls would also give a set of one null pointer.
  EXPECT_NE(results[0], nullptr);
  EXPECT_EQ(std::set<const ServerConfig*>(results.begin(), results.end()).size(), 1u);
}

TEST_F(Leaves, EachLeafHasItsOwnKeyAndSerial) {
  auto authority = load();
  ASSERT_TRUE(authority);
  auto a = authority->server_config_for_host("a.example");
  auto b = authority->server_config_for_host("b.example");
  ASSERT_TRUE(a && b);
  // EVP_PKEY_eq gives 1 only for equal keys, so anything else, including a failed comparison,
  // passes; the second check keeps the leaf from reusing the CA's key.
  EXPECT_NE(EVP_PKEY_eq((*a)->private_key(), (*b)->private_key()), 1);
  EXPECT_NE(EVP_PKEY_eq((*a)->private_key(), X509_get0_pubkey(authority->ca_certificate())), 1);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber((*a)->certificate()), X509_get0_serialNumber((*b)->certificate())),
            0);
}

}  // namespace
}  // namespace brevanto::mitm_ca::test
