// The event walk that every reader shares:
// - which elements of an event are looked for;
// - what became of each event;
// - the handler that turns parser calls into rows.
// Internal to the readers (whole_file.cpp, read_log.cpp, event_feed.cpp); callers use
// reader.h.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auditlog/event_processors.h"
#include "auditlog/event_time.h"
#include "auditlog/reader.h"
#include "auditlog/xml.h"
#include "common/columns.h"
#include "common/event_row.h"
#include "common/log.h"

namespace auditlog::walk {

using events::EventRow;
using events::Timestamp;

// NAMESPACE is the URI that the event processors use by default, between braces.
static_assert(NAMESPACE.front() == '{' && NAMESPACE.back() == '}' &&
              NAMESPACE.substr(1, NAMESPACE.size() - 2) == AUDIT_NAMESPACE_URI);

// The header columns after the extractor's pairs. Each is the own leading text of the first
// element of that name below System. time_created is the event time instead.
struct HeaderColumn {
  std::string_view column;
  std::string_view element;  // empty for time_created
};
constexpr std::array<HeaderColumn, HEADER_COLUMN_COUNT> HEADER = {{
    {"event_id", "EventID"},
    {"event_name", "EventName"},
    {"version", "Version"},
    {"source", "Source"},
    {"level", "Level"},
    {"opcode", "Opcode"},
    {"keywords", "Keywords"},
    {"result", "Result"},
    {"time_created", ""},
    {"correlation", "Correlation"},
    {"channel", "Channel"},
    {"computer", "Computer"},
    {"computer_uuid", "ComputerUUID"},
    {"security", "Security"},
}};

static_assert([] {
  for (const auto& h : HEADER) {
    if (!events::column_index(h.column)) return false;
  }
  return true;
}());

// The names searched for, registered in one table; the Data elements are in the
// processor's namespace.
struct Names {
  Names(std::string_view ns, const EventProcessor& processor) {
    std::string_view uri = xml::namespace_uri(ns);
    auto add = [&](std::string_view local) { return table.add(xml::qualified_name(uri, local)); };
    event_name = xml::qualified_name(uri, "Event");
    event = table.add(event_name);
    system = add("System");
    time_created = add("TimeCreated");
    event_id = add("EventID");
    event_data = add("EventData");
    for (std::size_t i = 0; i < HEADER.size(); ++i) {
      header[i] = HEADER[i].element.empty() ? xml::OTHER_NAME : add(HEADER[i].element);
    }
    table.add(processor.data_element_name());
  }

  xml::NameTable table;
  std::string event_name;
  xml::NameId event, system, time_created, event_id, event_data;
  std::array<xml::NameId, HEADER_COLUMN_COUNT> header;
};

// What became of one event.
struct Outcome {
  enum class Kind { pending, row, skipped_for_time, warning, left_out, error };
  // Which count a warning goes to.
  enum class Skip { incomplete, bad_time, unmapped, bounded };
  Kind kind = Kind::pending;
  std::string warning;
  Skip skip = Skip::incomplete;
  EventRow row;
  std::exception_ptr error;

  static Outcome warn(std::string text, Skip skip = Skip::incomplete) {
    Outcome o;
    o.kind = Kind::warning;
    o.warning = std::move(text);
    o.skip = skip;
    return o;
  }
};

// Everything a file gives, held until its parse has completed.
struct Result {
  events::Tally tally;  // of the events (the rows are counted as they are handed over)
  std::vector<std::string> warnings;
  std::vector<EventRow> rows;
  // The error that ended the walk; the outcomes before it stand.
  std::exception_ptr walk_error;
};

// Reads the events of a document as the parser reports it, one outermost Event element at
// a time. The result is the same as a walk over the whole tree's:
// - every Event below the root is an event, nested ones included;
// - each search looks at all descendants of its element.
//
// An event is decided as soon as the first TimeCreated of its System shows it is not newer
// than the watermark, or its System or time is missing. Nothing after that is needed, so its
// elements are not recorded. Elements are recorded while some open event is undecided or
// newer. Such a period begins with an Event's start tag. So the tree then holds exactly the
// elements that started since, and every undecided event's subtree is complete in it.
class EventStream final : public xml::Handler {
 public:
  EventStream(const Names& names, const EventProcessor& processor,
              std::optional<Timestamp> watermark)
      : names_(names), processor_(processor), watermark_(watermark), tree_(names.table, {"Name"}) {}

  void attach(xml::Driver& parser) {
    parser_ = &parser;
    parser_->set_text_enabled(false);
  }

  Result take_result() { return std::move(result_); }
  Result& result() { return result_; }

  // For reads that keep a position. `hook` runs after each outermost event that is a child
  // of the root, once its rows have joined the result. Warnings are logged as they come
  // instead of after the parse.
  void keep_positions(std::function<void()> hook) {
    on_checkpoint_ = std::move(hook);
    warnings_now_ = true;
  }
  // Events skipped for the bounds are only counted (skipped_bounded): the reader of the file
  // warns about them once.
  void count_bounded_only() { bounded_warnings_ = false; }
  // Input offsets, and whether the root has ended. The offsets are the end of the root's
  // start tag and the end of the last complete outermost event. Before any event, the
  // latter is the end of the root's start tag.
  bool root_seen() const { return root_seen_; }
  std::uint64_t prologue_end() const { return prologue_end_; }
  std::uint64_t checkpoint() const { return checkpoint_; }
  bool root_closed() const { return root_closed_; }
  // Whether an element below the root is open, and how many events began before the
  // checkpoint.
  bool inside_root_child() const { return depth_ > 1; }
  std::size_t events_at_checkpoint() const { return checkpoint_events_; }
  // How many of the result's rows are of events before the checkpoint. Events inside another
  // child of the root come after it until that child ends. Call rows_taken() after they go.
  std::size_t rows_at_checkpoint() const { return checkpoint_rows_; }
  void rows_taken() { checkpoint_rows_ = 0; }
  const std::string& root_name() const { return root_name_; }

  void start_element(const char* name, const char** attributes) override {
    int depth = depth_++;
    if (depth == 0) {
      root_seen_ = true;
      root_name_ = name;
      prologue_end_ = checkpoint_ = parser_->current_end();
    }
    // While no event needs its elements, only an Event start matters: one comparison.
    if (tree_users_ == 0 && std::strcmp(name, names_.event_name.c_str()) != 0) return;
    xml::NameId id = names_.table.find(std::string_view(name));
    bool starts_event = id == names_.event && depth > 0;  // the root is never an event
    if (starts_event) {
      ++result_.tally.events;
      if (result_.walk_error) {
        starts_event = false;  // the walk has ended: count only
      } else if (open_.size() >= EVENT_NESTING_LIMIT) {
        starts_event = false;
        decided_at_start(Outcome::warn(
            fmt::format("Skipping event: nested in {} or more events.", EVENT_NESTING_LIMIT),
            Outcome::Skip::bounded));
      }
      if (starts_event) start_event(depth);
    }
    if (tree_users_ == 0) return;
    std::uint32_t node = tree_.open(id, attributes);
    if (starts_event) {
      open_.back().node = node;
    } else if (id == names_.system) {
      if (!seeking_system_.empty()) found_system(depth, node);
    } else if (id == names_.time_created) {
      if (!seeking_time_.empty()) found_time(attributes);
    }
    if (tree_.size() > EVENT_ELEMENT_LIMIT) give_up_large();
  }

  void end_element() override {
    int depth = --depth_;
    if (depth == 0) root_closed_ = true;
    if (tree_.open_count() > 0) tree_.close();
    while (!seeking_time_.empty() && open_[seeking_time_.back()].system_depth == depth) {
      settle(open_[seeking_time_.back()],
             Outcome::warn("Skipping event: Missing TimeCreated element or SystemTime attribute."));
      seeking_time_.pop_back();
    }
    if (!open_.empty() && open_.back().depth == depth) finish_event();
    if (tree_users_ == 0 && tree_.size() > 0) end_period();
  }

  void text(const char* data, std::size_t length) override { tree_.text(data, length); }

 private:
  enum class State { seeking_system, seeking_time, newer, decided };

  struct OpenEvent {
    int depth;
    std::uint64_t slot;  // its place in document order
    State state = State::seeking_system;
    std::uint32_t node = xml::Tree::NONE;
    int system_depth = -1;
    std::uint32_t system_node = xml::Tree::NONE;
    Timestamp time{};
  };

  // An event nested in so many others is not read: with each event's search running over
  // the events inside it, deep nesting would make the walk quadratic.
  void decided_at_start(Outcome outcome) {
    pending_.push_back(std::move(outcome));
    ++next_slot_;
    fold_decided();
  }

  // Undecided events whose elements outgrow the bound are skipped (the outermost first: it
  // holds the most), so that the tree stays small whatever the file holds.
  void give_up_large() {
    for (std::size_t i = 0; i < open_.size(); ++i) {
      OpenEvent& e = open_[i];
      if (e.state == State::decided) continue;
      if (tree_.size() - e.node <= EVENT_ELEMENT_LIMIT) break;  // the events inside are smaller
      std::erase(seeking_system_, i);
      std::erase(seeking_time_, i);
      settle(e, Outcome::warn(
                    fmt::format("Skipping event: more than {} elements.", EVENT_ELEMENT_LIMIT),
                    Outcome::Skip::bounded));
    }
    if (tree_users_ == 0) end_period();
  }

  void start_event(int depth) {
    open_.push_back({depth, next_slot_++});
    pending_.emplace_back();
    seeking_system_.push_back(open_.size() - 1);
    if (tree_users_++ == 0) parser_->set_text_enabled(true);
  }

  // The first System below every event still looking for one: they all contain it.
  void found_system(int depth, std::uint32_t node) {
    for (std::size_t i : seeking_system_) {
      OpenEvent& e = open_[i];
      e.state = State::seeking_time;
      e.system_depth = depth;
      e.system_node = node;
      seeking_time_.push_back(i);
    }
    seeking_system_.clear();
  }

  // The first TimeCreated below the System of every event looking for one: all those
  // Systems are open, so it lies below each of them.
  void found_time(const char** attributes) {
    const char* value = nullptr;
    for (const char** a = attributes; *a != nullptr; a += 2) {
      if (std::strcmp(a[0], "SystemTime") == 0) {
        value = a[1];
        break;
      }
    }
    Outcome outcome;
    std::optional<Timestamp> time;
    try {
      if (value == nullptr) {
        outcome =
            Outcome::warn("Skipping event: Missing TimeCreated element or SystemTime attribute.");
      } else if (!(time = parse_event_time(value, local_zone_))) {
        outcome = Outcome::warn(
            fmt::format("Skipping event: Could not parse timestamp '{}'.", logging::escaped(value)),
            Outcome::Skip::bad_time);
      } else if (watermark_ && *time <= *watermark_) {
        outcome.kind = Outcome::Kind::skipped_for_time;
      }
    } catch (const std::exception&) {
      outcome.kind = Outcome::Kind::error;
      outcome.error = std::current_exception();
    }
    for (std::size_t i : seeking_time_) {
      OpenEvent& e = open_[i];
      if (outcome.kind == Outcome::Kind::pending) {
        e.state = State::newer;
        e.time = *time;
      } else {
        settle(e, Outcome(outcome));
      }
    }
    seeking_time_.clear();
    if (tree_users_ == 0) end_period();
  }

  void finish_event() {
    OpenEvent& e = open_.back();
    bool child_of_root = e.depth == 1;
    if (e.state == State::seeking_system) {
      seeking_system_.pop_back();  // the innermost open event is the last to have started
      settle(e, Outcome::warn("Skipping event: Missing System element."));
    } else if (e.state == State::newer) {
      Outcome outcome;
      try {
        outcome = evaluate(e);
      } catch (const std::exception&) {
        outcome.kind = Outcome::Kind::error;
        outcome.error = std::current_exception();
      }
      settle(e, std::move(outcome));
    }
    open_.pop_back();
    if (open_.empty() && child_of_root) {
      checkpoint_ = parser_->current_end();
      checkpoint_events_ = result_.tally.events;
      checkpoint_rows_ = result_.rows.size();
      if (on_checkpoint_) on_checkpoint_();
    }
  }

  // The remaining tests of an event newer than the watermark, on its complete subtree.
  Outcome evaluate(const OpenEvent& e) const {
    xml::Element event = tree_.element(e.node);
    xml::Element system = tree_.element(e.system_node);
    auto id_element = system.find(names_.event_id);
    if (!id_element || id_element->text().empty()) {
      return Outcome::warn("Skipping event: Missing EventID.");
    }
    std::string_view event_id = id_element->text();
    EventProcessor::Extractor extractor = processor_.get_processor(event_id);
    if (extractor == nullptr) {
      return Outcome::warn(
          fmt::format("No processor found for event_id: {}. Skipping.", logging::escaped(event_id)),
          Outcome::Skip::unmapped);
    }
    auto event_data = event.find(names_.event_data);
    if (!event_data) {
      return Outcome::warn(
          fmt::format("Skipping event ID {}: Missing EventData.", logging::escaped(event_id)));
    }
    Outcome outcome;
    auto object_type = processor_._get_data(*event_data, "ObjectType");
    if (object_type && *object_type == "Stream") {
      outcome.kind = Outcome::Kind::left_out;
      return outcome;
    }
    outcome.kind = Outcome::Kind::row;
    outcome.row = (processor_.*extractor)(*event_data);
    for (std::size_t i = 0; i < HEADER.size(); ++i) {
      events::Value value;
      if (HEADER[i].element.empty()) {
        value = e.time;
      } else if (auto element = system.find(names_.header[i])) {
        value = std::string(element->text());  // present without text: the empty text
      }
      outcome.row.push_back({HEADER[i].column, std::move(value)});
    }
    if (processor_.keeps_every_event()) {
      outcome.row.push_back({events::EVENT_DATA, processor_.event_data_json(*event_data)});
    }
    return outcome;
  }

  void settle(OpenEvent& e, Outcome outcome) {
    pending_[e.slot - pending_base_] = std::move(outcome);
    e.state = State::decided;
    --tree_users_;
    fold_decided();
  }

  // Outcomes join the result in document order: an outer event may be decided after the
  // events nested in it.
  void fold_decided() {
    while (!pending_.empty() && pending_.front().kind != Outcome::Kind::pending) {
      fold(pending_.front());
      pending_.pop_front();
      ++pending_base_;
    }
  }

  void fold(Outcome& o) {
    if (result_.walk_error) return;
    switch (o.kind) {
      case Outcome::Kind::row:
        result_.rows.push_back(std::move(o.row));
        break;
      case Outcome::Kind::skipped_for_time:
        ++result_.tally.skipped_older;
        break;
      case Outcome::Kind::warning:
        if (o.skip == Outcome::Skip::bounded) {
          ++result_.tally.skipped_incomplete;
          ++result_.tally.skipped_bounded;
          if (!bounded_warnings_) break;
        }
        if (warnings_now_) {
          logging::warning(o.warning);
        } else {
          result_.warnings.push_back(std::move(o.warning));
        }
        if (o.skip == Outcome::Skip::bounded) break;
        ++(o.skip == Outcome::Skip::bad_time   ? result_.tally.skipped_bad_time
           : o.skip == Outcome::Skip::unmapped ? result_.tally.skipped_unmapped
                                               : result_.tally.skipped_incomplete);
        break;
      case Outcome::Kind::error:
        if (warnings_now_) {
          // A read that keeps a position goes past the event: stopping would leave it for
          // ever in front of every later one.
          try {
            std::rethrow_exception(o.error);
          } catch (const std::exception& e) {
            logging::error(fmt::format("Skipping event: {}", logging::escaped(e.what())));
          }
        } else {
          result_.walk_error = o.error;
        }
        break;
      case Outcome::Kind::left_out:
        ++result_.tally.skipped_stream;
        break;
      case Outcome::Kind::pending:
        break;
    }
  }

  // No open event needs its elements any more.
  void end_period() {
    tree_.clear();
    parser_->set_text_enabled(false);
  }

  const Names& names_;
  const EventProcessor& processor_;
  std::optional<Timestamp> watermark_;
  LocalZone local_zone_;
  xml::Driver* parser_ = nullptr;
  xml::Tree tree_;

  int depth_ = 0;
  std::vector<OpenEvent> open_;              // the open Event elements, outermost first
  std::vector<std::size_t> seeking_system_;  // indices into open_, in start order
  std::vector<std::size_t> seeking_time_;    // likewise; the innermost System last
  int tree_users_ = 0;                       // open events that are not decided
  std::deque<Outcome> pending_;              // from the first undecided event on
  std::uint64_t pending_base_ = 0;           // the slot of pending_.front()
  std::uint64_t next_slot_ = 0;
  Result result_;

  std::function<void()> on_checkpoint_;
  bool warnings_now_ = false;
  bool bounded_warnings_ = true;
  bool root_seen_ = false;
  bool root_closed_ = false;
  std::string root_name_;
  std::uint64_t prologue_end_ = 0;
  std::uint64_t checkpoint_ = 0;
  std::size_t checkpoint_events_ = 0;
  std::size_t checkpoint_rows_ = 0;
};

// The error of a file that is not XML up to its root element (nor EVTX, which the callers
// tell apart before any parse).
xml::XmlError neither_format(const xml::XmlError& e);

// The one warning of a file read about the events skipped for the bounds.
void warn_bounded(const std::string& path, std::size_t skipped);

}  // namespace auditlog::walk
