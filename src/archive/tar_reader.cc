// The tar header walk and the gzip layer.
//
// Where tar programs could disagree about an archive's headers (GNU tar,
// libarchive's bsdtar and toybox read the same bytes), the archive is refused
// rather than read one way: a bad checksum (GNU tar would skip ahead to the
// next header), anything after the end-of-archive marker, pax and GNU long
// names for one member, pax records that say otherwise than the header, pax
// keys that are neither standard nor a vendor's, a name prefix in a GNU
// header, sparse files.
#include "archive/tar_reader.h"

#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "archive/names.h"
#include "base/text.h"

namespace brevanto::archive {

using namespace ustar;

namespace {

// Read and inflate in pieces of these sizes.
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kInflateChunk = 256 * 1024;
// Gzip members one after another; tar's own output has one.
constexpr uint64_t kMaxGzipMembers = 10'000;
// Zeros from the first block of the end-of-archive marker on: the marker's
// two blocks, and the padding tar adds to fill its last record (20 blocks).
// More than that is no archive tar wrote, and every reader inflates it again.
constexpr uint64_t kMaxEndOfArchiveBytes = 2 * 512 + 20 * 512;
// Zeros after the last gzip member: tar writing to a pipe pads what it
// compressed to its block size (macOS's tar), and gzip ignores them.
constexpr uint64_t kMaxGzipPaddingBytes = 1 << 20;

std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

bool checksum_matches(const char* block) {
  auto stored = parse_octal(raw_field(block, kChecksum));
  if (!stored) return false;
  // Old tars summed signed chars; readers accept either.
  return *stored == unsigned_checksum(block) || static_cast<int64_t>(*stored) == signed_checksum(block);
}

// Standard pax keys, those GNU tar adds (the times), and vendor keys
// ("VENDOR.keyword", the vendor in capitals). Readers differ in what they do
// with anything else: toybox and GNU tar skip blanks before a key, so
// " path" renames the member for them and is an unknown key for bsdtar.
bool is_known_pax_key(std::string_view key) {
  static constexpr std::string_view kStandard[] = {"atime",    "charset", "comment", "ctime", "gid", "gname", "hdrcharset",
                                                   "linkpath", "mtime",   "path",    "size",  "uid", "uname"};
  if (std::find(std::begin(kStandard), std::end(kStandard), key) != std::end(kStandard)) return true;
  size_t dot = key.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == key.size()) return false;
  if (key[0] < 'A' || key[0] > 'Z') return false;
  for (char c : key.substr(0, dot)) {
    if (!(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9')) return false;
  }
  return std::none_of(key.begin() + static_cast<std::ptrdiff_t>(dot), key.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u == 0x7f;
  });
}

// A header field holds a path it cannot hold whole as the tools that write
// pax leave it there: byte for byte, or with a "?" for a non-ASCII letter
// (Python). This takes one byte `c` of the field against `path` at `at`.
bool holds_next(char c, std::string_view path, size_t& at) {
  if (at < path.size() && path[at] == c) {
    ++at;
    return true;
  }
  if (c != '?' || at >= path.size() || static_cast<unsigned char>(path[at]) < 0x80) return false;
  ++at;
  while (!is_char_boundary(path, at)) ++at;
  return true;
}

// How much of `path`'s start `field` holds, if it holds its start.
std::optional<size_t> held_start(std::string_view field, std::string_view path) {
  size_t at = 0;
  for (char c : field) {
    if (!holds_next(c, path, at)) return std::nullopt;
  }
  return at;
}

// Whether `header` holds `path`'s leading directories and its end, with
// whole directories between them left out (bsdtar, for a path too long for
// the prefix and name fields together; it never writes "?", so the end is
// held byte for byte).
bool holds_head_and_end(std::string_view header, std::string_view path) {
  constexpr size_t kNone = std::string_view::npos;
  // For each length of the header's start, the bytes of the path it holds.
  std::vector<size_t> head(header.size() + 1, kNone);
  head[0] = 0;
  for (size_t i = 0, at = 0; i < header.size() && holds_next(header[i], path, at); ++i) head[i + 1] = at;
  // For each start of the header's end, where in the path the part it holds starts.
  std::vector<size_t> end(header.size() + 1, kNone);
  end[header.size()] = path.size();
  for (size_t i = header.size(), at = path.size(); i > 0 && at > 0 && path[at - 1] == header[i - 1]; --i) {
    end[i - 1] = --at;
  }
  for (size_t k = 0; k < header.size(); ++k) {
    if (header[k] != '/' || head[k] == kNone || end[k + 1] == kNone) continue;
    if (head[k] < end[k + 1] && path[head[k]] == '/' && path[end[k + 1] - 1] == '/') return true;
  }
  return false;
}

// `header` is `path` as the writer shortened it: whole, cut short (only once
// the header is as long as a name field), with whole directories left out of
// its middle, or both, the cut falling in the last component.
bool holds_shortened(std::string_view header, std::string_view path, bool cut_allowed) {
  if (auto held = held_start(header, path); held && (*held == path.size() || cut_allowed)) return true;
  if (holds_head_and_end(header, path)) return true;
  size_t header_slash = header.rfind('/');
  size_t path_slash = path.rfind('/');
  if (!cut_allowed || header_slash == std::string_view::npos || path_slash == std::string_view::npos) return false;
  return held_start(header.substr(0, header_slash + 1), path.substr(0, path_slash + 1)).has_value() &&
         held_start(header.substr(header_slash + 1), path.substr(path_slash + 1)).has_value();
}

// Whether a header's name (its prefix and name fields joined) that differs
// from a member's pax path differs only in what the fields cannot hold: a
// non-ASCII letter, or more than the name field's bytes. The tools that write
// pax put the path's first 100 bytes there (GNU tar, Python, with a "?" for
// each non-ASCII letter in Python's case), or its leading directories and its
// end, cut to fit (bsdtar, which keeps a directory's final "/"); every reader
// that knows pax, the device's tar among them, takes the path.
bool header_holds_what_it_can(std::string_view path, std::string_view header) {
  if (is_ascii(path) && path.size() <= kName.length) return false;
  const bool cut_allowed = header.size() >= kName.length;
  if (holds_shortened(header, path, cut_allowed)) return true;
  return header.ends_with('/') && path.ends_with('/') &&
         holds_shortened(header.substr(0, header.size() - 1), path.substr(0, path.size() - 1), cut_allowed);
}


// A reader that knows no pax records takes the header's own name, link
// target and size. Where a record says otherwise, that reader and a pax reader
// unpack different archives: a different size even turns one reader's data
// into the other's headers. What the records say must therefore be what the
// header says, but for a name or link target the header cannot hold (and
// only the new archive is unpacked, which holds the name pax gives).
std::optional<std::string> pax_disagreement(const std::optional<std::string>& path,
                                            const std::optional<std::string>& link_path,
                                            const std::optional<uint64_t>& size, std::string_view ustar_name,
                                            std::string_view ustar_link, uint64_t ustar_size) {
  if (size && *size != ustar_size) {
    return fmt::format("has a pax size of {} bytes, but its header says {}", *size, ustar_size);
  }
  if (path && *path != ustar_name && !header_holds_what_it_can(*path, ustar_name)) {
    return fmt::format("has a pax path, but its header names it {}", shown(ustar_name));
  }
  // Tools put a long or non-ASCII target's start, its ASCII rendering or a
  // placeholder of their own in the header; each is checked as a target too.
  const bool header_holds_link = link_path && is_ascii(*link_path) && link_path->size() <= kLinkName.length;
  if (header_holds_link && *link_path != ustar_link) {
    return fmt::format("has a pax link target {}, but its header's is {}", shown(*link_path), shown(ustar_link));
  }
  return std::nullopt;
}

}  // namespace

Result<void> TarReader::feed(std::string_view bytes) {
  fed_ += bytes.size();
  if (fed_ > limits_.max_uncompressed_bytes) {
    return fail(fmt::format("archive is larger than {} bytes uncompressed", limits_.max_uncompressed_bytes));
  }
  while (!bytes.empty()) {
    if (phase_ == Phase::End) {
      if (!all_zero(bytes)) return fail("archive has data after its end-of-archive marker");
      end_bytes_ += bytes.size();
      if (end_bytes_ > kMaxEndOfArchiveBytes) {
        return fail(fmt::format("archive has more than {} bytes of zeros after its last member",
                                        kMaxEndOfArchiveBytes));
      }
      return ok();
    }
    if (phase_ == Phase::Data) {
      // Headers leave no partial block behind, so data starts on a block.
      size_t n = static_cast<size_t>(std::min<uint64_t>(data_left_, bytes.size()));
      if (n > 0) {
        if (auto passed = sink_.data(bytes.substr(0, n)); !passed) return passed;
        data_left_ -= n;
      }
      size_t pad = static_cast<size_t>(std::min<uint64_t>(padding_left_, bytes.size() - n));
      padding_left_ -= pad;
      offset_ += n + pad;
      bytes.remove_prefix(n + pad);
      if (data_left_ == 0 && padding_left_ == 0) phase_ = Phase::Header;
      continue;
    }
    size_t take = std::min(kBlock - fill_, bytes.size());
    std::memcpy(block_.data() + fill_, bytes.data(), take);
    fill_ += take;
    bytes.remove_prefix(take);
    if (fill_ < kBlock) break;
    fill_ = 0;
    if (auto done = process_block(block_.data()); !done) return done;
    offset_ += kBlock;
  }
  return ok();
}

Result<void> TarReader::process_block(const char* data) {
  if (phase_ == Phase::Extended) {
    size_t keep = static_cast<size_t>(std::min<uint64_t>(extended_left_, kBlock));
    extended_payload_.append(data, keep);
    extended_left_ -= keep;
    if (extended_left_ == 0) return finish_extended();
    return ok();
  }
  return process_header(data);
}

Result<void> TarReader::process_header(const char* data) {
  std::string_view raw(data, kBlock);
  if (all_zero(raw)) {
    if (pending_pax_ || pending_long_name_ || pending_long_link_) {
      return fail("archive ends with an extended header that belongs to no member");
    }
    // Readers differ in what they do after one zero block (some read on), so
    // everything after it must be zero too.
    phase_ = Phase::End;
    end_bytes_ = kBlock;
    return ok();
  }
  if (!checksum_matches(data)) return fail(fmt::format("header checksum mismatch at byte {}", offset_));
  std::string_view magic = raw_field(data, kMagic);
  bool posix = magic == kPosixMagic;
  bool gnu = magic == kGnuMagic;
  if (!posix && !gnu) return fail(fmt::format("header at byte {} is not a ustar or GNU tar header", offset_));
  // GNU tar and bsdtar ignore these bytes in a GNU header (GNU tar's own keeps
  // times there only in incremental dumps); toybox puts them before the name.
  if (gnu && !all_zero(raw_field(data, kPrefix))) {
    return fail(fmt::format("header at byte {} is a GNU tar header with bytes in the ustar name-prefix field, which "
                            "tar programs read differently",
                            offset_));
  }
  const char type = data[kTypeOffset];
  const bool extended = type == 'x' || type == 'g' || type == 'L' || type == 'K';
  // Pax archives give every member a header of its own before it: those
  // are bounded apart, so that they do not halve the members an archive may
  // hold.
  if (extended && ++extended_headers_ > limits_.max_extended_headers) {
    return fail(fmt::format("archive has more than {} extended headers", limits_.max_extended_headers));
  }
  if (!extended && ++headers_ > limits_.max_members) {
    return fail(fmt::format("archive has more than {} members", limits_.max_members));
  }

  auto size = parse_number(raw_field(data, kSize));
  if (!size) return fail(fmt::format("header at byte {} has an unreadable size", offset_));

  if (extended) {
    bool gnu_record = type == 'L' || type == 'K';
    if (type == 'g' && (pending_pax_ || pending_long_name_ || pending_long_link_)) {
      return fail(fmt::format("global pax header at byte {} comes between a member and its extended header", offset_));
    }
    if ((gnu_record && pending_pax_) || (type == 'x' && (pending_long_name_ || pending_long_link_))) {
      return fail(fmt::format("header at byte {} mixes pax and GNU long-name records for one member", offset_));
    }
    if ((type == 'x' && pending_pax_) || (type == 'L' && pending_long_name_) || (type == 'K' && pending_long_link_)) {
      return fail(fmt::format("header at byte {} repeats an extended header for one member", offset_));
    }
    if (*size > limits_.max_extended_header_bytes) {
      return fail(fmt::format("extended header at byte {} is larger than {} bytes", offset_,
                              limits_.max_extended_header_bytes));
    }
    extended_type_ = type;
    extended_offset_ = offset_;
    extended_left_ = *size;
    extended_payload_.clear();
    if (*size == 0) return finish_extended();
    phase_ = Phase::Extended;
    return ok();
  }

  auto mode = parse_octal(raw_field(data, kMode));
  if (!mode) return fail(fmt::format("header at byte {} has an unreadable mode", offset_));

  // A member: its names as each kind of reader could see them.
  std::string ustar_name(text_field(data, kName));
  if (posix) {
    std::string_view prefix = text_field(data, kPrefix);
    if (!prefix.empty()) ustar_name = std::string(prefix) + "/" + ustar_name;
  }
  const std::string ustar_link(text_field(data, kLinkName));
  RawMember member{.type = type, .mode = static_cast<uint32_t>(*mode & 07777),
                   .mtime = parse_number(raw_field(data, kMtime)).value_or(0)};
  std::optional<PaxOverrides> pax = std::move(pending_pax_);
  // The record that readers prefer comes first.
  if (pax && pax->path) member.names.push_back(*pax->path);
  if (pending_long_name_) member.names.push_back(*pending_long_name_);
  member.names.push_back(ustar_name);
  if (pax && pax->link_path) member.targets.push_back(*pax->link_path);
  if (pending_long_link_) member.targets.push_back(*pending_long_link_);
  member.targets.push_back(ustar_link);
  pending_pax_.reset();
  pending_long_name_.reset();
  pending_long_link_.reset();

  member.size = pax && pax->size ? *pax->size : *size;
  if (auto taken = sink_.member(member); !taken) return taken;
  if (pax) {
    if (auto differs = pax_disagreement(pax->path, pax->link_path, pax->size, ustar_name, ustar_link, *size)) {
      return member_error(member.names.front(), *differs);
    }
  }
  ++summary_.members;
  if (member.size > 0) {
    data_left_ = member.size;
    padding_left_ = (kBlock - member.size % kBlock) % kBlock;
    phase_ = Phase::Data;
  }
  return ok();
}

Result<void> TarReader::finish_extended() {
  phase_ = Phase::Header;
  std::string payload;
  payload.swap(extended_payload_);
  if (extended_type_ == 'x' || extended_type_ == 'g') return read_pax(payload, extended_type_ == 'g');
  // GNU long names: readers take the text up to its first NUL.
  std::string_view text(payload);
  text = text.substr(0, std::min(text.find('\0'), text.size()));
  if (text.size() > limits_.max_name_bytes) {
    return member_error(text, fmt::format("{} longer than {} bytes",
                                          extended_type_ == 'L' ? "has a name" : "is a link whose target is",
                                          limits_.max_name_bytes));
  }
  (extended_type_ == 'L' ? pending_long_name_ : pending_long_link_) = std::string(text);
  return ok();
}

// Records "{length} {key}={value}\n", the length counting the whole record.
Result<void> TarReader::read_pax(std::string_view payload, bool global) {
  PaxOverrides overrides;
  auto malformed = [&] { return fail(fmt::format("malformed pax extended header at byte {}", extended_offset_)); };
  while (!payload.empty()) {
    size_t blank = payload.find(' ');
    if (blank == std::string_view::npos) return malformed();
    auto length = parse_decimal(payload.substr(0, blank));
    if (!length || *length <= blank + 1 || *length > payload.size()) return malformed();
    std::string_view record = payload.substr(0, static_cast<size_t>(*length));
    payload.remove_prefix(static_cast<size_t>(*length));
    if (record.back() != '\n') return malformed();
    record = record.substr(blank + 1, record.size() - blank - 2);
    size_t equals = record.find('=');
    if (equals == std::string_view::npos || equals == 0) return malformed();
    std::string_view key = record.substr(0, equals);
    std::string_view value = record.substr(equals + 1);
    if (!is_known_pax_key(key)) {
      return fail(fmt::format("pax extended header at byte {} has the record key {}, which is neither a standard nor a "
                              "vendor key",
                              extended_offset_, debug_quote(key)));
    }

    if (key.starts_with("GNU.sparse.") || key == "SCHILY.realsize" || key == "SUN.holesdata") {
      return fail("archive holds a sparse file, which is not supported");
    }
    bool is_path = key == "path";
    bool is_link = key == "linkpath";
    bool is_size = key == "size";
    if (!is_path && !is_link && !is_size) continue;
    if (global) {
      return fail(fmt::format("archive has a global pax header that sets {} for every member", debug_quote(key)));
    }
    // An empty value unsets the record in some readers and not in others.
    if (value.empty()) return fail(fmt::format("pax extended header has an empty {}", debug_quote(key)));
    if ((is_path && overrides.path) || (is_link && overrides.link_path) || (is_size && overrides.size)) {
      return fail(fmt::format("pax extended header repeats {}", debug_quote(key)));
    }
    if (is_size) {
      auto size = parse_decimal(value);
      if (!size) return malformed();
      overrides.size = *size;
    } else if (is_path) {
      if (value.size() > limits_.max_name_bytes) {
        return member_error(value, fmt::format("has a name longer than {} bytes", limits_.max_name_bytes));
      }
      overrides.path = std::string(value);
    } else {
      if (value.size() > limits_.max_name_bytes) {
        return member_error(value,
                            fmt::format("is a link whose target is longer than {} bytes", limits_.max_name_bytes));
      }
      overrides.link_path = std::string(value);
    }
  }
  if (!global) pending_pax_ = std::move(overrides);
  return ok();
}

Result<Summary> TarReader::finish() {
  if (phase_ != Phase::End) {
    if (phase_ == Phase::Header && fill_ == 0 && fed_ == 0) return fail("archive is empty");
    return fail("truncated archive: it ends before its end-of-archive marker");
  }
  summary_.uncompressed_bytes = fed_;
  return summary_;
}

Result<void> inflate_stream(const ReadFn& read, const std::function<Result<void>(std::string_view)>& feed,
                            const Limits& limits, const std::function<Clock::time_point()>& now,
                            Clock::time_point deadline) {
  z_stream zs{};
  // 16 + window bits: gzip framing only, no raw or zlib streams.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("cannot start the gzip decoder");
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  std::vector<char> in(kReadChunk);
  std::vector<char> out(kInflateChunk);
  uint64_t compressed = 0;
  uint64_t gzip_members = 1;
  bool at_eof = false;
  bool member_done = false;  // the last gzip member ended and nothing followed yet
  uint64_t padding = 0;       // zeros read after the last member
  bool first_read = true;

  for (;;) {
    if (now() > deadline) {
      return fail(fmt::format("checking the archive took longer than {}", format_duration(limits.deadline)));
    }
    if (zs.avail_in == 0 && !at_eof) {
      auto got = read(in.data(), in.size());
      if (!got) return fail(got.error());
      if (*got == 0) {
        at_eof = true;
      } else {
        compressed += *got;
        if (compressed > limits.max_compressed_bytes) {
          return fail(fmt::format("archive is larger than {} bytes", limits.max_compressed_bytes));
        }
        if (first_read && (*got < 2 || static_cast<unsigned char>(in[0]) != 0x1f ||
                           static_cast<unsigned char>(in[1]) != 0x8b)) {
          return fail("archive is not gzip-compressed");
        }
        first_read = false;
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(*got);
      }
    }
    if (zs.avail_in == 0 && at_eof) {
      if (first_read) return fail("archive is empty");
      if (!member_done) return fail("truncated archive: the compressed stream ends early");
      return ok();
    }
    if (member_done && (padding > 0 || *zs.next_in == 0)) {
      // Zero padding, then nothing: no gzip member starts with a zero.
      std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
      if (!ustar::all_zero(rest)) return fail("archive has data after the zero padding of its compressed stream");
      padding += rest.size();
      if (padding > kMaxGzipPaddingBytes) {
        return fail(fmt::format("archive has more than {} bytes of zero padding after its compressed stream",
                                kMaxGzipPaddingBytes));
      }
      zs.avail_in = 0;
      continue;
    }
    if (member_done) {
      // More bytes after a gzip member: they must be another member.
      if (++gzip_members > kMaxGzipMembers) {
        return fail(fmt::format("archive has more than {} gzip members", kMaxGzipMembers));
      }
      if (inflateReset(&zs) != Z_OK) return fail("cannot restart the gzip decoder");
      member_done = false;
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = out.size() - zs.avail_out;
    if (produced > 0) {
      if (auto fed = feed(std::string_view(out.data(), produced)); !fed) return fed;
    }
    if (rc == Z_STREAM_END) {
      member_done = true;
    } else if (rc == Z_BUF_ERROR) {
      if (zs.avail_in != 0) return fail("corrupt compressed data");
    } else if (rc != Z_OK) {
      return fail(fmt::format("corrupt compressed data: {}", zs.msg ? zs.msg : "unknown error"));
    }
  }
}

}  // namespace brevanto::archive
