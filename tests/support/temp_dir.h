// A private temporary directory, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brevanto::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// What lies in a folder, walked without following links, a sorted line per
// entry: "a/", "a/b: CONTENT", "l -> TARGET".
std::vector<std::string> tree_of(const std::filesystem::path& root);

// A chain of `levels` folders named "d" in the folder `top`, made by
// descriptor (its path grows longer than PATH_MAX): a file "f" in every
// hundredth, and at the bottom a link "out" to `outside` and a folder
// "locked" that took its owner's write away, a file in it. Empty when made;
// else what failed.
std::string make_deep_tree(const std::filesystem::path& top, int levels, const std::filesystem::path& outside);

}  // namespace brevanto::testing
