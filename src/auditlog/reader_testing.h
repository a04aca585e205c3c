// For tests and fuzzing only: the reader with the size of its reads chosen, so that the
// boundaries between pieces fall anywhere.
#pragma once

#include "auditlog/reader.h"

namespace auditlog {

// The same, reading the file in pieces of `chunk_size` bytes instead of the usual 256 KiB.
// For tests and fuzzing, which want the piece boundaries to fall anywhere.
std::vector<events::EventRow> process_xml_data(const std::string& xml_file_path,
                                               std::string_view ns, const EventProcessor& processor,
                                               std::optional<events::Timestamp> db_datetime,
                                               std::size_t chunk_size,
                                               events::Tally* tally = nullptr);

}  // namespace auditlog
