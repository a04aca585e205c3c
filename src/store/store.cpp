#include "store/store.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "common/log.h"
#include "metrics/metrics.h"

namespace store {
namespace {

// The column that says which SVM entry a row came from, where the table has it.
constexpr std::string_view TAG_COLUMN = "auditlog_svm";

// pg_type OIDs of the two timestamp types (pg_type_d.h is a server header).
constexpr Oid TIMESTAMP_OID = 1114;
constexpr Oid TIMESTAMPTZ_OID = 1184;

// Microseconds from 1970-01-01 to 2000-01-01, the server's epoch for binary timestamps.
constexpr std::int64_t SERVER_EPOCH_US = 946'684'800'000'000;

// The most rows that one statement of the fast path inserts. Rows with the same columns that
// come one after another are inserted several at a time (64, 16, 4 or 1), which saves the
// server most of its per-statement work. 1 makes it one statement per row.
constexpr std::size_t ROWS_PER_STATEMENT = 64;
// The protocol's limit on the parameters of one statement.
constexpr std::size_t MAX_PARAMETERS = 65535;

// Pipeline tags that stand for no row.
constexpr std::size_t COMMIT_TAG = std::numeric_limits<std::size_t>::max();
constexpr std::size_t UNDO_TAG = COMMIT_TAG - 1;

const std::string MAX_TIME_QUERY = "SELECT MAX(time_created) FROM audit_events";
// Rows without a tag (stored before the column existed, or by a writer that does not fill
// it) may come from any entry, so they bound every entry's watermark.
const std::string MAX_TIME_FOR_SVM_QUERY =
    "SELECT GREATEST("
    "(SELECT MAX(time_created) FROM audit_events WHERE auditlog_svm = $1), "
    "(SELECT MAX(time_created) FROM audit_events WHERE auditlog_svm IS NULL))";
const std::string HAS_TAG_COLUMN_QUERY =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_attribute"
    " WHERE attrelid = pg_catalog.to_regclass('audit_events')"
    " AND attname = 'auditlog_svm' AND attnum > 0 AND NOT attisdropped)";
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

const std::string MAX_UNTAGGED_TIME_QUERY =
    "SELECT MAX(time_created) FROM audit_events WHERE auditlog_svm IS NULL";
// The tag column, the event key with its unique index, and the positions table (as it is since
// it holds EVTX record numbers).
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
    "  AND attname = 'record_number' AND attnum > 0 AND NOT attisdropped)";

const std::string SAVE_POSITION =
    "INSERT INTO audit_read_positions (auditlog_svm, auditlog_log, file_inode, head, prologue,"
    " byte_offset, tail, file_size, file_name, record_number, file_mtime_ns, updated_at)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, now())"
    " ON CONFLICT (auditlog_svm, auditlog_log, file_inode, head) DO UPDATE SET"
    " prologue = EXCLUDED.prologue, byte_offset = EXCLUDED.byte_offset, tail = EXCLUDED.tail,"
    " file_size = EXCLUDED.file_size, file_name = EXCLUDED.file_name,"
    " record_number = EXCLUDED.record_number, file_mtime_ns = EXCLUDED.file_mtime_ns,"
    " updated_at = now()";
const std::string READ_POSITIONS =
    "SELECT file_inode, head, prologue, byte_offset, tail, file_size, file_name, record_number,"
    " file_mtime_ns"
    " FROM audit_read_positions WHERE auditlog_svm = $1 AND auditlog_log = $2"
    " ORDER BY updated_at";
const std::string FORGET_POSITION =
    "DELETE FROM audit_read_positions WHERE auditlog_svm = $1 AND auditlog_log = $2"
    " AND file_inode = $3 AND head = $4";
// Session-level, so that it spans the several transactions of one entry's ingest.
const std::string TRY_LOCK_ENTRY =
    "SELECT pg_try_advisory_lock(hashtext('svm-audit-collector'), hashtext($1))";
// How long the session that holds an entry's lock has been connected (pg_locks shows the two
// keys of an advisory lock as classid and objid, as unsigned numbers). NULL when it cannot
// be seen: no such session any more, or one of a role whose sessions this one may not see.
const std::string ENTRY_LOCK_HOLDER_AGE =
    "SELECT floor(extract(epoch FROM now() - a.backend_start))::bigint"
    " FROM pg_catalog.pg_locks l JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid"
    " WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 2"
    " AND l.database = (SELECT oid FROM pg_catalog.pg_database"
    "  WHERE datname = pg_catalog.current_database())"
    " AND l.classid = hashtext('svm-audit-collector')::oid AND l.objid = hashtext($1)::oid"
    " AND a.backend_start IS NOT NULL";
const std::string UNLOCK_ENTRY =
    "SELECT pg_advisory_unlock(hashtext('svm-audit-collector'), hashtext($1))";

std::string entry_lock_key(std::string_view svm, std::string_view log) {
  return fmt::format("{}\n{}", svm, log);
}

// bytea in the text form that the server reads and writes.
std::string to_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + 2 * bytes.size());
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

std::string from_hex(std::string_view text) {
  if (text.substr(0, 2) != "\\x" || text.size() % 2 != 0) {
    throw std::runtime_error("unexpected bytea text from the server");
  }
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  out.reserve(text.size() / 2 - 1);
  for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
  }
  return out;
}

// The parameters of SAVE_POSITION (and the first four, the key, of FORGET_POSITION).
class PositionParams {
 public:
  // The record_number column is a signed bigint: a record number of 2^63 or more is kept as
  // the same 64 bits, and read back the same way.
  PositionParams(std::string_view svm, std::string_view log, const FilePosition& p)
      : text_{std::string(svm),
              std::string(log),
              std::to_string(static_cast<std::int64_t>(p.inode)),
              to_hex(p.head),
              to_hex(p.prologue),
              std::to_string(p.offset),
              to_hex(p.tail),
              p.size ? std::to_string(*p.size) : std::string(),
              p.name,
              p.record_number ? std::to_string(static_cast<std::int64_t>(*p.record_number))
                              : std::string(),
              p.mtime_ns ? std::to_string(*p.mtime_ns) : std::string()},
        null_{!p.size, false, !p.record_number, !p.mtime_ns} {}

  Params params() const {
    Params out;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      bool null = i >= 7 && null_[i - 7];
      out.push_back(null ? nullptr : text_[i].c_str());
    }
    return out;
  }
  Params key_params() const {
    return {text_[0].c_str(), text_[1].c_str(), text_[2].c_str(), text_[3].c_str()};
  }

 private:
  std::array<std::string, 11> text_;
  std::array<bool, 4> null_;  // of the nullable parameters, from the eighth on
};

const std::string SAVEPOINT = "SAVEPOINT svmac_row";
const std::string RELEASE = "RELEASE SAVEPOINT svmac_row";
const std::string UNDO = "ROLLBACK TO SAVEPOINT svmac_row";

// A database parameter as libpq takes it: text as it stands, numbers in decimal, booleans
// as 1 or 0 (libpq's switches are integers), arrays and objects as their JSON text; null
// leaves the parameter out.
std::optional<std::string> parameter_text(const config::Json& value) {
  switch (value.type()) {
    case config::Json::value_t::null:
      return std::nullopt;
    case config::Json::value_t::string:
      return value.get<std::string>();
    case config::Json::value_t::boolean:
      return value.get<bool>() ? "1" : "0";
    default:
      return value.dump();
  }
}

// A server or a network that vanishes without closing the connection (a host switched off, a
// firewall that drops everything) would leave a wait on it unended, and the server would
// keep the session, with its entry lock, for hours. TCP keepalives end an idle connection
// whose peer is gone, and tcp_user_timeout one whose sent data is never acknowledged (libpq
// applies them to TCP connections only). The configuration may set each of them.
constexpr std::pair<const char*, const char*> LIVENESS_DEFAULTS[] = {
    {"keepalives", "1"},           {"keepalives_idle", "30"},  // seconds
    {"keepalives_interval", "10"},                             // seconds
    {"keepalives_count", "3"},                                 //
    {"tcp_user_timeout", "60000"},                             // milliseconds
};

// The server's side of the same: its session ends within as long once this client is gone,
// and releases its entry lock, so that the next cycle (of this or another instance) can
// read the entry. The session takes the client's values, as configured.
const std::string SERVER_LIVENESS =
    "SELECT set_config('tcp_keepalives_idle', $1, false),"
    " set_config('tcp_keepalives_interval', $2, false),"
    " set_config('tcp_keepalives_count', $3, false),"
    " set_config('tcp_user_timeout', $4, false)";

void bound_server_waits(PgConnection& conn) {
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(PQconninfo(conn.get()),
                                                                         PQconninfoFree);
  std::array<std::string, 4> values;
  const std::array<std::string_view, 4> keywords = {"keepalives_idle", "keepalives_interval",
                                                    "keepalives_count", "tcp_user_timeout"};
  for (const PQconninfoOption* o = options.get(); o != nullptr && o->keyword != nullptr; ++o) {
    for (std::size_t i = 0; i < keywords.size(); ++i) {
      if (keywords[i] == o->keyword && o->val != nullptr) values[i] = o->val;
    }
  }
  Params params;
  for (std::string& value : values) {
    if (value.empty()) value = "0";  // the server's own default
    params.push_back(value.c_str());
  }
  conn.exec(SERVER_LIVENESS, params);
  conn.commit();
}

// Resolved the way the statements below resolve the table name.
bool has_tag_column(PgConnection& conn) {
  PgResult r = conn.exec(HAS_TAG_COLUMN_QUERY);
  return PQntuples(r.get()) == 1 && std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
}

// The one value of a binary result as a UTC instant, nullopt for no row or NULL. Throws
// std::runtime_error (no DbError) when the value is not a point in time.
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

std::string quote_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (char ch : name) {
    if (ch == '"') quoted += '"';
    quoted += ch;
  }
  return quoted + '"';
}

// The columns that an event's key covers, in the order of audit_event_key() in
// sql/schema.sql: every column of a row but time_created.
constexpr std::array<std::string_view, 40> KEY_COLUMNS = {"event_id",
                                                          "event_name",
                                                          "version",
                                                          "source",
                                                          "level",
                                                          "opcode",
                                                          "keywords",
                                                          "result",
                                                          "correlation",
                                                          "channel",
                                                          "computer",
                                                          "computer_uuid",
                                                          "security",
                                                          "subject_ip",
                                                          "subject_user_sid",
                                                          "subject_domain_name",
                                                          "subject_user_name",
                                                          "subject_port",
                                                          "object_server",
                                                          "object_type",
                                                          "handle_id",
                                                          "object_name",
                                                          "access_list",
                                                          "access_mask",
                                                          "desired_access",
                                                          "attributes",
                                                          "information_set",
                                                          "information_requested",
                                                          "old_sd",
                                                          "new_sd",
                                                          "ip_address",
                                                          "ip_port",
                                                          "target_user_sid",
                                                          "target_username",
                                                          "target_domain_name",
                                                          "authentication_package_name",
                                                          "logon_type",
                                                          "status",
                                                          "failure_reason",
                                                          "failure_reason_string"};
constexpr std::string_view KEY_COLUMN = "event_key";

// Characters in UTF-8 text, as the server's length() counts them.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The values of a row in the order of COPY_COLUMNS: time_created, then the key's columns;
// nullptr for a column the row does not fill. Another column is a logic_error, unless
// `others_allowed` (a statement names it, and the server refuses it when the table lacks it).
constexpr std::size_t ROW_COLUMNS = 1 + KEY_COLUMNS.size();
using RowValues = std::array<const events::Value*, ROW_COLUMNS>;

RowValues values_of(const events::EventRow& row, bool others_allowed = false) {
  static const std::unordered_map<std::string_view, std::size_t> index = [] {
    std::unordered_map<std::string_view, std::size_t> out{{"time_created", 0}};
    for (std::size_t i = 0; i < KEY_COLUMNS.size(); ++i) out.emplace(KEY_COLUMNS[i], i + 1);
    return out;
  }();
  // Column names are the field maps' static strings: their addresses, few and fixed, are
  // looked up faster than their text.
  thread_local std::unordered_map<const char*, std::size_t> by_address;
  RowValues values{};
  for (const auto& field : row) {
    auto known = by_address.find(field.column.data());
    if (known == by_address.end()) {
      auto it = index.find(field.column);
      if (it == index.end() && others_allowed) continue;  // not part of the key
      // The field maps fill no other column.
      if (it == index.end()) throw std::logic_error(fmt::format("no column {}", field.column));
      known = by_address.emplace(field.column.data(), it->second).first;
    }
    values[known->second] = &field.value;
  }
  return values;
}

// The event's key as audit_event_key() in sql/schema.sql computes it, in the text form of
// bytea: the SHA-256 of each covered value as its length, a colon and the text, or "~" for
// a NULL. The server computes the same for rows stored before keys existed.
std::string event_key(const RowValues& values) {
  thread_local std::string input;  // keeps its capacity from one row to the next
  input.clear();
  for (std::size_t i = 1; i < ROW_COLUMNS; ++i) {
    const auto* text = values[i] != nullptr ? std::get_if<std::string>(values[i]) : nullptr;
    if (text == nullptr) {
      input += '~';
    } else {
      char length[24];
      auto end = std::to_chars(length, length + sizeof length, utf8_length(*text)).ptr;
      input.append(length, end);
      input += ':';
      input += *text;
    }
  }
  // The algorithm is looked up once: OpenSSL 3 would look it up at every call otherwise.
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha256(
      EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
      EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!sha256 || !context || EVP_DigestInit_ex(context.get(), sha256.get(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), input.data(), input.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string event_key(const events::EventRow& row) { return event_key(values_of(row, true)); }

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

// "INSERT INTO audit_events (columns) VALUES (...)" with `rows` lists of `n` placeholders;
// with `skip_stored`, a row whose key is stored already is skipped without an error (the
// unique key's index is the one arbiter: a deferrable constraint cannot be one).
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

// The rows of one insert with their statements: one column list per distinct list of
// columns, statements for one or several rows of a list, and their parameters on demand.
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

// A failure that is the row's own: a value the column refuses (class 22), a constraint (class
// 23), or a column the table lacks (42703), which only the rows of the event types naming it
// meet. Anything else (no table, no privilege, a lost connection, a trigger's exception)
// would fail every row alike.
bool is_row_error(const std::string& sqlstate) {
  return sqlstate.rfind("22", 0) == 0 || sqlstate.rfind("23", 0) == 0 || sqlstate == "42703";
}

// The error of an event older than every partition of a partitioned table (the trigger of
// sql/partitioned.sql): the retention has dropped its range. A row error of its own class.
constexpr std::string_view EXPIRED_SQLSTATE = "23R01";

// The lower bound of the oldest partition of audit_events; nullopt when it is not
// partitioned by range or has no partition but the default one.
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

// A failure that is not the row's own: it ends the batch, with one line for all its rows.
class BatchError : public DbError {
 public:
  using DbError::DbError;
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
// round trip. Logs one ERROR line per refused row, adds its index to `refused` and returns
// the number stored; throws BatchError for a failure that is not the row's own, and DbError
// when a refused row cannot be undone. Does not commit.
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

// Every column of a row, the tag and the key, in the order of RowValues.
const std::string COPY_ROWS = [] {
  std::string columns = "time_created";
  for (std::string_view column : KEY_COLUMNS) columns += ", " + quote_identifier(column);
  return fmt::format("COPY audit_events ({}, {}, {}) FROM STDIN", columns,
                     quote_identifier(TAG_COLUMN), quote_identifier(KEY_COLUMN));
}();

// Copy data is put in pieces of about this size.
constexpr std::size_t COPY_PIECE = 64 * 1024;

// `text` as a value of COPY's text format: runs without a special character in one piece.
void append_copy_value(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* escaped = nullptr;
    switch (text[i]) {
      case '\\':
        escaped = "\\\\";
        break;
      case '\n':
        escaped = "\\n";
        break;
      case '\r':
        escaped = "\\r";
        break;
      case '\t':
        escaped = "\\t";
        break;
      default:
        continue;
    }
    out.append(text.substr(run, i - run));
    out.append(escaped);
    run = i + 1;
  }
  out.append(text.substr(run));
}

// When a batch met an event that no partition holds, the rows older than the oldest
// partition, which are left out before the rows are stored one by one: a late archive
// outside the retention would otherwise cost a round trip per event. One that a partition
// dropped meanwhile still meets the trigger, and is counted then.
Expired expired_rows(PgConnection& conn, const std::vector<events::EventRow>& rows,
                     const std::string& sqlstate) {
  Expired expired;
  if (sqlstate != EXPIRED_SQLSTATE) return expired;
  PgResult r = conn.exec(OLDEST_PARTITION_QUERY, {}, ResultFormat::binary);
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
      expired.first_message =
          fmt::format("no partition of audit_events holds {} (the oldest begins at {})",
                      events::format_timestamp(*t), events::format_timestamp(*oldest));
    }
  }
  return expired;
}

}  // namespace

PgConnection connect(const config::Json& params) {
  if (!params.is_object()) {
    throw std::invalid_argument("the database parameters are not a JSON object");
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back("fallback_application_name", "svm-audit-collector");
  // Before the configuration's own members, which win over them.
  for (const auto& [keyword, value] : LIVENESS_DEFAULTS) pairs.emplace_back(keyword, value);
  for (const auto& [key, value] : params.items()) {
    auto text = parameter_text(value);
    if (text) pairs.emplace_back(key == "database" ? "dbname" : key, std::move(*text));
  }
  // Last, so that it wins: the rows hold UTF-8 whatever the configuration says.
  pairs.emplace_back("client_encoding", "UTF8");
  PgConnection conn = PgConnection::open(pairs);
  bound_server_waits(conn);
  return conn;
}

std::optional<events::Timestamp> newest_stored_time(PgConnection& conn,
                                                    std::string_view auditlog_svm) {
  std::string svm(auditlog_svm);
  // Binary results carry the instant itself, whatever the session's time zone.
  PgResult max = has_tag_column(conn)
                     ? conn.exec(MAX_TIME_FOR_SVM_QUERY, {svm.c_str()}, ResultFormat::binary)
                     : conn.exec(MAX_TIME_QUERY, {}, ResultFormat::binary);
  return read_timestamp(conn.get(), max.get());  // a bad value is no DbError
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
  return features;
}

BatchResult store_batch(PgConnection& conn, const std::vector<events::EventRow>& rows,
                        std::string_view auditlog_svm, std::string_view auditlog_log,
                        const FilePosition& at) {
  Batch batch(rows, std::string(auditlog_svm), true, true);
  PositionParams position(auditlog_svm, auditlog_log, at);
  Epilogue save_position = [&](Pipeline& pipeline, std::size_t tag) {
    pipeline.exec(SAVE_POSITION, position.params(), tag);
  };
  BatchResult result;
  auto failure = insert_all_at_once(conn, batch, result.stored, save_position);
  if (!failure) return result;
  if (failure->tag == COMMIT_TAG) throw DbError(failure->message);
  conn.rollback();
  // Every row would meet a failure that is not its own: it ends the batch at once.
  if (!is_row_error(failure->sqlstate)) throw BatchError(failure->message);
  // A row was refused: store the rows one by one.
  std::vector<std::size_t> refused;
  Expired expired = expired_rows(conn, rows, failure->sqlstate);
  result.stored = insert_one_by_one(conn, batch, auditlog_svm, refused, expired);
  result.refused = refused.size();
  result.expired = expired.count;
  conn.exec(SAVE_POSITION, position.params());
  conn.commit();
  expired.warn(auditlog_svm);
  return result;
}

// The COPY of a batch that BatchWriter has open.
class BatchWriter::Copy {
 public:
  Copy(PgConnection& conn, std::string_view svm) : in_(conn, COPY_ROWS), svm_(svm) {}

  void add(const std::vector<events::EventRow>& rows) {
    for (const auto& row : rows) {
      RowValues values = values_of(row);
      for (std::size_t i = 0; i < ROW_COLUMNS; ++i) {
        if (i > 0) text_ += '\t';
        const events::Value* value = values[i];
        if (const auto* s = value != nullptr ? std::get_if<std::string>(value) : nullptr) {
          append_copy_value(text_, *s);
        } else if (const auto* t =
                       value != nullptr ? std::get_if<events::Timestamp>(value) : nullptr) {
          text_ += events::format_timestamp(*t);
        } else {
          text_ += "\\N";
        }
      }
      text_ += '\t';
      append_copy_value(text_, svm_);
      text_ += '\t';
      append_copy_value(text_, event_key(values));
      text_ += '\n';
      if (text_.size() >= COPY_PIECE) put();
    }
  }

  // Sends what is left and ends the copy: the number of rows copied.
  std::uint64_t finish() {
    put();
    return in_.finish();
  }

 private:
  void put() {
    if (text_.empty()) return;
    in_.put(text_);
    text_.clear();
  }

  CopyIn in_;
  std::string svm_;
  std::string text_;
};

BatchWriter::BatchWriter(PgConnection& conn, std::string_view auditlog_svm,
                         std::string_view auditlog_log)
    : conn_(conn), svm_(auditlog_svm), log_(auditlog_log) {}

BatchWriter::~BatchWriter() = default;

void BatchWriter::send(std::vector<events::EventRow>& rows) {
  if (rows.empty()) return;
  if (!careful_) {
    if (!copy_) copy_ = std::make_unique<Copy>(conn_, svm_);
    copy_->add(rows);
  }
  rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()),
               std::make_move_iterator(rows.end()));
  rows.clear();
}

BatchResult BatchWriter::commit(const FilePosition& at) {
  std::vector<events::EventRow> rows = std::move(rows_);
  rows_.clear();
  if (copy_) {
    std::unique_ptr<Copy> copy = std::move(copy_);
    std::optional<DbError> refused;
    BatchResult result;
    try {
      result.stored = copy->finish();
    } catch (const DbError& e) {
      if (!is_row_error(e.sqlstate())) throw;
      refused = e;  // an event stored already, or a value the table refuses
    }
    if (!refused) {
      PositionParams position(svm_, log_, at);
      Pipeline pipeline(conn_);
      pipeline.exec(SAVE_POSITION, position.params(), COMMIT_TAG);
      pipeline.commit(COMMIT_TAG);
      if (auto failure = pipeline.sync()) throw DbError(failure->message, failure->sqlstate);
      return result;
    }
    conn_.rollback();
    careful_ = true;
  }
  return store_batch(conn_, rows, svm_, log_, at);
}

std::vector<FilePosition> read_positions(PgConnection& conn, std::string_view auditlog_svm,
                                         std::string_view auditlog_log) {
  std::string svm(auditlog_svm), log(auditlog_log);
  PgResult r = conn.exec(READ_POSITIONS, {svm.c_str(), log.c_str()});
  std::vector<FilePosition> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    auto text = [&](int c) { return std::string(PQgetvalue(r.get(), i, c)); };
    FilePosition p;
    p.inode = static_cast<std::uint64_t>(std::stoll(text(0)));
    p.head = from_hex(text(1));
    p.prologue = from_hex(text(2));
    p.offset = std::stoull(text(3));
    p.tail = from_hex(text(4));
    if (!PQgetisnull(r.get(), i, 5)) p.size = std::stoull(text(5));
    p.name = text(6);
    if (!PQgetisnull(r.get(), i, 7)) {
      p.record_number = static_cast<std::uint64_t>(std::stoll(text(7)));
    }
    if (!PQgetisnull(r.get(), i, 8)) p.mtime_ns = std::stoll(text(8));
    out.push_back(std::move(p));
  }
  conn.commit();  // a read-only transaction: nothing to keep
  return out;
}

void forget_position(PgConnection& conn, std::string_view auditlog_svm,
                     std::string_view auditlog_log, const FilePosition& position) {
  PositionParams p(auditlog_svm, auditlog_log, position);
  conn.exec(FORGET_POSITION, p.key_params());
  conn.commit();
}

bool try_lock_entry(PgConnection& conn, std::string_view auditlog_svm,
                    std::string_view auditlog_log) {
  std::string key = entry_lock_key(auditlog_svm, auditlog_log);
  PgResult r = conn.exec(TRY_LOCK_ENTRY, {key.c_str()});
  bool locked = std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
  conn.commit();  // the lock is the session's: it outlives the transaction
  return locked;
}

std::optional<std::chrono::seconds> entry_lock_holder_age(PgConnection& conn,
                                                          std::string_view auditlog_svm,
                                                          std::string_view auditlog_log) {
  std::string key = entry_lock_key(auditlog_svm, auditlog_log);
  PgResult r = conn.exec(ENTRY_LOCK_HOLDER_AGE, {key.c_str()});
  std::optional<std::chrono::seconds> age;
  if (PQntuples(r.get()) == 1) age = std::chrono::seconds(std::stoll(PQgetvalue(r.get(), 0, 0)));
  conn.commit();
  return age;
}

void release_entry(PgConnection& conn, std::string_view auditlog_svm,
                   std::string_view auditlog_log) {
  std::string key = entry_lock_key(auditlog_svm, auditlog_log);
  conn.exec(UNLOCK_ENTRY, {key.c_str()});
  conn.commit();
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
    logging::error(fmt::format("Database error fetching max time: {}", logging::escaped(e.what())));
    failed = true;
    metrics::count_db_error();
    return std::nullopt;
  }
}

std::optional<events::Timestamp> fetch_database_time(std::string_view auditlog_svm) {
  std::optional<PgConnection> conn;  // closed on every path below
  try {
    conn.emplace(connect(config::get_db_params()));
  } catch (const DbError& e) {
    logging::error(fmt::format("Database error fetching max time: {}", logging::escaped(e.what())));
    return std::nullopt;
  }
  bool failed = false;
  return fetch_database_time(*conn, auditlog_svm, failed);
}

std::size_t insert_data_to_database(PgConnection& conn, const std::vector<events::EventRow>& rows,
                                    std::string_view auditlog_svm,
                                    std::vector<std::size_t>* refused,
                                    std::size_t* already_stored) {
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
                    auditlog_svm, rows.size(), logging::escaped(e.what())));
    metrics::count_db_error();
    refused_rows.clear();
    conn.rollback();  // when this fails too (the connection is gone), it goes to the caller
    return 0;
  } catch (const DbError& e) {
    logging::error(fmt::format("[{}] General database error during insertion batch: {}",
                               auditlog_svm, logging::escaped(e.what())));
    metrics::count_db_error();
    refused_rows.clear();
    conn.rollback();  // when this fails too (the connection is gone), it goes to the caller
    return 0;
  } catch (const std::exception& e) {
    logging::error_with_traceback(fmt::format("[{}] Unexpected error during database insertion: {}",
                                              auditlog_svm, logging::escaped(e.what())));
    refused_rows.clear();
    conn.rollback();
    return 0;
  }
}

}  // namespace store
