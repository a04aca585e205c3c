// The reader that keeps a position: reads a log from a checkpoint to its last complete event,
// hands rows over at event boundaries, and steps over damaged records.
#include <fmt/format.h>

#include <stdexcept>

#include "auditlog/event_stream.h"
#include "auditlog/log_file.h"
#include "auditlog/reader.h"

namespace auditlog {

namespace {

using namespace walk;

// The next offset in [from, before) where `needle` starts in the file, or nullopt. `next`
// must be one of the bytes that may follow the needle (empty: any).
std::optional<std::uint64_t> find_in_file(const LogFile& file, std::uint64_t from,
                                          std::string_view needle, std::string_view next,
                                          std::uint64_t before = UINT64_MAX) {
  constexpr std::size_t BLOCK = 64 * 1024;
  std::string block;
  for (std::uint64_t at = from; at < before;) {
    block = file.read_at(at, BLOCK + needle.size());
    for (std::size_t i = block.find(needle); i != std::string::npos && at + i < before;
         i = block.find(needle, i + 1)) {
      if (i + needle.size() >= block.size()) break;  // its next byte is in the next block
      if (next.empty() || next.find(block[i + needle.size()]) != std::string_view::npos) {
        return at + i;
      }
    }
    if (block.size() <= BLOCK) return std::nullopt;
    at += BLOCK;
  }
  return std::nullopt;
}

// The start of the next event's start tag in [from, before).
std::optional<std::uint64_t> find_event(const LogFile& file, std::uint64_t from,
                                        std::uint64_t before = UINT64_MAX) {
  return find_in_file(file, from, "<Event", " \t\r\n>/", before);
}
Checkpoint checkpoint_at(const LogFile& file, std::uint64_t offset, const std::string& prologue,
                         std::optional<std::uint64_t> end = std::nullopt, bool waits = false) {
  return {offset, tail_before(file, offset), prologue, end, waits};
}

}  // namespace

std::string tail_before(const LogFile& file, std::uint64_t offset) {
  constexpr std::uint64_t TAIL_SIZE = 256;
  std::uint64_t from = offset > TAIL_SIZE ? offset - TAIL_SIZE : 0;
  return file.read_at(from, static_cast<std::size_t>(offset - from));
}

namespace {

// One read of a log from a checkpoint. Each pass parses from `start_` to the end of the file
// or to the first damage. A damaged record ends its pass, and the next pass starts at the
// event after it.
class PositionRead {
 public:
  PositionRead(const LogFile& file, std::string_view ns, const EventProcessor& processor,
               const ReadRequest& request, const RowSink& sink)
      : file_(file),
        names_(ns, processor),
        processor_(processor),
        request_(request),
        sink_(sink),
        start_(request.offset),
        furthest_(request.offset) {
    report_.prologue = request.prologue;
    if (start_ > 0 && request.prologue.empty()) {
      throw std::invalid_argument("a read from an offset needs the document's prologue");
    }
  }

  ReadReport run() {
    for (;;) {
      if (std::optional<ReadReport> done = pass()) return *done;
    }
  }

 private:
  // What one pass parses, and where its input lies in the file.
  struct Pass {
    Pass(const Names& names, const EventProcessor& processor, const ReadRequest& request,
         std::uint64_t start, std::uint64_t fed_prologue)
        : stream(names, processor, request.watermark),
          parser(stream),
          start(start),
          fed_prologue(fed_prologue),
          at(start) {
      stream.attach(parser);
    }
    // Input offsets past the prologue map to file offsets from `start`.
    std::uint64_t to_file(std::uint64_t input) const { return input - fed_prologue + start; }

    EventStream stream;
    xml::Parser parser;
    std::uint64_t start;
    std::uint64_t fed_prologue;
    std::uint64_t at;  // how far the file was fed
    // The last bytes fed before `at`: a file written to where they were has changed under
    // the read (ONTAP writes new records over the closing tag).
    std::string seam;
  };
  static constexpr std::size_t SEAM = 64;

  std::optional<ReadReport> pass() {
    Pass p(names_, processor_, request_, start_, start_ > 0 ? report_.prologue.size() : 0);
    p.stream.keep_positions([&] {
      if (p.stream.result().rows.size() >= request_.batch_rows) {
        hand_over(p, p.to_file(p.stream.checkpoint()));
      }
    });
    p.stream.count_bounded_only();
    try {
      feed(p);
    } catch (const xml::XmlError& e) {
      return after_damage(p, e);
    }
    return at_end(p);
  }

  void feed(Pass& p) {
    if (p.start > 0) p.parser.feed(report_.prologue, false);
    std::string buffer(request_.chunk_size, '\0');
    for (;;) {
      std::size_t n = file_.read_at(p.at, buffer.data(), buffer.size());
      if (n == 0) break;
      p.parser.feed(std::string_view(buffer.data(), n), false);
      if (n >= SEAM) p.seam.clear();
      p.seam.append(buffer.data() + (n >= SEAM ? n - SEAM : 0), std::min(n, SEAM));
      if (p.seam.size() > SEAM) p.seam.erase(0, p.seam.size() - SEAM);
      p.at += n;
      parsed_ += n;
      furthest_ = std::max(furthest_, p.at);
    }
  }

  // The parse failed at some point of the pass. The cause may be a record written while it
  // was read, a damaged record, or a file that is no audit log. Nullopt when the read goes
  // on in a new pass.
  std::optional<ReadReport> after_damage(Pass& p, const xml::XmlError& e) {
    if (!p.stream.root_seen()) throw neither_format(e);  // not an audit log at all
    std::uint64_t index = p.parser.current_index();
    std::uint64_t error_at = index < p.fed_prologue ? p.start : p.to_file(index);
    std::uint64_t good = p.to_file(p.stream.checkpoint());
    account_to_checkpoint(p);
    bool changed = !p.seam.empty() && file_.read_at(p.at - p.seam.size(), p.seam.size()) != p.seam;
    if (request_.may_grow && (p.stream.root_closed() || changed)) {
      // Records written over the closing tag while it was read: the file is sound, the read
      // is not. The next read goes on after the last complete event.
      hand_over_to_checkpoint(p, good);
      return finish(good, good, false);
    }
    // Skip the damaged event alone: the events after its start may be sound. A record torn at
    // an element's end takes the following ones inside it until the damage shows.
    auto damaged = find_event(file_, good, error_at);
    std::optional<std::uint64_t> next_event;
    if (damaged && may_reparse()) {
      next_event = find_event(file_, *damaged + 1);
    } else {
      next_event = find_event(file_, std::max(error_at, good + 1));
    }
    if (next_event) {
      hand_over(p, good);  // the rows of the events before the damage are good
      ++report_.tally.damaged;
      logging::error(fmt::format(
          "Error parsing XML file {}: {} at byte {}; the damaged record is skipped and reading "
          "goes on at byte {}",
          logging::escaped(file_.path()), logging::escaped(e.what()), error_at, *next_event));
      start_ = *next_event;
      return std::nullopt;
    }
    std::string_view root = xml::local_name(p.stream.root_name());
    auto root_end = find_in_file(file_, good, fmt::format("</{}", root), " \t\r\n>");
    if (!root_end && request_.may_grow) {
      // Most likely the record being written now: read it again at the next read.
      report_.waits = true;
      hand_over_to_checkpoint(p, p.at, true);
      return finish(good, p.at, false);
    }
    ++report_.tally.damaged;
    std::uint64_t resume = root_end ? *root_end : file_.size();
    logging::error(
        fmt::format("Error parsing XML file {}: {} at byte {}; the damaged record is skipped",
                    logging::escaped(file_.path()), logging::escaped(e.what()), error_at));
    hand_over(p, good);
    std::uint64_t end = file_.size();
    sink_(no_rows_, checkpoint_at(file_, resume, report_.prologue, end));
    return finish(resume, end, root_end.has_value());
  }

  // The pass read the file to its end. nullopt when the read goes on in a new pass.
  std::optional<ReadReport> at_end(Pass& p) {
    if (!p.stream.root_seen()) {
      hand_over(p, p.start, p.at);
      return finish(p.start, p.at, false);
    }
    std::uint64_t checkpoint = p.to_file(p.stream.checkpoint());
    if (request_.may_grow) {
      // A record still open may be the one being written: the next read goes on before it.
      // But not when nothing changed since a read that left it so, and another record
      // begins after it: that one is torn, and holds the records after it.
      if (request_.unchanged_since_wait && p.stream.inside_root_child() && may_reparse()) {
        if (auto torn = find_event(file_, checkpoint, p.at)) {
          if (auto next_event = find_event(file_, *torn + 1, p.at)) {
            account_to_checkpoint(p);
            ++report_.tally.damaged;
            hand_over(p, checkpoint);
            return skip_unfinished(*torn, *next_event);
          }
        }
      }
      account_to_checkpoint(p);
      report_.waits = p.stream.inside_root_child();
      hand_over_to_checkpoint(p, p.at, report_.waits);
      return finish(checkpoint, p.at, p.stream.root_closed());
    }
    if (!p.stream.inside_root_child()) {
      report_.tally += p.stream.result().tally;
      hand_over(p, checkpoint, p.at);
      return finish(checkpoint, p.at, p.stream.root_closed());
    }
    // A file that no longer grows ends inside a record: that record is damaged, and the
    // events after its start are read again on their own.
    account_to_checkpoint(p);
    ++report_.tally.damaged;
    auto damaged = find_event(file_, checkpoint, p.at);
    std::optional<std::uint64_t> next_event;
    if (damaged && may_reparse()) next_event = find_event(file_, *damaged + 1, p.at);
    hand_over(p, checkpoint);
    // Named by where the damaged record begins: a torn one may hold the events after it.
    std::uint64_t record = damaged ? *damaged : checkpoint;
    if (next_event) return skip_unfinished(record, *next_event);
    logging::error(
        fmt::format("Error parsing XML file {}: the file ends inside the record at byte {}; "
                    "the damaged record is skipped",
                    logging::escaped(file_.path()), record));
    sink_(no_rows_, checkpoint_at(file_, p.at, report_.prologue, p.at));
    return finish(p.at, p.at, false);
  }

  // The file ends inside the record at `record`, and the next one begins at `next_event`:
  // the read goes on there in a new pass.
  std::optional<ReadReport> skip_unfinished(std::uint64_t record, std::uint64_t next_event) {
    logging::error(fmt::format(
        "Error parsing XML file {}: the file ends inside the record at byte {}; the damaged "
        "record is skipped and reading goes on at byte {}",
        logging::escaped(file_.path()), record, next_event));
    start_ = next_event;
    return std::nullopt;
  }

  // Hands the pass's rows over with the checkpoint `offset` (and `end`, on the last one, and
  // whether a record after `offset` waits for a later read).
  void hand_over(Pass& p, std::uint64_t offset, std::optional<std::uint64_t> end = std::nullopt,
                 bool waits = false) {
    if (report_.prologue.empty() && p.stream.root_seen()) {
      report_.prologue = file_.read_at(0, p.stream.prologue_end());
    }
    Result& r = p.stream.result();
    report_.tally.rows += r.rows.size();
    sink_(r.rows, checkpoint_at(file_, offset, report_.prologue, end, waits));
    r.rows.clear();
    p.stream.rows_taken();
  }

  // The same, when the next read goes on from the checkpoint: the rows after it are not
  // handed over, as that read makes them again.
  void hand_over_to_checkpoint(Pass& p, std::optional<std::uint64_t> end, bool waits = false) {
    p.stream.result().rows.resize(p.stream.rows_at_checkpoint());
    hand_over(p, p.to_file(p.stream.checkpoint()), end, waits);
  }

  // Counts of a pass that stops at the checkpoint: the events after it are read again.
  void account_to_checkpoint(Pass& p) {
    events::Tally tally = p.stream.result().tally;
    tally.events = p.stream.events_at_checkpoint();
    report_.tally += tally;
  }

  ReadReport finish(std::uint64_t checkpoint, std::uint64_t end, bool root_closed) {
    report_.checkpoint = checkpoint;
    report_.end = end;
    report_.root_closed = root_closed;
    warn_bounded(file_.path(), report_.tally.skipped_bounded);
    return report_;
  }

  // A damaged record is skipped by parsing again from the next event after its start, which
  // may lie long before where the damage showed. Such parsing again is kept to about the size
  // of the file, plus a slack. Beyond it, reading goes on after the damage instead, so that a
  // file made of damage costs no more than a sound one.
  bool may_reparse() const {
    constexpr std::uint64_t REPARSE_SLACK = 1 << 20;
    std::uint64_t ahead = furthest_ - request_.offset;
    return parsed_ - ahead <= ahead + REPARSE_SLACK;
  }

  const LogFile& file_;
  Names names_;
  const EventProcessor& processor_;
  const ReadRequest& request_;
  const RowSink& sink_;
  ReadReport report_;
  std::uint64_t start_;       // where the pass begins
  std::uint64_t parsed_ = 0;  // bytes parsed by every pass so far
  std::uint64_t furthest_;    // how far any pass got
  std::vector<events::EventRow> no_rows_;
};

}  // namespace

ReadReport read_log(const LogFile& file, std::string_view ns, const EventProcessor& processor,
                    const ReadRequest& request, const RowSink& sink) {
  return PositionRead(file, ns, processor, request, sink).run();
}

}  // namespace auditlog
