// The work that the job loop drives: the start-up routine, the service cycle, the processing
// run over all SVM entries and the ingest of one SVM's audit log.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "mounts/mounts.h"
#include "service/jobs.h"
#include "store/store.h"

namespace service {

// Runs the first service cycle at once, then registers the mount-check job (every 5
// minutes) and the service cycle (every 10 seconds), in that order.
void start_up(JobRunner& jobs);

// The mount pass, then the processing run. Logs any error at ERROR and returns; only
// interrupt::Interrupted gets out.
void run_service_cycle();

// Runs process_log_entry for each SVM entry valid for processing whose share is mounted and
// whose log exists. An error escaping it is logged at ERROR "Error processing log for {log
// path}: {e}", and the run goes on. Errors in reading the entries leave the run: a
// configuration of the wrong shape, or a findmnt that cannot be run.
void run_processing_for_all_rows();

// The same after the mount pass of the same cycle, which found `found_mounted` mounted.
// Once the run's table is known to take each event once (RunConnection), an entry whose
// mount point is among them is taken as mounted without running findmnt again. Otherwise
// (a plain table, or one not yet seen in this run) findmnt tests each entry as above.
void run_processing_for_all_rows(const mounts::MountPoints& found_mounted);

// The database connection of one processing run. It is opened when the first entry needs it.
// Every entry whose table is made by sql/schema.sql shares it, so an entry with nothing new
// costs a few short queries and no connection of its own. Entries of another table open
// their own connections, one per task.
//
// It is closed when the run ends, and after an entry whose ingest did not end cleanly; the
// next entry opens a new one. So no failed transaction or entry lock is carried over.
//
// When several collectors share the database, it also holds which entries this collector
// reads in the run.
class RunConnection {
 public:
  // The open connection, opened now when there is none. Throws store::DbError.
  store::PgConnection& get();
  // What the table offers, read once per connection; a table that wants sql/schema.sql run
  // again is a WARNING then. Throws store::DbError.
  const store::TableFeatures& features();
  void close() noexcept;
  // Whether the table of this run's database took each event once at the last contact with
  // it, in this run or an earlier one. False before any contact.
  bool known_to_take_each_event_once() const;
  // Whether this connection has read the table's features and they take each event once.
  bool takes_each_event_once_now() const { return features_ && features_->exactly_once; }
  // The positions of every entry, read once per connection (store::read_all_positions).
  // Throws store::DbError.
  const store::RunPositions& positions();
  // Forgets what every earlier contact told; for tests that reuse a database's parameters.
  static void forget_shapes();

  // The keys (fleet::entry_keys) of every entry of the run, so that the collectors sharing
  // the database divide them (see reads).
  void set_entries(std::vector<std::string> keys) { entries_ = std::move(keys); }
  // Whether this collector reads `entry` in this run. It is decided at the first call, from
  // the live collectors (fleet::Membership, which it joins then if need be) and the entries
  // of the run (fleet::divide).
  // - Every entry: when the entries were not given, when it is the only collector, or when
  //   there is none.
  // - None: when it cannot join while others have.
  // A share that differs from the last run's is logged at INFO ("Fleet: ..."), unless it is
  // every entry from the start. Throws store::DbError when the collectors cannot be read.
  bool reads(const config::SvmEntry& entry);
  // Whether the share of `entry` was found mounted in this run: an entry this collector
  // cannot mount for some runs in a row is handed to another collector
  // (fleet::Membership::note_mounted).
  void note_mounted(const config::SvmEntry& entry, bool mounted);

 private:
  std::optional<store::PgConnection> conn_;
  std::optional<std::size_t> database_;  // a hash of the parameters get() last used
  std::optional<store::TableFeatures> features_;
  std::optional<store::RunPositions> positions_;
  std::optional<std::vector<std::string>> entries_;
  std::optional<std::set<std::string>> mine_;
};

// The ingest of one log.
// - Into a table made by sql/schema.sql: each event once, from where the last read stopped,
//   through rotations (ingest::run), on `shared`. That is done only when this collector
//   reads the entry (RunConnection::reads). Otherwise: INFO "- Read by another collector of
//   the fleet", and no metrics.
// - Into another table: watermark, read, insert. Nothing is stored when what is stored
//   already cannot be read.
// - While the database cannot be reached: when its table took each event once at the last
//   contact, nothing is read ("- Processing error: the database cannot be reached, ...");
//   otherwise (a plain table, or a start with the database away) as for another table:
//   "Database error fetching max time: {e}", "- No previous events found in database", the
//   reader's summary, then "- Processing error: {e}" when there are rows to insert.
// Logs "- Processing error: {e}" for any error; only interrupt::Interrupted gets out.
void process_log_entry(const config::SvmEntry& entry, RunConnection& shared);

// The same with a connection of its own.
void process_log_entry(const std::string& auditlog_svm, const std::string& auditlog_log,
                       const std::optional<std::string>& auditlog_archives = std::nullopt);

// What the processing run does with each SVM entry that it finds ready.
using Ingest = std::function<void(const config::SvmEntry& entry)>;

// run_processing_for_all_rows() with `ingest` in place of process_log_entry.
void run_processing_for_all_rows(const Ingest& ingest);

}  // namespace service
