// The import of one file: read from its own position on, stored in batches with that
// position, with what became of its events.
#pragma once

#include <cstdint>
#include <string>

#include "common/tally.h"
#include "import/import.h"
#include "import/progress.h"
#include "store/pg.h"

namespace importer {

// One file to import, as given and as found before anything is read.
struct Target {
  std::string path;  // absolute, normalised
  std::string svm;
  std::uint64_t size = 0;
};

enum class Outcome { read, already_imported, unreadable, database_failed };

struct FileResult {
  Outcome outcome = Outcome::read;
  // What became of the file's events, as far as they were committed. An unreadable file
  // counts as one damaged stretch.
  events::Tally tally;
  std::string problem;  // for unreadable and database_failed
  std::string resumed;  // where a file read in part before was taken up again, or empty
};

// Imports `target` on `conn`, from its own position on, showing its progress on `progress`.
// A file that is not an audit log, or cannot be read, is one ERROR and an unreadable result.
// Throws store::DbError when a batch or the positions cannot be stored or read (what was
// committed before stays), and lets interrupt::Interrupted through. `result` holds what was
// committed on every path.
void import_file(store::PgConnection& conn, const Target& target, Progress& progress,
                 FileResult& result);

// The events of `tally` that made no row: the service skips them too.
std::uint64_t skipped(const events::Tally& tally);

// The line that says what became of `target`, imported in `seconds`.
std::string describe(const Target& target, const FileResult& result, double seconds);

}  // namespace importer
