// The rows that verify checks: the COPY that brings them and its reader. Internal to verify.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/columns.h"
#include "store/store.h"

namespace verify {

// Each row's id, time, stored key and the 40 values of its key, in the order of
// audit_event_key() (sql/schema.sql), then event_data's text for an event ID that no field map
// knows (the keys of the others do not cover it): from them the key is computed here, at a
// fraction of the server's cost. A COPY in binary: the rows come as the server reads them, and
// each text as it is stored, with nothing to unescape. {} are the literals of the SVM, the ids
// after and up to which, and the window of times.
constexpr std::size_t KEY_VALUES_FROM = 3;
constexpr std::size_t EVENT_DATA_FIELD = KEY_VALUES_FROM + events::COLUMNS.size() - 1;
constexpr std::size_t ROW_FIELDS = EVENT_DATA_FIELD + 1;
extern const std::string ROWS;

// Microseconds from 1970-01-01 to 2000-01-01, the server's epoch for binary timestamps.
constexpr std::int64_t SERVER_EPOCH_US = 946'684'800'000'000;

// The 64-bit big-endian integer at `p`.
std::int64_t big_endian(const char* p);

// A row of audit_events as the binary COPY gives it: views into the COPY's message, valid
// until the next row.
struct Row {
  std::int64_t id = 0;
  std::int64_t time_us = 0;  // from 1970
  std::string_view stored_key;
  // What the link's hash covers: the id and the time as they are sent, then the key computed
  // from the row's values.
  std::array<char, 16 + store::KEY_SIZE> hashed{};
  std::string_view key() const { return std::string_view(hashed.data() + 16, store::KEY_SIZE); }
};

// The rows of a binary COPY of ROWS, one message at a time: the header, then one row a message,
// then the trailer.
class RowReader {
 public:
  // Reads the row in `message` into `row`; false for a message without one (the trailer).
  bool read(std::string_view message, Row& row);

 private:
  bool header_read_ = false;
  store::KeyTexts texts_;
};

}  // namespace verify
