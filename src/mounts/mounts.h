// Mounting each SVM's audit share under MOUNT_BASE_DIR with the system's findmnt and mount,
// both found on the search path and run directly, never through a shell. Nothing here
// unmounts anything or keeps any state between calls.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "config/config.h"

namespace mounts {

inline constexpr std::string_view MOUNT_BASE_DIR = paths::MOUNT_BASE_DIR;

// MOUNT_BASE_DIR joined with the SVM name (the name itself when it is absolute).
std::string mount_point_for(std::string_view auditlog_svm);

// Runs `findmnt -n -m MOUNT_POINT` with its output discarded: true on exit status 0, false
// on any other status (DEBUG logged). A findmnt missing from the search path logs ERROR
// "`findmnt` command not found. ..." and gives false. It also sets `findmnt_missing` when
// given.
// - A findmnt that exists but cannot be run throws std::system_error.
// - A mount point holding a NUL character throws std::invalid_argument.
// - The interrupt passes through.
bool is_mount_point_mounted(const std::string& mount_point, bool* findmnt_missing = nullptr);

// Creates the mount point with its parents if it does not exist and runs
// `mount -- SOURCE MOUNT_POINT`. True when the source is (taken to be) mounted afterwards:
// exit status 0, or a failure whose standard error says "already mounted".
//
// Every failure is logged at ERROR here and gives false:
// - mount missing;
// - any other operating-system error ("Error creating directory ...");
// - anything else, with a traceback: a source that is not text, or output of mount that is
//   not valid UTF-8.
// Lets only interrupt::Interrupted through.
bool create_mount_point(const config::Json& source, const std::string& mount_point);

// Mount points, by their path.
using MountPoints = std::set<std::string>;

// What the mount pass came to for one entry.
struct MountResult {
  std::string svm;         // "auditlog_svm"
  bool mounted = false;    // found mounted, or mounted (or taken to be) by the pass
  std::size_t errors = 0;  // findmnt missing, the share not mounted
};
using MountResults = std::vector<MountResult>;

// The mount pass: mounts every SVM entry with a non-empty "auditlog_svm" and
// "auditlog_mount" whose mount point is not mounted. Warns about and skips the others. Logs
// ERROR and returns at once when there are no entries. Returns the mount errors to count: a
// findmnt missing and each share that could not be mounted.
//
// Throws (std::exception) when the configuration has the wrong shape:
// - a top level that is not an object;
// - "svms" neither empty nor an array;
// - an entry that is not an object;
// - an "auditlog_svm" that is not text.
// The entries after the failing one are not visited. A findmnt that cannot be run also
// leaves the pass (see is_mount_point_mounted).
//
// `found_mounted`, when given, receives the mount points that findmnt found mounted;
// `results`, when given, what became of each entry visited, in the order of the entries.
std::size_t check_and_manage_mounts(MountPoints* found_mounted = nullptr,
                                    MountResults* results = nullptr);

// The mount-check job: separator, "[PRE-CONFIG] Running scheduled mount check...", the
// mount pass, "- Mount check completed". No handler of its own: what leaves the pass leaves
// the job, without the closing line. Returns what the pass returns.
std::size_t scheduled_mount_check(MountPoints* found_mounted = nullptr,
                                  MountResults* results = nullptr);

}  // namespace mounts
