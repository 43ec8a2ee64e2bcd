#include "base/scratch_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <utility>

#include "base/text.h"

namespace brevanto {

namespace {

// Whatever was unpacked inside may have taken away its own write or search
// permission; give it back so everything can go.
void make_removable(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
}

}  // namespace

std::filesystem::path temp_directory() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

Result<ScratchDir> ScratchDir::create(std::string_view prefix) {
  std::string pattern = (temp_directory() / (std::string(prefix) + "XXXXXX")).native();
  if (!mkdtemp(pattern.data())) return fail(os_error_text(errno));
  return ScratchDir(std::filesystem::path(pattern));
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ScratchDir::~ScratchDir() { remove(); }

std::string ScratchDir::text() const { return lossy_utf8(path_.native()); }

std::string ScratchDir::file(std::string_view name) const { return lossy_utf8((path_ / name).native()); }

void ScratchDir::remove() noexcept {
  if (path_.empty()) return;
  make_removable(path_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace brevanto
