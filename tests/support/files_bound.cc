#include "support/files_bound.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/process.h"
#include "support/temp_dir.h"

namespace brevanto::testing {

namespace {

// sh -c's arguments are the pairs of files, "--", then the command.
constexpr const char* kBindAndRun =
    "while [ \"$1\" != -- ]; do /usr/bin/mount --bind \"$1\" \"$2\" || exit 125; shift 2; done; shift; exec \"$@\"";
// sh -c's arguments are the folder, then the command.
constexpr const char* kReadOnlyAndRun =
    "/usr/bin/mount --bind \"$1\" \"$1\" && /usr/bin/mount -o remount,bind,ro \"$1\" || exit 125; shift; "
    "exec \"$@\"";

std::string namespace_unavailable() {
  if (::geteuid() != 0) return "a mount namespace of a command's own needs root";
  if (!std::filesystem::exists("/usr/bin/unshare") || !std::filesystem::exists("/usr/bin/mount")) {
    return "no unshare or mount (util-linux) in /usr/bin on this machine";
  }
  return "";
}

}  // namespace

std::vector<std::string> with_files_bound(const std::vector<BoundFile>& files) {
  std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", kBindAndRun, "sh"};
  for (const BoundFile& bound : files) {
    argv.push_back(bound.file);
    argv.push_back(bound.over);
  }
  argv.push_back("--");
  return argv;
}

std::string files_bound_unavailable(const std::vector<BoundFile>& files) {
  if (auto why = namespace_unavailable(); !why.empty()) return why;
  std::vector<std::string> argv = with_files_bound(files);
  argv.push_back("/bin/cat");
  std::string expected;
  for (const BoundFile& bound : files) {
    argv.push_back(bound.over);
    expected += read_file(bound.file);
  }
  auto tried = process::run({.program = argv.front(), .args = {argv.begin() + 1, argv.end()}},
                            std::chrono::seconds(30));
  if (!tried) return "no mount namespace with files of its own: " + tried.error().outer();
  if (!tried->success() || tried->stdout_bytes != expected) {
    return "no mount namespace with files of its own: " + tried->stderr_text();
  }
  return "";
}

std::vector<std::string> with_folder_read_only(const std::string& folder) {
  return {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", kReadOnlyAndRun, "sh", folder};
}

std::string folder_read_only_unavailable(const std::string& folder) {
  if (auto why = namespace_unavailable(); !why.empty()) return why;
  std::vector<std::string> argv = with_folder_read_only(folder);
  argv.insert(argv.end(), {"/usr/bin/touch", folder + "/.read-only-probe"});
  auto tried = process::run({.program = argv.front(),
                             .args = {argv.begin() + 1, argv.end()},
                             .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"}},
                            std::chrono::seconds(30));
  if (!tried) return "no mount namespace with a read-only folder: " + tried.error().outer();
  if (tried->success() || tried->stderr_text().find("Read-only file system") == std::string::npos) {
    return "no mount namespace with a read-only folder: " + tried->stderr_text();
  }
  return "";
}

}  // namespace brevanto::testing
