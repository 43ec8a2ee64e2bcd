// Files of a test's own in place of the system's (its /etc/hosts or
// /etc/resolv.conf, /etc/localtime) for one command alone: the command runs
// in a mount namespace of its own, where each file is bound over the one it
// stands for, so the system's resolver in that command reads the test's
// names. And a folder of the test's made read-only for one command alone.
#pragma once

#include <string>
#include <vector>

namespace brevanto::testing {

struct BoundFile {
  std::string file;  // the test's own
  std::string over;  // the system's file it stands for there
};

// The argv to put before a command to run it with `files` bound.
std::vector<std::string> with_files_bound(const std::vector<BoundFile>& files);
// Why a command cannot be run so here (not root, no unshare or mount in
// /usr/bin, a container that refuses the namespace); empty when it can,
// which a command is run to prove: it reads each file back.
std::string files_bound_unavailable(const std::vector<BoundFile>& files);

// The argv to put before a command to run it where `folder` is a read-only
// mount (bound over itself in a mount namespace of the command's own).
std::vector<std::string> with_folder_read_only(const std::string& folder);
// Why a command cannot be run so here; empty when it can, which a command
// is run to prove: it cannot make a file there.
std::string folder_read_only_unavailable(const std::string& folder);

}  // namespace brevanto::testing
