// What the table offers, and the newest event stored (the watermark).
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/log.h"
#include "store/detail.h"

namespace store {

namespace {

// pg_type OIDs of the two timestamp types (pg_type_d.h is a server header).
constexpr Oid TIMESTAMP_OID = 1114;
constexpr Oid TIMESTAMPTZ_OID = 1184;

// Microseconds from 1970-01-01 to 2000-01-01, the server's epoch for binary timestamps.
constexpr std::int64_t SERVER_EPOCH_US = 946'684'800'000'000;

const std::string MAX_TIME_QUERY = "SELECT MAX(time_created) FROM audit_events";
// Rows without a tag (stored before the column existed, or by a writer that does not fill
// it) may come from any entry, so they bound every entry's watermark.
const std::string MAX_TIME_FOR_SVM_QUERY =
    "SELECT GREATEST("
    "(SELECT MAX(time_created) FROM audit_events WHERE auditlog_svm = $1), "
    "(SELECT MAX(time_created) FROM audit_events WHERE auditlog_svm IS NULL))";
// The same from `$2` on. A constant bound lets the planner of a table partitioned by time
// leave out the partitions before it: their number, not the rows, is what planning costs.
const std::string MAX_TIME_FOR_SVM_SINCE_QUERY =
    "SELECT GREATEST("
    "(SELECT MAX(time_created) FROM audit_events WHERE auditlog_svm = $1 AND time_created >= $2), "
    "(SELECT MAX(time_created) FROM audit_events WHERE auditlog_svm IS NULL AND time_created >= "
    "$2))";
const std::string HAS_TAG_COLUMN_QUERY =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_attribute"
    " WHERE attrelid = pg_catalog.to_regclass('audit_events')"
    " AND attname = 'auditlog_svm' AND attnum > 0 AND NOT attisdropped)";
const std::string MAX_UNTAGGED_TIME_QUERY =
    "SELECT MAX(time_created) FROM audit_events WHERE auditlog_svm IS NULL";
// The tag column, the event key with its unique index, the positions table (as it is since
// it holds EVTX record numbers), and the column of all Data items.
const std::string FEATURES_QUERY =
    "SELECT"
    " EXISTS (SELECT 1 FROM pg_catalog.pg_attribute"
    "  WHERE attrelid = pg_catalog.to_regclass('audit_events')"
    "  AND attname = 'auditlog_svm' AND attnum > 0 AND NOT attisdropped),"
    " EXISTS (SELECT 1 FROM pg_catalog.pg_index i JOIN pg_catalog.pg_attribute a"
    "  ON a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey)"
    "  WHERE i.indrelid = pg_catalog.to_regclass('audit_events') AND i.indisunique"
    "  AND a.attname = 'event_key' AND NOT a.attisdropped),"
    " EXISTS (SELECT 1 FROM pg_catalog.pg_attribute"
    "  WHERE attrelid = pg_catalog.to_regclass('audit_read_positions')"
    "  AND attname = 'record_number' AND attnum > 0 AND NOT attisdropped),"
    " EXISTS (SELECT 1 FROM pg_catalog.pg_attribute"
    "  WHERE attrelid = pg_catalog.to_regclass('audit_events')"
    "  AND attname = 'event_data' AND attnum > 0 AND NOT attisdropped)";

// Resolved the way the statements below resolve the table name.
bool has_tag_column(PgConnection& conn) {
  PgResult r = conn.exec(HAS_TAG_COLUMN_QUERY);
  return PQntuples(r.get()) == 1 && std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
}

}  // namespace

namespace detail {

std::optional<events::Timestamp> read_timestamp(PGconn* conn, const PGresult* r) {
  if (PQntuples(r) == 0 || PQgetisnull(r, 0, 0)) return std::nullopt;
  Oid type = PQftype(r, 0);
  if (type != TIMESTAMP_OID && type != TIMESTAMPTZ_OID) {
    throw std::runtime_error(fmt::format(
        "time_created is not a point in time: the server gave a value of type OID {}", type));
  }
  const char* on = PQparameterStatus(conn, "integer_datetimes");
  if (PQgetlength(r, 0, 0) != 8 || (on != nullptr && std::strcmp(on, "on") != 0)) {
    throw std::runtime_error("time_created: the server's binary timestamp is not 64-bit integer");
  }
  std::uint64_t raw = 0;
  for (int i = 0; i < 8; ++i) {
    raw = (raw << 8) | static_cast<unsigned char>(PQgetvalue(r, 0, 0)[i]);
  }
  // Both types count microseconds from 2000-01-01: the instant for timestamptz, the UTC
  // clock time for a column without time zone, which is taken as UTC.
  auto us = static_cast<std::int64_t>(raw);
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  if (us == max || us == std::numeric_limits<std::int64_t>::min()) {
    throw std::runtime_error(
        fmt::format("time_created is {}infinity, not a point in time", us == max ? "" : "-"));
  }
  if (us > max - SERVER_EPOCH_US) throw std::range_error("time_created is out of range");
  return events::Timestamp{std::chrono::microseconds{us + SERVER_EPOCH_US}};
}

}  // namespace detail

using detail::read_timestamp;

std::optional<events::Timestamp> newest_stored_time(PgConnection& conn,
                                                    std::string_view auditlog_svm) {
  std::string svm(auditlog_svm);
  // Binary results carry the instant itself, whatever the session's time zone.
  PgResult max = has_tag_column(conn)
                     ? conn.exec(MAX_TIME_FOR_SVM_QUERY, {svm.c_str()}, ResultFormat::binary)
                     : conn.exec(MAX_TIME_QUERY, {}, ResultFormat::binary);
  return read_timestamp(conn.get(), max.get());  // a bad value is no DbError
}

std::optional<events::Timestamp> newest_stored_time(PgConnection& conn,
                                                    std::string_view auditlog_svm,
                                                    events::Timestamp since) {
  std::string svm(auditlog_svm);
  std::string from = events::format_timestamp(since);
  PgResult max =
      conn.exec(MAX_TIME_FOR_SVM_SINCE_QUERY, {svm.c_str(), from.c_str()}, ResultFormat::binary);
  return read_timestamp(conn.get(), max.get());
}

std::optional<events::Timestamp> newest_untagged_time(PgConnection& conn) {
  PgResult max = conn.exec(MAX_UNTAGGED_TIME_QUERY, {}, ResultFormat::binary);
  return read_timestamp(conn.get(), max.get());
}

TableFeatures table_features(PgConnection& conn) {
  PgResult r = conn.exec(FEATURES_QUERY);
  auto yes = [&](int column) { return std::strcmp(PQgetvalue(r.get(), 0, column), "t") == 0; };
  TableFeatures features;
  features.tag_column = yes(0);
  features.exactly_once = yes(0) && yes(1) && yes(2);
  features.needs_upgrade = yes(1) && !features.exactly_once;
  features.event_data = yes(3);
  return features;
}

std::optional<events::Timestamp> fetch_database_time(PgConnection& conn,
                                                     std::string_view auditlog_svm, bool& failed) {
  try {
    auto latest = newest_stored_time(conn, auditlog_svm);
    if (latest) {
      logging::debug(
          fmt::format("Latest database time fetched: {}", events::format_timestamp(*latest)));
      return latest;
    }
    logging::info("No data found in database or time_created is NULL. Will process all events.");
    return std::nullopt;
  } catch (const DbError& e) {
    logging::error(
        fmt::format("Database error fetching max time: {}", logging::error_text(e.what())));
    failed = true;
    return std::nullopt;
  }
}

std::optional<events::Timestamp> fetch_database_time(std::string_view auditlog_svm) {
  std::optional<PgConnection> conn;  // closed on every path below
  try {
    conn.emplace(connect(config::get_db_params(), config::database_stall_timeout()));
  } catch (const DbError& e) {
    logging::error(
        fmt::format("Database error fetching max time: {}", logging::error_text(e.what())));
    return std::nullopt;
  }
  bool failed = false;
  return fetch_database_time(*conn, auditlog_svm, failed);
}

}  // namespace store
