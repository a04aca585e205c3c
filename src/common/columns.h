// The columns of audit_events that an event fills: the one list in code. Built from it:
// - the store's statements and event keys;
// - the header the reader appends;
// - the check of the table.
// sql/schema.sql keeps its own list, which a test compares with this one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace events {

// In the table's order. An event's key covers every column but time_created, in this order.
// clang-format off
inline constexpr std::array<std::string_view, 41> COLUMNS = {
    // header, every row
    "event_id", "event_name", "version", "source", "level", "opcode", "keywords", "result",
    "time_created", "correlation", "channel", "computer", "computer_uuid", "security",
    // subject
    "subject_ip", "subject_user_sid", "subject_domain_name", "subject_user_name", "subject_port",
    // object
    "object_server", "object_type", "handle_id", "object_name", "access_list", "access_mask",
    "desired_access", "attributes", "information_set", "information_requested", "old_sd",
    "new_sd",
    // logon
    "ip_address", "ip_port", "target_user_sid", "target_username", "target_domain_name",
    "authentication_package_name", "logon_type", "status", "failure_reason",
    "failure_reason_string",
};
// clang-format on

inline constexpr std::size_t TIME_CREATED = 8;
static_assert(COLUMNS[TIME_CREATED] == "time_created");

// The column that holds all the Data items of an event's EventData as a JSON object, where
// the table has it (sql/schema.sql makes it). Rows carry it only for such a table.
inline constexpr std::string_view EVENT_DATA = "event_data";

// The event IDs that the field maps know. Their key covers their 40 text columns alone, as
// it did before event_data existed, so that stored rows keep their keys. The key of any
// other event ID covers its event_data too: the columns hold only part of its items.
inline constexpr std::array<std::string_view, 9> MAPPED_EVENT_IDS = {
    "4656", "4624", "4625", "4634", "4659", "4660", "4663", "4719", "4907"};

constexpr bool is_mapped_event_id(std::string_view event_id) {
  for (std::string_view id : MAPPED_EVENT_IDS) {
    if (id == event_id) return true;
  }
  return false;
}

namespace column_lookup {

// FNV-1a: a handful of operations per byte, and no collisions that matter among 41 names in
// 128 slots (the probe below steps over the few there are).
constexpr std::uint32_t hash(std::string_view name) {
  std::uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

inline constexpr std::size_t SLOTS = 128;
inline constexpr std::uint8_t EMPTY = 0xFF;

// Open addressing with linear probing, filled at compile time.
inline constexpr std::array<std::uint8_t, SLOTS> TABLE = [] {
  std::array<std::uint8_t, SLOTS> table{};
  for (auto& slot : table) slot = EMPTY;
  for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
    std::size_t at = hash(COLUMNS[i]) % SLOTS;
    while (table[at] != EMPTY) at = (at + 1) % SLOTS;
    table[at] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

}  // namespace column_lookup

// The position of `name` in COLUMNS, or nullopt for any other name.
constexpr std::optional<std::size_t> column_index(std::string_view name) {
  using namespace column_lookup;
  for (std::size_t at = hash(name) % SLOTS; TABLE[at] != EMPTY; at = (at + 1) % SLOTS) {
    if (COLUMNS[TABLE[at]] == name) return TABLE[at];
  }
  return std::nullopt;
}

static_assert(column_index("event_id") == 0 && column_index("time_created") == TIME_CREATED &&
              column_index("failure_reason_string") == COLUMNS.size() - 1 &&
              !column_index("auditlog_svm") && !column_index(""));

}  // namespace events
