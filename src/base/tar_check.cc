// The tar header walk, the link-graph check at the end and the gzip layer.
//
// Where tar programs could disagree about an archive (GNU tar, libarchive's
// bsdtar and toybox read the same bytes), the archive is refused rather than
// read one way: a bad checksum (GNU tar would skip ahead to the next header),
// anything after the end-of-archive marker, pax and GNU long names for one
// member, pax records that say otherwise than the header, pax keys that are
// neither standard nor a vendor's, a name prefix in a GNU header, a size on a
// member that carries no data, sparse files.
#include "base/tar_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fd.h"
#include "base/text.h"

namespace brevanto::tar_check {

namespace {

constexpr size_t kBlock = 512;
// Names longer than this are cut in messages.
constexpr size_t kShownNameBytes = 200;
// Read and inflate in pieces of these sizes.
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kInflateChunk = 256 * 1024;
// Gzip members one after another; tar's own output has one.
constexpr uint64_t kMaxGzipMembers = 10'000;
// Stored link names and targets together, for the end check.
constexpr uint64_t kMaxStoredLinkBytes = 64ull << 20;
// Stored member names, for the hard links.
constexpr uint64_t kMaxStoredNameBytes = 64ull << 20;
// Zeros from the first block of the end-of-archive marker on: the marker's
// two blocks, and the padding tar adds to fill its last record (20 blocks).
// More than that is no archive tar wrote, and every reader inflates it again.
constexpr uint64_t kMaxEndOfArchiveBytes = 2 * 512 + 20 * 512;

// ustar header fields: offset and length.
struct Field {
  size_t offset;
  size_t length;
};
constexpr Field kName{0, 100};
constexpr Field kSize{124, 12};
constexpr Field kChecksum{148, 8};
constexpr size_t kTypeOffset = 156;
constexpr Field kLinkName{157, 100};
constexpr Field kMagic{257, 8};  // magic and version
constexpr Field kPrefix{345, 155};

std::string_view raw_field(const char* block, Field f) { return {block + f.offset, f.length}; }
// A text field ends at its first NUL.
std::string_view text_field(const char* block, Field f) {
  std::string_view raw = raw_field(block, f);
  return raw.substr(0, std::min(raw.find('\0'), raw.size()));
}

std::string shown(std::string_view name) {
  if (name.size() <= kShownNameBytes) return debug_quote(name);
  return debug_quote(name.substr(0, kShownNameBytes)) + "\u2026";
}

std::unexpected<Error> member_error(std::string_view name, std::string_view reason) {
  return fail(fmt::format("member {} {}", shown(name), reason));
}

// Octal digits, optionally led by blanks and ended by NULs or blanks.
std::optional<uint64_t> parse_octal(std::string_view f) {
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<uint64_t>(f[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  for (; i < f.size(); ++i) {
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  }
  return value;
}

// Octal, or GNU's base-256 form for large sizes (first byte 0x80; negative
// values, first byte 0xff, are refused).
std::optional<uint64_t> parse_size_field(std::string_view f) {
  auto first = static_cast<unsigned char>(f[0]);
  if (first == 0x80) {
    uint64_t value = 0;
    for (size_t i = 1; i < f.size(); ++i) {
      if (value > (UINT64_MAX >> 8)) return std::nullopt;
      value = (value << 8) | static_cast<unsigned char>(f[i]);
    }
    return value;
  }
  if (first & 0x80) return std::nullopt;
  return parse_octal(f);
}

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
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
    unsigned char u = in_field ? ' ' : static_cast<unsigned char>(block[i]);
    signed char s = in_field ? ' ' : static_cast<signed char>(block[i]);
    unsigned_sum += u;
    signed_sum += s;
  }
  // Old tars summed signed chars; readers accept either.
  return *stored == unsigned_sum || static_cast<int64_t>(*stored) == signed_sum;
}

bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// Path components without "" and ".".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

bool has_dot_dot(std::string_view path) {
  auto parts = components(path);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// The reason a name cannot be unpacked safely, if any.
std::optional<std::string> name_problem(std::string_view name, const Limits& limits) {
  if (name.empty()) return "has an empty name";
  if (name.size() > limits.max_name_bytes) return fmt::format("has a name longer than {} bytes", limits.max_name_bytes);
  if (name.find('\0') != std::string_view::npos) return "has a NUL byte in its name";
  if (name.front() == '/') return "has an absolute name";
  if (has_dot_dot(name)) return "has a \"..\" component in its name";
  return std::nullopt;
}

std::optional<std::string> target_problem(std::string_view target, const Limits& limits, std::string_view kind) {
  if (target.empty()) return fmt::format("is a {} with an empty target", kind);
  if (target.size() > limits.max_name_bytes) {
    return fmt::format("is a {} whose target is longer than {} bytes", kind, limits.max_name_bytes);
  }
  if (target.find('\0') != std::string_view::npos) return fmt::format("is a {} with a NUL byte in its target", kind);
  if (target.front() == '/') return fmt::format("is a {} to the absolute path {}", kind, shown(target));
  return std::nullopt;
}

// Walks `target` from the directory `parent` by names alone: false when it
// climbs above the top directory.
bool stays_inside(const std::vector<std::string_view>& parent, std::string_view target) {
  size_t depth = parent.size();
  for (std::string_view part : components(target)) {
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

// Names as a case-insensitive, normalisation-insensitive file system (macOS)
// compares them: ASCII letters folded, and the few other characters that
// fold or decompose to ASCII replaced by it. Symbolic links themselves must
// be ASCII, so this is all it takes for a path to meet one under another spelling.
std::string fold_name(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kToAscii[] = {
      {"\u212A", "k"},  {"\u017F", "s"},  {"\u00DF", "ss"}, {"\u1E9E", "ss"}, {"\uFB00", "ff"},
      {"\uFB01", "fi"}, {"\uFB02", "fl"}, {"\uFB03", "ffi"}, {"\uFB04", "ffl"}, {"\uFB05", "st"},
      {"\uFB06", "st"}, {"\u037E", ";"},  {"\u1FEF", "`"},
  };
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++i;
      continue;
    }
    bool replaced = false;
    for (const auto& [from, to] : kToAscii) {
      if (name.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += name[i++];
  }
  return out;
}

// Whether a path's first component is `link` (compared as the names of a
// case-folding file system would be).
bool leads_through(const std::vector<std::string_view>& parts, std::string_view link) {
  return !parts.empty() && fold_name(parts.front()) == fold_name(link);
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// FNV-1a, so the hashes of a name's leading directories come in one pass.
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
uint64_t fnv_step(uint64_t hash, char c) { return (hash ^ static_cast<unsigned char>(c)) * kFnvPrime; }
uint64_t fnv(std::string_view text) {
  uint64_t hash = kFnvOffset;
  for (char c : text) hash = fnv_step(hash, c);
  return hash;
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

enum class Phase { Header, Data, Extended, End };

struct PaxOverrides {
  std::optional<std::string> path;
  std::optional<std::string> link_path;
  std::optional<uint64_t> size;
};

// A reader that knows no pax records takes the header's own name, link
// target and size. Where a record says otherwise, that reader and a pax reader
// (GNU tar, bsdtar, the device's toybox) unpack different archives: a
// different size even turns one reader's data into the other's headers. What
// the records say must therefore be what the header says, but for a name the
// header cannot hold.
std::optional<std::string> pax_disagreement(const PaxOverrides& pax, std::string_view ustar_name,
                                            std::string_view ustar_link, uint64_t ustar_size) {
  if (pax.size && *pax.size != ustar_size) {
    return fmt::format("has a pax size of {} bytes, but its header says {}", *pax.size, ustar_size);
  }
  if (pax.path && *pax.path != ustar_name && !header_holds_what_it_can(*pax.path, ustar_name)) {
    return fmt::format("has a pax path, but its header names it {}", shown(ustar_name));
  }
  if (pax.link_path && *pax.link_path != ustar_link) {
    return fmt::format("has a pax link target {}, but its header's is {}", shown(*pax.link_path), shown(ustar_link));
  }
  return std::nullopt;
}

struct SymbolicLink {
  std::string name;           // as the archive gives it, for messages
  std::string target;         // as the archive gives it
  const std::string* folded;  // its key in TarScanner::link_index (a map's keys stay in place)
};

// What a hard link may point to: the member last stored under a name.
enum class StoredKind { File, Directory, SymbolicLink, HardLink };
struct StoredMember {
  std::string name;  // as the archive gives it
  StoredKind kind;
};

// Reads the uncompressed tar stream in pieces of any size. Errors name the
// offending member and the reason:
//   member "../x": its name has a ".." component
// or the archive's fault: "truncated archive", "header checksum mismatch at byte 512", ...
struct TarScanner {
  explicit TarScanner(const Limits& limits) : limits(limits) {}

  Result<void> feed(std::string_view bytes);
  // After the last piece: the end-of-archive marker must have been seen, and
  // the links are checked against each other.
  Result<Summary> finish(Clock::time_point deadline);

  Limits limits;
  std::array<char, kBlock> block{};
  size_t fill = 0;
  uint64_t offset = 0;  // of the next block in the stream
  uint64_t fed = 0;
  uint64_t headers = 0;
  Phase phase = Phase::Header;
  uint64_t data_left = 0;  // Data: bytes of whole blocks still to skip
  uint64_t end_bytes = 0;  // End: zeros read from the end-of-archive marker on

  // Extended: the payload of a pax or GNU long-name header being read.
  char extended_type = 0;
  uint64_t extended_offset = 0;  // of its header
  uint64_t extended_left = 0;
  std::string extended_payload;

  // Records that apply to the next member.
  std::optional<PaxOverrides> pending_pax;
  std::optional<std::string> pending_long_name;
  std::optional<std::string> pending_long_link;

  Summary summary;
  std::optional<Error> failed;  // sticky: nothing is read after a refusal

  // For the end check: symbolic links by their folded, normalised name, in
  // archive order, and hashes of the other members' folded names and of every
  // directory that holds a member.
  std::unordered_map<std::string, size_t> link_index;
  std::vector<SymbolicLink> links;
  uint64_t link_bytes = 0;
  std::unordered_set<uint64_t> link_hashes;  // of link_index's keys
  std::unordered_set<uint64_t> other_names;
  std::unordered_set<uint64_t> parent_dirs;
  // For the hard links: every member so far by its folded, normalised name.
  std::unordered_map<std::string, StoredMember> stored;
  uint64_t stored_bytes = 0;

  // Remembers the refusal: nothing is read after it.
  std::unexpected<Error> refuse(Error error) {
    failed = error;
    return fail(std::move(error));
  }
  Result<void> process_block(const char* data);
  Result<void> process_header(const char* data);
  Result<void> finish_extended();
  Result<void> read_pax(std::string_view payload, bool global);
  Result<void> check_member(char type, const std::vector<std::string>& names, const std::vector<std::string>& targets,
                            uint64_t size);
  Result<void> check_hard_link(const std::string& name, const std::vector<std::string>& targets);
  const SymbolicLink* link_among_directories(std::string_view path) const;
  Result<void> check_links(Clock::time_point deadline);
  Result<void> resolve(const SymbolicLink& link, uint64_t& steps, Clock::time_point deadline);
};

}  // namespace

Result<void> TarScanner::feed(std::string_view bytes) {
  if (failed) return fail(*failed);
  fed += bytes.size();
  if (fed > limits.max_uncompressed_bytes) {
    return refuse(Error(fmt::format("archive is larger than {} bytes uncompressed", limits.max_uncompressed_bytes)));
  }
  while (!bytes.empty()) {
    if (phase == Phase::End) {
      if (!all_zero(bytes)) return refuse(Error("archive has data after its end-of-archive marker"));
      end_bytes += bytes.size();
      if (end_bytes > kMaxEndOfArchiveBytes) {
        return refuse(Error(fmt::format("archive has more than {} bytes of zeros after its last member",
                                        kMaxEndOfArchiveBytes)));
      }
      return ok();
    }
    if (phase == Phase::Data && fill == 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(data_left, bytes.size()));
      data_left -= n;
      offset += n;
      bytes.remove_prefix(n);
      if (data_left == 0) phase = Phase::Header;
      continue;
    }
    size_t take = std::min(kBlock - fill, bytes.size());
    std::memcpy(block.data() + fill, bytes.data(), take);
    fill += take;
    bytes.remove_prefix(take);
    if (fill < kBlock) break;
    fill = 0;
    if (auto done = process_block(block.data()); !done) return refuse(done.error());
    offset += kBlock;
  }
  return ok();
}

Result<void> TarScanner::process_block(const char* data) {
  if (phase == Phase::Extended) {
    size_t keep = static_cast<size_t>(std::min<uint64_t>(extended_left, kBlock));
    extended_payload.append(data, keep);
    extended_left -= keep;
    if (extended_left == 0) return finish_extended();
    return ok();
  }
  return process_header(data);
}

Result<void> TarScanner::process_header(const char* data) {
  std::string_view raw(data, kBlock);
  if (all_zero(raw)) {
    if (pending_pax || pending_long_name || pending_long_link) {
      return fail("archive ends with an extended header that belongs to no member");
    }
    // Readers differ in what they do after one zero block (some read on), so
    // everything after it must be zero too.
    phase = Phase::End;
    end_bytes = kBlock;
    return ok();
  }
  if (!checksum_matches(data)) return fail(fmt::format("header checksum mismatch at byte {}", offset));
  std::string_view magic = raw_field(data, kMagic);
  bool posix = magic == std::string_view("ustar\0" "00", 8);
  bool gnu = magic == std::string_view("ustar  \0", 8);
  if (!posix && !gnu) return fail(fmt::format("header at byte {} is not a ustar or GNU tar header", offset));
  // GNU tar and bsdtar ignore these bytes in a GNU header (GNU tar's own keeps
  // times there only in incremental dumps); toybox puts them before the name.
  if (gnu && !all_zero(raw_field(data, kPrefix))) {
    return fail(fmt::format("header at byte {} is a GNU tar header with bytes in the ustar name-prefix field, which "
                            "tar programs read differently",
                            offset));
  }
  if (++headers > limits.max_members) return fail(fmt::format("archive has more than {} members", limits.max_members));

  auto size = parse_size_field(raw_field(data, kSize));
  if (!size) return fail(fmt::format("header at byte {} has an unreadable size", offset));
  const char type = data[kTypeOffset];

  if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
    bool gnu_record = type == 'L' || type == 'K';
    if (type == 'g' && (pending_pax || pending_long_name || pending_long_link)) {
      return fail(fmt::format("global pax header at byte {} comes between a member and its extended header", offset));
    }
    if ((gnu_record && pending_pax) || (type == 'x' && (pending_long_name || pending_long_link))) {
      return fail(fmt::format("header at byte {} mixes pax and GNU long-name records for one member", offset));
    }
    if ((type == 'x' && pending_pax) || (type == 'L' && pending_long_name) || (type == 'K' && pending_long_link)) {
      return fail(fmt::format("header at byte {} repeats an extended header for one member", offset));
    }
    if (*size > limits.max_extended_header_bytes) {
      return fail(fmt::format("extended header at byte {} is larger than {} bytes", offset,
                              limits.max_extended_header_bytes));
    }
    extended_type = type;
    extended_offset = offset;
    extended_left = *size;
    extended_payload.clear();
    if (*size == 0) return finish_extended();
    phase = Phase::Extended;
    return ok();
  }

  // A member: its names as each kind of reader could see them.
  std::string ustar_name(text_field(data, kName));
  if (posix) {
    std::string_view prefix = text_field(data, kPrefix);
    if (!prefix.empty()) ustar_name = std::string(prefix) + "/" + ustar_name;
  }
  const std::string ustar_link(text_field(data, kLinkName));
  std::vector<std::string> names;
  std::vector<std::string> targets;
  std::optional<PaxOverrides> pax = std::move(pending_pax);
  // The record that readers prefer comes first.
  if (pax && pax->path) names.push_back(*pax->path);
  if (pending_long_name) names.push_back(*pending_long_name);
  names.push_back(ustar_name);
  if (pax && pax->link_path) targets.push_back(*pax->link_path);
  if (pending_long_link) targets.push_back(*pending_long_link);
  targets.push_back(ustar_link);
  pending_pax.reset();
  pending_long_name.reset();
  pending_long_link.reset();

  uint64_t member_size = pax && pax->size ? *pax->size : *size;
  if (auto checked = check_member(type, names, targets, member_size); !checked) return checked;
  if (pax) {
    if (auto differs = pax_disagreement(*pax, ustar_name, ustar_link, *size)) return member_error(names.front(), *differs);
  }
  ++summary.members;
  if (member_size > 0) {
    data_left = (member_size + kBlock - 1) / kBlock * kBlock;
    phase = Phase::Data;
  }
  return ok();
}

Result<void> TarScanner::finish_extended() {
  phase = Phase::Header;
  std::string payload;
  payload.swap(extended_payload);
  if (extended_type == 'x' || extended_type == 'g') return read_pax(payload, extended_type == 'g');
  // GNU long names: readers take the text up to its first NUL.
  std::string_view text(payload);
  text = text.substr(0, std::min(text.find('\0'), text.size()));
  if (text.size() > limits.max_name_bytes) {
    return member_error(text, fmt::format("has a name longer than {} bytes", limits.max_name_bytes));
  }
  (extended_type == 'L' ? pending_long_name : pending_long_link) = std::string(text);
  return ok();
}

// Records "{length} {key}={value}\n", the length counting the whole record.
Result<void> TarScanner::read_pax(std::string_view payload, bool global) {
  PaxOverrides overrides;
  auto malformed = [&] { return fail(fmt::format("malformed pax extended header at byte {}", extended_offset)); };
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
                              extended_offset, debug_quote(key)));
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
      if (value.size() > limits.max_name_bytes) {
        return member_error(value, fmt::format("has a name longer than {} bytes", limits.max_name_bytes));
      }
      overrides.path = std::string(value);
    } else {
      if (value.size() > limits.max_name_bytes) {
        return member_error(value, fmt::format("is a link whose target is longer than {} bytes", limits.max_name_bytes));
      }
      overrides.link_path = std::string(value);
    }
  }
  if (!global) pending_pax = std::move(overrides);
  return ok();
}

Result<void> TarScanner::check_member(char type, const std::vector<std::string>& names,
                                      const std::vector<std::string>& targets, uint64_t size) {
  const std::string& name = names.front();
  for (const auto& candidate : names) {
    if (auto problem = name_problem(candidate, limits)) return member_error(candidate, *problem);
  }
  if (size > limits.max_uncompressed_bytes) {
    return member_error(name, fmt::format("is larger than {} bytes", limits.max_uncompressed_bytes));
  }
  bool regular = type == '0' || type == '\0' || type == '7';
  bool directory = type == '5' || (regular && name.back() == '/');
  bool hard_link = type == '1';
  bool symbolic_link = type == '2';
  switch (type) {
    case '0': case '\0': case '7': case '1': case '2': case '5':
      break;
    case '3': return member_error(name, "is a character device");
    case '4': return member_error(name, "is a block device");
    case '6': return member_error(name, "is a FIFO");
    case 'S': return member_error(name, "is a sparse file, which is not supported");
    default:
      return member_error(name, fmt::format("has the unsupported member type {}",
                                            debug_quote(std::string_view(&type, 1))));
  }
  // Readers disagree on whether such members carry data blocks.
  if (size > 0 && !(regular && !directory)) return member_error(name, "carries data but is not a regular file");

  auto parts = components(name);
  if (parts.empty() && !directory) return member_error(name, "names the top directory but is not a directory");
  const std::string folded = fold_name(join(parts, parts.size()));

  // The data directory holds its own link of that name to outside it, whether
  // or not the archive has one: nothing may be written through it or over it.
  // The unpacking leaves out the archive's link of that name only as tar's
  // exclusion spells it.
  if (!limits.kept_top_level_link.empty()) {
    const std::string& kept = limits.kept_top_level_link;
    const std::string left_out = "./" + kept;
    for (const auto& candidate : names) {
      auto candidate_parts = components(candidate);
      if (!leads_through(candidate_parts, kept)) continue;
      if (!symbolic_link || candidate_parts.size() != 1) {
        return member_error(candidate, fmt::format("lies beneath the data directory's {} link, which leads out of it",
                                                   debug_quote(kept)));
      }
      if (candidate != left_out) {
        return member_error(candidate, fmt::format("would replace the data directory's own {} link; a restore leaves "
                                                   "out only {}",
                                                   debug_quote(kept), debug_quote(left_out)));
      }
    }
    if (hard_link) {
      for (const auto& target : targets) {
        if (leads_through(components(target), kept)) {
          return member_error(name, fmt::format("is a hard link whose target {} lies beneath the data directory's {} "
                                                "link",
                                                shown(target), debug_quote(kept)));
        }
      }
    }
  }

  if (hard_link) {
    if (auto checked = check_hard_link(name, targets); !checked) return checked;
  }
  if (symbolic_link) {
    bool may_be_absolute = !limits.kept_top_level_link.empty() && parts.size() == 1 &&
                           parts.front() == limits.kept_top_level_link;
    for (const auto& target : targets) {
      if (!target.empty() && target.front() == '/' && may_be_absolute) continue;
      if (auto problem = target_problem(target, limits, "symbolic link")) return member_error(name, *problem);
      if (!is_ascii(target)) return member_error(name, "is a symbolic link with a target that is not ASCII");
      for (const auto& candidate : names) {
        auto from = components(candidate);
        if (!from.empty()) from.pop_back();
        if (!stays_inside(from, target)) {
          return member_error(name, fmt::format("is a symbolic link whose target {} leads out of the archive's "
                                                "directory",
                                                shown(target)));
        }
      }
    }
    if (!is_ascii(name)) return member_error(name, "is a symbolic link whose name is not ASCII");
  }

  // What the hard links after it need: what is stored under this name now.
  stored_bytes += folded.size() + name.size();
  if (stored_bytes > kMaxStoredNameBytes) return fail("archive has too many member names to check its hard links");
  StoredKind kind = symbolic_link ? StoredKind::SymbolicLink
                    : hard_link   ? StoredKind::HardLink
                    : directory   ? StoredKind::Directory
                                  : StoredKind::File;
  stored.insert_or_assign(folded, StoredMember{name, kind});

  // What the end check needs: the links by name, and which names are
  // directories holding other members.
  uint64_t hash = kFnvOffset;
  for (char c : folded) {
    if (c == '/') parent_dirs.insert(hash);
    hash = fnv_step(hash, c);
  }
  if (symbolic_link) {
    auto [found, fresh] = link_index.try_emplace(folded, links.size());
    if (!fresh) {
      if (links[found->second].target != targets.front()) {
        return member_error(name, "is a symbolic link, and an earlier one of the same name points elsewhere");
      }
      return ok();
    }
    link_bytes += name.size() + targets.front().size() + folded.size();
    if (link_bytes > kMaxStoredLinkBytes) return fail("archive has too many symbolic links to check");
    links.push_back(SymbolicLink{name, targets.front(), &found->first});
    link_hashes.insert(hash);
  } else {
    other_names.insert(hash);
  }
  return ok();
}

// The device's tar creates symbolic links as it meets them and links a hard
// link to its target by name, through whatever links lie on the way. Every
// ordinary tar writes a hard link to the name under which it stored the file
// a moment before, so nothing else is taken: the target must be, by exactly
// that name, a regular file stored before the link, with no symbolic link on
// the way. Readers take the first of `targets` (a pax or GNU long link); the
// header's own field under a GNU long link is cut and may name nothing, but
// must not lead through a link either.
Result<void> TarScanner::check_hard_link(const std::string& name, const std::vector<std::string>& targets) {
  for (const auto& target : targets) {
    if (auto problem = target_problem(target, limits, "hard link")) return member_error(name, *problem);
    if (has_dot_dot(target)) {
      return member_error(name, fmt::format("is a hard link whose target {} has a \"..\" component", shown(target)));
    }
    if (const SymbolicLink* link = link_among_directories(target)) {
      return member_error(name, fmt::format("is a hard link whose target {} leads through the symbolic link {}",
                                            shown(target), shown(link->name)));
    }
  }
  const std::string& target = targets.front();
  auto parts = components(target);
  auto found = stored.find(fold_name(join(parts, parts.size())));
  if (found == stored.end() || found->second.kind == StoredKind::HardLink) {
    return member_error(name, fmt::format("is a hard link whose target {} is not a regular file stored before it",
                                          shown(target)));
  }
  switch (found->second.kind) {
    case StoredKind::Directory:
      return member_error(name, fmt::format("is a hard link to the directory {}", shown(target)));
    case StoredKind::SymbolicLink:
      return member_error(name, fmt::format("is a hard link to the symbolic link {}", shown(target)));
    default:
      break;
  }
  if (found->second.name != target) {
    return member_error(name, fmt::format("is a hard link to {}, which was stored as {}", shown(target),
                                          shown(found->second.name)));
  }
  return ok();
}

// The symbolic link stored so far under one of the directories on `path`'s
// way, compared as the end check compares names. Each leading part is looked
// up by its hash first, so that a path of many components takes one pass.
const SymbolicLink* TarScanner::link_among_directories(std::string_view path) const {
  auto parts = components(path);
  const std::string folded = fold_name(join(parts, parts.size()));
  uint64_t hash = kFnvOffset;
  for (size_t i = 0; i < folded.size(); ++i) {
    if (folded[i] == '/' && link_hashes.contains(hash)) {
      if (auto found = link_index.find(folded.substr(0, i)); found != link_index.end()) return &links[found->second];
    }
    hash = fnv_step(hash, folded[i]);
  }
  return nullptr;
}

// Follows `link`'s target through the archive's other links, as the file
// system will once everything is unpacked: it must never climb above the top
// directory nor reach an absolute path.
Result<void> TarScanner::resolve(const SymbolicLink& link, uint64_t& steps, Clock::time_point deadline) {
  auto escapes = [&] {
    return member_error(link.name, fmt::format("is a symbolic link whose target {} leads out of the archive's "
                                               "directory through other links",
                                               shown(link.target)));
  };
  if (!link.target.empty() && link.target.front() == '/') return ok();  // the allowed top-level link
  const std::string folded_target = fold_name(link.target);
  const std::string reserved_link =
      limits.kept_top_level_link.empty() ? std::string() : fold_name(limits.kept_top_level_link);
  std::vector<std::string> where;
  auto own = components(*link.folded);
  for (size_t i = 0; i + 1 < own.size(); ++i) where.emplace_back(own[i]);
  std::deque<std::string> ahead;
  for (auto part : components(folded_target)) ahead.emplace_back(part);
  unsigned hops = 0;
  while (!ahead.empty()) {
    if (++steps > limits.max_resolution_steps || (steps % 4096 == 0 && Clock::now() > deadline)) {
      return fail("archive's symbolic links are too complex to check");
    }
    std::string part = std::move(ahead.front());
    ahead.pop_front();
    if (part == "..") {
      if (where.empty()) return escapes();
      where.pop_back();
      continue;
    }
    where.push_back(std::move(part));
    std::string key;
    for (const auto& p : where) {
      if (!key.empty()) key += '/';
      key += p;
    }
    steps += key.size() / 64;
    // The data directory's own link is there even when the archive has none.
    if (key == reserved_link) return escapes();
    auto found = link_index.find(key);
    if (found == link_index.end()) continue;
    if (++hops > limits.max_link_hops) {
      return member_error(link.name, fmt::format("is a symbolic link that takes more than {} links to resolve",
                                                 limits.max_link_hops));
    }
    where.pop_back();
    const std::string& next = links[found->second].target;
    if (!next.empty() && next.front() == '/') return escapes();
    const std::string folded_next = fold_name(next);
    auto next_parts = components(folded_next);
    for (auto it = next_parts.rbegin(); it != next_parts.rend(); ++it) ahead.emplace_front(*it);
  }
  return ok();
}

Result<void> TarScanner::check_links(Clock::time_point deadline) {
  uint64_t steps = 0;
  for (const auto& link : links) {
    uint64_t key = fnv(*link.folded);
    if (other_names.contains(key)) return member_error(link.name, "is a symbolic link and also another kind of member");
    if (parent_dirs.contains(key)) {
      return member_error(link.name, "is a symbolic link that other members are stored beneath");
    }
    if (auto resolved = resolve(link, steps, deadline); !resolved) return resolved;
  }
  return ok();
}

Result<Summary> TarScanner::finish(Clock::time_point deadline) {
  if (failed) return fail(*failed);
  if (phase != Phase::End) {
    if (phase == Phase::Header && fill == 0 && fed == 0) return refuse(Error("archive is empty"));
    return refuse(Error("truncated archive: it ends before its end-of-archive marker"));
  }
  if (auto linked = check_links(deadline); !linked) return refuse(linked.error());
  summary.uncompressed_bytes = fed;
  return summary;
}

Result<Summary> check_tar(std::string_view bytes, const Limits& limits) {
  TarScanner scanner(limits);
  if (auto fed = scanner.feed(bytes); !fed) return fail(fed.error());
  return scanner.finish(Clock::now() + limits.deadline);
}

Result<Summary> check_tar_gz_stream(const ReadFn& read, const Limits& limits,
                                    const std::function<Clock::time_point()>& now) {
  const Clock::time_point deadline = now() + limits.deadline;
  z_stream zs{};
  // 16 + window bits: gzip framing only, no raw or zlib streams.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("cannot start the gzip decoder");
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  TarScanner scanner(limits);
  std::vector<char> in(kReadChunk);
  std::vector<char> out(kInflateChunk);
  uint64_t compressed = 0;
  uint64_t gzip_members = 1;
  bool at_eof = false;
  bool member_done = false;  // the last gzip member ended and nothing followed yet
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
      break;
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
      if (auto fed = scanner.feed(std::string_view(out.data(), produced)); !fed) return fail(fed.error());
    }
    if (rc == Z_STREAM_END) {
      member_done = true;
    } else if (rc == Z_BUF_ERROR) {
      if (zs.avail_in != 0) return fail("corrupt compressed data");
    } else if (rc != Z_OK) {
      return fail(fmt::format("corrupt compressed data: {}", zs.msg ? zs.msg : "unknown error"));
    }
  }
  return scanner.finish(deadline);
}

Result<Summary> check_tar_gz(std::string_view bytes, const Limits& limits) {
  size_t position = 0;
  ReadFn read = [&](char* buffer, size_t capacity) -> Result<size_t> {
    size_t n = std::min(capacity, bytes.size() - position);
    std::memcpy(buffer, bytes.data() + position, n);
    position += n;
    return n;
  };
  return check_tar_gz_stream(read, limits);
}

Result<Summary> check_and_copy_tar_gz_file(const std::string& path, const std::string& copy_path,
                                           const Limits& limits) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  UniqueFd source(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!source) return fail(fmt::format("cannot open the archive: {}", os_error_text(errno)));
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) return fail(fmt::format("cannot read the archive: {}", os_error_text(errno)));
  if (!S_ISREG(info.st_mode)) return fail("archive is not a regular file");
  UniqueFd copy(::open(copy_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!copy) return fail(fmt::format("cannot copy the archive: {}", os_error_text(errno)));

  ReadFn read = [&](char* buffer, size_t capacity) -> Result<size_t> {
    ssize_t n;
    do {
      n = ::read(source.get(), buffer, capacity);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(fmt::format("cannot read the archive: {}", os_error_text(errno)));
    for (size_t written = 0; written < static_cast<size_t>(n);) {
      ssize_t w = ::write(copy.get(), buffer + written, static_cast<size_t>(n) - written);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(fmt::format("cannot copy the archive: {}", os_error_text(errno)));
      written += static_cast<size_t>(w);
    }
    return static_cast<size_t>(n);
  };
  auto summary = check_tar_gz_stream(read, limits);
  if (!summary) return summary;
  if (::close(copy.release()) != 0) return fail(fmt::format("cannot copy the archive: {}", os_error_text(errno)));
  return summary;
}

}  // namespace brevanto::tar_check
