// Creating, storing and reloading the CA in $HOME/.brevanto.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "ca_test_support.h"

namespace brevanto::mitm_ca::test {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

std::vector<std::string> directory_listing(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using CaFiles = CaHomeTest;

TEST_F(CaFiles, FirstLoadCreatesPrivateDirectoryAndFilesOthersCannotChangeUnderAnyUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(directory());
    {
      UmaskScope umask(mask);
      ASSERT_TRUE(load());
    }
    EXPECT_EQ(mode_of(directory()), 0700u);
    EXPECT_EQ(mode_of(key_path()), 0600u);
    EXPECT_EQ(mode_of(cert_path()), 0644u & ~mask);
    EXPECT_EQ(mode_of(directory() / "ca.lock"), 0600u);
    // The scratch files of the atomic writes are gone; the lock file stays
    // (removing it would let two processes lock different files).
    EXPECT_EQ(directory_listing(directory()), (std::vector<std::string>{"ca-key.pem", "ca.lock", "ca.pem"}));
  }
}

TEST_F(CaFiles, GeneratedCaHasTheFixedSubjectKeyAndExtensions) {
  auto authority = load();
  ASSERT_TRUE(authority);
  EXPECT_EQ(authority->ca_cert_path(), fs::path(cert_path()));
  EXPECT_EQ(logs_.messages(log::Level::Info),
            (std::vector<std::string>{"Generating new MITM CA", "MITM CA certificate saved"}));
  EXPECT_EQ(logs_.with_message("MITM CA certificate saved").at(0).field("path"), cert_path());
  EXPECT_EQ(logs_.with_message("Generating new MITM CA").at(0).target, "brevanto_core::mitm_ca");

  EXPECT_EQ(openssl({"x509", "-in", cert_path(), "-noout", "-subject", "-issuer"}),
            "subject=CN = Brevanto MITM CA, O = Brevanto\nissuer=CN = Brevanto MITM CA, O = Brevanto\n");
  std::string text = openssl({"x509", "-in", cert_path(), "-noout", "-text"});
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("Public Key Algorithm: id-ecPublicKey"), std::string::npos);
  EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos);
  EXPECT_EQ(openssl({"x509", "-in", cert_path(), "-noout", "-ext", "basicConstraints,keyUsage"}),
            "X509v3 Basic Constraints: critical\n    CA:TRUE\n"
            "X509v3 Key Usage: critical\n    Certificate Sign, CRL Sign\n");
  // Self-signed: it verifies against itself.
  EXPECT_EQ(openssl({"verify", "-CAfile", cert_path(), cert_path()}), cert_path() + ": OK\n");

  time_t now = std::time(nullptr);
  time_t not_before = openssl_date(openssl({"x509", "-in", cert_path(), "-noout", "-startdate"}));
  time_t not_after = openssl_date(openssl({"x509", "-in", cert_path(), "-noout", "-enddate"}));
  EXPECT_NEAR(static_cast<double>(not_before), static_cast<double>(now - kDay), 120);
  EXPECT_NEAR(static_cast<double>(not_after), static_cast<double>(now + 3650 * kDay), 120);

  // The key is unencrypted PKCS#8 and belongs to the certificate.
  std::string key_pem = testing::read_file(key_path());
  EXPECT_EQ(key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(openssl({"pkey", "-in", key_path(), "-pubout"}), openssl({"x509", "-in", cert_path(), "-noout", "-pubkey"}));
}

TEST_F(CaFiles, ReloadReusesTheStoredCaWithoutRewritingIt) {
  auto first = load();
  ASSERT_TRUE(first);
  std::string cert_before = testing::read_file(cert_path());
  std::string key_before = testing::read_file(key_path());
  std::string leaf_before = leaf_file(*first, "reload.example", "before.pem");
  logs_.clear();

  auto second = load();
  ASSERT_TRUE(second);
  EXPECT_EQ(logs_.messages(log::Level::Info), std::vector<std::string>{"Loading existing MITM CA"});
  EXPECT_EQ(logs_.with_message("Loading existing MITM CA").at(0).field("path"), cert_path());
  EXPECT_EQ(testing::read_file(cert_path()), cert_before);
  EXPECT_EQ(testing::read_file(key_path()), key_before);
  EXPECT_EQ(X509_cmp(first->ca_certificate(), second->ca_certificate()), 0);
  EXPECT_EQ(*first->device_cert_filename(), *second->device_cert_filename());
  // Leaves of both runs verify against the one ca.pem on the device.
  std::string leaf_after = leaf_file(*second, "reload.example", "after.pem");
  EXPECT_EQ(openssl({"verify", "-CAfile", cert_path(), leaf_before, leaf_after}),
            leaf_before + ": OK\n" + leaf_after + ": OK\n");
}

TEST_F(CaFiles, EitherFileMissingMakesANewPairOverBoth) {
  for (std::string missing : {"ca-key.pem", "ca.pem"}) {
    SCOPED_TRACE(missing);
    ASSERT_TRUE(load());
    std::string old_cert = testing::read_file(cert_path());
    std::string old_key = testing::read_file(key_path());
    fs::remove(directory() / missing);
    logs_.clear();

    ASSERT_TRUE(load());
    EXPECT_EQ(logs_.messages(log::Level::Info),
              (std::vector<std::string>{"Generating new MITM CA", "MITM CA certificate saved"}));
    EXPECT_NE(testing::read_file(cert_path()), old_cert);
    EXPECT_NE(testing::read_file(key_path()), old_key);
    EXPECT_EQ(mode_of(key_path()), 0600u);
  }
}

TEST_F(CaFiles, CorruptFilesFailAndAreLeftUntouched) {
  struct Case {
    std::string file;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"ca-key.pem", "not a key\n", "Failed to parse CA key from PEM"},
      {"ca-key.pem", "", "Failed to parse CA key from PEM"},
      {"ca.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "Failed to parse CA cert params from PEM"},
      {"ca.pem", std::string(kMaxCaFileBytes + 1, 'x'), "Failed to read CA cert from " + (directory() / "ca.pem").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove_all(directory());
    ASSERT_TRUE(load());
    testing::write_file((directory() / c.file).string(), c.content);
    std::string cert = testing::read_file(cert_path());
    std::string key = testing::read_file(key_path());

    auto failed = MitmAuthority::load_or_create();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().outer(), c.error);
    EXPECT_EQ(testing::read_file(cert_path()), cert);
    EXPECT_EQ(testing::read_file(key_path()), key);
  }
}

TEST_F(CaFiles, EncryptedKeyFailsWithoutAskingForAPassphrase) {
  ASSERT_TRUE(load());
  openssl({"pkey", "-in", key_path(), "-aes128", "-passout", "pass:secret", "-out", scratch("encrypted.pem")});
  testing::write_file(key_path(), testing::read_file(scratch("encrypted.pem")));
  auto failed = MitmAuthority::load_or_create();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().outer(), "Failed to parse CA key from PEM");
}

TEST_F(CaFiles, KeyOfAnotherCaIsReplacedByANewMatchingPair) {
  ASSERT_TRUE(load());
  openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", scratch("other.pem")});
  testing::write_file(key_path(), testing::read_file(scratch("other.pem")));
  std::string old_cert = testing::read_file(cert_path());
  logs_.clear();

  auto authority = load();
  ASSERT_TRUE(authority);
  EXPECT_EQ(logs_.messages(log::Level::Info), (std::vector<std::string>{"Loading existing MITM CA", "Generating new MITM CA",
                                                                          "MITM CA certificate saved"}));
  EXPECT_EQ(logs_.at_level(log::Level::Warn).size(), 1u);
  EXPECT_NE(testing::read_file(cert_path()), old_cert);
  EXPECT_EQ(openssl({"pkey", "-in", key_path(), "-pubout"}), openssl({"x509", "-in", cert_path(), "-noout", "-pubkey"}));
  std::string leaf = leaf_file(*authority, "after.mismatch");
  EXPECT_EQ(openssl({"verify", "-CAfile", cert_path(), leaf}), leaf + ": OK\n");
}

TEST_F(CaFiles, MissingHomeOrUnusableDirectoryFails) {
  {
    testing::ScopedEnv no_home("HOME", "");
    auto failed = MitmAuthority::load_or_create();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().outer(), "Could not determine home directory");
  }
  testing::write_file(directory().string(), "a file where the directory belongs");
  auto failed = MitmAuthority::load_or_create();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().outer(), "Failed to create " + directory().string());
}

// The CA's folder under HOME is opened without following a link (HOME may
// be another user's, as with `sudo -E`, who could put one there), and so is
// each file in it: nothing is made, locked or written where a link leads.
TEST_F(CaFiles, ALinkInPlaceOfTheFolderOrItsLockIsNeverFollowed) {
  const fs::path elsewhere = scratch("elsewhere");
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  fs::create_directory_symlink(elsewhere, directory());
  auto failed = MitmAuthority::load_or_create();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().outer(), directory().string() +
                                        " is a symbolic link or not a directory: the MITM CA is not used from there (a "
                                        "link there is never followed)");
  EXPECT_EQ(directory_listing(elsewhere), std::vector<std::string>{});

  fs::remove(directory());
  ASSERT_TRUE(load());
  fs::remove(directory() / "ca.lock");
  const fs::path lock_target = elsewhere / "lock";
  fs::create_symlink(lock_target, directory() / "ca.lock");
  failed = MitmAuthority::load_or_create();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().outer(), "Failed to open " + (directory() / "ca.lock").string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock_target)));

  // A key file that is a link is refused unread, whatever it leads to.
  fs::remove(directory() / "ca.lock");
  const fs::path key_elsewhere = elsewhere / "key.pem";
  fs::rename(key_path(), key_elsewhere);
  fs::create_symlink(key_elsewhere, key_path());
  failed = MitmAuthority::load_or_create();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().outer(), key_path() + " is not a regular file");
}

// What others could change is never trusted, as ssh does with keys: a
// directory or certificate writable by group or others, a key they can read,
// or any of them owned by someone else.
TEST_F(CaFiles, UnsafeDirectoryOrFilesAreRefusedNamingPathAndMode) {
  const uid_t me = ::geteuid();
  const uid_t someone_else = me + 4242;
  const std::string dir = directory().string();
  auto writable = [](const std::string& path, const std::string& mode) {
    return "Unsafe permissions " + mode + " on " + path +
           ": group or others can write to it, so the MITM CA is not used (chmod go-w " + path + " fixes it)";
  };
  // Others may have the key already: only a new CA is safe, and the text says how to make one.
  const std::string new_ca = "the safe fix is a new CA: remove " + dir +
                             "/ca*.pem, start the capture again and install the new ca.pem wherever the old one "
                             "was trusted";
  auto key_open = [&](const std::string& path, const std::string& mode) {
    return "Unsafe permissions " + mode + " on " + path +
           ": group or others can read it, so the MITM CA is not used (others may have copied the key already: " +
           new_ca + ")";
  };
  auto key_writable = [](const std::string& path, const std::string& mode) {
    return "Unsafe permissions " + mode + " on " + path +
           ": group or others can write to it, so the MITM CA is not used (chmod go-rwx " + path + " fixes it)";
  };
  auto foreign = [&](const std::string& path, const std::string& mode) {
    std::string fix = path == dir ? fmt::format("move it aside, for example sudo mv {0} {0}.old, start the capture "
                                                "again and install the new ca.pem wherever the old one was trusted",
                                                dir)
                                  : new_ca;
    return fmt::format(
        "Unsafe owner of {}: uid {} owns it, not uid {} (mode {}); the MITM CA is not used from there ({})", path,
        someone_else, me, mode, fix);
  };
  struct Case {
    std::string path;
    mode_t mode;
    uid_t owner;
    std::string error;
  };
  const Case cases[] = {
      {dir, 0777, me, writable(dir, "0777")},
      {dir, 0730, me, writable(dir, "0730")},
      {dir, 01777, me, writable(dir, "1777")},
      {cert_path(), 0666, me, writable(cert_path(), "0666")},
      {cert_path(), 0620, me, writable(cert_path(), "0620")},
      {key_path(), 0644, me, key_open(key_path(), "0644")},
      {key_path(), 0610, me, key_open(key_path(), "0610")},
      {key_path(), 0606, me, key_open(key_path(), "0606")},
      {key_path(), 0602, me, key_writable(key_path(), "0602")},
      {dir, 0700, someone_else, foreign(dir, "0700")},
      {cert_path(), 0644, someone_else, foreign(cert_path(), "0644")},
      {key_path(), 0600, someone_else, foreign(key_path(), "0600")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.owner != me && me != 0) continue;  // only root can give a file away
    fs::remove_all(directory());
    ASSERT_TRUE(load());
    std::string cert = testing::read_file(cert_path());
    std::string key = testing::read_file(key_path());
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    if (c.owner != me) {
      ASSERT_EQ(::chown(c.path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }

    auto failed = MitmAuthority::load_or_create();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().outer(), c.error);
    // Refused, not repaired: nothing is rewritten or made anew.
    EXPECT_EQ(testing::read_file(cert_path()), cert);
    EXPECT_EQ(testing::read_file(key_path()), key);
    EXPECT_EQ(mode_of(c.path), c.mode);
  }
}

TEST_F(CaFiles, AnUnsafeDirectoryGetsNoNewCaAndReadableFilesOtherThanTheKeyAreFine) {
  fs::create_directories(directory());
  ASSERT_EQ(::chmod(directory().c_str(), 0777), 0);
  ASSERT_FALSE(MitmAuthority::load_or_create());
  EXPECT_TRUE(directory_listing(directory()).empty());

  ASSERT_EQ(::chmod(directory().c_str(), 0755), 0);
  auto created = load();
  ASSERT_TRUE(created);
  ASSERT_EQ(::chmod(cert_path().c_str(), 0444), 0);
  ASSERT_EQ(::chmod(key_path().c_str(), 0400), 0);
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(X509_cmp(created->ca_certificate(), loaded->ca_certificate()), 0);
}

TEST_F(CaFiles, DeviceFileNameIsTheOldSubjectHash) {
  auto authority = load();
  ASSERT_TRUE(authority);
  auto name = authority->device_cert_filename();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, openssl({"x509", "-in", cert_path(), "-noout", "-subject_hash_old"}).substr(0, 8) + ".0");
  EXPECT_TRUE(std::all_of(name->begin(), name->begin() + 8, [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_EQ(name->size(), 10u);
}

}  // namespace
}  // namespace brevanto::mitm_ca::test
