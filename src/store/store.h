// The event store: the table audit_events, the watermark and the batch insert.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/event_row.h"
#include "config/config.h"
#include "store/pg.h"

namespace store {

// Opens a connection from the database parameters: each member becomes the libpq parameter
// of its name ("database" becomes dbname); text is passed as it stands, numbers in decimal,
// booleans as 1 or 0, arrays and objects as their JSON text, and a null member is left out.
// The client encoding is always UTF8. Throws DbError (libpq's message, never a parameter's
// value) when it cannot connect, std::invalid_argument when `params` is not an object, and
// interrupt::Interrupted when SIGINT arrives while connecting.
PgConnection connect(const config::Json& params);

// The watermark for the SVM entry `auditlog_svm`: when audit_events has an auditlog_svm
// column, the newest time_created of that entry's rows and of untagged rows; otherwise the
// newest of the whole table. Reads the database parameters afresh and closes its connection
// on every path. nullopt when there is none (logged at INFO) or on a database error (logged
// at ERROR "Database error fetching max time: {e}"). A time_created that is not a point in
// time throws std::runtime_error; errors reading config.json and the interrupt go up too.
std::optional<events::Timestamp> fetch_database_time(std::string_view auditlog_svm);

// Inserts `rows` on `conn`, in order, in one transaction and commits it; tags each row with
// `auditlog_svm` when the table has that column. A refused row is logged at ERROR and left
// out while the others are stored. Returns the number of rows stored (INFO "- Database
// Inserted {count} rows" when above 0); 0 without touching `conn` for no rows, and 0 after
// rolling back when the commit or the connection fails, or on an unexpected error (ERROR,
// with traceback for the latter). When that rollback fails in turn (the connection is
// gone), its DbError goes to the caller. The interrupt goes up and leaves the transaction
// open for the caller's close to end. A failure that is not the row's own (no table, no
// INSERT privilege, a lost connection) ends the batch with one ERROR line for all its rows.
// When `refused` is given it receives the indices of the rows refused one by one (none when
// the batch ended as a whole). Database failures of the batch are counted for the metrics.
int insert_data_to_database(PgConnection& conn, std::vector<events::EventRow>& rows,
                            std::string_view auditlog_svm,
                            std::vector<std::size_t>* refused = nullptr);

}  // namespace store
