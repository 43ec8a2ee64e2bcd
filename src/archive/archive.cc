// The roads through reader, judge and writer: checking alone, and checking
// while the new archive is written.
#include "archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "archive/tar_judge.h"
#include "archive/tar_reader.h"
#include "archive/tar_writer.h"
#include "base/fd.h"
#include "base/file_io.h"
#include "base/text.h"

namespace brevanto::archive {

namespace {

// Judges every member; keeps what the new archive would hold when asked.
class CheckSink final : public MemberSink {
 public:
  CheckSink(TarJudge& judge, std::vector<Member>* members) : judge_(judge), members_(members) {}
  Result<void> member(const RawMember& member) override {
    auto verdict = judge_.judge(member);
    if (!verdict) return std::unexpected(verdict.error());
    if (members_ && verdict->member) members_->push_back(std::move(*verdict->member));
    return ok();
  }
  Result<void> data(std::string_view) override { return ok(); }

 private:
  TarJudge& judge_;
  std::vector<Member>* members_;
};

// Judges every member and writes what was accepted.
class RepackSink final : public MemberSink {
 public:
  RepackSink(TarJudge& judge, TarWriter& writer) : judge_(judge), writer_(writer) {}
  Result<void> member(const RawMember& member) override {
    auto verdict = judge_.judge(member);
    if (!verdict) return std::unexpected(verdict.error());
    if (!verdict->member) return ok();  // left out; it carries no data
    if (auto begun = writer_.begin(*verdict->member); !begun) return begun;
    if (verdict->copy_of) return writer_.copy(*verdict->copy_of);
    return ok();
  }
  Result<void> data(std::string_view bytes) override { return writer_.data(bytes); }

 private:
  TarJudge& judge_;
  TarWriter& writer_;
};

Result<Summary> read_tar(std::string_view bytes, MemberSink& sink, TarJudge& judge, const Limits& limits) {
  const Clock::time_point deadline = Clock::now() + limits.deadline;
  TarReader reader(limits, sink);
  if (auto fed = reader.feed(bytes); !fed) return std::unexpected(fed.error());
  auto summary = reader.finish();
  if (!summary) return summary;
  if (auto linked = judge.finish(deadline); !linked) return std::unexpected(linked.error());
  return summary;
}

Result<Summary> read_tar_gz(const ReadFn& read, MemberSink& sink, TarJudge& judge, const Limits& limits,
                            const std::function<Clock::time_point()>& now) {
  const Clock::time_point deadline = now() + limits.deadline;
  TarReader reader(limits, sink);
  auto feed = [&](std::string_view bytes) { return reader.feed(bytes); };
  if (auto inflated = inflate_stream(read, feed, limits, now, deadline); !inflated) {
    return std::unexpected(inflated.error());
  }
  auto summary = reader.finish();
  if (!summary) return summary;
  if (auto linked = judge.finish(deadline); !linked) return std::unexpected(linked.error());
  return summary;
}

ReadFn read_memory(std::string_view bytes) {
  return [bytes](char* buffer, size_t capacity) mutable -> Result<size_t> {
    size_t n = std::min(capacity, bytes.size());
    std::memcpy(buffer, bytes.data(), n);
    bytes.remove_prefix(n);
    return n;
  };
}

// Checks the gzip stream `read` gives and writes what was accepted to `out`
// as an uncompressed archive.
Result<Summary> write_accepted(const ReadFn& read, TarOutput& out, const Limits& limits) {
  TarWriter writer(out, limits.max_uncompressed_bytes);
  TarJudge judge(limits);
  RepackSink sink(judge, writer);
  auto summary = read_tar_gz(read, sink, judge, limits, Clock::now);
  if (!summary) return summary;
  if (auto ended = writer.finish(); !ended) return std::unexpected(ended.error());
  return summary;
}

}  // namespace

Result<Summary> check_tar(std::string_view bytes, const Limits& limits) {
  TarJudge judge(limits);
  CheckSink sink(judge, nullptr);
  return read_tar(bytes, sink, judge, limits);
}

Result<Summary> check_tar_gz_stream(const ReadFn& read, const Limits& limits,
                                    const std::function<Clock::time_point()>& now) {
  TarJudge judge(limits);
  CheckSink sink(judge, nullptr);
  return read_tar_gz(read, sink, judge, limits, now);
}

Result<Summary> check_tar_gz(std::string_view bytes, const Limits& limits) {
  return check_tar_gz_stream(read_memory(bytes), limits);
}

Result<std::vector<Member>> accepted_members(std::string_view tar_gz, const Limits& limits) {
  std::vector<Member> members;
  TarJudge judge(limits);
  CheckSink sink(judge, &members);
  if (auto read = read_tar_gz(read_memory(tar_gz), sink, judge, limits, Clock::now); !read) {
    return std::unexpected(read.error());
  }
  return members;
}

Result<std::string> repack_tar_gz(std::string_view tar_gz, const Limits& limits) {
  StringOutput tar;
  if (auto written = write_accepted(read_memory(tar_gz), tar, limits); !written) {
    return std::unexpected(written.error());
  }
  std::string out;
  auto gzipped = gzip_stream(read_memory(tar.bytes()), [&](std::string_view bytes) -> Result<void> {
    out.append(bytes);
    return ok();
  });
  if (!gzipped) return std::unexpected(gzipped.error());
  return out;
}

Result<Summary> repack_tar_gz_file(const std::string& path, const std::string& out_path, const Limits& limits) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  UniqueFd source(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!source) return fail(fmt::format("cannot open the archive: {}", os_error_text(errno)));
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) return fail(fmt::format("cannot read the archive: {}", os_error_text(errno)));
  if (!S_ISREG(info.st_mode)) return fail("archive is not a regular file");

  // The uncompressed new archive goes on every way out. After a failure the
  // compressed one may hold a part; its private directory goes with it.
  const std::string tar_path = out_path + ".tar";
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  };
  UniqueFd tar(::open(tar_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!tar) return fail(fmt::format("cannot write the re-packed archive: {}", os_error_text(errno)));
  Remove remove_tar{tar_path};

  FileOutput output(tar.get());
  ReadFn read = [&](char* buffer, size_t capacity) -> Result<size_t> {
    ssize_t n;
    do {
      n = ::read(source.get(), buffer, capacity);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(fmt::format("cannot read the archive: {}", os_error_text(errno)));
    return static_cast<size_t>(n);
  };
  auto summary = write_accepted(read, output, limits);
  if (!summary) return summary;

  UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return fail(fmt::format("cannot write the re-packed archive: {}", os_error_text(errno)));
  uint64_t position = 0;
  ReadFn read_tar_back = [&](char* buffer, size_t capacity) -> Result<size_t> {
    ssize_t n;
    do {
      n = ::pread(tar.get(), buffer, capacity, static_cast<off_t>(position));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(fmt::format("cannot read the re-packed archive back: {}", os_error_text(errno)));
    position += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  };
  auto write_out = [&](std::string_view bytes) -> Result<void> {
    auto written = file_io::write_all(out.get(), bytes);
    if (!written) return fail("cannot write the re-packed archive: " + written.error().outer());
    return ok();
  };
  if (auto gzipped = gzip_stream(read_tar_back, write_out); !gzipped) return std::unexpected(gzipped.error());
  if (::close(out.release()) != 0) {
    return fail(fmt::format("cannot write the re-packed archive: {}", os_error_text(errno)));
  }
  return summary;
}

}  // namespace brevanto::archive
