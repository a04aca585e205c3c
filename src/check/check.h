// The configuration check (--check). It reads the configuration file (config::config_path()) and
// tests what the service would meet: the database and table it names, and each SVM entry's mount
// point and log. It says where each problem lies. It reads only: it mounts nothing, writes no
// file (varn_logging.log included), and runs no statement that changes the database.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/columns.h"

namespace check {

// The columns of audit_events that the service writes, every one of which the table must have.
inline constexpr const auto& TABLE_COLUMNS = events::COLUMNS;

enum class Verdict {
  ok,       // as the service needs it
  note,     // worth knowing, not a fault (a share that the service will mount itself)
  warning,  // the service works, but something is unsafe (a password others may read)
  problem,  // the service would log errors or collect nothing here
};

struct Finding {
  Verdict verdict;
  std::string
      place;  // the configuration's path, "database", "database.port", "svms[1].auditlog_log"...
  std::string text;
};

struct Report {
  std::vector<Finding> findings;
  std::size_t count(Verdict verdict) const;
};

// Checks the configuration file, in this order:
// - the file and its shape; a password in a file that group or others may read is a warning;
// - the "metrics" member;
// - the database: parameters, connection, the table's columns and the role's privileges;
// - each SVM entry: its members, its mount point with findmnt, and, when the share is
//   mounted, its log file.
// A file that cannot be read or is no JSON object ends the check there. Never throws for what
// it finds. Only an interrupt or running out of memory get out.
Report run_check();

// Writes one line per finding and a summary to `out`; returns the exit status: 0 without
// problems (warnings and notes do not count), 1 with any.
int print(const Report& report, std::FILE* out);

}  // namespace check
