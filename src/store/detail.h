// What the files of the store share: the row's values in column order, event keys, bytea
// text, the position parameters and the failures that are a row's own. Internal to the store;
// callers use store.h.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/columns.h"
#include "common/event_row.h"
#include "store/pg.h"
#include "store/store.h"

namespace store::detail {

// The column that says which SVM entry a row came from, where the table has it.
constexpr std::string_view TAG_COLUMN = "auditlog_svm";
// The column of each row's key, computed as audit_event_key() in sql/schema.sql does.
constexpr std::string_view KEY_COLUMN = "event_key";

// Pipeline tags that stand for no row.
constexpr std::size_t COMMIT_TAG = std::numeric_limits<std::size_t>::max();
constexpr std::size_t UNDO_TAG = COMMIT_TAG - 1;

// A row's values in the order of events::COLUMNS, then event_data (at EVENT_DATA_SLOT);
// nullptr for a column the row does not fill. Another column is a logic_error, unless
// `others_allowed` (a statement names it, and the server refuses it when the table lacks it).
inline constexpr std::size_t EVENT_DATA_SLOT = events::COLUMNS.size();
using RowValues = std::array<const events::Value*, events::COLUMNS.size() + 1>;
RowValues values_of(const events::EventRow& row, bool others_allowed = false);

// The event's key (store::event_key_digest of the row's texts), in the text form of bytea.
// The server's audit_event_key() in sql/schema.sql computes the same for rows stored before
// keys existed. The key of an event ID that the field maps do not know covers its event_data
// after the 40 text columns, in the same form (events::MAPPED_EVENT_IDS).
std::string event_key(const RowValues& values);
std::string event_key(const events::EventRow& row);

// bytea in the text form that the server reads and writes; from_hex throws
// std::runtime_error for anything else.
std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view text);

// The one value of a binary result as a UTC instant, nullopt for no row or NULL. Throws
// std::runtime_error (no DbError) when the value is not a point in time.
std::optional<events::Timestamp> read_timestamp(PGconn* conn, const PGresult* r);

// `name` as an SQL identifier, quoted.
std::string quote_identifier(std::string_view name);

// Saves an entry's position in a file (the parameters are PositionParams::params()).
extern const std::string SAVE_POSITION;

// The parameters of SAVE_POSITION (and the first four, the key, of FORGET_POSITION).
class PositionParams {
 public:
  // An EVTX file has no prologue nor tail, and keeps its chunk offset in byte_offset. Its
  // record number goes to a signed bigint column: a number of 2^63 or more is kept as the
  // same 64 bits, and read back the same way.
  PositionParams(std::string_view svm, std::string_view log, const FilePosition& p)
      : text_{std::string(svm),
              std::string(log),
              std::to_string(static_cast<std::int64_t>(p.inode)),
              to_hex(p.head),
              to_hex(p.xml() ? p.xml()->prologue : std::string()),
              std::to_string(p.xml() ? p.xml()->offset : p.evtx()->chunk_offset),
              to_hex(p.xml() ? p.xml()->tail : std::string()),
              p.size ? std::to_string(*p.size) : std::string(),
              p.name,
              p.evtx() ? std::to_string(static_cast<std::int64_t>(p.evtx()->record_number))
                       : std::string(),
              p.mtime_ns ? std::to_string(*p.mtime_ns) : std::string()},
        null_{!p.size, false, !p.evtx(), !p.mtime_ns} {}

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

// A failure that is the row's own:
// - a value the column refuses (class 22);
// - a constraint (class 23);
// - a column the table lacks (42703). Only the rows of the event types naming it meet it.
// Anything else would fail every row alike: no table, no privilege, a lost connection, a
// trigger's exception.
inline bool is_row_error(const std::string& sqlstate) {
  return sqlstate.rfind("22", 0) == 0 || sqlstate.rfind("23", 0) == 0 || sqlstate == "42703";
}

// A failure that is not the row's own: it ends the batch, with one line for all its rows.
class BatchError : public DbError {
 public:
  using DbError::DbError;
};

}  // namespace store::detail
