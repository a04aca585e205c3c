// Turns one ONTAP audit-log file into the rows of its events that are newer than the
// watermark. Streams the file with expat, one top-level Event at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auditlog/event_processors.h"
#include "common/event_row.h"
#include "common/tally.h"

namespace auditlog {

// The audit-log namespace URI between braces, as ONTAP writes it on its elements.
inline constexpr std::string_view NAMESPACE = "{http://www.netapp.com/schemas/ONTAP/2007/AuditLog}";

// Bounds that keep the cost of a hostile file to that of a sound one of its size. ONTAP's
// events hold some thirty elements and nest in nothing. Skipped with a warning:
// - an event nested in EVENT_NESTING_LIMIT events or more;
// - an event that has more than EVENT_ELEMENT_LIMIT elements (itself included) before it is
//   decided.
// The events inside a skipped one are read on their own.
inline constexpr std::size_t EVENT_NESTING_LIMIT = 8;
inline constexpr std::size_t EVENT_ELEMENT_LIMIT = 10000;

// The rows of the events later than `db_datetime` (all of them when nullopt), in document
// order. Skipped events are warned about, and a file missing at the path test is a WARNING.
//
// Logged at ERROR: a file that vanishes before it is opened, a malformed or unreadable file,
// and any other error. The rows built before the error are returned. When the file is not
// well-formed, none are, nor any of its event warnings. Lets only interrupt::Interrupted
// through. When `tally` is given it is filled in, on every path: what became of the events,
// the rows returned, and one failed file when the file was missing or not read to its end.
std::vector<events::EventRow> process_xml_data(const std::string& xml_file_path,
                                               std::string_view ns, const EventProcessor& processor,
                                               std::optional<events::Timestamp> db_datetime,
                                               events::Tally* tally = nullptr);

class LogFile;

// Where a read that keeps a position may go on. The next read starts at `offset`, after
// `prologue`. The prologue is the file's bytes up to the end of the root's start tag; it is
// empty before it has been read. `tail` holds up to 256 bytes before `offset`, to recognise
// the file later. The last checkpoint of a read also says how far the file was read (`end`),
// and whether a record after `offset` was left for a later read (`waits`): a file that may
// grow and ends inside a record, which ONTAP may be writing. Such a file is not read to its
// end even when it no longer changes: once it is finished, the record is damage.
struct Checkpoint {
  std::uint64_t offset = 0;
  std::string tail;
  std::string prologue;
  std::optional<std::uint64_t> end;
  bool waits = false;
};

struct ReadRequest {
  // 0 reads the whole file. Otherwise the read starts here, after `prologue`. The prologue is
  // the file's own bytes up to the end of the root element's start tag: its declarations and
  // namespaces.
  std::uint64_t offset = 0;
  std::string prologue;
  // Events not later than this are counted as skipped for time.
  std::optional<events::Timestamp> watermark;
  // The file may still be written to: damage after the last complete event that nothing
  // follows is taken for the record being written, and left for the next read.
  bool may_grow = true;
  // With may_grow: the file is as a read before this one left it, with a record waiting at
  // `offset`. A waiting record that another begins after is then no record being written but
  // a torn one, and is skipped as in a finished file.
  bool unchanged_since_wait = false;
  // Rows are handed over when at least this many are waiting at the end of an event.
  std::size_t batch_rows = 5000;
  std::size_t chunk_size = 256 * 1024;
};

struct ReadReport {
  // What became of the events met, the rows handed over and the damaged stretches skipped
  // (each logged at ERROR).
  events::Tally tally;
  std::uint64_t checkpoint = 0;  // where the next read of this file starts
  std::uint64_t end = 0;         // how far the file was read
  std::string prologue;          // the file's bytes up to the end of the root's start tag
  bool root_closed = false;      // the document's end was read
  bool waits = false;            // a record after `checkpoint` was left for a later read
};

// Up to 256 bytes of `file` before `offset`: what a checkpoint's tail holds.
std::string tail_before(const LogFile& file, std::uint64_t offset);

// Hands over rows whose events all end before `at.offset`; the rows may be moved from.
using RowSink = std::function<void(std::vector<events::EventRow>& rows, const Checkpoint& at)>;

// Reads `file` from `request.offset` up to its last complete event. A file caught while a
// record is being appended is read up to the record before it. Rows go to `sink` in document
// order, at event boundaries, and always once at the end (possibly with no rows).
//
// Event warnings are logged as they come. A damaged record costs that record alone: one
// ERROR naming the file and byte offset, and the read goes on at the next Event start.
// Throws xml::XmlError when the file is not XML up to its root element, std::system_error
// when it cannot be read, what `sink` throws, and interrupt::Interrupted.
ReadReport read_log(const LogFile& file, std::string_view ns, const EventProcessor& processor,
                    const ReadRequest& request, const RowSink& sink);

// The same event walk, field maps and time rule for events that another decoder reports,
// such as the records of an EVTX file. The decoder reports them as expat would report their
// XML. They form one document whose root the feed opens itself, with the events below it.
class EventFeed {
 public:
  // Events in the namespace `ns` ("{uri}" or the bare URI); those not later than `watermark`
  // are counted as skipped for time. `driver` is what the walk asks to turn text off and on.
  EventFeed(std::string_view ns, const EventProcessor& processor,
            std::optional<events::Timestamp> watermark, xml::Driver& driver);
  ~EventFeed();
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // Where the decoder reports each event, from its start tag to its end tag. A skipped
  // event's warning is logged as soon as it is decided.
  xml::Handler& handler();

  // Moves the rows of the events reported so far to the end of `rows`, and adds what became
  // of those events to `tally` (the rows are counted by the caller, as it hands them over).
  void collect(std::vector<events::EventRow>& rows, events::Tally& tally);

 private:
  struct Walk;
  std::unique_ptr<Walk> walk_;
};

}  // namespace auditlog
