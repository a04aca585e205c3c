// The event store: the table audit_events, the watermark and the batch insert.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/columns.h"
#include "common/event_row.h"
#include "common/tally.h"
#include "config/config.h"
#include "store/pg.h"

namespace store {

namespace detail {
class ChainLink;
}

// The texts an event's key is made of, by the index of their column in events::COLUMNS (the
// slot of time_created is not read); nullopt is NULL. event_data counts when the row has the
// column's value at all (`has_event_data`), and then only for an event ID that no field map
// knows: a NULL there with `has_event_data` is written as a NULL.
struct KeyTexts {
  std::array<std::optional<std::string_view>, events::COLUMNS.size()> columns{};
  bool has_event_data = false;
  std::optional<std::string_view> event_data;
};

// The size of an event's key: a SHA-256 digest.
inline constexpr std::size_t KEY_SIZE = 32;

// The event's key, the bytes of the event_key column, as the store computes it for the rows
// it stores and audit_event_key() in sql/schema.sql does for the rows stored before keys: the
// SHA-256 of each covered value written as its length in characters, a colon and the text,
// or "~" for a NULL. The one place where a key is made.
void event_key_digest(const KeyTexts& texts, unsigned char (&digest)[KEY_SIZE]);

// Opens a connection from the database parameters. Each member becomes the libpq parameter
// of its name ("database" becomes dbname):
// - text is passed as it stands, numbers in decimal, booleans as 1 or 0;
// - arrays and objects are passed as their JSON text;
// - a null member is left out.
// The client encoding is always UTF8.
//
// Every wait on a server that vanished ends. Unless the parameters set them, the connection
// gets TCP keepalives (after 30 s idle, 3 probes 10 s apart) and tcp_user_timeout (60 s).
// The server's session takes the same values, so it ends, with its locks, once this client
// is gone. A server that stays connected but makes no progress for `stall_timeout` (0: no
// bound) ends the operation that waits on it (PgConnection::set_stall_limit).
//
// Throws:
// - DbError when it cannot connect (libpq's message, never a parameter's value);
// - std::invalid_argument when `params` is not an object;
// - interrupt::Interrupted when SIGINT arrives while connecting.
PgConnection connect(const config::Json& params, std::chrono::milliseconds stall_timeout =
                                                     config::DEFAULT_DATABASE_STALL_TIMEOUT);

// The watermark for the SVM entry `auditlog_svm`. When audit_events has an auditlog_svm
// column, it is the newest time_created of that entry's rows and of untagged rows.
// Otherwise it is the newest of the whole table.
//
// Reads the database parameters afresh and closes its connection on every path. Returns
// nullopt when there is none (logged at INFO) or on a database error (logged at ERROR
// "Database error fetching max time: {e}"). A time_created that is not a point in time
// throws std::runtime_error. Errors reading config.json and the interrupt go up too.
std::optional<events::Timestamp> fetch_database_time(std::string_view auditlog_svm);

// The same on an open connection, with the same lines; `failed` is set when a database
// error kept it from reading what is stored (logged at ERROR as above).
std::optional<events::Timestamp> fetch_database_time(PgConnection& conn,
                                                     std::string_view auditlog_svm, bool& failed);

// Inserts `rows` on `conn`, in order, in one transaction, and commits it. Each row is tagged
// with `auditlog_svm` when the table has that column. When the table has the event_key
// column (sql/schema.sql made it), each row carries its key. A row whose event is stored
// already is then skipped: INFO "- Already stored: {n} events".
//
// A refused row is logged at ERROR and left out while the others are stored. A failure that
// is not the row's own (no table, no INSERT privilege, a lost connection) ends the batch. It
// gets one ERROR line for all its rows.
//
// Returns the number of rows stored, with INFO "- Database Inserted {count} rows" when above
// 0. Returns 0:
// - without touching `conn` when there are no rows;
// - after an ERROR line and a rollback when the commit or the connection fails;
// - after an ERROR line with a traceback and a rollback on an unexpected error.
// When that rollback fails in turn (the connection is gone), its DbError goes to the caller.
// The interrupt goes up and leaves the transaction open for the caller's close to end.
//
// The optional outputs:
// - `refused` receives the indices of the rows refused one by one (none when the batch ended
//   as a whole). Rows older than every partition of a partitioned table are among them; one
//   WARNING tells them, as store_batch tells them.
// - `already_stored` receives the n above (0 on failure).
// - `batch_failed` is set when a database failure ended the batch.
std::size_t insert_data_to_database(PgConnection& conn, const std::vector<events::EventRow>& rows,
                                    std::string_view auditlog_svm,
                                    std::vector<std::size_t>* refused = nullptr,
                                    std::size_t* already_stored = nullptr,
                                    bool* batch_failed = nullptr);

// What the table offers, as the shipped sql/schema.sql makes it:
// - tag_column: the column that says which entry a row came from;
// - exactly_once: what exactly-once ingest needs. That is the same column, event keys with
//   their unique index, the table of read positions and the trail's chain (audit_chain);
// - event_data: see below.
// Throws DbError.
struct TableFeatures {
  bool tag_column = false;
  bool exactly_once = false;
  // The table has event keys, so sql/schema.sql made it, but not all the rest (an earlier
  // version of the script): it wants the script run again.
  bool needs_upgrade = false;
  // The event_data column: every event is stored, each with all its Data items there.
  bool event_data = false;
};
TableFeatures table_features(PgConnection& conn);

// What to tell an administrator whose tables want the script run again (needs_upgrade).
inline constexpr std::string_view UPGRADE_ADVICE =
    "The tables were made by an earlier sql/schema.sql: run it again to store each event "
    "exactly once";

// The watermark query on an open connection, for `fetch_database_time` and for exactly-once
// ingest, which logs the newest stored time of its entry. Logs and catches nothing: throws
// DbError, and std::runtime_error for a time_created that is not a point in time.
std::optional<events::Timestamp> newest_stored_time(PgConnection& conn,
                                                    std::string_view auditlog_svm);

// The same among the rows from `since` on (nullopt when none is), on a table with the
// auditlog_svm column. It plans in a few milliseconds on a table of hundreds of partitions by
// time, where the query over all of them takes hundreds. Throws as above.
std::optional<events::Timestamp> newest_stored_time(PgConnection& conn,
                                                    std::string_view auditlog_svm,
                                                    events::Timestamp since);

// The newest time_created of rows that carry no SVM name (stored before the column existed),
// or nullopt. Throws DbError.
std::optional<events::Timestamp> newest_untagged_time(PgConnection& conn);

// How far an XML file was read: up to `offset`, the byte after the last event stored.
struct XmlPlace {
  std::string prologue;  // the file's bytes up to the end of the root's start tag
  std::uint64_t offset = 0;
  std::string tail;  // the bytes before `offset`: a file rewritten since has other bytes there
};

// How far an EVTX file was read: up to the record `record_number`. The next read starts in the
// chunk at `chunk_offset`. Any 64-bit record number is kept: the column is a signed bigint,
// which holds the same bits.
struct EvtxPlace {
  std::uint64_t record_number = 0;
  std::uint64_t chunk_offset = 0;
};

// Where an entry stands in one of its files, stored in audit_read_positions. A file is known
// by its inode and `head`: an XML file's first bytes, an EVTX file's identity.
struct FilePosition {
  std::uint64_t inode = 0;
  std::string head;
  std::string name;  // the path it was last seen at
  // The size and modification time (in nanoseconds) the file had when it was read to its
  // end. A file that still has them has nothing new. Nullopt while a read goes on.
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime_ns;
  std::variant<XmlPlace, EvtxPlace> place;

  const XmlPlace* xml() const { return std::get_if<XmlPlace>(&place); }
  const EvtxPlace* evtx() const { return std::get_if<EvtxPlace>(&place); }
};

// Stores `rows` and the position `at` of the entry (`auditlog_svm`, `auditlog_log`) in one
// transaction, and commits. The same transaction appends the link of the rows really stored to
// the SVM's chain (audit_chain), when it stored any. The rows are tagged with `auditlog_svm`. A row
// whose key is stored already is skipped. A row that the table refuses is logged at ERROR ("[{svm}]
// Database insertion error for event ID {id}: {error}") and left out. Returns the store's part
// of a tally: each row counted once, as stored now, stored already, refused or expired.
//
// Throws DbError when the batch cannot be stored: a failure that is not a row's own, so it
// holds for all the rows at once. Then nothing of the batch is stored, the position included.
//
// On a table partitioned by sql/partitioned.sql, the retention drops old partitions. An
// event older than the oldest partition is left out and counted in `expired`. One WARNING
// per batch tells them ("[{svm}] {n} events older than what audit_events keeps were left
// out, the first: ..."). The rest of the batch and the position are stored.
events::Tally store_batch(PgConnection& conn, const std::vector<events::EventRow>& rows,
                          std::string_view auditlog_svm, std::string_view auditlog_log,
                          const FilePosition& at);

// The rows of one file of an entry on their way to the table. They are sent to the server as
// they come (COPY), so the server stores them while the reader reads on. They are committed
// in batches, each with the position it reaches. The rows of the open batch are kept until
// its commit.
//
// A batch may meet a row's own failure: an event stored already, or a value the table
// refuses. It is then rolled back and stored again the careful way, as store_batch does:
// stored events skipped, refused rows logged and left out. Every later batch of the file
// goes the careful way too.
//
// Destroyed with a batch open (an error on its way up), it closes the connection. That
// leaves the batch and its position unstored.
class BatchWriter {
 public:
  BatchWriter(PgConnection& conn, std::string_view auditlog_svm, std::string_view auditlog_log);
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Adds `rows` (moved from) to the open batch, beginning one when none is open. Throws
  // DbError when the connection fails.
  void send(std::vector<events::EventRow>& rows);

  // The rows of the open batch.
  const std::vector<events::EventRow>& pending() const { return rows_; }

  // Stores the open batch (possibly empty) with the position `at` and commits, as
  // store_batch does, with the same outcomes and errors.
  events::Tally commit(const FilePosition& at);

 private:
  class Copy;
  PgConnection& conn_;
  std::string svm_;
  std::string log_;
  std::vector<events::EventRow> rows_;
  std::unique_ptr<Copy> copy_;
  std::unique_ptr<detail::ChainLink> chain_;  // the open batch's link
  bool careful_ = false;
};

// The positions of the entry in its files. Throws DbError.
std::vector<FilePosition> read_positions(PgConnection& conn, std::string_view auditlog_svm,
                                         std::string_view auditlog_log);

// The positions of every entry, read in one query at the start of a processing run, so that
// an entry with nothing new costs no query of its own.
struct RunPositions {
  // By entry (auditlog_svm, auditlog_log), each in the order read_positions gives.
  std::map<std::pair<std::string, std::string>, std::vector<FilePosition>> entries;
  // By SVM name: how many positions it has and when the last of them was saved. A position
  // saved or forgotten since (rows stored for the SVM, by this collector or another) changes
  // it.
  std::map<std::string, std::string> stamps;

  // The entry's positions, or nullptr when it has none.
  const std::vector<FilePosition>* of(const std::string& svm, const std::string& log) const;
  // The SVM's stamp; empty when it has no position.
  std::string stamp(const std::string& svm) const;
};

// The positions of every entry. Throws DbError.
RunPositions read_all_positions(PgConnection& conn);

// Forgets the entry's positions in files that are gone. Commits. Throws DbError.
void forget_position(PgConnection& conn, std::string_view auditlog_svm,
                     std::string_view auditlog_log, const FilePosition& position);

// The lock that keeps instances sharing a database from reading the same entry at the same
// time. It belongs to the session, so it spans the entry's several transactions.
class EntryLock {
 public:
  // Tries to take the entry's lock; held() says whether it did (another session holds it
  // otherwise). Throws DbError.
  EntryLock(PgConnection& conn, std::string_view auditlog_svm, std::string_view auditlog_log);
  // Still held (an error on its way up), it cannot be released without waiting on the
  // server. It closes the connection instead, which ends the lock with the session.
  ~EntryLock();
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

  bool held() const { return held_; }
  // Releases the lock and commits. Throws DbError.
  void release();

 private:
  PgConnection& conn_;
  std::string key_;
  bool held_ = false;
};

// How long the session that holds the entry's lock has been connected. Nullopt when none is
// seen: it ended meanwhile, or its role's sessions are hidden from this one. A session of an
// instance that vanished keeps the lock until the server notices. It does within minutes,
// since connect() sets the session's keepalives. Throws DbError.
std::optional<std::chrono::seconds> entry_lock_holder_age(PgConnection& conn,
                                                          std::string_view auditlog_svm,
                                                          std::string_view auditlog_log);

}  // namespace store
