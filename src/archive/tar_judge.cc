#include "archive/tar_judge.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "archive/names.h"
#include "base/text.h"

namespace brevanto::archive {

namespace {

// Stored link names and targets together, for the end check.
constexpr uint64_t kMaxStoredLinkBytes = 64ull << 20;
// Stored member names, for the hard links.
constexpr uint64_t kMaxStoredNameBytes = 64ull << 20;

// The reason a name cannot be unpacked safely, if any.
bool has_long_component(std::string_view path, const Limits& limits) {
  auto parts = components(path);
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view part) { return part.size() > limits.max_component_bytes; });
}

std::optional<std::string> name_problem(std::string_view name, const Limits& limits) {
  if (name.empty()) return "has an empty name";
  if (name.size() > limits.max_name_bytes) return fmt::format("has a name longer than {} bytes", limits.max_name_bytes);
  if (name.find('\0') != std::string_view::npos) return "has a NUL byte in its name";
  if (name.front() == '/') return "has an absolute name";
  if (has_dot_dot(name)) return "has a \"..\" component in its name";
  if (has_long_component(name, limits)) {
    return fmt::format("has a name component longer than {} bytes", limits.max_component_bytes);
  }
  return std::nullopt;
}

std::optional<std::string> target_problem(std::string_view target, const Limits& limits, std::string_view kind) {
  if (target.empty()) return fmt::format("is a {} with an empty target", kind);
  if (target.size() > limits.max_name_bytes) {
    return fmt::format("is a {} whose target is longer than {} bytes", kind, limits.max_name_bytes);
  }
  if (target.find('\0') != std::string_view::npos) return fmt::format("is a {} with a NUL byte in its target", kind);
  if (target.front() == '/') return fmt::format("is a {} to the absolute path {}", kind, shown(target));
  if (has_long_component(target, limits)) {
    return fmt::format("is a {} whose target has a component longer than {} bytes", kind, limits.max_component_bytes);
  }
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

// Whether a path's first component is `top`, compared as the target file
// system compares names.
bool leads_through(const std::vector<std::string_view>& parts, std::string_view top, bool exact_names) {
  return !parts.empty() && name_key(parts.front(), exact_names) == name_key(top, exact_names);
}

std::string_view kind_text(bool directory, bool symbolic_link) {
  return directory ? "directory" : symbolic_link ? "symbolic link" : "file";
}

// The mode the new archive gives a member.
uint32_t written_mode(uint32_t mode, bool directory) { return (mode & 0777) | (directory ? 0700 : 0); }

// FNV-1a, so the hashes of a name's leading directories come in one pass.
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
uint64_t fnv_step(uint64_t hash, char c) { return (hash ^ static_cast<unsigned char>(c)) * kFnvPrime; }
uint64_t fnv(std::string_view text) {
  uint64_t hash = kFnvOffset;
  for (char c : text) hash = fnv_step(hash, c);
  return hash;
}

// The name the new archive gives a member: its components after "./".
std::string written_name(const std::vector<std::string_view>& parts, bool directory) {
  std::string name = "./" + join(parts, parts.size());
  if (directory && !parts.empty()) name += '/';
  return name;
}

}  // namespace

std::optional<std::string> TarJudge::from_top(std::string_view target) const {
  for (const auto& own : limits_.own_absolute_paths) {
    if (own.empty() || !target.starts_with(own)) continue;
    std::string_view rest = target.substr(own.size());
    if (rest.empty()) return ".";
    if (rest.front() == '/') return "." + std::string(rest);
  }
  return std::nullopt;
}

Result<Verdict> TarJudge::judge(const RawMember& member) {
  const char type = member.type;
  const auto& names = member.names;
  const auto& targets = member.targets;
  const uint64_t size = member.size;
  const std::string& name = names.front();
  for (const auto& candidate : names) {
    if (auto problem = name_problem(candidate, limits_)) return member_error(candidate, *problem);
  }
  if (size > limits_.max_uncompressed_bytes) {
    return member_error(name, fmt::format("is larger than {} bytes", limits_.max_uncompressed_bytes));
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
  const std::string folded = name_key(join(parts, parts.size()), limits_.exact_names);
  const std::string linked = link_key(name, limits_.exact_names);
  if (parts.size() == 1 && !directory) {
    for (const auto& kept : limits_.kept_top_level_directories) {
      if (name_key(parts.front(), limits_.exact_names) == name_key(kept, limits_.exact_names)) {
        return member_error(name, fmt::format("would replace the data directory's own {} directory, which the device "
                                              "keeps",
                                              debug_quote(kept)));
      }
    }
  }

  // The data directory holds its own link of that name to outside it, whether
  // or not the archive has one: nothing may be written through it or over it.
  // Only the spelling the device's tar saves it under is left out.
  bool left_out = false;
  if (!limits_.kept_top_level_link.empty()) {
    const std::string& kept = limits_.kept_top_level_link;
    const std::string kept_spelling = "./" + kept;
    for (const auto& candidate : names) {
      auto candidate_parts = components(candidate);
      if (!leads_through(candidate_parts, kept, limits_.exact_names)) continue;
      if (!symbolic_link || candidate_parts.size() != 1) {
        return member_error(candidate, fmt::format("lies beneath the data directory's {} link, which leads out of it",
                                                   debug_quote(kept)));
      }
      if (candidate != kept_spelling) {
        return member_error(candidate, fmt::format("would replace the data directory's own {} link; a restore leaves "
                                                   "out only {}",
                                                   debug_quote(kept), debug_quote(kept_spelling)));
      }
    }
    left_out = symbolic_link && name == kept_spelling;
    if (hard_link) {
      for (const auto& target : targets) {
        if (leads_through(components(target), kept, limits_.exact_names)) {
          return member_error(name, fmt::format("is a hard link whose target {} lies beneath the data directory's {} "
                                                "link",
                                                shown(target), debug_quote(kept)));
        }
      }
    }
  }

  Verdict verdict;
  uint64_t copied_size = 0;
  if (hard_link) {
    auto copied = check_hard_link(name, targets);
    if (!copied) return std::unexpected(copied.error());
    copied_size = *copied;
    auto target_parts = components(targets.front());
    verdict.copy_of = written_name(target_parts, false);
  }
  if (symbolic_link) {
    for (const auto& target : targets) {
      // The data directory's own link may point anywhere: it is left out.
      if (!target.empty() && target.front() == '/' && left_out) continue;
      // An absolute target beneath the directory's own path is walked from the top.
      const auto own = from_top(target);
      if (auto problem = target_problem(own ? *own : target, limits_, "symbolic link")) {
        return member_error(name, *problem);
      }
      for (const auto& candidate : names) {
        std::vector<std::string_view> from;
        if (!own) {
          from = components(candidate);
          if (!from.empty()) from.pop_back();
        }
        if (!stays_inside(from, own ? *own : target)) {
          return member_error(name, fmt::format("is a symbolic link whose target {} leads out of the archive's "
                                                "directory",
                                                shown(target)));
        }
      }
    }
  }

  StoredKind kind = symbolic_link ? StoredKind::SymbolicLink
                    : hard_link   ? StoredKind::HardLink
                    : directory   ? StoredKind::Directory
                                  : StoredKind::File;
  std::string written = written_name(parts, directory);
  if (written.size() > limits_.max_name_bytes) {
    return member_error(name, fmt::format("has a name longer than {} bytes", limits_.max_name_bytes));
  }
  if (!left_out && !parts.empty()) {
    // The top directory keeps its own mode, owner and times: the new
    // archive holds nothing for it.
    verdict.member = Member{
        .name = std::move(written),
        .type = symbolic_link ? MemberType::SymbolicLink : directory ? MemberType::Directory : MemberType::File,
        .size = hard_link ? copied_size : size,
        .target = symbolic_link ? targets.front() : std::string(),
        .mode = written_mode(member.mode, directory),
        .mtime = member.mtime,
    };
  }
  bool repeated_link = false;
  if (symbolic_link) {
    if (auto found = link_index_.find(linked); found != link_index_.end()) {
      if (links_[found->second].target != targets.front()) {
        return member_error(name, "is a symbolic link, and an earlier one of the same name points elsewhere");
      }
      // The same link again: written once, and resolved once.
      auto earlier = stored_.find(folded);
      repeated_link = earlier != stored_.end() && earlier->second.kind == StoredKind::SymbolicLink &&
                      earlier->second.path == join(parts, parts.size());
    }
  }
  if (repeated_link) {
    verdict.member.reset();
    return verdict;
  }
  if (auto placed = place(name, parts, kind, member, verdict); !placed) return std::unexpected(placed.error());

  // What the end check needs: the links by name, and which names are
  // directories holding other members.
  uint64_t hash = kFnvOffset;
  for (char c : linked) {
    if (c == '/') parent_dirs_.insert(hash);
    hash = fnv_step(hash, c);
  }
  if (symbolic_link) {
    auto [found, fresh] = link_index_.try_emplace(linked, links_.size());
    if (!fresh) return verdict;
    link_bytes_ += name.size() + targets.front().size() + linked.size();
    if (link_bytes_ > kMaxStoredLinkBytes) return fail("archive has too many symbolic links to check");
    links_.push_back(SymbolicLink{name, targets.front(), &found->first});
    link_hashes_.insert(hash);
  } else {
    other_names_.insert(hash);
  }
  return verdict;
}

Result<void> TarJudge::place(const std::string& name, const std::vector<std::string_view>& parts, StoredKind kind,
                             const RawMember& member, Verdict& verdict) {
  auto remember = [&](std::string key, StoredMember stored) -> Result<void> {
    stored_bytes_ += key.size() + stored.name.size() + stored.path.size();
    if (stored_bytes_ > kMaxStoredNameBytes) return fail("archive has too many member names to check");
    stored_.insert_or_assign(std::move(key), std::move(stored));
    return ok();
  };
  auto kind_of = [](StoredKind k) {
    return kind_text(k == StoredKind::Directory, k == StoredKind::SymbolicLink);
  };
  // The device's tar makes no directory it is not given, and one given
  // after what lies beneath it comes too late; two spellings that only a
  // case-folding file system takes for one name could be one directory or
  // two.
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string path = join(parts, i);
    std::string key = name_key(path, limits_.exact_names);
    auto found = stored_.find(key);
    if (found == stored_.end()) {
      const bool kept = i == 1 && std::any_of(limits_.kept_top_level_directories.begin(),
                                              limits_.kept_top_level_directories.end(),
                                              [&](const std::string& dir) {
                                                return name_key(dir, limits_.exact_names) == key;
                                              });
      std::string written = "./" + path + "/";
      if (!kept) {
        if (++made_directories_ > limits_.max_members) {
          return fail(fmt::format("archive's members lie in more than {} directories it does not hold",
                                  limits_.max_members));
        }
        verdict.parents.push_back(Member{.name = written, .type = MemberType::Directory,
                                         .mode = written_mode(0755, true), .mtime = member.mtime});
      }
      if (auto kept_in_mind = remember(std::move(key), StoredMember{written, path, StoredKind::Directory, 0, !kept});
          !kept_in_mind) {
        return kept_in_mind;
      }
      continue;
    }
    const StoredMember& earlier = found->second;
    if (earlier.kind == StoredKind::SymbolicLink) {
      return member_error(earlier.name, "is a symbolic link that other members are stored beneath");
    }
    if (earlier.kind != StoredKind::Directory) {
      return member_error(name, fmt::format("lies beneath the {} {}", kind_of(earlier.kind), shown(earlier.name)));
    }
    if (earlier.path != path) {
      return member_error(name, fmt::format("lies beneath {}, which an earlier member spells {}", shown("./" + path),
                                            shown(earlier.name)));
    }
  }
  if (parts.empty()) return ok();  // the top directory, which the new archive leaves alone

  std::string path = join(parts, parts.size());
  std::string key = name_key(path, limits_.exact_names);
  if (auto found = stored_.find(key); found != stored_.end()) {
    const StoredMember& earlier = found->second;
    if (earlier.path != path) {
      return member_error(name, fmt::format("has the name of the earlier member {} under another spelling",
                                            shown(earlier.name)));
    }
    const bool earlier_file = earlier.kind == StoredKind::File || earlier.kind == StoredKind::HardLink;
    const bool file = kind == StoredKind::File || kind == StoredKind::HardLink;
    if (earlier.kind == StoredKind::Directory && kind == StoredKind::Directory) {
      // A directory the device keeps, given after what lies beneath it: the
      // device's own stays as "pm clear" left it.
      if (!earlier.written) {
        verdict.member.reset();
      } else {
        verdict.rewrites_earlier = true;
      }
      return ok();
    }
    if (earlier_file && file) return member_error(name, fmt::format("repeats the earlier member {}", shown(earlier.name)));
    return member_error(name, fmt::format("would replace the {} {}", kind_of(earlier.kind), shown(earlier.name)));
  }
  return remember(std::move(key), StoredMember{name, std::move(path), kind, member.size});
}

// The device's tar creates symbolic links as it meets them, and a hard link
// is a copy of a file stored before it, so nothing else is taken: the target
// must be, by exactly that name, a regular file stored before the link, with
// no symbolic link on the way (every ordinary tar writes a hard link to the
// name under which it stored the file a moment before). Readers take the
// first of `targets` (a pax or GNU long link); the header's own field under a
// GNU long link is cut and may name nothing, but must not lead through a link
// either. Gives the size of the file.
Result<uint64_t> TarJudge::check_hard_link(const std::string& name, const std::vector<std::string>& targets) {
  for (const auto& target : targets) {
    if (auto problem = target_problem(target, limits_, "hard link")) return member_error(name, *problem);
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
  auto found = stored_.find(name_key(join(parts, parts.size()), limits_.exact_names));
  if (found == stored_.end() || found->second.kind == StoredKind::HardLink) {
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
  return found->second.size;
}

// The symbolic link stored so far under one of the directories on `path`'s
// way, compared as the end check compares names. Each leading part is looked
// up by its hash first, so that a path of many components takes one pass.
const TarJudge::SymbolicLink* TarJudge::link_among_directories(std::string_view path) const {
  const std::string folded = link_key(path, limits_.exact_names);
  uint64_t hash = kFnvOffset;
  for (size_t i = 0; i < folded.size(); ++i) {
    if (folded[i] == '/' && link_hashes_.contains(hash)) {
      if (auto found = link_index_.find(folded.substr(0, i)); found != link_index_.end()) return &links_[found->second];
    }
    hash = fnv_step(hash, folded[i]);
  }
  return nullptr;
}

// Follows `link`'s target through the archive's other links, as the file
// system will once everything is unpacked: it must never climb above the top
// directory nor reach an absolute path other than the directory's own.
Result<void> TarJudge::resolve(const SymbolicLink& link, uint64_t& steps, Clock::time_point deadline) {
  auto escapes = [&] {
    return member_error(link.name, fmt::format("is a symbolic link whose target {} leads out of the archive's "
                                               "directory through other links",
                                               shown(link.target)));
  };
  const std::string reserved_link =
      limits_.kept_top_level_link.empty() ? std::string() : link_key(limits_.kept_top_level_link, limits_.exact_names);
  std::vector<std::string> where;
  std::string target = link.target;
  if (!target.empty() && target.front() == '/') {
    auto own = from_top(target);
    if (!own) return ok();  // the data directory's own link, which is left out
    target = *own;
  } else {
    auto here = components(*link.folded);
    for (size_t i = 0; i + 1 < here.size(); ++i) where.emplace_back(here[i]);
  }
  std::deque<std::string> ahead;
  const std::string folded_target = link_key(target, limits_.exact_names);
  for (auto part : components(folded_target)) ahead.emplace_back(part);
  unsigned hops = 0;
  while (!ahead.empty()) {
    if (++steps > limits_.max_resolution_steps || (steps % 4096 == 0 && Clock::now() > deadline)) {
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
    auto found = link_index_.find(key);
    if (found == link_index_.end()) continue;
    if (++hops > limits_.max_link_hops) {
      return member_error(link.name, fmt::format("is a symbolic link that takes more than {} links to resolve",
                                                 limits_.max_link_hops));
    }
    where.pop_back();
    std::string next = links_[found->second].target;
    if (!next.empty() && next.front() == '/') {
      auto own = from_top(next);
      if (!own) return escapes();
      where.clear();
      next = *own;
    }
    const std::string folded_next = link_key(next, limits_.exact_names);
    auto next_parts = components(folded_next);
    for (auto it = next_parts.rbegin(); it != next_parts.rend(); ++it) ahead.emplace_front(*it);
  }
  return ok();
}

Result<void> TarJudge::finish(Clock::time_point deadline) {
  uint64_t steps = 0;
  for (const auto& link : links_) {
    uint64_t key = fnv(*link.folded);
    if (other_names_.contains(key)) return member_error(link.name, "is a symbolic link and also another kind of member");
    if (parent_dirs_.contains(key)) {
      return member_error(link.name, "is a symbolic link that other members are stored beneath");
    }
    if (auto resolved = resolve(link, steps, deadline); !resolved) return resolved;
  }
  return ok();
}

}  // namespace brevanto::archive
