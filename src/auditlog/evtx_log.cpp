#include "auditlog/evtx_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "auditlog/event_processors.h"
#include "auditlog/log_file.h"
#include "auditlog/xml.h"
#include "common/log.h"

namespace auditlog {

namespace {

constexpr std::string_view SIGNATURE{"ElfFile\0", 8};
constexpr std::size_t IDENTITY_SIZE = 1024;

std::uint32_t get32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v |= std::uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return v;
}

// Checks that a record's root element is an event on its way to the walk.
class RootCheck final : public xml::Handler {
 public:
  RootCheck(xml::Handler& next, std::string event) : next_(next), event_(std::move(event)) {}

  void start() {
    root_.clear();
    depth_ = 0;
  }
  bool was_event() const { return root_ == event_; }
  const std::string& root() const { return root_; }

  void start_element(const char* name, const char** attributes) override {
    if (depth_++ == 0) root_ = name;
    next_.start_element(name, attributes);
  }
  void end_element() override {
    --depth_;
    next_.end_element();
  }
  void text(const char* data, std::size_t length) override { next_.text(data, length); }

 private:
  xml::Handler& next_;
  std::string event_;
  std::string root_;
  int depth_ = 0;
};

// Turns the records of one walk into rows and checkpoints; damage is logged once something
// follows it, so that what ends the file can be left for a later read.
class RowCollector final : public evtx::Visitor {
 public:
  RowCollector(const LogFile& file, const EvtxReadRequest& request, const EvtxRowSink& sink)
      : file_(file),
        request_(request),
        sink_(sink),
        processor_(evtx::EVENT_NAMESPACE_URI),
        // Events in ONTAP's audit-log namespace or in none are read as Windows' own.
        decoder_({std::string(AUDIT_NAMESPACE_URI), ""}, std::string(evtx::EVENT_NAMESPACE_URI)),
        feed_(evtx::EVENT_NAMESPACE_URI, processor_, request.watermark, decoder_.driver()),
        root_(feed_.handler(), xml::qualified_name(evtx::EVENT_NAMESPACE_URI, "Event")) {
    processor_.keep_every_event(request.every_event);
    report_.checkpoint = request.from;
    report_.checkpoint.settled = false;
    if (request.from.record_number > 0) expected_ = request.from.record_number + 1;
  }

  void record(const evtx::Record& record) override {
    if (!pending_.empty()) {
      report_pending();  // it covers the records missing before this one
    } else if (expected_ && record.number > *expected_) {
      // Nothing was found damaged: the writer skipped numbers. Nothing is lost that can be
      // known of, so it is said, not counted as damage.
      logging::warning(fmt::format(
          "{}{} at byte {}: record {} follows record {}; no records numbered {} to {} are in "
          "the file",
          entry(), logging::escaped(file_.path()), record.offset, record.number, *expected_ - 1,
          *expected_, record.number - 1));
    }
    expected_ = record.number + 1;
    ++records_;
    report_.checkpoint.record_number = record.number;
    report_.checkpoint.chunk_offset = record.chunk_offset;
    // The chunk's budget is spent: its later records go with the one that spent it.
    if (record.chunk.serial == spent_chunk_) return;
    root_.start();
    try {
      binxml::Findings found = decoder_.decode(record.chunk, record.begin, record.end, root_);
      if (!root_.was_event()) {
        ++report_.tally.skipped_incomplete;
        ++report_.tally.no_event;
        logging::warning(fmt::format("Skipping record {} of {}: {}", record.number,
                                     logging::escaped(file_.path()), not_an_event(root_.root())));
      } else if (found.replaced_surrogates > 0) {
        logging::warning(
            fmt::format("Record {} of {}: {} unpaired UTF-16 surrogate(s) stored as U+FFFD",
                        record.number, logging::escaped(file_.path()), found.replaced_surrogates));
      }
      feed_.collect(rows_, report_.tally);
    } catch (const binxml::OverBudget& e) {
      spent_chunk_ = record.chunk.serial;
      report({record.offset, fmt::format("record {} cannot be decoded ({}); it and the rest of "
                                         "its chunk are skipped",
                                         record.number, e.what())});
    } catch (const binxml::Damaged& e) {
      report({record.offset,
              fmt::format("record {} cannot be decoded ({}), skipped", record.number, e.what())});
    }
    if (rows_.size() >= request_.batch_rows) hand_over();
  }

  bool damaged(const evtx::Damage& damage) override {
    pending_.push_back(damage);
    // The chunk being written, caught half written: it waits for the next read whatever
    // follows it, and the read ends there.
    return !(request_.may_grow && damage.last_chunk);
  }

  void chunk_read(std::uint64_t) override {
    const std::size_t made = report_.tally.rows + rows_.size();
    const bool gave_rows = made != rows_before_chunk_;
    rows_before_chunk_ = made;
    if (!request_.chunk_hand_overs || gave_rows) return;
    if (!rows_.empty()) hand_over();
    hand_over();  // no rows: the position alone
  }

  // After the walk: what ends the file, and the last hand-over.
  EvtxReadReport finish(const evtx::WalkSummary& summary) {
    EvtxCheckpoint& at = report_.checkpoint;
    bool deferred = !pending_.empty() && request_.may_grow;
    if (deferred) {
      report_.deferred = pending_.size();
      report_.deferred_offset = pending_.front().offset;
    } else {
      // Damage is skipped for good: the next read begins after it.
      for (const auto& damage : pending_) {
        at.chunk_offset = std::max(at.chunk_offset, damage.offset + evtx::CHUNK_SIZE);
      }
      report_pending();
      at.record_number = std::max(at.record_number, summary.last_number.value_or(0));
      at.settled = !request_.may_grow || (records_ == 0 && report_.tally.damaged == 0);
    }
    hand_over();
    return std::move(report_);
  }

 private:
  std::string entry() const {
    return request_.svm.empty() ? "" : fmt::format("[{}] ", logging::escaped(request_.svm));
  }

  void report(const evtx::Damage& damage) {
    ++report_.tally.damaged;
    logging::error(fmt::format("{}Error reading EVTX file {} at byte {}: {}", entry(),
                               logging::escaped(file_.path()), damage.offset,
                               logging::escaped(damage.message)));
  }

  // Why a record whose root element is `root` (qualified) is no event read here.
  static std::string not_an_event(std::string_view root) {
    std::string_view local = xml::local_name(root);
    if (local != "Event") {
      return fmt::format("it holds no Event element (its root element is <{}>)",
                         logging::escaped(local));
    }
    std::string_view uri = root.substr(0, root.size() - local.size());
    if (!uri.empty()) uri.remove_suffix(1);  // the separator
    return fmt::format(
        "its Event element is in the namespace \"{}\", which is not read (events are read in "
        "Windows' event namespace, ONTAP's audit-log namespace or none)",
        logging::escaped(uri));
  }

  void report_pending() {
    for (const auto& damage : pending_) report(damage);
    pending_.clear();
  }

  void hand_over() {
    report_.tally.rows += rows_.size();
    sink_(rows_, report_.checkpoint);
    rows_.clear();
  }

  const LogFile& file_;
  const EvtxReadRequest& request_;
  const EvtxRowSink& sink_;
  EventProcessor processor_;
  binxml::Decoder decoder_;
  EventFeed feed_;
  RootCheck root_;
  std::vector<events::EventRow> rows_;
  std::vector<evtx::Damage> pending_;
  std::uint64_t records_ = 0;
  std::optional<std::uint64_t> expected_;  // the number that the next record should have
  std::uint64_t spent_chunk_ = 0;          // the serial of a chunk over its budget; 0: none
  std::size_t rows_before_chunk_ = 0;      // rows made before the chunk being read
  EvtxReadReport report_;
};

// Sees nothing: a walk that only looks for the last record number.
class Ignore final : public evtx::Visitor {
 public:
  void record(const evtx::Record&) override {}
  bool damaged(const evtx::Damage&) override { return true; }
};

}  // namespace

bool is_evtx(const LogFile& file) { return file.read_at(0, SIGNATURE.size()) == SIGNATURE; }

EvtxReadReport read_evtx_log(const LogFile& file, const EvtxReadRequest& request,
                             const EvtxRowSink& sink) {
  RowCollector collector(file, request, sink);
  evtx::WalkSummary summary = evtx::walk_records(file.fd(), file.path(), request.from.record_number,
                                                 collector, request.from.chunk_offset);
  return collector.finish(summary);
}

std::vector<events::EventRow> read_evtx_rows(const std::string& path,
                                             std::optional<events::Timestamp> watermark,
                                             bool every_event, events::Tally& tally) {
  LogFile file(path);
  EvtxReadRequest request;
  request.watermark = watermark;
  request.every_event = every_event;
  request.batch_rows = std::numeric_limits<std::size_t>::max();  // one hand-over, at the end
  std::vector<events::EventRow> out;
  EvtxReadReport report = read_evtx_log(
      file, request,
      [&](std::vector<events::EventRow>& rows, const EvtxCheckpoint&) { out = std::move(rows); });
  tally = report.tally;
  tally.failed_files = report.tally.damaged > 0 ? 1 : 0;
  return out;
}

std::vector<events::EventRow> process_log_data(const std::string& path, std::string_view ns,
                                               const EventProcessor& processor,
                                               std::optional<events::Timestamp> watermark,
                                               events::Tally* tally) {
  if (!evtx::is_evtx(path)) return process_xml_data(path, ns, processor, watermark, tally);
  events::Tally ignored;
  events::Tally& read = tally != nullptr ? *tally : ignored;
  read = events::Tally{};
  read.failed_files = 1;  // until the file has been read to its end
  std::vector<events::EventRow> rows;
  try {
    rows = read_evtx_rows(path, watermark, processor.keeps_every_event(), read);
    if (!rows.empty()) {
      logging::info(fmt::format("- Found: {} | New: {} | Skip(time): {}", read.events, rows.size(),
                                read.skipped_older));
    }
  } catch (const std::exception& e) {
    logging::error(fmt::format("Error reading EVTX file {}: {}", logging::escaped(path),
                               logging::escaped(e.what())));
  }
  return rows;
}

std::optional<std::string> evtx_identity(const LogFile& file, bool settled) {
  constexpr std::uint64_t FIRST_RECORD = evtx::FILE_HEADER_SIZE + evtx::CHUNK_HEADER_SIZE;
  // A record begins with its signature and size and ends with its size again: when both sizes
  // are there and agree, the record is complete.
  std::string head = file.read_at(FIRST_RECORD, 8);
  if (head.size() == 8 && head.compare(0, 4, std::string_view("**\0\0", 4)) == 0) {
    std::uint32_t size = get32(head, 4);
    if (size >= 28 && size <= evtx::CHUNK_SIZE - evtx::CHUNK_HEADER_SIZE) {
      std::string record = file.read_at(FIRST_RECORD, size);
      if (record.size() == size && get32(record, size - 4) == size) {
        record.resize(std::min<std::size_t>(size, IDENTITY_SIZE));
        return record;
      }
    }
  }
  if (settled || file.size() > evtx::FILE_HEADER_SIZE + evtx::CHUNK_SIZE) {
    return file.read_at(evtx::FILE_HEADER_SIZE, IDENTITY_SIZE);
  }
  return std::nullopt;
}

EvtxCheckpoint evtx_end(const LogFile& file) {
  EvtxCheckpoint end;
  end.settled = true;
  std::uint64_t size = file.size();
  if (size <= evtx::FILE_HEADER_SIZE) return end;
  std::uint64_t last = evtx::FILE_HEADER_SIZE +
                       (size - evtx::FILE_HEADER_SIZE - 1) / evtx::CHUNK_SIZE * evtx::CHUNK_SIZE;
  Ignore ignore;
  const std::uint64_t after = std::numeric_limits<std::uint64_t>::max();
  // The last two chunks: the last one may be space not written yet.
  std::uint64_t from = std::max(evtx::FILE_HEADER_SIZE, last - std::min(last, evtx::CHUNK_SIZE));
  auto summary = evtx::walk_records(file.fd(), file.path(), after, ignore, from);
  if (!summary.last_number) summary = evtx::walk_records(file.fd(), file.path(), after, ignore);
  end.record_number = summary.last_number.value_or(0);
  end.chunk_offset = last;
  return end;
}

}  // namespace auditlog
