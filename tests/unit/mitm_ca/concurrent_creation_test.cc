// Daemons that start together on a fresh HOME: separate processes create or
// load the CA at the same moment and must all end with the one on disk.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/file.h>
#include <fcntl.h>

#include <set>

#include "ca_test_support.h"
#include "mitm_ca/openssl_handles.h"

namespace brevanto::mitm_ca::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRounds = 20;
constexpr int kProcessesPerRound = 4;
// Generous: the children only create a key and write two small files.
constexpr auto kChildDeadline = 60s;

std::string sha256_hex(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return "digest failed";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Reads from the child's stdout up to its first line ("ready"), with a
// deadline and a cap.
std::string first_line(process::Child& child, process::Clock::time_point deadline) {
  std::string line;
  while (line.find('\n') == std::string::npos && line.size() < 256) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - process::Clock::now());
    if (left <= 0ms) break;
    pollfd wait{child.stdout_pipe().get(), POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[64];
    ssize_t got = ::read(child.stdout_pipe().get(), buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<size_t>(got));
  }
  return line;
}

using ConcurrentCreation = CaHomeTest;

TEST_F(ConcurrentCreation, ProcessesStartingTogetherEndWithTheOneCaOnDisk) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(directory());
    const auto deadline = process::Clock::now() + kChildDeadline;
    std::vector<process::Child> children;
    for (int i = 0; i < kProcessesPerRound; ++i) {
      auto child = process::Child::spawn({.program = BREVANTO_CA_LOADER}, {.stdin_mode = process::Stdio::Pipe});
      ASSERT_TRUE(child) << child.error().outer();
      children.push_back(std::move(*child));
    }
    // Every child waits on its stdin; ending them all at once releases them together.
    for (auto& child : children) ASSERT_EQ(first_line(child, deadline), "ready\n");
    for (auto& child : children) child.stdin_pipe().reset();

    std::set<std::string> in_memory;
    for (auto& child : children) {
      auto out = child.collect(deadline);
      ASSERT_TRUE(out) << out.error().outer();
      ASSERT_TRUE(out->success()) << out->status_text() << ": " << out->stderr_text();
      ASSERT_TRUE(out->stdout_text().starts_with("ca=")) << out->stdout_text();
      in_memory.insert(out->stdout_text().substr(3, 64));
    }
    EXPECT_EQ(in_memory.size(), 1u) << "the processes hold different CAs";

    // The pair on disk belongs together and is the one every process signs with.
    std::string cert_pem = testing::read_file(cert_path());
    std::string key_pem = testing::read_file(key_path());
    BioPtr cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    X509Ptr on_disk(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(on_disk && key);
    EXPECT_EQ(X509_check_private_key(on_disk.get(), key.get()), 1) << "ca.pem and ca-key.pem do not belong together";
    EXPECT_EQ(*in_memory.begin(), sha256_hex(on_disk.get()));
    if (HasFailure()) return;
  }
}

TEST_F(ConcurrentCreation, ALockHeldTooLongIsAnErrorNamingTheLockFile) {
  ASSERT_TRUE(load());
  const std::string lock_path = (directory() / "ca.lock").string();
  UniqueFd held(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  auto failed = MitmAuthority::load_or_create({.lock_wait = 50ms});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().outer(), "Timed out after 50 ms waiting for the lock on " + lock_path +
                                        ": another daemon is creating or loading the MITM CA");
  // Released, the next load goes through.
  held.reset();
  EXPECT_TRUE(MitmAuthority::load_or_create({.lock_wait = 50ms}));
}

TEST(MitmCaTimings, DefaultsAreTheRealValues) { EXPECT_EQ(Timings{}.lock_wait, std::chrono::seconds(10)); }

}  // namespace
}  // namespace brevanto::mitm_ca::test
