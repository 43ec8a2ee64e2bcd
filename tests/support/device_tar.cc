#include "support/device_tar.h"

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "base/process.h"

namespace brevanto::testing {

namespace fs = std::filesystem;

namespace {
constexpr const char* kVersions[] = {"toybox-0.8.4", "toybox-0.8.11"};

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

std::vector<std::string> device_tar_listing(const std::string& toybox, const std::string& path) {
  auto out = process::run(process::Command{.program = toybox, .args = {"tar", "tvzf", path},
                                           .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TZ=UTC"}},
                          std::chrono::seconds(60));
  if (!out) return {"toybox did not run: " + out.error().outer()};
  if (!out->success()) return {"toybox failed: " + out->stderr_text()};
  // MODE OWNER/GROUP SIZE DATE TIME NAME
  static const std::regex kLine(R"(^(\S{10}) \S+ +(\d+) +\d{4}-\d\d-\d\d \d\d:\d\d (.*)$)");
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

std::vector<std::string> expected_listing(const std::vector<archive::Member>& members) {
  std::vector<std::string> lines;
  for (const auto& member : members) {
    std::string line = fmt::format("{} {} {}", mode_text(member), member.size, member.name);
    if (member.type == archive::MemberType::SymbolicLink) line += " -> " + member.target;
    lines.push_back(std::move(line));
  }
  return lines;
}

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
  if (!fs::exists(program)) program = "/bin/" + tool.program;
  auto packed = process::run(process::Command{.program = program, .args = args,
                                              .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}},
                             std::chrono::seconds(60));
  if (!packed) return packed.error().outer();
  return packed->success() ? "" : packed->stderr_text();
}

}  // namespace brevanto::testing
