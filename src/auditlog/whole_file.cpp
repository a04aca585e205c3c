// The whole-file reader: every event of one file later than a watermark, in one pass.
#include <fmt/format.h>

#include "auditlog/event_stream.h"
#include "auditlog/reader.h"
#include "auditlog/reader_testing.h"
#include "common/paths.h"

namespace auditlog {

namespace {

using namespace walk;

// A parser exception leaves before take_result and the stream goes with it, so a file that is not
// well-formed yields neither rows nor event warnings. An error of the walk itself can come back in
// the Result as walk_error, beside the rows built before it.
Result read_events(const std::string& path, std::string_view ns, const EventProcessor& processor,
                   std::optional<Timestamp> watermark, std::size_t chunk_size) {
  Names names(ns, processor);
  EventStream stream(names, processor, watermark);
  xml::Parser parser(stream);
  // The parser needs the stream as its handler and the stream needs the parser to drive, so this
  // link is made once both exist and before any byte is parsed.
  stream.attach(parser);
  stream.count_bounded_only();
  try {
    parser.parse_file(path, chunk_size);
  } catch (const xml::XmlError& e) {
    // With no root element seen, the input may not be XML at all, so neither_format supplies the
    // exception. Past the root, the parser's own error is kept.
    if (!stream.root_seen()) throw neither_format(e);
    throw;
  }
  return stream.take_result();
}

}  // namespace

std::vector<events::EventRow> process_xml_data(const std::string& xml_file_path,
                                               std::string_view ns, const EventProcessor& processor,
                                               std::optional<events::Timestamp> db_datetime,
                                               events::Tally* tally) {
  return process_xml_data(xml_file_path, ns, processor, db_datetime, xml::Parser::DEFAULT_CHUNK,
                          tally);
}

std::vector<events::EventRow> process_xml_data(const std::string& xml_file_path,
                                               std::string_view ns, const EventProcessor& processor,
                                               std::optional<events::Timestamp> db_datetime,
                                               std::size_t chunk_size, events::Tally* tally) {
  events::Tally ignored;
  events::Tally& read = tally != nullptr ? *tally : ignored;
  // Cleared first, so that a tally used for an earlier file brings nothing over, even when the
  // path test returns early.
  read = events::Tally{};
  read.failed_files = 1;  // until the file has been read to its end
  if (!paths::path_exists(xml_file_path)) {
    logging::warning(fmt::format("XML file not found: {}. Skipping processing.",
                                 logging::escaped(xml_file_path)));
    return {};
  }
  std::vector<events::EventRow> rows;
  try {
    Result result = read_events(xml_file_path, ns, processor, db_datetime, chunk_size);
    // This overwrites the failed_files set above, hence the next line. When read_events throws,
    // the assignment is not reached and the 1 stands.
    read = result.tally;
    read.failed_files = result.walk_error != nullptr ? 1 : 0;
    logging::debug(fmt::format("Found {} events in {}", read.events, xml_file_path));
    for (const auto& w : result.warnings) logging::warning(w);
    warn_bounded(xml_file_path, read.skipped_bounded);
    // Moved out before the rethrow, so that the handlers below log the error and the rows are
    // still returned.
    rows = std::move(result.rows);
    if (result.walk_error) std::rethrow_exception(result.walk_error);
    if (!rows.empty()) {
      logging::info(fmt::format("- Found: {} | New: {} | Skip(time): {}", read.events, rows.size(),
                                read.skipped_older));
    }
  } catch (const xml::FileNotFound&) {
    logging::error(
        fmt::format("XML file not found during parsing: {}", logging::escaped(xml_file_path)));
  } catch (const xml::XmlError& e) {
    logging::error(fmt::format("Error parsing XML file {}: {}", logging::escaped(xml_file_path),
                               logging::escaped(e.what())));
  } catch (const std::exception& e) {
    logging::error_with_traceback(fmt::format("Unexpected error processing XML {}: {}",
                                              logging::escaped(xml_file_path),
                                              logging::escaped(e.what())));
  }
  // Set after the handlers, so that a partial result is counted too.
  read.rows = rows.size();
  return rows;
}

}  // namespace auditlog
