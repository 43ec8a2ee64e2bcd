// The roads through reader, judge and writer: checking alone, and checking
// while the new archive is written.
#include "archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "archive/tar_judge.h"
#include "archive/tar_reader.h"
#include "archive/tar_writer.h"
#include "base/fd.h"
#include "base/file_io.h"
#include "base/text.h"

namespace brevanto::archive {

namespace {

// What the new archive takes, member by member.
struct Tally {
  // Starts at the writer's end-of-archive bytes, so even an archive with no members counts the
  // trailer the writer finishes with.
  uint64_t written_bytes = TarWriter::kEndBytes;
  uint64_t unpacked_bytes = 0;
  uint64_t members = 0;
  void add(const Member& member) {
    written_bytes += TarWriter::bytes_for(member);
    // Data rounded up to whole disk blocks plus one block for the entry: a 5000-byte file takes
    // (5000 + 4095) / 4096 = 2 blocks, 8192 bytes, plus 4096, so 12288; an empty file takes 4096.
    unpacked_bytes += kDiskBlock + (member.size + kDiskBlock - 1) / kDiskBlock * kDiskBlock;
    ++members;
  }
  void into(Summary& summary) const {
    summary.written_bytes = written_bytes;
    summary.unpacked_bytes = unpacked_bytes;
    summary.written_members = members;
  }
};

// Judges every member and counts what the new archive would hold; keeps
// those members when asked.
class CheckSink final : public MemberSink {
 public:
  // members may be null, and then members are only counted; max_bytes is the ceiling on the new
  // archive's uncompressed size.
  CheckSink(TarJudge& judge, std::vector<Member>* members, uint64_t max_bytes)
      : judge_(judge), members_(members), max_bytes_(max_bytes) {}
  Result<void> member(const RawMember& member) override {
    auto verdict = judge_.judge(member);
    if (!verdict) return std::unexpected(verdict.error());
    // Parents the judge supplies are kept before the member, so each directory precedes what lies
    // beneath it; they are tallied before the cap check below, so that check covers them too.
    for (auto& parent : verdict->parents) keep(std::move(parent));
    // The writer's own cap, met before anything is written.
    const bool adds = verdict->member && !verdict->rewrites_earlier;
    // A member that is left out or only rewrites an earlier directory adds nothing; with a
    // 10240-byte cap, 9216 bytes counted and a member needing 1536, the sum 10752 fails.
    if (tally_.written_bytes + (adds ? TarWriter::bytes_for(*verdict->member) : 0) > max_bytes_) {
      return fail(fmt::format("re-packed archive would be larger than {} bytes (hard links become copies)", max_bytes_));
    }
    if (!verdict->member) return ok();
    // The earlier entry for this directory name takes the later mode and time; its place stays and
    // the tally is untouched, since that entry was already counted.
    if (verdict->rewrites_earlier) {
      if (members_) {
        Member& earlier = (*members_)[directories_.at(verdict->member->name)];
        earlier.mode = verdict->member->mode;
        earlier.mtime = verdict->member->mtime;
      }
      return ok();
    }
    keep(std::move(*verdict->member));
    return ok();
  }
  // Checking needs no payload, so data is dropped as it is read.
  Result<void> data(std::string_view) override { return ok(); }
  const Tally& tally() const { return tally_; }

 private:
  void keep(Member member) {
    tally_.add(member);
    if (!members_) return;
    // The index is recorded before push_back, so it is the new element's position;
    // insert_or_assign keeps the latest entry for a name.
    if (member.type == MemberType::Directory) directories_.insert_or_assign(member.name, members_->size());
    members_->push_back(std::move(member));
  }

  TarJudge& judge_;
  std::vector<Member>* members_;
  uint64_t max_bytes_;
  std::unordered_map<std::string, size_t> directories_;  // where in members_
  Tally tally_;
};

// Judges every member and writes what was accepted.
class RepackSink final : public MemberSink {
 public:
  RepackSink(TarJudge& judge, TarWriter& writer) : judge_(judge), writer_(writer) {}
  Result<void> member(const RawMember& member) override {
    auto verdict = judge_.judge(member);
    if (!verdict) return std::unexpected(verdict.error());
    // Parents are written ahead of the member so each directory precedes its contents, and tallied
    // as they are written.
    for (const auto& parent : verdict->parents) {
      if (auto begun = writer_.begin(parent); !begun) return begun;
      tally_.add(parent);
    }
    if (!verdict->member) return ok();  // left out; it carries no data
    // A rewrite changes an entry the writer already has, so nothing is added to the tally.
    if (verdict->rewrites_earlier) return writer_.rewrite(*verdict->member);
    tally_.add(*verdict->member);
    if (auto begun = writer_.begin(*verdict->member); !begun) return begun;
    // For a hard link, the writer fills the entry begun above from copy_of, so the new archive
    // holds a copy rather than a link.
    if (verdict->copy_of) return writer_.copy(*verdict->copy_of);
    return ok();
  }
  Result<void> data(std::string_view bytes) override { return writer_.data(bytes); }
  const Tally& tally() const { return tally_; }

 private:
  TarJudge& judge_;
  TarWriter& writer_;
  Tally tally_;
};

Result<Summary> read_tar(std::string_view bytes, MemberSink& sink, TarJudge& judge, const Limits& limits) {
  // The deadline starts when reading starts and is given only to the judge's final pass.
  const Clock::time_point deadline = Clock::now() + limits.deadline;
  TarReader reader(limits, sink);
  if (auto fed = reader.feed(bytes); !fed) return std::unexpected(fed.error());
  auto summary = reader.finish();
  if (!summary) return summary;
  // The judge's final pass runs only once the reader has finished without error, and a failure
  // there replaces the reader's summary.
  if (auto linked = judge.finish(deadline); !linked) return std::unexpected(linked.error());
  return summary;
}

Result<Summary> read_tar_gz(const ReadFn& read, MemberSink& sink, TarJudge& judge, const Limits& limits,
                            const Deadline& deadline) {
  TarReader reader(limits, sink);
  auto feed = [&](std::string_view bytes) { return reader.feed(bytes); };
  // Decompressed chunks go straight into the tar reader as they are produced, so the whole archive
  // is never held in memory.
  if (auto inflated = inflate_stream(read, feed, limits, deadline.now, deadline.at); !inflated) {
    return std::unexpected(inflated.error());
  }
  auto summary = reader.finish();
  if (!summary) return summary;
  if (auto linked = judge.finish(deadline.at); !linked) return std::unexpected(linked.error());
  return summary;
}

Deadline from_now(const Limits& limits, const std::function<Clock::time_point()>& now = Clock::now) {
  // The clock is stored with the deadline so that later passed() checks use the same clock; with
  // default limits the deadline is 300 s from now.
  return Deadline{.at = now() + limits.deadline, .allowed = limits.deadline, .now = now};
}

ReadFn read_memory(std::string_view bytes) {
  // The view is captured by value and shrinks with each call, returning 0 once it is empty; the
  // bytes it views must outlive the returned function.
  return [bytes](char* buffer, size_t capacity) mutable -> Result<size_t> {
    size_t n = std::min(capacity, bytes.size());
    std::memcpy(buffer, bytes.data(), n);
    bytes.remove_prefix(n);
    return n;
  };
}

// Checks the gzip stream `read` gives, counting what the new archive would take.
Result<Summary> check_counting(const ReadFn& read, const Limits& limits, const Deadline& deadline,
                               std::vector<Member>* members = nullptr) {
  TarJudge judge(limits);
  // The cap on the new archive is the decompressed-bytes limit, and the tally is copied into the
  // summary only when the whole read succeeds.
  CheckSink sink(judge, members, limits.max_uncompressed_bytes);
  auto summary = read_tar_gz(read, sink, judge, limits, deadline);
  if (!summary) return summary;
  sink.tally().into(*summary);
  return summary;
}

// Checks the gzip stream `read` gives and writes what was accepted to `out`
// as an uncompressed archive of at most `max_bytes`.
Result<Summary> write_accepted(const ReadFn& read, TarOutput& out, const Limits& limits, const Deadline& deadline,
                               uint64_t max_bytes) {
  TarWriter writer(out, max_bytes);
  TarJudge judge(limits);
  RepackSink sink(judge, writer);
  auto summary = read_tar_gz(read, sink, judge, limits, deadline);
  if (!summary) return summary;
  // The writer's end is written only after every member has been judged, and its failure fails the
  // whole write.
  if (auto ended = writer.finish(); !ended) return std::unexpected(ended.error());
  sink.tally().into(*summary);
  return summary;
}

}  // namespace

Result<Summary> check_tar(std::string_view bytes, const Limits& limits) {
  TarJudge judge(limits);
  CheckSink sink(judge, nullptr, limits.max_uncompressed_bytes);
  auto summary = read_tar(bytes, sink, judge, limits);
  // No members are kept; the tally reaches the summary only on success.
  if (summary) sink.tally().into(*summary);
  return summary;
}

Result<Summary> check_tar_gz_stream(const ReadFn& read, const Limits& limits,
                                    const std::function<Clock::time_point()>& now) {
  return check_counting(read, limits, from_now(limits, now));
}

Result<Summary> check_tar_gz(std::string_view bytes, const Limits& limits) {
  return check_tar_gz_stream(read_memory(bytes), limits);
}

Result<std::vector<Member>> accepted_members(std::string_view tar_gz, const Limits& limits) {
  std::vector<Member> members;
  // The summary is dropped; only the members collected along the way are returned.
  if (auto read = check_counting(read_memory(tar_gz), limits, from_now(limits), &members); !read) {
    return std::unexpected(read.error());
  }
  return members;
}

Result<std::string> repack_tar_gz(std::string_view tar_gz, const Limits& limits) {
  const Deadline deadline = from_now(limits);
  // The whole uncompressed archive is held in memory before compression, and the one deadline
  // covers both steps.
  StringOutput tar;
  if (auto written = write_accepted(read_memory(tar_gz), tar, limits, deadline, limits.max_uncompressed_bytes);
      !written) {
    return std::unexpected(written.error());
  }
  std::string out;
  auto gzipped = gzip_stream(
      read_memory(tar.bytes()),
      [&](std::string_view bytes) -> Result<void> {
        out.append(bytes);
        return ok();
      },
      deadline);
  if (!gzipped) return std::unexpected(gzipped.error());
  return out;
}

namespace {

// Reads the file open at `fd` from `position` on, which it moves.
ReadFn read_from(int fd, uint64_t& position, std::string_view what) {
  // pread reads at the given position and leaves the descriptor's own offset alone, so several
  // readers of one descriptor each keep their own position; EINTR is retried, and position, which
  // must outlive the function, grows by each count.
  return [fd, &position, what](char* buffer, size_t capacity) -> Result<size_t> {
    ssize_t n;
    do {
      n = ::pread(fd, buffer, capacity, static_cast<off_t>(position));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(fmt::format("cannot read {}: {}", what, os_error_text(errno)));
    position += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  };
}

}  // namespace

Result<Summary> check_tar_gz_fd(int fd, const Limits& limits) {
  uint64_t position = 0;
  // Reading starts at offset 0 whatever the descriptor's current offset is.
  return check_counting(read_from(fd, position, "the archive"), limits, from_now(limits));
}

Result<Summary> repack_tar_gz_file(const std::string& path, const std::string& out_path, const Limits& limits) {
  return repack_tar_gz_file(path, out_path, limits, RepackSteps{.deadline = from_now(limits)});
}

Result<Summary> repack_tar_gz_file(const std::string& path, const std::string& out_path, const Limits& limits,
                                   const RepackSteps& steps) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  UniqueFd source(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!source) return fail(fmt::format("cannot open the archive: {}", os_error_text(errno)));
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) return fail(fmt::format("cannot read the archive: {}", os_error_text(errno)));
  // Anything but a regular file is refused before a byte is read, so a FIFO opened without
  // blocking is never read from.
  if (!S_ISREG(info.st_mode)) return fail("archive is not a regular file");

  // First the check alone: what the new archive would take is known before
  // a byte of it is written.
  uint64_t checked_at = 0;
  auto checked = check_counting(read_from(source.get(), checked_at, "the archive"), limits, steps.deadline);
  if (!checked) return checked;
  // before_writing sees the full first-pass summary, written_bytes and unpacked_bytes included,
  // and its error ends the call before the temporary file exists.
  if (steps.before_writing) {
    if (auto fits = steps.before_writing(*checked); !fits) return std::unexpected(fits.error());
  }

  // The uncompressed new archive goes on every way out. After a failure the
  // compressed one may hold a part; its private directory goes with it.
  const std::string tar_path = out_path + ".tar";
  // Holds a reference to tar_path and unlinks it when the scope ends, on success as well as on
  // every failure after the file is created.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  };
  // O_EXCL makes an existing file at that path an error instead of overwriting it.
  UniqueFd tar(::open(tar_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!tar) return fail(fmt::format("cannot write the re-packed archive: {}", os_error_text(errno)));
  Remove remove_tar{tar_path};

  // Checked again as it is written: the file may have changed meanwhile, but
  // the new archive never grows past what the first reading measured.
  FileOutput output(tar.get());
  // The second pass reads from the start again with its own position.
  uint64_t read_at = 0;
  auto summary = write_accepted(read_from(source.get(), read_at, "the archive"), output, limits, steps.deadline,
                                checked->written_bytes);
  if (!summary) return summary;

  UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return fail(fmt::format("cannot write the re-packed archive: {}", os_error_text(errno)));
  uint64_t position = 0;
  auto write_out = [&](std::string_view bytes) -> Result<void> {
    auto written = file_io::write_all(out.get(), bytes);
    if (!written) return fail("cannot write the re-packed archive: " + written.error().outer());
    return ok();
  };
  // The temporary archive is read back from its start through its own descriptor, opened
  // read-write for this.
  if (auto gzipped = gzip_stream(read_from(tar.get(), position, "the re-packed archive back"), write_out, steps.deadline);
      !gzipped) {
    return std::unexpected(gzipped.error());
  }
  // The descriptor is released before close so that UniqueFd does not close it again, and close's
  // result is checked because a write error may only show there.
  if (::close(out.release()) != 0) {
    return fail(fmt::format("cannot write the re-packed archive: {}", os_error_text(errno)));
  }
  return summary;
}

}  // namespace brevanto::archive
