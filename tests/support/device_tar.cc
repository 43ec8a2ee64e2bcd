/*
 * Runs tar programs against real folders so that tests can compare what an archive becomes with
 * what its members predict. device_tars finds toybox builds in the folder named by
 * BREVANTO_TEST_TOYBOX_DIR. device_tar_listing and expected_listing produce matching "mode size
 * name" lines for listing an archive, and unpacked_as_the_device and expected_unpacked do the same
 * for extracting one into a data directory laid out as "pm clear" leaves it. Both sides of each
 * pair render modes through mode_text, so a test compares the two vectors directly. pack_with
 * builds the archives with ordinary system tools.
 */
#include "support/device_tar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "base/process.h"
#include "support/temp_dir.h"

namespace brevanto::testing {

namespace fs = std::filesystem;

namespace {
// File names looked up under the toybox folder, in this order, which is why device_tars returns
// them oldest first.
constexpr const char* kVersions[] = {"toybox-0.8.4", "toybox-0.8.11"};

// Renders a type letter and nine permission letters as ls does, from the low nine mode bits only,
// so setuid, setgid and sticky bits never show; for a file with mode 0644, shift 6 gives 6
// ("rw-"), shifts 3 and 0 give 4 ("r--"), so "-rw-r--r--".
std::string mode_text(const archive::Member& member) {
  std::string text = member.type == archive::MemberType::Directory      ? "d"
                     : member.type == archive::MemberType::SymbolicLink ? "l"
                                                                        : "-";
  uint32_t mode = member.mode;
  for (int shift = 6; shift >= 0; shift -= 3) {
    text += (mode >> shift) & 4 ? 'r' : '-';
    text += (mode >> shift) & 2 ? 'w' : '-';
    text += (mode >> shift) & 1 ? 'x' : '-';
  }
  return text;
}
}  // namespace

// A missing or empty variable gives no tars; a listed name that is absent or not a regular file is
// left out silently, its filesystem error swallowed by ec.
std::vector<std::string> device_tars() {
  const char* dir = std::getenv("BREVANTO_TEST_TOYBOX_DIR");
  if (!dir || !*dir) return {};
  std::vector<std::string> found;
  for (const char* name : kVersions) {
    fs::path path = fs::path(dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) found.push_back(path.string());
  }
  return found;
}

std::string device_tars_missing() {
  const char* dir = std::getenv("BREVANTO_TEST_TOYBOX_DIR");
  if (!dir || !*dir) return "BREVANTO_TEST_TOYBOX_DIR is not set: the device's tar is not tried";
  return fmt::format("no toybox build in {}: the device's tar is not tried", dir);
}

// Runs the toybox applet as "tar tvzf" with TZ=UTC so the date column keeps one form the pattern
// can skip; a failure comes back as a single line rather than an exception, so the test's
// comparison shows it.
std::vector<std::string> device_tar_listing(const std::string& toybox, const std::string& path) {
  auto out = process::run(process::Command{.program = toybox, .args = {"tar", "tvzf", path},
                                           .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TZ=UTC"}},
                          std::chrono::seconds(60));
  if (!out) return {"toybox did not run: " + out.error().outer()};
  if (!out->success()) return {"toybox failed: " + out->stderr_text()};
  // MODE OWNER/GROUP SIZE DATE TIME NAME
  static const std::regex kLine(R"(^(\S{10}) \S+ +(\d+) +\d{4}-\d\d-\d\d \d\d:\d\d (.*)$)");
  // Each kept line holds the ten mode characters, the size and everything after the time (the
  // name, plus " -> target" for a link); a line the pattern does not fit is kept with a marker, so
  // a format change shows as a mismatch instead of vanishing.
  std::vector<std::string> lines;
  std::istringstream text(out->stdout_text());
  for (std::string line; std::getline(text, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      lines.push_back("unexpected line: " + line);
      continue;
    }
    lines.push_back(fmt::format("{} {} {}", m[1].str(), m[2].str(), m[3].str()));
  }
  return lines;
}

// Lines stay in member order, so comparing with device_tar_listing directly relies on toybox
// listing members in the order the archive holds them.
std::vector<std::string> expected_listing(const std::vector<archive::Member>& members) {
  std::vector<std::string> lines;
  for (const auto& member : members) {
    std::string line = fmt::format("{} {} {}", mode_text(member), member.size, member.name);
    if (member.type == archive::MemberType::SymbolicLink) line += " -> " + member.target;
    lines.push_back(std::move(line));
  }
  return lines;
}

namespace {

// Modes of the cleared layout, set on disk by unpacked_as_the_device and expected by
// cleared_layout.
constexpr uint32_t kDataDirMode = 0700;
constexpr uint32_t kKeptDirMode = 0771;
// The uid and gid that ownership is handed to, matching the --reuid and --regid given to setpriv
// below.
constexpr uid_t kAppUser = 65534;

// Builds a listing line from a type letter ('d' directory, 'l' link, anything else a file); a '?'
// for a special file therefore renders with a '-' type.
std::string entry_line(char type, uint32_t mode, uint64_t size, const std::string& name) {
  archive::Member member{.name = name,
                         .type = type == 'd'   ? archive::MemberType::Directory
                                 : type == 'l' ? archive::MemberType::SymbolicLink
                                               : archive::MemberType::File,
                         .mode = mode};
  return fmt::format("{} {} {}", mode_text(member), size, name);
}

// Links always show "lrwxrwxrwx" and size 0, whatever lstat reports, so both sides write them
// alike.
std::string link_line(const std::string& name, const std::string& target) {
  return fmt::format("lrwxrwxrwx 0 {} -> {}", name, target);
}

// What "pm clear" leaves, by name.
std::map<std::string, std::string> cleared_layout() {
  // Keyed by name so that expected_unpacked can let an archive member replace an entry of the
  // layout.
  return {{"./", entry_line('d', kDataDirMode, 0, "./")},
          {"./lib", link_line("./lib", "<outside>")},
          {"./cache/", entry_line('d', kKeptDirMode, 0, "./cache/")},
          {"./code_cache/", entry_line('d', kKeptDirMode, 0, "./code_cache/")}};
}

}  // namespace

// Needs both a root effective uid and setpriv at this exact path, since unpacked_as_the_device
// switches users only through /usr/bin/setpriv.
bool can_unpack_as_app() { return ::geteuid() == 0 && fs::exists("/usr/bin/setpriv"); }

// Builds the layout in a fresh TempDir, runs the tar through /bin/sh, lists "data" from inside
// with lstat, reports anything found under "outside" (reachable only through the lib link), adds
// the directory's own line, sorts, and finally gives each directory owner permissions so the
// TempDir can be removed.
std::vector<std::string> unpacked_as_the_device(const std::string& tar, const std::string& path, bool as_app) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path outside = dir.path() / "outside";
  // Where the app's user can read it.
  const fs::path archive = dir.path() / "archive.tar.gz";
  std::error_code ec;
  fs::copy_file(path, archive, ec);
  fs::create_directories(data / "cache", ec);
  fs::create_directories(data / "code_cache", ec);
  fs::create_directories(outside, ec);
  fs::create_directory_symlink(outside, data / "lib", ec);
  // Modes are set after creation so the process umask cannot alter them.
  fs::permissions(data, static_cast<fs::perms>(kDataDirMode), ec);
  fs::permissions(data / "cache", static_cast<fs::perms>(kKeptDirMode), ec);
  fs::permissions(data / "code_cache", static_cast<fs::perms>(kKeptDirMode), ec);
  std::vector<std::string> lines;
  if (ec) return {"cannot lay out the data directory: " + ec.message()};
  std::vector<std::string> argv = {tar};
  // Toybox is a multi-call binary, so its "tar" applet name follows the program; other tars take
  // the flags directly.
  if (tar.find("toybox") != std::string::npos) argv.push_back("tar");
  if (as_app) {
    // The app's user may not enter the folder the tar lies in: it runs a copy.
    const fs::path own = dir.path() / fs::path(tar).filename();
    fs::copy_file(tar, own, ec);
    if (ec) return {"cannot copy " + tar + " for the app's user: " + ec.message()};
    argv.front() = own.string();
  }
  // Run by another user than root, a tar keeps an existing folder's mode:
  // "p" is what every one of these tars does by default as root.
  const bool like_root = !as_app && ::geteuid() != 0;
  // x extracts, o leaves owners unrestored, z gunzips, f names the archive; "p" is added only for
  // a non-root run as itself, so that run keeps modes as root would.
  argv.insert(argv.end(), {like_root ? "xozpf" : "xozf", archive.string(), "-C", data.string()});
  if (as_app) {
    // Every entry, the archive and the copied tar included, is handed to the app's user so it can
    // read the archive and write into data; lchown changes a link itself, not its target.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      (void)::lchown(entry.path().c_str(), kAppUser, kAppUser);
    }
    (void)::lchown(dir.path().c_str(), kAppUser, kAppUser);
    // With setpriv prepended the command becomes setpriv, its options, the copied tar, "tar" for
    // toybox, then the extract flags.
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  // The device's shell gives the tar no umask of its own to apply.
  std::vector<std::string> args = {"-c", "umask 0; exec \"$@\"", "sh"};
  // sh gets "sh" as $0 and the tar command as $@, so exec replaces the shell with the tar after
  // umask 0.
  args.insert(args.end(), argv.begin(), argv.end());
  auto out = process::run(process::Command{.program = "/bin/sh", .args = args,
                                           .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}},
                          std::chrono::seconds(60));
  // A tar that fails or does not run still lets the listing go on, so partial results appear
  // beside the error.
  if (!out) lines.push_back("tar did not run: " + out.error().outer());
  if (out && !out->success()) lines.push_back("tar failed: " + out->stderr_text());

  // Walked from inside, so that a name of up to PATH_MAX bytes can be
  // looked at (the folder's own path would make it longer).
  const fs::path before = fs::current_path();
  fs::current_path(data, ec);
  // Iteration stops at the first error; lines gathered so far stay, and the error is reported
  // after the loop.
  for (auto it = fs::recursive_directory_iterator(".", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().string();
    struct stat info {};
    if (::lstat(name.c_str(), &info) != 0) {
      lines.push_back("cannot look at " + name);
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      std::string target = fs::read_symlink(it->path(), ec).string();
      // Only the lib link that still points at this run's outside folder is written "<outside>",
      // matching cleared_layout; any other target, a replaced lib link included, shows as it is.
      lines.push_back(link_line(name, name == "./lib" && target == outside.string() ? "<outside>" : target));
    } else if (S_ISDIR(info.st_mode)) {
      // Directories get size 0 and a trailing "/"; the 07777 mask keeps the special bits, though
      // mode_text prints only the low nine.
      lines.push_back(entry_line('d', info.st_mode & 07777, 0, name + "/"));
    } else {
      lines.push_back(entry_line(S_ISREG(info.st_mode) ? '-' : '?', info.st_mode & 07777,
                                 static_cast<uint64_t>(info.st_size), name));
    }
  }
  if (ec) lines.push_back("cannot walk the data directory: " + ec.message());
  fs::current_path(before);
  // Any entry here means extraction went through the lib link; each is reported by its path
  // relative to "outside".
  for (const auto& entry : fs::recursive_directory_iterator(outside)) {
    lines.push_back("written outside: " + entry.path().lexically_relative(outside).string());
  }
  struct stat top {};
  // The directory itself is looked at after the walk, so a mode the tar gave it (through "p" or an
  // archive entry "./") shows.
  if (::lstat(data.c_str(), &top) == 0) lines.push_back(entry_line('d', top.st_mode & 07777, 0, "./"));
  // Sorted so that the comparison with expected_unpacked ignores walk order.
  std::sort(lines.begin(), lines.end());
  // Everything goes, whatever modes the archive gave.
  ec.clear();
  for (auto it = fs::recursive_directory_iterator(dir.path(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Adds owner rwx to directories an archive may have left unreadable or unwritable, so cleanup
    // can enter and empty them; links are skipped so their targets are left alone.
    if (it->is_directory() && !it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  return lines;
}

// Starts from the cleared layout and lets each member replace the line of its name; a member "./"
// with mode 0755 turns "drwx------ 0 ./" into "drwxr-xr-x 0 ./".
std::vector<std::string> expected_unpacked(const std::vector<archive::Member>& members) {
  auto entries = cleared_layout();
  for (const auto& member : members) {
    std::string line = member.type == archive::MemberType::SymbolicLink
                           ? link_line(member.name, member.target)
                           : entry_line(member.type == archive::MemberType::Directory ? 'd' : '-', member.mode,
                                        member.size, member.name);
    entries.insert_or_assign(member.name, std::move(line));
  }
  std::vector<std::string> lines;
  for (auto& [name, line] : entries) lines.push_back(std::move(line));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The Python entry adds the tree as "." in gzip mode; pack_with passes it the archive and then the
// tree as its two arguments.
std::vector<ArchiveTool> ordinary_archive_tools() {
  const std::string python_pack =
      "import sys, tarfile\nwith tarfile.open(sys.argv[1], 'w:gz') as t: t.add(sys.argv[2], arcname='.')";
  return {
      {"GNU tar", "tar", {"czf"}},
      {"GNU tar, posix", "tar", {"--format=posix", "-czf"}},
      {"GNU tar, gnu", "tar", {"--format=gnu", "-czf"}},
      {"bsdtar", "bsdtar", {"czf"}},
      {"bsdtar, pax", "bsdtar", {"--format=pax", "-czf"}},
      {"Python's tarfile", "python3", {"-c", python_pack}},
  };
}

// Arguments are the tool's own, then the archive, then "-C tree ." for the tars, giving "tar czf
// out.tar.gz -C tree ."; Python gets only the tree after the archive.
std::string pack_with(const ArchiveTool& tool, const std::string& tree, const std::string& archive) {
  auto args = tool.args;
  args.push_back(archive);
  if (tool.program == "python3") {
    args.push_back(tree);
  } else {
    args.insert(args.end(), {"-C", tree, "."});
  }
  // The system's own tools, never the fakes a test puts first on PATH.
  std::string program = "/usr/bin/" + tool.program;
  // Falls back to /bin when /usr/bin lacks the tool; if neither exists the run's error text is
  // returned.
  if (!fs::exists(program)) program = "/bin/" + tool.program;
  auto packed = process::run(process::Command{.program = program, .args = args,
                                              .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}},
                             std::chrono::seconds(60));
  if (!packed) return packed.error().outer();
  return packed->success() ? "" : packed->stderr_text();
}

}  // namespace brevanto::testing
