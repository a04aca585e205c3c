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
                         std::optional<std::uint64_t> end = std::nullopt) {
  return {offset, tail_before(file, offset), prologue, end};
}

}  // namespace

std::string tail_before(const LogFile& file, std::uint64_t offset) {
  constexpr std::uint64_t TAIL_SIZE = 256;
  std::uint64_t from = offset > TAIL_SIZE ? offset - TAIL_SIZE : 0;
  return file.read_at(from, static_cast<std::size_t>(offset - from));
}

ReadReport read_log(const LogFile& file, std::string_view ns, const EventProcessor& processor,
                    const ReadRequest& request, const RowSink& sink) {
  Names names(ns, processor);
  ReadReport report;
  report.prologue = request.prologue;
  std::uint64_t start = request.offset;
  if (start > 0 && request.prologue.empty()) {
    throw std::invalid_argument("a read from an offset needs the document's prologue");
  }
  // A damaged record is skipped by parsing again from the next event after its start, which
  // may lie long before where the damage showed. Such repeated parsing is kept to about the
  // size of the file (plus a slack); beyond it, reading goes on after the damage instead, so
  // that a file made of damage costs no more than a sound one.
  constexpr std::uint64_t REPARSE_SLACK = 1 << 20;
  std::uint64_t parsed = 0;
  std::uint64_t furthest = start;
  auto may_reparse = [&] {
    return parsed - (furthest - request.offset) <= furthest - request.offset + REPARSE_SLACK;
  };
  std::vector<events::EventRow> no_rows;
  for (;;) {
    EventStream stream(names, processor, request.watermark);
    xml::Parser parser(stream);
    stream.attach(parser);
    // Input offsets past the prologue map to file offsets from `start`.
    std::uint64_t fed_prologue = start > 0 ? report.prologue.size() : 0;
    auto to_file = [&](std::uint64_t input) { return input - fed_prologue + start; };
    auto hand_over = [&](std::uint64_t offset, std::optional<std::uint64_t> end = std::nullopt) {
      if (report.prologue.empty() && stream.root_seen()) {
        report.prologue = file.read_at(0, stream.prologue_end());
      }
      Result& r = stream.result();
      report.rows += r.rows.size();
      sink(r.rows, checkpoint_at(file, offset, report.prologue, end));
      r.rows.clear();
      stream.rows_taken();
    };
    // The same, when the next read goes on from the checkpoint: the rows after it are not
    // handed over, as that read makes them again.
    auto hand_over_to_checkpoint = [&](std::optional<std::uint64_t> end) {
      stream.result().rows.resize(stream.rows_at_checkpoint());
      hand_over(to_file(stream.checkpoint()), end);
    };
    stream.keep_positions([&] {
      if (stream.result().rows.size() >= request.batch_rows) {
        hand_over(to_file(stream.checkpoint()));
      }
    });
    stream.count_bounded_only();
    // Counts of a read that stops at the checkpoint: the events after it are read again.
    auto account_to_checkpoint = [&] {
      ReadCounts counts = stream.result().counts;
      counts.events = stream.events_at_checkpoint();
      report.counts.add(counts);
    };
    auto finish = [&](std::uint64_t checkpoint, std::uint64_t end, bool root_closed) {
      report.checkpoint = checkpoint;
      report.end = end;
      report.root_closed = root_closed;
      warn_bounded(file.path(), report.counts.skipped_bounded);
      return report;
    };
    std::uint64_t at = start;
    // The last bytes fed before `at`: a file written to where they were has changed under
    // the read (ONTAP writes new records over the closing tag).
    constexpr std::size_t SEAM = 64;
    std::string seam;
    try {
      if (start > 0) parser.feed(report.prologue, false);
      std::string buffer(request.chunk_size, '\0');
      for (;;) {
        std::size_t n = file.read_at(at, buffer.data(), buffer.size());
        if (n == 0) break;
        parser.feed(std::string_view(buffer.data(), n), false);
        if (n >= SEAM) seam.clear();
        seam.append(buffer.data() + (n >= SEAM ? n - SEAM : 0), std::min(n, SEAM));
        if (seam.size() > SEAM) seam.erase(0, seam.size() - SEAM);
        at += n;
        parsed += n;
        furthest = std::max(furthest, at);
      }
    } catch (const xml::XmlError& e) {
      if (!stream.root_seen()) throw neither_format(e);  // not an audit log at all
      std::uint64_t index = parser.current_index();
      std::uint64_t error_at = index < fed_prologue ? start : to_file(index);
      std::uint64_t good = to_file(stream.checkpoint());
      account_to_checkpoint();
      bool changed = !seam.empty() && file.read_at(at - seam.size(), seam.size()) != seam;
      if (request.may_grow && (stream.root_closed() || changed)) {
        // Records written over the closing tag while it was read: the file is sound, the
        // read is not. The next read goes on after the last complete event.
        hand_over_to_checkpoint(good);
        return finish(good, good, false);
      }
      std::string_view root = xml::local_name(stream.root_name());
      // Skip the damaged event alone: the events after its start may be sound (a record torn
      // at an element's end takes the following ones inside it until the damage shows).
      auto damaged = find_event(file, good, error_at);
      std::optional<std::uint64_t> next_event;
      if (damaged && may_reparse()) {
        next_event = find_event(file, *damaged + 1);
      } else {
        next_event = find_event(file, std::max(error_at, good + 1));
      }
      if (next_event) {
        hand_over(good);  // the rows of the events before the damage are good
        ++report.damaged;
        logging::error(fmt::format(
            "Error parsing XML file {}: {} at byte {}; the damaged record is skipped and reading "
            "goes on at byte {}",
            logging::escaped(file.path()), logging::escaped(e.what()), error_at, *next_event));
        start = *next_event;
        continue;
      }
      auto root_end = find_in_file(file, good, fmt::format("</{}", root), " \t\r\n>");
      if (!root_end && request.may_grow) {
        // Most likely the record being written now: read it again once the file changes.
        hand_over_to_checkpoint(at);
        return finish(good, at, false);
      }
      ++report.damaged;
      std::uint64_t resume = root_end ? *root_end : file.size();
      logging::error(
          fmt::format("Error parsing XML file {}: {} at byte {}; the damaged record is "
                      "skipped",
                      logging::escaped(file.path()), logging::escaped(e.what()), error_at));
      hand_over(good);
      std::uint64_t end = file.size();
      sink(no_rows, checkpoint_at(file, resume, report.prologue, end));
      return finish(resume, end, root_end.has_value());
    }
    if (!stream.root_seen()) {
      hand_over(start, at);
      return finish(start, at, false);
    }
    std::uint64_t checkpoint = to_file(stream.checkpoint());
    if (request.may_grow) {
      account_to_checkpoint();
      hand_over_to_checkpoint(at);
      return finish(checkpoint, at, stream.root_closed());
    }
    if (!stream.inside_root_child()) {
      report.counts.add(stream.result().counts);
      hand_over(checkpoint, at);
      return finish(checkpoint, at, stream.root_closed());
    }
    // A file that no longer grows ends inside a record: that record is damaged, and the
    // events after its start are read again on their own.
    account_to_checkpoint();
    ++report.damaged;
    auto damaged = find_event(file, checkpoint, at);
    std::optional<std::uint64_t> next_event;
    if (damaged && may_reparse()) next_event = find_event(file, *damaged + 1, at);
    hand_over(checkpoint);
    if (next_event) {
      logging::error(fmt::format(
          "Error parsing XML file {}: the file ends inside a record at byte {}; the damaged "
          "record is skipped and reading goes on at byte {}",
          logging::escaped(file.path()), at, *next_event));
      start = *next_event;
      continue;
    }
    logging::error(
        fmt::format("Error parsing XML file {}: the file ends inside a record at byte {}; the "
                    "damaged record is skipped",
                    logging::escaped(file.path()), at));
    sink(no_rows, checkpoint_at(file, at, report.prologue, at));
    return finish(at, at, false);
  }
}

}  // namespace auditlog
