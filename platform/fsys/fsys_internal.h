// The pieces of FileSystem::TaskRoom(), open to tests: each limit on its own,
// and the cgroup reading fed with texts of the test's making.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quindle::fsys::internal {

// A pids cgroup hierarchy that the process can see: the directory where it
// is mounted and the directory of the process's own cgroup under it.
struct PidsHierarchy {
  std::string mount;
  std::string own;
};

// The hierarchies that can hold a pids limit for the process whose
// /proc/self/cgroup reads cgroup, with mountinfo as /proc/self/mountinfo
// reads: cgroup v1 mounts with the pids controller, and every cgroup2 mount
// (a level there has pids.max only where the controller is enabled). A
// hierarchy mounted more than once counts once; one whose mount shows a
// subtree that does not hold the process is left out.
std::vector<PidsHierarchy> FindPidsHierarchies(std::string_view cgroup, std::string_view mountinfo);

// The least room (pids.max less pids.current) of every level of those
// hierarchies from the process's cgroup up to the mount, "max" levels
// and levels without the files skipped: INT_MAX when there is none, 0
// when a level is full or over. Levels above a mount are out of sight.
int CgroupTaskRoom(std::string_view cgroup, std::string_view mountinfo);

// RLIMIT_NPROC's room: the limit less the tasks (threads included) of the
// process's real user; INT_MAX when it has no limit or the kernel exempts
// the process from it.
int UserTaskRoom();

}  // namespace quindle::fsys::internal
