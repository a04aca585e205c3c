// The event store: the table audit_events, the watermark and the batch insert.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/event_row.h"
#include "config/config.h"
#include "store/pg.h"

namespace store {

// Opens a connection from the database parameters ("database" becomes dbname). Throws
// DbError (libpq's message) when it cannot; interruptible while connecting.
PgConnection connect(const config::Json& params);

// The newest time_created of the rows stored for `auditlog_svm` when the table has an
// auditlog_svm column, else of the whole table; nullopt when there is none or on a database
// error (logged at ERROR). A value that is not a point in time throws a non-DbError.
std::optional<events::Timestamp> fetch_database_time(std::string_view auditlog_svm);

// Inserts `rows` on `conn` in one transaction; a refused row is logged and left out while
// the others are stored. Returns the number of rows stored. Tags each row with
// `auditlog_svm` when the table has that column.
int insert_data_to_database(PgConnection& conn, std::vector<events::EventRow>& rows,
                            std::string_view auditlog_svm);

}  // namespace store
