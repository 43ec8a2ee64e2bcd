#include "archive/tar_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "archive/names.h"
#include "archive/ustar.h"
#include "base/text.h"

namespace brevanto::archive {

using namespace ustar;

namespace {

// Readers that know GNU long names ignore the header's own field under one;
// a reader that does not would unpack a harmless name.
constexpr std::string_view kLongNamePlaceholder = "././@LongLink";
// Copies and compression go in pieces of this size.
constexpr size_t kChunk = 256 * 1024;

void put_text(char* block, Field f, std::string_view text) { std::memcpy(block + f.offset, text.data(), text.size()); }

std::string write_error(int error) { return fmt::format("cannot write the re-packed archive: {}", os_error_text(error)); }

}  // namespace

Result<void> StringOutput::append(std::string_view bytes) {
  bytes_.append(bytes);
  return ok();
}

Result<void> StringOutput::read_at(uint64_t offset, char* buffer, size_t size) {
  if (offset > bytes_.size() || bytes_.size() - offset < size) return fail("read beyond the re-packed archive");
  std::memcpy(buffer, bytes_.data() + offset, size);
  return ok();
}

Result<void> StringOutput::write_at(uint64_t offset, std::string_view bytes) {
  if (offset > bytes_.size() || bytes_.size() - offset < bytes.size()) return fail("write beyond the re-packed archive");
  bytes_.replace(offset, bytes.size(), bytes);
  return ok();
}

namespace {

Result<void> write_whole(int fd, uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(write_error(errno));
    offset += static_cast<uint64_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace

Result<void> FileOutput::write_at(uint64_t offset, std::string_view bytes) {
  if (offset > end_ || end_ - offset < bytes.size()) return fail("write beyond the re-packed archive");
  return write_whole(fd_, offset, bytes);
}

Result<void> FileOutput::append(std::string_view bytes) {
  if (auto written = write_whole(fd_, end_, bytes); !written) return written;
  end_ += bytes.size();
  return ok();
}

Result<void> FileOutput::read_at(uint64_t offset, char* buffer, size_t size) {
  while (size > 0) {
    ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("cannot read the re-packed archive back: {}", os_error_text(errno)));
    if (n == 0) return fail("cannot read the re-packed archive back: it ends early");
    buffer += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return ok();
}

Result<void> TarWriter::append(std::string_view bytes) {
  if (bytes.size() > max_bytes_ - std::min(written_, max_bytes_)) {
    return fail(fmt::format("re-packed archive would be larger than {} bytes (hard links become copies)", max_bytes_));
  }
  if (auto appended = out_.append(bytes); !appended) return appended;
  written_ += bytes.size();
  return ok();
}

Result<void> TarWriter::pad() {
  static const std::array<char, kBlock> zeros{};
  size_t padding = (kBlock - written_ % kBlock) % kBlock;
  return append(std::string_view(zeros.data(), padding));
}

namespace {

std::array<char, kBlock> header_block(const Member& member, char type, std::string_view name, std::string_view target,
                                      uint64_t size) {
  std::array<char, kBlock> block{};
  put_text(block.data(), kName, name);
  put_octal(block.data(), kMode, member.mode);
  put_octal(block.data(), kUid, 0);
  put_octal(block.data(), kGid, 0);
  put_octal(block.data(), kSize, size);
  put_octal(block.data(), kMtime, std::min(member.mtime, max_octal(kMtime.length)));
  block[kTypeOffset] = type;
  put_text(block.data(), kLinkName, target);
  put_text(block.data(), kMagic, kPosixMagic);
  put_octal(block.data(), kDevMajor, 0);
  put_octal(block.data(), kDevMinor, 0);
  // Six digits, a NUL and a blank, as tar has always written it.
  put_octal(block.data(), Field{kChecksum.offset, 7}, unsigned_checksum(block.data()));
  block[kChecksum.offset + 7] = ' ';
  return block;
}

char type_of(const Member& member) {
  return member.type == MemberType::Directory ? '5' : member.type == MemberType::SymbolicLink ? '2' : '0';
}

uint64_t padded(uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

}  // namespace

uint64_t TarWriter::bytes_for(const Member& member) {
  uint64_t bytes = kBlock + padded(member.size);
  if (member.name.size() >= kName.length) bytes += kBlock + padded(member.name.size() + 1);
  if (member.target.size() >= kLinkName.length) bytes += kBlock + padded(member.target.size() + 1);
  return bytes;
}

Result<void> TarWriter::header(const Member& member, char type, std::string_view name, std::string_view target,
                               uint64_t size) {
  auto block = header_block(member, type, name, target, size);
  return append(std::string_view(block.data(), block.size()));
}

Result<void> TarWriter::rewrite(const Member& member) {
  auto found = directories_.find(member.name);
  if (found == directories_.end()) return fail(fmt::format("re-packed archive: no directory {} to rewrite", shown(member.name)));
  std::string_view name = member.name.size() >= kName.length ? kLongNamePlaceholder : std::string_view(member.name);
  auto block = header_block(member, '5', name, "", 0);
  return out_.write_at(found->second, std::string_view(block.data(), block.size()));
}

Result<void> TarWriter::long_name(char type, std::string_view text) {
  Member record{.name = std::string(kLongNamePlaceholder), .mode = 0644};
  if (auto written = header(record, type, kLongNamePlaceholder, "", text.size() + 1); !written) return written;
  if (auto written = append(text); !written) return written;
  if (auto written = append(std::string_view("\0", 1)); !written) return written;
  return pad();
}

Result<void> TarWriter::begin(const Member& member) {
  if (data_left_ != 0) return fail("re-packed archive: a member's data was cut short");
  if (member.size > max_octal(kSize.length)) {
    return member_error(member.name, fmt::format("is larger than {} bytes, which a plain tar header cannot hold",
                                                 max_octal(kSize.length)));
  }
  // A field holds a text shorter than itself, so that it ends in a NUL.
  std::string_view name = member.name;
  if (name.size() >= kName.length) {
    if (auto written = long_name('L', name); !written) return written;
    name = kLongNamePlaceholder;
  }
  std::string_view target = member.target;
  if (target.size() >= kLinkName.length) {
    if (auto written = long_name('K', target); !written) return written;
    target = kLongNamePlaceholder;
  }
  if (member.type == MemberType::Directory) directories_.insert_or_assign(member.name, written_);
  if (auto written = header(member, type_of(member), name, target, member.size); !written) return written;
  data_left_ = member.size;
  // A file is a copy's source once its data is whole (a hard link may name
  // itself, and takes what was stored before it).
  pending_file_.reset();
  if (member.type == MemberType::File) pending_file_ = std::pair{member.name, written_};
  return data_left_ == 0 ? member_done() : ok();
}

Result<void> TarWriter::member_done() {
  if (pending_file_) {
    auto& [name, offset] = *pending_file_;
    files_.insert_or_assign(std::move(name), std::pair{offset, written_ - offset});
    pending_file_.reset();
  }
  return pad();
}

Result<void> TarWriter::data(std::string_view bytes) {
  if (bytes.size() > data_left_) return fail("re-packed archive: a member has more data than its size");
  if (auto written = append(bytes); !written) return written;
  data_left_ -= bytes.size();
  return data_left_ == 0 ? member_done() : ok();
}

Result<void> TarWriter::copy(const std::string& name) {
  auto found = files_.find(name);
  if (found == files_.end() || found->second.second != data_left_) {
    return fail(fmt::format("re-packed archive: no file {} to copy", shown(name)));
  }
  auto [offset, size] = found->second;
  std::vector<char> buffer(std::min<uint64_t>(kChunk, std::max<uint64_t>(size, 1)));
  for (uint64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
    if (auto read = out_.read_at(offset + done, buffer.data(), n); !read) return read;
    if (auto written = data(std::string_view(buffer.data(), n)); !written) return written;
    done += n;
  }
  return ok();
}

Result<void> TarWriter::finish() {
  if (data_left_ != 0) return fail("re-packed archive: a member's data was cut short");
  static const std::array<char, 2 * kBlock> end{};
  return append(std::string_view(end.data(), end.size()));
}

Result<void> gzip_stream(const ReadFn& read, const std::function<Result<void>(std::string_view)>& write,
                         const Deadline& deadline) {
  z_stream zs{};
  // 16 + window bits: gzip framing.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("cannot start the gzip encoder");
  }
  struct End {
    z_stream* zs;
    ~End() { deflateEnd(zs); }
  } end{&zs};
  std::vector<char> in(kChunk);
  std::vector<char> out(kChunk);
  for (bool at_end = false; !at_end;) {
    if (deadline.passed()) {
      return fail(fmt::format("re-packing the archive took longer than {}", format_duration(deadline.allowed)));
    }
    auto got = read(in.data(), in.size());
    if (!got) return std::unexpected(got.error());
    at_end = *got == 0;
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(*got);
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&zs, at_end ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return fail("gzip encoder failed");
      size_t produced = out.size() - zs.avail_out;
      if (produced > 0) {
        if (auto written = write(std::string_view(out.data(), produced)); !written) return written;
      }
    } while (zs.avail_out == 0 || (at_end && rc != Z_STREAM_END));
  }
  return ok();
}

}  // namespace brevanto::archive
