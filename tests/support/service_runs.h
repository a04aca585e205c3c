// Runs of the service binary against a test database, for the end-to-end ingest tests: one
// cycle and an orderly stop, what the table holds afterwards, and a batch held on the server
// so that a test can stop the service in the middle of it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/db.h"

namespace testing_support {

// The last entry of every configuration: its skip line (the second one of a cycle, after
// the mount pass's) marks the end of the processing run.
extern const config::Json END_ENTRY;
extern const std::string END_LINE;

// One run of the service in `dir`: its first cycle, then an orderly stop. Returns stdout.
std::string read_once(const std::filesystem::path& dir);

// The object names (the test events' ids) of the stored events, sorted; an id stored twice
// shows twice.
std::vector<std::string> stored(TestDatabase& db);

std::vector<std::string> sorted(std::vector<std::string> ids);

// The batch holding event e{n} waits on the server (in pg_sleep) until release_held.
void hold_batch_at(TestDatabase& db, int n);

// The sessions of the test's own database held in pg_sleep (other tests run beside it), as
// the FROM clause of a query.
extern const std::string HELD;

// Waits (up to a minute) until a batch is held by hold_batch_at; false if none comes.
bool batch_held(TestDatabase& db);

// Lets held batches go, and ends the sessions that hold them.
void release_held(TestDatabase& db);

// `svm-audit-collector verify` run in `dir` with `args`: its exit status and stdout.
struct VerifyRun {
  int status = -1;
  std::string out;
};
VerifyRun verify_trail(const std::filesystem::path& dir, const std::vector<std::string>& args = {});

}  // namespace testing_support
