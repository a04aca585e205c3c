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
inline constexpr std::string_view NAMESPACE =
    "{http://www.netapp.com/schemas/ONTAP/2007/AuditLog}";

// The rows of the events later than `db_datetime` (all of them when nullopt), in document
// order. Skipped events are warned about; on a missing, malformed or unreadable file an
// ERROR is logged and the rows built so far are returned (none for a malformed file).
// Lets only interrupt::Interrupted through.
std::vector<events::EventRow> process_xml_data(const std::string& xml_file_path,
                                               std::string_view ns,
                                               const EventProcessor& processor,
                                               std::optional<events::Timestamp> db_datetime);

// The same, reading the file in pieces of `chunk_size` bytes instead of the usual 256 KiB;
// for tests and fuzzing, which want the piece boundaries to fall anywhere.
std::vector<events::EventRow> process_xml_data(const std::string& xml_file_path,
                                               std::string_view ns,
                                               const EventProcessor& processor,
                                               std::optional<events::Timestamp> db_datetime,
                                               std::size_t chunk_size);

}  // namespace auditlog
