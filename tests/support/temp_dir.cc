/*
 * Gives tests a private scratch directory and small file helpers: whole-file read and write, a
 * sorted listing of a tree, and a builder for a folder chain too deep to name by path. TempDir
 * makes its directory with mkdtemp on construction and removes it recursively on destruction,
 * ignoring errors. make_deep_tree works only through directory descriptors, each level opened
 * relative to the one above, so no path ever has to fit in PATH_MAX.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/fd.h"

namespace brevanto::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brevanto-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the made name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened reads as an empty string.
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> tree_of(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> entries;
  // The iterator does not descend through directory links, and symlink_status keeps a link listed
  // as a link.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = fs::relative(it->path(), root).string();
    auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      entries.push_back(name + " -> " + fs::read_symlink(it->path()).string());
    } else if (fs::is_directory(status)) {
      entries.push_back(name + "/");
    } else {
      entries.push_back(name + ": " + read_file(it->path().string()));
    }
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string make_deep_tree(const std::filesystem::path& top, int levels, const std::filesystem::path& outside) {
  // Reads errno when called, so each call must directly follow the failing system call.
  auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
  UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return failed("cannot open " + top.string());
  auto write_in = [](int at, const char* name) {
    UniqueFd file(::openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    return file && ::write(file.get(), "x", 1) == 1;
  };
  for (int level = 0; level < levels; ++level) {
    if (::mkdirat(folder.get(), "d", 0700) != 0) return failed("cannot make level " + std::to_string(level));
    // Levels 0, 100, 200 and so on get a file "f"; O_EXCL makes an existing name fail.
    if (level % 100 == 0 && !write_in(folder.get(), "f")) return failed("cannot write in level " + std::to_string(level));
    UniqueFd inner(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!inner) return failed("cannot open level " + std::to_string(level));
    // Replacing `folder` closes the level above, so at most two descriptors are open at any depth.
    folder = std::move(inner);
  }
  if (::symlinkat(outside.c_str(), folder.get(), "out") != 0) return failed("cannot make the link");
  if (::mkdirat(folder.get(), "locked", 0700) != 0) return failed("cannot make the locked folder");
  UniqueFd locked(::openat(folder.get(), "locked", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The file is written before fchmod takes the write bit away; the other order would fail to
  // create it.
  if (!locked || !write_in(locked.get(), "data") || ::fchmod(locked.get(), 0500) != 0) {
    return failed("cannot fill the locked folder");
  }
  return "";
}

}  // namespace brevanto::testing
