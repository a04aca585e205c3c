// The import command reads audit-log files that are already on disk into audit_events: the
// archives the service left alone, or copies from elsewhere. It uses the service's own
// readers, event keys and batch store, so an import and a running service never store an
// event twice. Each imported file keeps its own read position. So an import stopped anywhere
// and started again goes on where it stopped, and a file read to its end is not read again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace importer {

// The exit statuses of the command.
inline constexpr int EXIT_ALL_STORED = 0;     // every event read is stored, or was before
inline constexpr int EXIT_NOT_STORED = 1;     // something could not be stored (see the summary)
inline constexpr int EXIT_USAGE = 2;          // bad arguments, config.json, a file or SVM name
inline constexpr int EXIT_NO_DATABASE = 3;    // no connection, or tables without the shipped schema
inline constexpr int EXIT_INTERRUPTED = 130;  // SIGINT: run the same command again to finish

// The auditlog_log under which imported files keep their positions in audit_read_positions.
// No configuration entry can have it: an entry's log is never empty. So the service never
// reads or forgets these positions, and an import never moves the service's.
inline constexpr std::string_view IMPORT_LOG = "";

// The SVM name that `file` (an absolute, normalised path) is imported under. The entries of
// `svms` (the "svms" member of config.json) tell it. It is the name of the entry whose log
// directory holds the file, directly or below it. When several do, the deepest directory
// wins. Nullopt with `error` set when no entry's directory does, or when entries of
// different names do. Invalid entries are passed over without a word: the service and
// --check report them.
std::optional<std::string> svm_for_file(const std::string& file, const config::Json& svms,
                                        std::string& error);

// Runs `svm-audit-collector import` with its arguments (argv[0] is "import"). It reads
// config.json in the working directory and imports each file in the order given. Progress
// and a summary go to stdout, log lines from ERROR on to stderr. Returns an exit status
// above; never throws.
int main(int argc, char** argv);

// The text of `svm-audit-collector import --help`.
extern const char* const USAGE;

}  // namespace importer
