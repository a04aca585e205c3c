/*
 * Builds the COPY statement that fetches rows of audit_events in id order, and parses its binary
 * messages into Row values. ROWS fixes the field order and RowReader::read relies on it by
 * position, so the two must change together. From the texts of a row the reader computes the event
 * key, which lets a caller compare row.key() with row.stored_key. A reader serves one COPY, since
 * it expects the header just once.
 */
#include "verify/rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace verify {

// Formatting happens in two steps: the doubled braces come out of this call as {}, left for the
// literals of the SVM, the ids and the times.
const std::string ROWS = [] {
  std::string columns, mapped;
  for (std::string_view column : events::COLUMNS) {
    // Already selected as the second field; a second copy would shift the fields after it and
    // break ROW_FIELDS.
    if (column == "time_created") continue;
    columns += (columns.empty() ? "" : ", ") + std::string(column);
  }
  for (std::string_view id : events::MAPPED_EVENT_IDS) {
    mapped += fmt::format("{}'{}'", mapped.empty() ? "" : ", ", id);
  }
  return fmt::format(
      "COPY (SELECT id, time_created, event_key, {}, CASE WHEN event_id IN ({}) THEN NULL"
      " ELSE event_data::text END FROM audit_events"
      " WHERE auditlog_svm = {{}} AND id > {{}} AND id <= {{}} AND time_created BETWEEN {{}}"
      " AND {{}} ORDER BY id) TO STDOUT (FORMAT binary)",
      columns, mapped);
}();

// The cast to unsigned char stops a byte such as 0xFF from being sign-extended over the bits
// already gathered. Eight bytes of 0xFF give -1; six zero bytes, then 01 02, give 258.
std::int64_t big_endian(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<std::int64_t>(v);
}

namespace {

std::runtime_error broken() {
  return std::runtime_error("a row of audit_events came cut short from the server");
}
// The next `n` bytes (2 or 4) of `message`, big-endian, taken off it.
std::uint32_t take(std::string_view& message, std::size_t n) {
  if (message.size() < n) throw broken();
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(message[i]);
  message.remove_prefix(n);
  return v;
}

}  // namespace

bool RowReader::read(std::string_view message, Row& row) {
  if (!header_read_) {
    // The length is explicit because the signature ends in a zero byte, which a plain literal
    // would lose.
    static constexpr std::string_view SIGNATURE("PGCOPY\n\377\r\n\0", 11);
    if (message.substr(0, SIGNATURE.size()) != SIGNATURE) {
      throw std::runtime_error("the rows of audit_events came in no binary COPY");
    }
    message.remove_prefix(SIGNATURE.size());
    take(message, 4);  // flags
    std::uint32_t extension = take(message, 4);
    if (extension > message.size()) throw broken();
    message.remove_prefix(extension);
    header_read_ = true;
    // The header may arrive without a row behind it; the caller then gets false, the same answer
    // as for the trailer.
    if (message.empty()) return false;
  }
  auto count = static_cast<std::int16_t>(take(message, 2));
  if (count == -1) return false;
  if (count != static_cast<std::int16_t>(ROW_FIELDS)) throw broken();
  std::array<std::optional<std::string_view>, ROW_FIELDS> fields;
  for (auto& field : fields) {
    auto size = static_cast<std::int32_t>(take(message, 4));
    // A NULL is sent as length -1 with no bytes after it, so the field stays empty and nothing is
    // taken off the message.
    if (size < 0) continue;
    if (static_cast<std::size_t>(size) > message.size()) throw broken();
    field = message.substr(0, static_cast<std::size_t>(size));
    message.remove_prefix(static_cast<std::size_t>(size));
  }
  if (!fields[0] || !fields[1] || fields[0]->size() != 8 || fields[1]->size() != 8) {
    throw std::runtime_error("id or time_created of audit_events is not 64-bit");
  }
  row.id = big_endian(fields[0]->data());
  row.time_us = big_endian(fields[1]->data()) + SERVER_EPOCH_US;
  row.stored_key = fields[2].value_or(std::string_view());
  // The hash covers the bytes as sent, so the time goes in counted from 2000, not as the shifted
  // row.time_us.
  std::copy(fields[0]->begin(), fields[0]->end(), row.hashed.begin());
  std::copy(fields[1]->begin(), fields[1]->end(), row.hashed.begin() + 8);
  // `c` runs over all columns while `field` advances only for those that ROWS selected here, which
  // keeps the two in step past time_created.
  for (std::size_t c = 0, field = KEY_VALUES_FROM; c < events::COLUMNS.size(); ++c) {
    if (c != events::TIME_CREATED) texts_.columns[c] = fields[field++];
  }
  texts_.has_event_data = fields[EVENT_DATA_FIELD].has_value();
  texts_.event_data = fields[EVENT_DATA_FIELD];
  unsigned char key[store::KEY_SIZE];
  store::event_key_digest(texts_, key);
  std::memcpy(row.hashed.data() + 16, key, sizeof key);
  return true;
}

}  // namespace verify
