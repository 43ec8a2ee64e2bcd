// Writes the new archive: one plain ustar header a member (numbers in
// zero-padded octal, no owners, POSIX magic), a GNU long-name record before a
// name or link target of 100 bytes or more (the one form toybox, GNU tar and
// bsdtar all read), and a hard link's target written again as a file. Then
// gzip around it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "archive/archive.h"

namespace brevanto::archive {

// Where the uncompressed archive goes: appended to, and read back for the
// copies that hard links become.
class TarOutput {
 public:
  virtual ~TarOutput() = default;
  virtual Result<void> append(std::string_view bytes) = 0;
  virtual Result<void> read_at(uint64_t offset, char* buffer, size_t size) = 0;
  // Over bytes appended before.
  virtual Result<void> write_at(uint64_t offset, std::string_view bytes) = 0;
};

class StringOutput final : public TarOutput {
 public:
  Result<void> append(std::string_view bytes) override;
  Result<void> read_at(uint64_t offset, char* buffer, size_t size) override;
  Result<void> write_at(uint64_t offset, std::string_view bytes) override;
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A file we created and own (its descriptor stays ours).
class FileOutput final : public TarOutput {
 public:
  explicit FileOutput(int fd) : fd_(fd) {}
  Result<void> append(std::string_view bytes) override;
  Result<void> read_at(uint64_t offset, char* buffer, size_t size) override;
  Result<void> write_at(uint64_t offset, std::string_view bytes) override;

 private:
  int fd_;
  uint64_t end_ = 0;
};

class TarWriter {
 public:
  // Hard links become copies, so the new archive can outgrow the old one:
  // it stays within `max_bytes`.
  TarWriter(TarOutput& out, uint64_t max_bytes) : out_(out), max_bytes_(max_bytes) {}

  // The member's headers; a file's data follows in data() (all of its size)
  // or as a copy of a file written before.
  Result<void> begin(const Member& member);
  Result<void> data(std::string_view bytes);
  Result<void> copy(const std::string& name);
  // A directory written before takes `member`'s mode and time.
  Result<void> rewrite(const Member& member);
  // The end-of-archive marker.
  Result<void> finish();
  uint64_t written() const { return written_; }

  // What begin() and the data after it add to the archive, and finish().
  static uint64_t bytes_for(const Member& member);
  static constexpr uint64_t kEndBytes = 1024;

 private:
  Result<void> append(std::string_view bytes);
  Result<void> header(const Member& member, char type, std::string_view name, std::string_view target, uint64_t size);
  Result<void> long_name(char type, std::string_view text);
  Result<void> pad();
  Result<void> member_done();

  TarOutput& out_;
  uint64_t max_bytes_;
  uint64_t written_ = 0;
  uint64_t data_left_ = 0;
  std::optional<std::pair<std::string, uint64_t>> pending_file_;  // the file being written: name, data offset
  // Where each file's data lies, by name: what a later copy reads.
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> files_;
  // Where each directory's header lies, by name: what a rewrite changes.
  std::unordered_map<std::string, uint64_t> directories_;
};

// Compresses what `read` gives (0 at the end) as one gzip member into
// `write`, until `deadline`.
Result<void> gzip_stream(const ReadFn& read, const std::function<Result<void>(std::string_view)>& write,
                         const Deadline& deadline = {});

}  // namespace brevanto::archive
