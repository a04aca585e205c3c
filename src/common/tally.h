// What became of the events of a read, a batch, a file, an ingest or a run: one tally that
// every layer adds its part to and passes up. The readers count what they met and the rows
// they made; the store counts what became of the rows it was handed. The sums go to the log
// lines, the import's summary and the metrics, so that none of them can disagree.
#pragma once

#include <cstdint>

namespace events {

struct Tally {
  // The readers'. An event skipped with a warning counts under the test that stopped it.
  std::uint64_t events = 0;              // Event elements met (in EVTX records too)
  std::uint64_t rows = 0;                // rows made and handed over to be stored
  std::uint64_t skipped_older = 0;       // not later than the watermark
  std::uint64_t skipped_unmapped = 0;    // no field map for the event ID
  std::uint64_t skipped_stream = 0;      // object type "Stream"
  std::uint64_t skipped_bad_time = 0;    // SystemTime unreadable
  std::uint64_t skipped_incomplete = 0;  // System, TimeCreated, EventID or EventData missing
  // Of skipped_incomplete: beyond the reader's bounds of nesting and elements (a file read
  // warns about these once, with their number), and EVTX records that hold no event read here
  // (each a WARNING).
  std::uint64_t skipped_bounded = 0;
  std::uint64_t no_event = 0;
  std::uint64_t damaged = 0;       // damaged stretches, records or chunks skipped (each an ERROR)
  std::uint64_t failed_files = 0;  // files missing, or not read to their end (whole-file reads)

  // The store's, of the rows handed to it: each is stored now, was stored before, or is not
  // stored (refused by the table, each an ERROR, or older than what the table keeps).
  std::uint64_t stored = 0;
  std::uint64_t already_stored = 0;
  std::uint64_t refused = 0;
  std::uint64_t expired = 0;

  Tally& operator+=(const Tally& other) {
    events += other.events;
    rows += other.rows;
    skipped_older += other.skipped_older;
    skipped_unmapped += other.skipped_unmapped;
    skipped_stream += other.skipped_stream;
    skipped_bad_time += other.skipped_bad_time;
    skipped_incomplete += other.skipped_incomplete;
    skipped_bounded += other.skipped_bounded;
    no_event += other.no_event;
    damaged += other.damaged;
    failed_files += other.failed_files;
    stored += other.stored;
    already_stored += other.already_stored;
    refused += other.refused;
    expired += other.expired;
    return *this;
  }

  bool operator==(const Tally&) const = default;
};

// A counter added to Tally is added to operator+= too.
static_assert(sizeof(Tally) == 15 * sizeof(std::uint64_t));

}  // namespace events
