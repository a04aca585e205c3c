// Turns one ONTAP audit-log file into the rows of its events that are newer than the
// watermark. Streams the file with expat, one top-level Event at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auditlog/event_processors.h"
#include "common/event_row.h"

namespace auditlog {

// The audit-log namespace URI between braces, as ONTAP writes it on its elements.
inline constexpr std::string_view NAMESPACE = "{http://www.netapp.com/schemas/ONTAP/2007/AuditLog}";

// What became of the events of one file, for the metrics. Events skipped with a warning
// are counted under the test that stopped them.
struct ReadCounts {
  std::size_t events = 0;              // Event elements in the file
  std::size_t skipped_older = 0;       // not later than the watermark
  std::size_t skipped_unmapped = 0;    // no extractor for the event ID
  std::size_t skipped_stream = 0;      // object type "Stream"
  std::size_t skipped_bad_time = 0;    // SystemTime unreadable
  std::size_t skipped_incomplete = 0;  // System, TimeCreated, EventID or EventData missing
  bool failed = false;                 // the file was missing or could not be read to its end
};

// The rows of the events later than `db_datetime` (all of them when nullopt), in document
// order. Skipped events are warned about, and a file missing at the path test is a WARNING.
// A file that vanishes before it is opened, a malformed or unreadable file, and any other
// error are logged at ERROR; the rows built before the error are returned (none when the file
// is not well-formed, nor any of its event warnings). Lets only interrupt::Interrupted through.
// When `counts` is given it is filled in, on every path.
std::vector<events::EventRow> process_xml_data(const std::string& xml_file_path,
                                               std::string_view ns, const EventProcessor& processor,
                                               std::optional<events::Timestamp> db_datetime,
                                               ReadCounts* counts = nullptr);

// The same, reading the file in pieces of `chunk_size` bytes instead of the usual 256 KiB;
// for tests and fuzzing, which want the piece boundaries to fall anywhere.
std::vector<events::EventRow> process_xml_data(const std::string& xml_file_path,
                                               std::string_view ns, const EventProcessor& processor,
                                               std::optional<events::Timestamp> db_datetime,
                                               std::size_t chunk_size,
                                               ReadCounts* counts = nullptr);

}  // namespace auditlog
