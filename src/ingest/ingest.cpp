#include "ingest/ingest.h"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "auditlog/evtx_log.h"
#include "auditlog/log_file.h"
#include "auditlog/reader.h"
#include "auditlog/xml.h"
#include "common/event_row.h"
#include "common/log.h"
#include "ingest/archives.h"
#include "store/store.h"

namespace ingest {

namespace {

// How many of a file's first bytes tell it from another file with the same inode.
constexpr std::size_t HEAD_SIZE = 1024;

// Rows go to the server in groups of this many while the reader reads on, and are committed
// with their position once a batch holds at least BATCH_ROWS, which bounds the memory they take.
constexpr std::size_t SEND_ROWS = 500;
constexpr std::size_t BATCH_ROWS = 5000;

// A batch that could not be stored ends the entry's ingest for this cycle.
class BatchFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EntryIngest {
 public:
  EntryIngest(store::PgConnection& conn, const Entry& entry,
              const auditlog::EventProcessor& processor)
      : conn_(conn), entry_(entry), processor_(processor) {}

  metrics::IngestCounts run() {
    std::optional<events::Timestamp> newest = store::newest_stored_time(conn_, entry_.svm);
    counts_.newest_time = newest;
    if (newest) {
      logging::info(fmt::format("- Last event: {}", events::format_seconds(*newest)));
    } else {
      logging::info("- No previous events found in database");
    }
    if (!store::try_lock_entry(conn_, entry_.svm, entry_.log)) {
      logging::info(
          fmt::format("- Another instance is reading {} now; it is left to that one this cycle",
                      entry_.log_path));
      counts_.succeeded = true;
      return counts_;
    }
    positions_ = store::read_positions(conn_, entry_.svm, entry_.log);
    first_contact_ = positions_.empty();
    if (first_contact_) {
      newest_ = newest;
      // Rows stored by a version that did not tag them: their events count as stored.
      floor_ = store::newest_untagged_time(conn_);
    }

    std::vector<FileOnDisk> files = list_archives(entry_.log_path, entry_.archive_pattern);
    auto active = examine(entry_.log_path);
    try {
      for (const FileOnDisk& archive : files) read_file(archive, false);
      if (active) read_file(*active, true);
    } catch (const BatchFailed& e) {
      logging::error(fmt::format("[{}] General database error during insertion batch: {}",
                                 entry_.svm, logging::escaped(e.what())));
      metrics::count_db_error();
      counts_.rows_stored = stored_;  // the batches committed before this one stay
      return counts_;
    }
    if (stored_ > 0) {
      logging::info(fmt::format("- Database Inserted {} rows", stored_));
      logging::info(fmt::format("- Inserted {} events", stored_));
    }
    if (read_ > stored_) {
      logging::info(fmt::format("- Already stored: {} events", read_ - stored_));
    }
    // Files that are gone (rotated away and deleted, or replaced) need no position.
    for (std::size_t i = 0; i < positions_.size(); ++i) {
      if (matched_.count(i) == 0)
        store::forget_position(conn_, entry_.svm, entry_.log, positions_[i]);
    }
    store::release_entry(conn_, entry_.svm, entry_.log);
    counts_.rows_stored = stored_;
    counts_.succeeded = !file_failed_;
    return counts_;
  }

 private:
  void read_file(const FileOnDisk& seen, bool active) {
    // A file whose size is the one read up to last time has nothing new: no need to open it.
    // (An EVTX file grows inside its last chunk too: its modification time must match as well.)
    for (std::size_t i = 0; i < positions_.size(); ++i) {
      const store::FilePosition& p = positions_[i];
      if (p.inode == seen.inode && p.size && *p.size == seen.size &&
          (!p.mtime_ns || *p.mtime_ns == seen.mtime_ns)) {
        matched_.insert(i);
        return;
      }
    }
    std::optional<auditlog::LogFile> opened;
    try {
      opened.emplace(seen.path);
    } catch (const xml::FileNotFound&) {
      return;  // rotated away since the listing: found under its new name next time
    }
    const auditlog::LogFile& file = *opened;
    if (file.inode() != seen.inode) return;  // replaced since the listing: next time
    if (auditlog::is_evtx(file)) {
      read_evtx(file, seen, active);
      return;
    }
    std::string head = file.read_at(0, HEAD_SIZE);
    std::uint64_t size = file.size();

    auditlog::ReadRequest request;
    request.may_grow = active;
    std::string key_head = head;
    const store::FilePosition* known = nullptr;
    for (std::size_t i = 0; i < positions_.size(); ++i) {
      const store::FilePosition& p = positions_[i];
      if (p.inode == file.inode() && head.compare(0, p.head.size(), p.head) == 0) {
        known = &p;
        matched_.insert(i);
        break;
      }
    }
    if (known != nullptr) {
      key_head = known->head;
      bool same =
          known->offset > 0 && !known->prologue.empty() && size >= known->offset &&
          file.read_at(known->offset - known->tail.size(), known->tail.size()) == known->tail;
      if (same) {
        request.offset = known->offset;
        request.prologue = known->prologue;
        if (!active) {
          logging::info(fmt::format("- Reading archive {} from byte {}",
                                    logging::escaped(file.path()), request.offset));
        }
      } else if (known->offset > 0) {
        logging::info(fmt::format("- {} was rewritten; reading it from the start",
                                  logging::escaped(file.path())));
      }
    } else if (first_contact_) {
      // Archives rotated before the first read of this entry hold nothing of what was
      // stored since; those older than the newest stored event are left as they are.
      if (!active && !newer_than_stored(seen)) {
        store::FilePosition baseline{
            file.inode(), head,        {}, size, auditlog::tail_before(file, size),
            size,         file.path(), {}, {}};
        save({}, baseline);
        return;
      }
      request.watermark = floor_;
    }
    if (known == nullptr && !active) {
      logging::info(fmt::format("- Reading archive {}", logging::escaped(file.path())));
    }

    request.batch_rows = SEND_ROWS;
    store::BatchWriter writer(conn_, entry_.svm, entry_.log);
    auto sink = [&](std::vector<events::EventRow>& rows, const auditlog::Checkpoint& at) {
      try {
        writer.send(rows);
      } catch (const store::DbError& e) {
        throw BatchFailed(e.what());
      }
      if (!at.end && writer.pending().size() < BATCH_ROWS) return;
      store::FilePosition position{file.inode(), key_head,    at.prologue, at.offset, at.tail,
                                   at.end,       file.path(), {},          {}};
      save(writer, position);
    };
    try {
      auditlog::ReadReport report =
          auditlog::read_log(file, auditlog::NAMESPACE, processor_, request, sink);
      if (report.rows > 0) {
        logging::info(fmt::format("- Found: {} | New: {} | Skip(time): {}", report.counts.events,
                                  report.rows, report.counts.skipped_older));
      }
      add_read_counts(counts_, report.counts);
      if (report.damaged > 0) file_failed_ = true;
    } catch (const xml::XmlError& e) {
      logging::error(fmt::format("Error parsing XML file {}: {}", logging::escaped(file.path()),
                                 logging::escaped(e.what())));
      file_failed_ = true;
    }
  }

  // An EVTX file: read by record number, from the last record stored on.
  void read_evtx(const auditlog::LogFile& file, const FileOnDisk& seen, bool active) {
    std::optional<std::string> identity = auditlog::evtx_identity(file, !active);
    if (!identity) return;  // not one complete record yet
    auditlog::EvtxReadRequest request;
    request.may_grow = active;
    request.svm = entry_.svm;
    bool known = false;
    for (std::size_t i = 0; i < positions_.size() && !known; ++i) {
      const store::FilePosition& p = positions_[i];
      if (p.inode == file.inode() && p.record_number && p.head == *identity) {
        known = true;
        matched_.insert(i);
        request.from = {*p.record_number, p.offset};
      }
    }
    // What the file's position will say once the rows before `at` are stored.
    auto position = [&](const auditlog::EvtxCheckpoint& at) {
      store::FilePosition p{file.inode(), *identity,        {}, at.chunk_offset, {}, {},
                            file.path(),  at.record_number, {}};
      if (at.settled) {
        p.size = seen.size;
        p.mtime_ns = seen.mtime_ns;
      }
      return p;
    };
    if (!known && first_contact_) {
      if (!active && !newer_than_stored(seen)) {
        save({}, position(auditlog::evtx_end(file)));
        return;
      }
      request.watermark = floor_;
    }
    if (!active) {
      logging::info(known ? fmt::format("- Reading archive {} after record {}",
                                        logging::escaped(file.path()), request.from.record_number)
                          : fmt::format("- Reading archive {}", logging::escaped(file.path())));
    }
    auto sink = [&](std::vector<events::EventRow>& rows, const auditlog::EvtxCheckpoint& at) {
      save(rows, position(at));
    };
    auditlog::EvtxReadReport report = auditlog::read_evtx_log(file, request, sink);
    if (report.rows > 0) {
      logging::info(fmt::format("- Found: {} | New: {} | Skip(time): {}", report.counts.events,
                                report.rows, report.counts.skipped_older));
    }
    add_read_counts(counts_, report.counts);
    if (report.damaged > 0) file_failed_ = true;
  }

  // On the first read of an entry: whether `seen` was written after the newest stored event
  // (archives older than that hold nothing of what was stored since, and are left as they are).
  bool newer_than_stored(const FileOnDisk& seen) const {
    return newest_ && seen.mtime > std::chrono::duration_cast<std::chrono::seconds>(
                                       newest_->time_since_epoch())
                                       .count();
  }

  // Stores `rows` with `position`, the careful way (a file's position with no rows, an EVTX
  // batch).
  void save(const std::vector<events::EventRow>& rows, const store::FilePosition& position) {
    store::BatchResult result;
    try {
      result = store::store_batch(conn_, rows, entry_.svm, entry_.log, position);
    } catch (const store::DbError& e) {
      throw BatchFailed(e.what());
    }
    counted(rows.size(), newest_of(rows), result);
  }

  // Commits the batch open in `writer` with `position`.
  void save(store::BatchWriter& writer, const store::FilePosition& position) {
    std::size_t rows = writer.pending().size();
    std::optional<events::Timestamp> newest = newest_of(writer.pending());
    store::BatchResult result;
    try {
      result = writer.commit(position);
    } catch (const store::DbError& e) {
      throw BatchFailed(e.what());
    }
    counted(rows, newest, result);
  }

  // Counts a batch of `rows` rows whose newest event time is `newest`: all of them are
  // stored now, or were before, but the refused ones.
  void counted(std::size_t rows, std::optional<events::Timestamp> newest,
               const store::BatchResult& result) {
    stored_ += result.stored;
    read_ += rows - result.refused;
    counts_.rows_refused += result.refused;
    if (newest && (!counts_.newest_time || *newest > *counts_.newest_time)) {
      counts_.newest_time = newest;
    }
  }

  static std::optional<events::Timestamp> newest_of(const std::vector<events::EventRow>& rows) {
    std::optional<events::Timestamp> newest;
    for (const auto& row : rows) {
      const auto* t = std::get_if<events::Timestamp>(events::find(row, "time_created"));
      if (t != nullptr && (!newest || *t > *newest)) newest = *t;
    }
    return newest;
  }

  store::PgConnection& conn_;
  const Entry& entry_;
  const auditlog::EventProcessor& processor_;
  std::vector<store::FilePosition> positions_;
  std::set<std::size_t> matched_;
  bool first_contact_ = false;
  std::optional<events::Timestamp> newest_;
  std::optional<events::Timestamp> floor_;
  std::uint64_t stored_ = 0;
  std::uint64_t read_ = 0;
  bool file_failed_ = false;
  metrics::IngestCounts counts_;
};

}  // namespace

void add_read_counts(metrics::IngestCounts& counts, const auditlog::ReadCounts& read) {
  counts.events_read += read.events;
  counts.skipped_older += read.skipped_older;
  counts.skipped_unmapped += read.skipped_unmapped;
  counts.skipped_stream += read.skipped_stream;
  counts.skipped_bad_time += read.skipped_bad_time;
  counts.skipped_incomplete += read.skipped_incomplete;
}

metrics::IngestCounts run(store::PgConnection& conn, const Entry& entry,
                          const auditlog::EventProcessor& processor) {
  return EntryIngest(conn, entry, processor).run();
}

}  // namespace ingest
