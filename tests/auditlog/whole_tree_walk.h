// A second reading of audit-log files, the plain way: the whole document as one tree, then a
// walk over its events. The streaming reader must give the same rows and log lines; the
// tests and the fuzz target compare the two.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auditlog/event_processors.h"
#include "auditlog/event_time.h"
#include "auditlog/reader.h"
#include "auditlog/xml.h"
#include "common/event_row.h"
#include "common/log.h"
#include "support/xml_document.h"

namespace whole_tree {

struct Walk {
  std::vector<events::EventRow> rows;
  // "LEVEL - message", as logging::ScopedSink::lines() gives them; DEBUG is left out, and
  // so is the traceback of an unexpected error.
  std::vector<std::string> lines;
};

// One line per row, "column=value|...", with "<null>" for null: comparable, and readable
// when a comparison fails.
inline std::vector<std::string> describe(const std::vector<events::EventRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string line;
    for (const auto& f : row) {
      line += std::string(f.column) + "=";
      if (const auto* s = std::get_if<std::string>(&f.value)) {
        line += "'" + *s + "'";
      } else if (const auto* t = std::get_if<events::Timestamp>(&f.value)) {
        line += events::format_timestamp(*t);
      } else {
        line += "<null>";
      }
      line += "|";
    }
    out.push_back(std::move(line));
  }
  return out;
}

inline Walk walk(std::string_view document, const std::string& path, std::string_view ns,
                 const auditlog::EventProcessor& processor,
                 std::optional<events::Timestamp> watermark) {
  std::string uri(xml::namespace_uri(ns));
  auto q = [&](std::string_view local) { return xml::qualified_name(uri, local); };
  const char* headers[][2] = {
      {"event_id", "EventID"},
      {"event_name", "EventName"},
      {"version", "Version"},
      {"source", "Source"},
      {"level", "Level"},
      {"opcode", "Opcode"},
      {"keywords", "Keywords"},
      {"result", "Result"},
      {"time_created", nullptr},
      {"correlation", "Correlation"},
      {"channel", "Channel"},
      {"computer", "Computer"},
      {"computer_uuid", "ComputerUUID"},
      {"security", "Security"},
  };
  xml::NameTable names;
  for (const char* local : {"Event", "System", "TimeCreated", "EventData"}) names.add(q(local));
  for (const auto& h : headers) {
    if (h[1] != nullptr) names.add(q(h[1]));
  }
  names.add(processor.data_element_name());

  Walk out;
  std::optional<testing_support::XmlDocument> doc;
  try {
    doc.emplace(document, names, std::vector<std::string>{"Name"});
  } catch (const xml::XmlError& e) {
    out.lines.push_back(fmt::format("ERROR - Error parsing XML file {}: {}", path, e.what()));
    return out;
  }
  // The SystemTime attributes are not kept in the tree: read them again with a tree of
  // their own, in the same document order.
  // So are each element's end (one past its last descendant) and how many Event elements
  // below the root enclose it.
  std::vector<std::optional<std::string>> times;
  std::vector<std::uint32_t> ends;
  std::vector<std::size_t> enclosing_events;
  {
    struct Collect : xml::Handler {
      std::string name;
      std::string event_name;
      std::vector<std::optional<std::string>>* times;
      std::vector<std::uint32_t>* ends;
      std::vector<std::size_t>* enclosing;
      std::vector<std::uint32_t> open;
      std::size_t open_events = 0;
      void start_element(const char* n, const char** attributes) override {
        enclosing->push_back(open_events);
        bool event = !open.empty() && n == event_name;  // the root is never an event
        is_event.push_back(event);
        if (event) ++open_events;
        open.push_back(static_cast<std::uint32_t>(ends->size()));
        ends->push_back(0);
        if (n != name) {
          times->push_back(std::nullopt);
          return;
        }
        std::optional<std::string> value;
        for (const char** a = attributes; *a != nullptr; a += 2) {
          if (std::string_view(a[0]) == "SystemTime") {
            value = a[1];
            break;
          }
        }
        times->push_back(std::move(value));
      }
      void end_element() override {
        std::uint32_t i = open.back();
        open.pop_back();
        (*ends)[i] = static_cast<std::uint32_t>(ends->size());
        if (is_event[i]) --open_events;
      }
      void text(const char*, std::size_t) override {}
      std::vector<bool> is_event;
    } collect;
    collect.name = q("TimeCreated");
    collect.event_name = q("Event");
    collect.times = &times;
    collect.ends = &ends;
    collect.enclosing = &enclosing_events;
    xml::Parser parser(collect);
    parser.feed(document, true);
  }

  const xml::Tree& tree = doc->tree();
  xml::NameId event_name = names.find(q("Event"));
  std::vector<xml::Element> event_elements;
  for (std::uint32_t i = 1; i < tree.size(); ++i) {
    if (tree.element(i).name() == event_name) event_elements.push_back(tree.element(i));
  }

  auditlog::LocalZone zone;
  std::size_t skipped = 0;
  auto warn = [&](std::string m) { out.lines.push_back("WARNING - " + std::move(m)); };
  // Events beyond the bounds are counted, and warned about once after the walk.
  std::size_t bounded = 0;
  auto warn_bounded = [&] {
    if (bounded == 0) return;
    warn(fmt::format(
        "Skipping {} events of {}: nested in {} or more events, or of more than {} elements.",
        bounded, logging::escaped(path), auditlog::EVENT_NESTING_LIMIT,
        auditlog::EVENT_ELEMENT_LIMIT));
  };
  // The reader's bounds: an event is too large when it has more elements than the bound
  // before the element that decides it (its first TimeCreated below its System, the end of
  // that System without one, or its own end).
  try {
    for (const xml::Element& event : event_elements) {
      std::uint32_t e = event.index();
      auto larger = [&](std::uint32_t upto) { return upto - e > auditlog::EVENT_ELEMENT_LIMIT; };
      if (enclosing_events[e] >= auditlog::EVENT_NESTING_LIMIT) {
        ++bounded;
        continue;
      }
      auto system = event.find(names.find(q("System")));
      if (!system) {
        if (larger(ends[e])) {
          ++bounded;
        } else {
          warn("Skipping event: Missing System element.");
        }
        continue;
      }
      auto tc = system->find(names.find(q("TimeCreated")));
      if (!tc || !times[tc->index()]) {
        if (larger(tc ? tc->index() : ends[system->index()])) {
          ++bounded;
        } else {
          warn("Skipping event: Missing TimeCreated element or SystemTime attribute.");
        }
        continue;
      }
      if (larger(tc->index())) {
        ++bounded;
        continue;
      }
      const std::string& time_text = *times[tc->index()];
      auto time = auditlog::parse_event_time(time_text, zone);
      if (!time) {
        warn(fmt::format("Skipping event: Could not parse timestamp '{}'.",
                         logging::escaped(time_text)));
        continue;
      }
      const events::Timestamp event_time = *time;
      if (watermark && event_time <= *watermark) {
        ++skipped;
        continue;
      }
      if (larger(ends[e])) {
        ++bounded;
        continue;
      }
      auto id = system->find(names.find(q("EventID")));
      if (!id || id->text().empty()) {
        warn("Skipping event: Missing EventID.");
        continue;
      }
      std::string event_id(id->text());
      auto extractor = processor.get_processor(event_id);
      if (extractor == nullptr) {
        warn(fmt::format("No processor found for event_id: {}. Skipping.",
                         logging::escaped(event_id)));
        continue;
      }
      auto event_data = event.find(names.find(q("EventData")));
      if (!event_data) {
        warn(fmt::format("Skipping event ID {}: Missing EventData.", logging::escaped(event_id)));
        continue;
      }
      if (processor._get_data(*event_data, "ObjectType") == std::optional<std::string>("Stream")) {
        continue;
      }
      events::EventRow row = (processor.*extractor)(*event_data);
      for (const auto& h : headers) {
        events::Value value;
        if (h[1] == nullptr) {
          value = event_time;
        } else if (auto e = system->find(names.find(q(h[1])))) {
          value = std::string(e->text());
        }
        row.push_back({h[0], std::move(value)});
      }
      out.rows.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    // Ends the walk; what came before stands. The reader adds a traceback on later lines.
    warn_bounded();
    out.lines.push_back(fmt::format("ERROR - Unexpected error processing XML {}: {}", path,
                                    logging::escaped(e.what())));
    return out;
  }
  warn_bounded();
  if (!out.rows.empty()) {
    out.lines.push_back(fmt::format("INFO - - Found: {} | New: {} | Skip(time): {}",
                                    event_elements.size(), out.rows.size(), skipped));
  }
  return out;
}

}  // namespace whole_tree
