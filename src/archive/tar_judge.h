// Judges each member of an archive as it is read: names and link targets
// must stay inside the directory the archive is unpacked into, hard links
// must name a regular file stored before them, and, once all are read, the
// symbolic links must resolve inside it through each other. What is
// accepted comes out as the member the new archive holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/archive.h"
#include "archive/tar_reader.h"

namespace brevanto::archive {

struct Verdict {
  // Directories on the member's way that the archive has not given yet: the
  // new archive holds them first.
  std::vector<Member> parents{};
  // What the new archive holds for the member; none for the top directory,
  // the data directory's own link and a symbolic link given again.
  std::optional<Member> member{};
  // The member is a directory written before (given, or made for what lies
  // beneath it): its header there takes this mode and time instead.
  bool rewrites_earlier = false;
  // A hard link's data: that of the file stored under this name (a Member
  // name) before it.
  std::optional<std::string> copy_of{};
};

class TarJudge {
 public:
  explicit TarJudge(const Limits& limits) : limits_(limits) {}

  Result<Verdict> judge(const RawMember& member);
  // After the last member: the symbolic links against each other.
  Result<void> finish(Clock::time_point deadline);

 private:
  struct SymbolicLink {
    std::string name;           // as the archive gives it, for messages
    std::string target;         // as the archive gives it
    const std::string* folded;  // its key in link_index_ (a map's keys stay in place)
  };
  // What a hard link may point to: the member last stored under a name.
  enum class StoredKind { File, Directory, SymbolicLink, HardLink };
  struct StoredMember {
    std::string name;  // as the archive gives it (or as the new archive, for a directory made)
    std::string path;  // its components, joined as given
    StoredKind kind;
    uint64_t size;
    // Whether the new archive holds an entry for it: a directory the device
    // keeps is not written when what lies beneath it comes first.
    bool written = true;
  };

  // The tree the device's tar builds: every directory on `parts`' way is one
  // (made where the archive has none), and the member takes no other's place.
  Result<void> place(const std::string& name, const std::vector<std::string_view>& parts, StoredKind kind,
                     const RawMember& member, Verdict& verdict);
  Result<uint64_t> check_hard_link(const std::string& name, const std::vector<std::string>& targets);
  const SymbolicLink* link_among_directories(std::string_view path) const;
  Result<void> resolve(const SymbolicLink& link, uint64_t& steps, Clock::time_point deadline);
  // For a target beneath one of the directory's own absolute paths, the rest
  // of it from the directory ("." for the directory itself).
  std::optional<std::string> from_top(std::string_view target) const;

  Limits limits_;
  // For the end check: symbolic links by their folded, normalised name, in
  // archive order, and hashes of the other members' folded names and of every
  // directory that holds a member.
  std::unordered_map<std::string, size_t> link_index_;
  std::vector<SymbolicLink> links_;
  uint64_t link_bytes_ = 0;
  std::unordered_set<uint64_t> link_hashes_;  // of link_index_'s keys
  std::unordered_set<uint64_t> other_names_;
  std::unordered_set<uint64_t> parent_dirs_;
  // For the hard links: every member so far by its folded, normalised name.
  std::unordered_map<std::string, StoredMember> stored_;
  uint64_t stored_bytes_ = 0;
  // Directories the new archive holds that the archive did not give.
  uint64_t made_directories_ = 0;
};

}  // namespace brevanto::archive
