/*
 * Builds event rows from fixed values, with only the time and one telling field left to the
 * caller. Each row function lists the columns of its own event type first and then has add_header
 * append the shared ones. A test that needs another value changes it afterwards by column name
 * through set.
 */
#include "support/rows.h"

#include <date/date.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace testing_support {

// The time parts are added as durations to midnight of the date, so they carry over: hour 25 gives
// 01:00 on the next day.
events::Timestamp utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  return date::sys_days{date::year{y} / mo / d} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{s} + std::chrono::microseconds{us};
}

void add_header(events::EventRow& row, const char* event_id, events::Timestamp t) {
  // std::monostate is a column without a value, which differs from the empty string that
  // `security` holds. Both cases are kept in each row.
  const std::pair<const char*, events::Value> header[] = {
      {"event_id", std::string(event_id)},
      {"event_name", std::string("Audit event")},
      {"version", std::string("1")},
      {"source", std::string("NetApp-Security-Auditing")},
      {"level", std::string("0")},
      {"opcode", std::string("0")},
      {"keywords", std::string("0x8020000000000000")},
      {"result", std::string("Audit Success")},
      {"time_created", t},
      {"correlation", std::monostate{}},
      {"channel", std::string("Security")},
      {"computer", std::string("svm1/cluster1")},
      {"computer_uuid", std::string("6f8ff4a6-0000-11ee-9c0a-00a098d39e12")},
      {"security", std::string("")},
  };
  // Appends without looking for a column of the same name, so it should run once per row; set
  // would reach only the first of two.
  for (const auto& [column, value] : header) row.push_back({column, value});
}

events::EventRow access_row(const std::string& object_name, events::Timestamp t) {
  events::EventRow row = {
      {"subject_ip", std::string("10.0.0.7")},
      {"subject_user_sid", std::string("S-1-5-21-1004336348-1177238915-682003330-512")},
      {"subject_domain_name", std::string("CORP")},
      {"subject_user_name", std::string("alice")},
      {"object_server", std::string("Security")},
      {"object_type", std::string("File")},
      {"handle_id", std::string("00000000000444;00;00000040;0a4b3c2d")},
      {"object_name", object_name},
      {"information_requested", std::monostate{}},
  };
  // Comes after the event's own columns because the header columns end the row.
  add_header(row, "4663", t);
  return row;
}

events::EventRow logon_row(const std::string& user, events::Timestamp t) {
  events::EventRow row = {
      {"ip_address", std::string("10.0.0.8")},
      {"ip_port", std::string("49832")},
      {"target_user_sid", std::string("S-1-5-21-1004336348-1177238915-682003330-1105")},
      {"target_username", user},
      {"target_domain_name", std::string("CORP")},
      {"authentication_package_name", std::string("NTLM")},
      {"logon_type", std::string("3")},
  };
  add_header(row, "4624", t);
  return row;
}

events::EventRow policy_row(const std::string& port, events::Timestamp t) {
  events::EventRow row = {
      {"subject_user_name", std::string("admin")},
      {"subject_user_sid", std::string("S-1-5-21-1004336348-1177238915-682003330-500")},
      {"subject_domain_name", std::string("CORP")},
      {"subject_ip", std::string("10.0.0.9")},
      {"subject_port", port},
  };
  add_header(row, "4719", t);
  return row;
}

void set(events::EventRow& row, std::string_view column, events::Value value) {
  for (auto& field : row) {
    if (field.column == column) {
      field.value = std::move(value);
      return;
    }
  }
  // Throwing makes a misspelled column name stop the test instead of leaving the row silently
  // unchanged.
  throw std::invalid_argument("the row has no column " + std::string(column));
}

}  // namespace testing_support
