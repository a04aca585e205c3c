// Storing rows with INSERT: several rows per statement while none fails, one by one behind a
// savepoint once one does. The careful path of the positions ingest and the plain table's
// only one.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>

#include "common/log.h"
#include "store/chain.h"
#include "store/detail.h"

namespace store {

namespace {

using namespace detail;

// The most rows that one statement of the fast path inserts. Rows with the same columns that
// come one after another are inserted several at a time (64, 16, 4 or 1). That saves the
// server most of its per-statement work. 1 makes it one statement per row.
constexpr std::size_t ROWS_PER_STATEMENT = 64;
// The protocol's limit on the parameters of one statement.
constexpr std::size_t MAX_PARAMETERS = 65535;

// The tag column, the key column and the unique key's index (as sql/schema.sql names it).
const std::string ROW_COLUMNS_QUERY =
    "SELECT"
    " EXISTS (SELECT 1 FROM pg_catalog.pg_attribute"
    "  WHERE attrelid = pg_catalog.to_regclass('audit_events')"
    "  AND attname = 'auditlog_svm' AND attnum > 0 AND NOT attisdropped),"
    " EXISTS (SELECT 1 FROM pg_catalog.pg_attribute"
    "  WHERE attrelid = pg_catalog.to_regclass('audit_events')"
    "  AND attname = 'event_key' AND attnum > 0 AND NOT attisdropped),"
    " to_regclass('audit_events_event_key_idx') IS NOT NULL";

const std::string SAVEPOINT = "SAVEPOINT svmac_row";
const std::string RELEASE = "RELEASE SAVEPOINT svmac_row";
const std::string UNDO = "ROLLBACK TO SAVEPOINT svmac_row";

// The column list of a row's statement: its columns in the row's order, then the tag, then
// the key.
std::string column_list(const events::EventRow& row, bool tagged, bool keyed) {
  std::string names;
  for (const auto& field : row) {
    if (!names.empty()) names += ", ";
    names += quote_identifier(field.column);
  }
  if (tagged) names += (names.empty() ? "" : ", ") + quote_identifier(TAG_COLUMN);
  if (keyed) names += (names.empty() ? "" : ", ") + quote_identifier(KEY_COLUMN);
  return names;
}

// "INSERT INTO audit_events (columns) VALUES (...)" with `rows` lists of `n` placeholders.
// With `skip_stored`, a row whose key is stored already is skipped without an error. The
// unique key's index is the one arbiter: a deferrable constraint cannot be one.
std::string insert_statement(const std::string& columns, std::size_t n, std::size_t rows,
                             bool skip_stored) {
  std::string values;
  std::size_t mark = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    values += r == 0 ? "(" : ", (";
    for (std::size_t k = 0; k < n; ++k) values += fmt::format("{}${}", k == 0 ? "" : ", ", ++mark);
    values += ")";
  }
  return fmt::format(
      "INSERT INTO audit_events ({}) VALUES {}{}", columns, values,
      skip_stored ? " ON CONFLICT (auditlog_svm, time_created, event_key) DO NOTHING" : "");
}

bool same_columns(const events::EventRow& a, const events::EventRow& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].column != b[i].column) return false;
  }
  return true;
}

// The rows of one insert with their statements:
// - one column list per distinct list of columns;
// - statements for one or several rows of a list;
// - their parameters, on demand.
class Batch {
 public:
  // `keyed`: each row carries its key; `skip_stored`: one whose key is stored is skipped.
  Batch(const std::vector<events::EventRow>& rows, std::optional<std::string> tag,
        bool keyed = false, bool skip_stored = false)
      : rows_(rows), tag_(std::move(tag)), keyed_(keyed), skip_stored_(skip_stored) {
    std::unordered_map<std::string, std::uint32_t> known;
    list_of_.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Rows of one event type come in runs; only a change of columns costs a lookup.
      if (i > 0 && same_columns(rows[i], rows[i - 1])) {
        list_of_.push_back(list_of_.back());
        continue;
      }
      std::string columns = column_list(rows[i], tagged(rows[i]), keyed_);
      auto [it, added] = known.try_emplace(columns, static_cast<std::uint32_t>(lists_.size()));
      if (added) {
        std::size_t width = rows[i].size() + (tagged(rows[i]) ? 1 : 0) + (keyed_ ? 1 : 0);
        lists_.push_back({std::move(columns), std::max<std::size_t>(width, 1), {}});
      }
      list_of_.push_back(it->second);
    }
  }

  std::size_t size() const { return rows_.size(); }

  // How many rows from `first` on share its column list, at most `limit` and never more
  // than one statement can take parameters for.
  std::size_t run(std::size_t first, std::size_t limit) const {
    limit = std::min(limit, MAX_PARAMETERS / lists_[list_of_[first]].width);
    std::size_t n = 1;
    while (n < limit && first + n < rows_.size() && list_of_[first + n] == list_of_[first]) ++n;
    return n;
  }

  // The statement that inserts `rows` rows from `first` on (all with the same columns).
  const std::string& sql(std::size_t first, std::size_t rows = 1) {
    List& list = lists_[list_of_[first]];
    std::string& text = list.statements[rows];
    if (text.empty()) text = insert_statement(list.columns, list.width, rows, skip_stored_);
    return text;
  }

  // The parameters of `rows` rows from `first` on, valid until the next call.
  const Params& params(std::size_t first, std::size_t rows = 1) {
    params_.clear();
    std::size_t timestamps = 0;
    for (std::size_t i = first; i < first + rows; ++i) {
      for (const auto& field : rows_[i]) {
        if (std::holds_alternative<events::Timestamp>(field.value)) ++timestamps;
      }
    }
    if (keyed_) timestamps += rows;                          // room for the keys too
    scratch_.resize(std::max(scratch_.size(), timestamps));  // no reallocation below
    std::size_t next_scratch = 0;
    for (std::size_t i = first; i < first + rows; ++i) {
      const events::EventRow& row = rows_[i];
      for (const auto& field : row) {
        if (const auto* text = std::get_if<std::string>(&field.value)) {
          params_.push_back(text->c_str());
        } else if (const auto* t = std::get_if<events::Timestamp>(&field.value)) {
          std::string& formatted = scratch_[next_scratch++];
          formatted = events::format_timestamp(*t);
          params_.push_back(formatted.c_str());
        } else {
          params_.push_back(nullptr);
        }
      }
      if (tagged(row)) params_.push_back(tag_->c_str());
      if (keyed_) {
        std::string& key = scratch_[next_scratch++];
        key = event_key(row);
        params_.push_back(key.c_str());
      }
    }
    return params_;
  }

  std::string event_id(std::size_t i) const {
    const events::Value* id = events::find(rows_[i], "event_id");
    if (id == nullptr) return "(none)";
    if (const auto* text = std::get_if<std::string>(id)) return *text;
    if (const auto* t = std::get_if<events::Timestamp>(id)) return events::format_timestamp(*t);
    return "(none)";
  }

 private:
  struct List {
    std::string columns;
    std::size_t width;                                        // parameters per row
    std::unordered_map<std::size_t, std::string> statements;  // rows -> text
  };

  bool tagged(const events::EventRow& row) const {
    return tag_.has_value() && events::find(row, TAG_COLUMN) == nullptr;
  }

  const std::vector<events::EventRow>& rows_;
  std::optional<std::string> tag_;
  bool keyed_;
  bool skip_stored_;
  std::vector<List> lists_;
  std::vector<std::uint32_t> list_of_;
  Params params_;
  std::vector<std::string> scratch_;
};
// The error of an event that no partition holds and that the retention no longer keeps (the
// trigger of sql/partitioned.sql). A row error of its own class.
constexpr std::string_view EXPIRED_SQLSTATE = "23R01";

// The earliest time that the table keeps, from the function of sql/partitioned.sql; NULL
// when it keeps every event. A table made by an earlier version of the script has no such
// function: its trigger refuses what the oldest partition does not hold.
const std::string KEPT_FROM_QUERY = "SELECT audit_events_kept_from('audit_events')";
const std::string HAS_KEPT_FROM_QUERY =
    "SELECT pg_catalog.to_regprocedure('audit_events_kept_from(regclass)') IS NOT NULL";
const std::string OLDEST_PARTITION_QUERY =
    "SELECT min(substring(pg_catalog.pg_get_expr(c.relpartbound, c.oid)"
    " FROM 'FROM \\(''([^'']*)''\\)')::timestamptz)"
    " FROM pg_catalog.pg_inherits i JOIN pg_catalog.pg_class c ON c.oid = i.inhrelid"
    " WHERE i.inhparent = pg_catalog.to_regclass('audit_events')";

// Rows left out because no partition holds their time: counted, and told once per batch.
struct Expired {
  std::vector<bool> skip;         // by row index: older than the oldest partition, not sent
  std::vector<std::size_t> rows;  // the indices of all of them, sent or not
  std::size_t count = 0;
  std::string first_message;  // what the first one met

  void warn(std::string_view svm) const {
    if (count == 0) return;
    logging::warning(fmt::format(
        "[{}] {} events older than what audit_events keeps were left out, the first: {}", svm,
        count, logging::escaped(first_message)));
  }
};

void log_row_error(std::string_view svm, const Batch& batch, std::size_t row,
                   std::string_view message) {
  logging::error(fmt::format("[{}] Database insertion error for event ID {}: {}", svm,
                             batch.event_id(row), logging::escaped(message)));
}

// Every row and the commit in one pipeline: the fast way when no row fails. Any failure
// makes the caller undo it all, so several rows may share a statement here; a failure is
// tagged with the first row of its statement.
// Statements sent after the rows and before the commit, in the same transaction.
using Epilogue = std::function<void(Pipeline&, std::size_t tag)>;

std::optional<Pipeline::Failure> insert_all_at_once(PgConnection& conn, Batch& batch,
                                                    std::uint64_t& stored,
                                                    const Epilogue& epilogue = {}) {
  Pipeline pipeline(conn);
  for (std::size_t i = 0; i < batch.size() && !pipeline.failed();) {
    std::size_t run = batch.run(i, ROWS_PER_STATEMENT);
    std::size_t rows = 1;
    while (rows * 4 <= run) rows *= 4;
    pipeline.exec_prepared(batch.sql(i, rows), batch.params(i, rows), i, true);
    i += rows;
  }
  if (epilogue && !pipeline.failed()) epilogue(pipeline, COMMIT_TAG);
  if (!pipeline.failed()) pipeline.commit(COMMIT_TAG);
  auto failure = pipeline.sync();
  stored = pipeline.affected_rows();
  return failure;
}

// Each row between a savepoint and its release, so that a refused row is undone alone and
// the rows around it stay. Still pipelined: the rows up to the next refused one go in one
// round trip. Does not commit.
// - A refused row: one ERROR line, and its index goes to `refused`.
// - Returns the number stored.
// - Throws BatchError for a failure that is not the row's own.
// - Throws DbError when a refused row cannot be undone.
std::size_t insert_one_by_one(PgConnection& conn, Batch& batch, std::string_view svm,
                              std::vector<std::size_t>& refused, Expired& expired) {
  Pipeline pipeline(conn);
  std::size_t next = 0;
  bool undo = false;
  while (next < batch.size() || undo) {
    if (undo) {
      pipeline.exec(UNDO, {}, UNDO_TAG);
      pipeline.exec(RELEASE, {}, UNDO_TAG);
      undo = false;
    }
    std::size_t first = next;
    for (std::size_t i = first; i < batch.size() && !pipeline.failed(); ++i) {
      if (i < expired.skip.size() && expired.skip[i]) continue;
      pipeline.exec(SAVEPOINT, {}, i);
      pipeline.exec_prepared(batch.sql(i), batch.params(i), i, true);
      pipeline.exec(RELEASE, {}, i);
    }
    auto failure = pipeline.sync();
    if (!failure) break;
    if (failure->tag == UNDO_TAG) throw DbError(failure->message);
    if (!is_row_error(failure->sqlstate)) throw BatchError(failure->message);
    // The server skipped everything after the refused row; the rows before it are stored
    // (and counted as their results came back).
    if (failure->sqlstate == EXPIRED_SQLSTATE) {
      if (expired.count++ == 0) expired.first_message = failure->message;
      expired.rows.push_back(failure->tag);
    } else {
      log_row_error(svm, batch, failure->tag, failure->message);
      refused.push_back(failure->tag);
    }
    next = failure->tag + 1;
    undo = true;
  }
  return pipeline.affected_rows();
}

// The rows older than what the table keeps, when a batch met an event that the retention
// has dropped. They are left out before the rows are stored one by one. Otherwise a late
// archive outside the retention would cost a round trip per event. A row whose time expires
// meanwhile still meets the trigger, and is counted then.
Expired expired_rows(PgConnection& conn, const std::vector<events::EventRow>& rows,
                     const std::string& sqlstate) {
  Expired expired;
  if (sqlstate != EXPIRED_SQLSTATE) return expired;
  PgResult has = conn.exec(HAS_KEPT_FROM_QUERY);
  bool by_retention = std::string_view(PQgetvalue(has.get(), 0, 0)) == "t";
  PgResult r =
      conn.exec(by_retention ? KEPT_FROM_QUERY : OLDEST_PARTITION_QUERY, {}, ResultFormat::binary);
  std::optional<events::Timestamp> oldest = read_timestamp(conn.get(), r.get());
  conn.commit();
  if (!oldest) return expired;
  expired.skip.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto* t = std::get_if<events::Timestamp>(events::find(rows[i], "time_created"));
    if (t == nullptr || *t >= *oldest) continue;
    expired.skip[i] = true;
    expired.rows.push_back(i);
    if (expired.count++ == 0) {
      std::string time = events::format_timestamp(*t);
      std::string bound = events::format_timestamp(*oldest);
      expired.first_message =
          by_retention ? fmt::format(
                             "no partition of audit_events holds {} (the retention keeps "
                             "events from {} on)",
                             time, bound)
                       : fmt::format(
                             "no partition of audit_events holds {} (the oldest begins "
                             "at {})",
                             time, bound);
    }
  }
  return expired;
}

}  // namespace

events::Tally store_batch(PgConnection& conn, const std::vector<events::EventRow>& rows,
                          std::string_view auditlog_svm, std::string_view auditlog_log,
                          const FilePosition& at) {
  Batch batch(rows, std::string(auditlog_svm), true, true);
  PositionParams position(auditlog_svm, auditlog_log, at);
  ChainLink chain(auditlog_svm, auditlog_log);
  chain.note(rows);
  if (!rows.empty()) chain.begin(conn);
  Epilogue save_position = [&](Pipeline& pipeline, std::size_t tag) {
    if (chain.begun()) chain.append(pipeline, tag);
    pipeline.exec(SAVE_POSITION, position.params(), tag);
  };
  events::Tally result;
  auto failure = insert_all_at_once(conn, batch, result.stored, save_position);
  if (!failure) {
    result.already_stored = rows.size() - result.stored;
    return result;
  }
  if (failure->tag == COMMIT_TAG) throw DbError(failure->message);
  conn.rollback();
  // Every row would meet a failure that is not its own: it ends the batch at once.
  if (!is_row_error(failure->sqlstate)) throw BatchError(failure->message);
  // A row was refused: store the rows one by one.
  std::vector<std::size_t> refused;
  Expired expired = expired_rows(conn, rows, failure->sqlstate);
  chain.begin(conn);
  result.stored = insert_one_by_one(conn, batch, auditlog_svm, refused, expired);
  result.refused = refused.size();
  result.expired = expired.count;
  result.already_stored = rows.size() - result.stored - result.refused - result.expired;
  chain.append(conn);
  conn.exec(SAVE_POSITION, position.params());
  conn.commit();
  expired.warn(auditlog_svm);
  return result;
}

std::size_t insert_data_to_database(PgConnection& conn, const std::vector<events::EventRow>& rows,
                                    std::string_view auditlog_svm,
                                    std::vector<std::size_t>* refused, std::size_t* already_stored,
                                    bool* batch_failed) {
  bool ignored_failure = false;
  bool& failed = batch_failed != nullptr ? *batch_failed : ignored_failure;
  failed = false;
  std::vector<std::size_t> ignored;
  std::vector<std::size_t>& refused_rows = refused != nullptr ? *refused : ignored;
  refused_rows.clear();
  if (already_stored != nullptr) *already_stored = 0;
  if (rows.empty()) return 0;
  try {
    PgResult columns = conn.exec(ROW_COLUMNS_QUERY);
    bool tagged = std::strcmp(PQgetvalue(columns.get(), 0, 0), "t") == 0;
    // A row without its key on a table with keys is not constrained: its event would be
    // stored again once the table is read with positions.
    bool keyed = std::strcmp(PQgetvalue(columns.get(), 0, 1), "t") == 0;
    bool unique = std::strcmp(PQgetvalue(columns.get(), 0, 2), "t") == 0;
    Batch batch(rows, tagged ? std::optional<std::string>(auditlog_svm) : std::nullopt, keyed,
                keyed && unique);
    std::size_t count = 0;
    std::uint64_t stored = 0;
    if (auto failure = insert_all_at_once(conn, batch, stored); !failure) {
      count = stored;
    } else if (failure->tag == COMMIT_TAG) {
      throw DbError(failure->message);
    } else {
      // A row was refused, or the connection failed while it was on its way: undo the
      // batch and store it again row by row, which reports exactly the refused rows.
      try {
        conn.rollback();
      } catch (const DbError&) {
        // The connection is gone: the row was the one being inserted when it went, and
        // this failed rollback ends the batch.
        log_row_error(auditlog_svm, batch, failure->tag, failure->message);
        throw;
      }
      // Every row would meet the same failure: say so once.
      if (!is_row_error(failure->sqlstate)) throw BatchError(failure->message);
      Expired expired = expired_rows(conn, rows, failure->sqlstate);
      count = insert_one_by_one(conn, batch, auditlog_svm, refused_rows, expired);
      conn.commit();
      expired.warn(auditlog_svm);
      // Told once above, and refused all the same for the caller's counts.
      refused_rows.insert(refused_rows.end(), expired.rows.begin(), expired.rows.end());
      std::sort(refused_rows.begin(), refused_rows.end());
    }
    if (count > 0) logging::info(fmt::format("- Database Inserted {} rows", count));
    std::size_t skipped = rows.size() - count - refused_rows.size();
    if (skipped > 0) logging::info(fmt::format("- Already stored: {} events", skipped));
    if (already_stored != nullptr) *already_stored = skipped;
    return count;
  } catch (const BatchError& e) {
    logging::error(
        fmt::format("[{}] Database error for the whole batch of {} rows, none stored: {}",
                    auditlog_svm, rows.size(), logging::error_text(e.what())));
    failed = true;
    refused_rows.clear();
    conn.rollback();  // when this fails too (the connection is gone), it goes to the caller
    return 0;
  } catch (const DbError& e) {
    logging::error(fmt::format("[{}] General database error during insertion batch: {}",
                               auditlog_svm, logging::error_text(e.what())));
    failed = true;
    refused_rows.clear();
    conn.rollback();  // when this fails too (the connection is gone), it goes to the caller
    return 0;
  } catch (const std::exception& e) {
    logging::error_with_traceback(fmt::format("[{}] Unexpected error during database insertion: {}",
                                              auditlog_svm, logging::error_text(e.what())));
    refused_rows.clear();
    conn.rollback();
    return 0;
  }
}

}  // namespace store
