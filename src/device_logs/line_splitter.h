// Cuts a child's output into lines as it arrives in chunks: a line ends at
// "\n" (a "\r" before it is dropped), and a line longer than the limit keeps
// its first bytes only, so an endless line never grows memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brevanto::device_logs {

// Far above any real log line (logcat caps its own at about 4 KiB).
inline constexpr size_t kMaxLogLineBytes = 64 * 1024;

class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line = kMaxLogLineBytes) : max_line_(max_line) {}

  // Calls on_line(std::string_view) for every line that `bytes` completes.
  // Returns false as soon as on_line does (the rest is not looked at).
  template <class OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      size_t end = bytes.find('\n');
      keep(bytes.substr(0, end));
      if (end == std::string_view::npos) return true;
      bytes.remove_prefix(end + 1);
      std::string_view line = partial_;
      if (!cut_ && line.ends_with('\r')) line.remove_suffix(1);
      bool go_on = on_line(line);
      partial_.clear();
      cut_ = false;
      if (!go_on) return false;
    }
    return true;
  }

  // The last line when the output ended without a line end.
  template <class OnLine>
  void finish(OnLine&& on_line) {
    if (!partial_.empty() || cut_) on_line(std::string_view(partial_));
    partial_.clear();
    cut_ = false;
  }

 private:
  void keep(std::string_view piece) {
    size_t room = max_line_ - partial_.size();
    if (piece.size() > room) {
      piece = piece.substr(0, room);
      cut_ = true;
    }
    partial_.append(piece);
  }

  size_t max_line_;
  std::string partial_;
  bool cut_ = false;  // bytes of the current line were dropped
};

}  // namespace brevanto::device_logs
