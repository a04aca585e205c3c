// Mounting each SVM's audit share under MOUNT_BASE_DIR with findmnt and mount.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace mounts {

inline constexpr std::string_view MOUNT_BASE_DIR = "/mnt";

// MOUNT_BASE_DIR joined with the SVM name (the name itself when it is absolute).
std::string mount_point_for(std::string_view auditlog_svm);

// Runs `findmnt -n -m MOUNT_POINT`. False when it fails or is missing (ERROR logged);
// a findmnt that exists but cannot be run throws std::system_error.
bool is_mount_point_mounted(const std::string& mount_point);

// Creates the mount point if missing and runs `mount -- SOURCE MOUNT_POINT`. True when the
// source is (taken to be) mounted afterwards. Lets only interrupt::Interrupted through.
bool create_mount_point(const config::Json& source, const std::string& mount_point);

// The mount pass over all SVM entries. Errors in reading the entries leave it.
void check_and_manage_mounts();

// The mount-check job: separator, header line, the mount pass, "- Mount check completed".
void scheduled_mount_check();

}  // namespace mounts
