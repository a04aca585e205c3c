/*
 * Words the error and the warning that file readers share: the parser's own message stays in
 * front, and a count of zero logs nothing.
 */
#include "auditlog/event_stream.h"

namespace auditlog {

namespace walk {

xml::XmlError neither_format(const xml::XmlError& e) {
  return xml::XmlError(fmt::format("{} (the file is neither EVTX nor XML)", e.what()));
}

void warn_bounded(const std::string& path, std::size_t skipped) {
  if (skipped == 0) return;
  logging::warning(fmt::format(
      "Skipping {} events of {}: nested in {} or more events, or of more than {} elements.",
      skipped, logging::escaped(path), EVENT_NESTING_LIMIT, EVENT_ELEMENT_LIMIT));
}

}  // namespace walk

}  // namespace auditlog
