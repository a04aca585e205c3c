#include "ingest/ingest.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "auditlog/event_processors.h"
#include "auditlog/evtx_log.h"
#include "auditlog/log_file.h"
#include "auditlog/reader.h"
#include "auditlog/xml.h"
#include "common/event_row.h"
#include "common/log.h"
#include "ingest/archives.h"
#include "ingest/positions.h"
#include "store/store.h"

namespace ingest {

namespace {

// Damage left at the end of active EVTX logs by the last cycle. It is the one thing the
// ingest keeps from one cycle to the next, in memory only: a restart sees it anew.
class DeferredDamage {
 public:
  // Notes what `report` left for later in the file `inode` of `entry`; true when the same
  // damage was left by the cycle before.
  bool persists(const Entry& entry, std::uint64_t inode, const auditlog::EvtxReadReport& report) {
    std::lock_guard lock(mutex_);
    Key key{entry.svm, entry.log, inode};
    if (report.deferred == 0) {
      seen_.erase(key);
      return false;
    }
    auto [it, added] = seen_.try_emplace(key, Seen{report.deferred_offset, false});
    if (added || it->second.offset != report.deferred_offset) {
      it->second = {report.deferred_offset, false};
      return false;
    }
    return true;
  }
  // True the first time it is asked about damage that persists.
  bool warn_once(const Entry& entry, std::uint64_t inode) {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(Key{entry.svm, entry.log, inode});
    return it != seen_.end() && !std::exchange(it->second.warned, true);
  }

 private:
  using Key = std::tuple<std::string, std::string, std::uint64_t>;
  struct Seen {
    std::uint64_t offset;
    bool warned;
  };
  std::mutex mutex_;
  std::map<Key, Seen> seen_;
};

DeferredDamage& deferred_damage() {
  static DeferredDamage registry;
  return registry;
}

// The newest stored event time of each SVM, as last found, with the stamp of its positions
// then (RunPositions::stamps). Stored times only grow (but for a dropped partition), so the
// one found last time bounds the next look from below.
class NewestStored {
 public:
  // The newest stored time of `svm`. Without a query when `stamp` is the one the time was
  // found with: no position of the SVM was saved or forgotten since, so nothing was stored.
  // Otherwise a look from a bound: the time found last time, then the last day, the last
  // month, and at last the whole table. A bound that is a constant lets the server plan over
  // the partitions after it alone.
  std::optional<events::Timestamp> get(store::PgConnection& conn, const std::string& svm,
                                       const std::optional<std::string>& stamp) {
    std::vector<events::Timestamp> bounds;
    {
      std::lock_guard lock(mutex_);
      if (auto it = found_.find(svm); it != found_.end()) {
        if (stamp && it->second.stamp == stamp) return it->second.newest;
        if (it->second.newest) bounds.push_back(*it->second.newest);
      }
    }
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    bounds.push_back(now - std::chrono::days(1));
    bounds.push_back(now - std::chrono::days(32));
    std::optional<events::Timestamp> newest;
    for (events::Timestamp since : bounds) {
      if ((newest = store::newest_stored_time(conn, svm, since))) break;
    }
    if (!newest) newest = store::newest_stored_time(conn, svm);
    std::lock_guard lock(mutex_);
    found_[svm] = Found{newest, stamp};
    return newest;
  }

  // Rows of `svm` were stored: the time found is no longer the newest.
  void moved(const std::string& svm) {
    std::lock_guard lock(mutex_);
    if (auto it = found_.find(svm); it != found_.end()) it->second.stamp.reset();
  }

 private:
  struct Found {
    std::optional<events::Timestamp> newest;
    std::optional<std::string> stamp;
  };
  std::mutex mutex_;
  std::map<std::string, Found> found_;
};

NewestStored& newest_stored() {
  static NewestStored registry;
  return registry;
}

// Active XML logs whose last read left a record waiting, as they were then. Like
// DeferredDamage, kept in memory from one cycle to the next only.
class WaitingLogs {
 public:
  // True when `seen`, read from `offset`, is as the last read that left a record waiting
  // found it: same size and modification time, and that read's checkpoint.
  bool unchanged(const Entry& entry, const FileOnDisk& seen, std::uint64_t offset) {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(Key{entry.svm, entry.log, seen.inode});
    return it != seen_.end() && it->second == State{seen.size, seen.mtime_ns, offset};
  }
  // Notes what the read of `seen` that ended at `checkpoint` left: a record waiting or not.
  void note(const Entry& entry, const FileOnDisk& seen, std::uint64_t checkpoint, bool waits) {
    std::lock_guard lock(mutex_);
    Key key{entry.svm, entry.log, seen.inode};
    if (waits) {
      seen_[key] = State{seen.size, seen.mtime_ns, checkpoint};
    } else {
      seen_.erase(key);
    }
  }

 private:
  using Key = std::tuple<std::string, std::string, std::uint64_t>;
  using State = std::tuple<std::uint64_t, std::int64_t, std::uint64_t>;
  std::mutex mutex_;
  std::map<Key, State> seen_;
};

WaitingLogs& waiting_logs() {
  static WaitingLogs registry;
  return registry;
}

// How long another session may hold an entry's lock (three cycles) before it is a WARNING.
constexpr std::chrono::seconds LOCK_PATIENCE{30};

// A batch that could not be stored ends the entry's ingest for this cycle.
class BatchFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EntryIngest {
 public:
  EntryIngest(store::PgConnection& conn, const Entry& entry, bool every_event)
      : conn_(conn), entry_(entry) {
    processor_.keep_every_event(every_event);
  }

  metrics::IngestCounts run(const store::RunPositions* known) {
    std::optional<std::string> stamp;
    if (known != nullptr) stamp = known->stamp(entry_.svm);
    bool settled = known != nullptr && all_read(known->of(entry_.svm, entry_.log));
    std::optional<events::Timestamp> newest = newest_stored().get(conn_, entry_.svm, stamp);
    counts_.newest_time = newest;
    if (newest) {
      logging::info(fmt::format("- Last event: {}", events::format_seconds(*newest)));
    } else {
      logging::info("- No previous events found in database");
    }
    if (settled) {
      counts_.succeeded = true;
      return counts_;
    }
    store::EntryLock lock(conn_, entry_.svm, entry_.log);
    if (!lock.held()) {
      // A few cycles' wait is another instance's read; longer, it may be the session of an
      // instance that vanished (until the server ends it), or a read that hangs.
      auto held = store::entry_lock_holder_age(conn_, entry_.svm, entry_.log);
      if (held && *held >= LOCK_PATIENCE) {
        logging::warning(fmt::format(
            "- The session reading {} has been connected for {} s; nothing of it is stored "
            "until it ends",
            entry_.log_path, held->count()));
        return counts_;  // not a success
      }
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
                                 entry_.svm, logging::error_text(e.what())));
      metrics::count_db_error(entry_.svm);
      // The batches committed before this one stay, and are counted.
      if (counts_.tally.stored > 0) newest_stored().moved(entry_.svm);
      return counts_;
    }
    const events::Tally& tally = counts_.tally;
    if (tally.stored > 0) {
      logging::info(fmt::format("- Database Inserted {} rows", tally.stored));
      logging::info(fmt::format("- Inserted {} events", tally.stored));
    }
    if (tally.already_stored > 0) {
      logging::info(fmt::format("- Already stored: {} events", tally.already_stored));
    }
    // Files that are gone (rotated away and deleted, or replaced) need no position. One
    // rotated after the listing is still there under its new name: look again first.
    std::set<std::uint64_t> present;
    if (matched_.size() < positions_.size()) {
      for (const FileOnDisk& f : list_archives(entry_.log_path, entry_.archive_pattern)) {
        present.insert(f.inode);
      }
      if (auto now = examine(entry_.log_path)) present.insert(now->inode);
    }
    for (std::size_t i = 0; i < positions_.size(); ++i) {
      if (matched_.count(i) == 0 && present.count(positions_[i].inode) == 0)
        store::forget_position(conn_, entry_.svm, entry_.log, positions_[i]);
    }
    lock.release();
    if (tally.stored > 0) newest_stored().moved(entry_.svm);
    counts_.succeeded = !file_failed_;
    return counts_;
  }

 private:
  // Whether `positions` say that every file of the entry was read to its end as it is now,
  // and no position is of a file that is gone: nothing to read, store or forget. Anything
  // that cannot be told so is left to the read under the lock.
  bool all_read(const std::vector<store::FilePosition>* positions) const {
    if (positions == nullptr || positions->empty()) return false;
    std::vector<FileOnDisk> files;
    try {
      files = list_archives(entry_.log_path, entry_.archive_pattern);
      if (auto active = examine(entry_.log_path)) files.push_back(*active);
    } catch (const std::system_error&) {
      return false;
    }
    std::set<std::uint64_t> present;
    for (const FileOnDisk& seen : files) {
      present.insert(seen.inode);
      auto same = std::find_if(positions->begin(), positions->end(), [&](const auto& p) {
        return p.inode == seen.inode && p.size == seen.size && p.mtime_ns == seen.mtime_ns;
      });
      if (same == positions->end()) return false;
      // An XML file's first bytes tell it from another one written in the same place.
      if (same->xml() && !begins_with(seen, same->head)) return false;
    }
    return std::all_of(positions->begin(), positions->end(),
                       [&](const auto& p) { return present.count(p.inode) > 0; });
  }

  static bool begins_with(const FileOnDisk& seen, const std::string& head) {
    try {
      auditlog::LogFile file(seen.path);
      return file.inode() == seen.inode && file.read_at(0, head.size()) == head;
    } catch (const std::exception&) {
      return false;
    }
  }

  void read_file(const FileOnDisk& seen, bool active) {
    // A file whose size and modification time are the ones read up to last time has nothing
    // new. The size alone would not tell: an EVTX file grows inside its last chunk too, and an
    // XML file may be rewritten in place or its inode reused. An EVTX file needs no more. An
    // XML file's head must match too.
    std::optional<std::size_t> unchanged;
    for (std::size_t i = 0; i < positions_.size() && !unchanged; ++i) {
      const store::FilePosition& p = positions_[i];
      if (p.inode == seen.inode && p.size == seen.size && p.mtime_ns == seen.mtime_ns) {
        unchanged = i;
      }
    }
    if (unchanged && positions_[*unchanged].evtx()) {
      matched_.insert(*unchanged);
      return;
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
    } else {
      read_xml(file, seen, active, unchanged);
    }
  }

  // An XML file: read by byte offset, from where the last read stopped on.
  void read_xml(const auditlog::LogFile& file, const FileOnDisk& seen, bool active,
                std::optional<std::size_t> unchanged) {
    std::string head = file.read_at(0, HEAD_SIZE);
    if (unchanged &&
        head.compare(0, positions_[*unchanged].head.size(), positions_[*unchanged].head) == 0) {
      matched_.insert(*unchanged);
      return;
    }
    std::uint64_t size = file.size();

    auditlog::ReadRequest request;
    request.may_grow = active;
    std::string key_head = head;
    const store::FilePosition* known = nullptr;
    if (auto i = known_position(positions_, file.inode(), head, false)) {
      known = &positions_[*i];
      matched_.insert(*i);
    }
    if (known != nullptr) {
      key_head = known->head;
      if (resume_after(file, size, *known->xml(), request)) {
        if (!active) {
          logging::info(fmt::format("- Reading archive {} from byte {}",
                                    logging::escaped(file.path()), request.offset));
        }
      } else if (known->xml()->offset > 0) {
        logging::info(fmt::format("- {} was rewritten; reading it from the start",
                                  logging::escaped(file.path())));
      }
    } else if (first_contact_) {
      // Archives rotated before the first read of this entry hold nothing of what was
      // stored since; those older than the newest stored event are left as they are.
      if (!active && !newer_than_stored(seen)) {
        auditlog::Checkpoint end{size, auditlog::tail_before(file, size), {}, size};
        save({}, xml_position(seen, head, end));
        return;
      }
      request.watermark = floor_;
    }
    if (known == nullptr && !active) {
      logging::info(fmt::format("- Reading archive {}", logging::escaped(file.path())));
    }

    request.batch_rows = SEND_ROWS;
    // An active log that ended inside a record and has not changed since: a record torn there
    // is skipped now rather than at its rotation.
    request.unchanged_since_wait = active && waiting_logs().unchanged(entry_, seen, request.offset);
    store::BatchWriter writer(conn_, entry_.svm, entry_.log);
    auto sink = [&](std::vector<events::EventRow>& rows, const auditlog::Checkpoint& at) {
      send(writer, rows);
      if (at.end || writer.pending().size() >= BATCH_ROWS) {
        save(writer, xml_position(seen, key_head, at));
      }
    };
    try {
      auditlog::ReadReport report =
          auditlog::read_log(file, auditlog::NAMESPACE, processor_, request, sink);
      if (active) waiting_logs().note(entry_, seen, report.checkpoint, report.waits);
      note_read(report.tally);
    } catch (const xml::XmlError& e) {
      logging::error(fmt::format("Error parsing XML file {}: {}", logging::escaped(file.path()),
                                 logging::escaped(e.what())));
      file_failed_ = true;
    }
  }

  // An EVTX file: read by record number, from the last record stored on.
  void read_evtx(const auditlog::LogFile& file, const FileOnDisk& seen, bool active) {
    auditlog::EvtxReadRequest request;
    request.may_grow = active;
    request.svm = entry_.svm;
    request.every_event = processor_.keeps_every_event();
    std::optional<std::string> identity = auditlog::evtx_identity(file, !active);
    if (!identity) {
      // Not one complete record yet: a file being begun, or one with nothing readable in it.
      auto ignore = [](std::vector<events::EventRow>&, const auditlog::EvtxCheckpoint&) {};
      note_deferred(file, auditlog::read_evtx_log(file, request, ignore));
      return;
    }
    std::optional<std::size_t> position = known_position(positions_, file.inode(), *identity, true);
    bool known = position.has_value();
    if (known) {
      matched_.insert(*position);
      request.from = resume_after(*positions_[*position].evtx());
    }
    if (!known && first_contact_) {
      if (!active && !newer_than_stored(seen)) {
        save({}, evtx_position(seen, *identity, auditlog::evtx_end(file)));
        return;
      }
      request.watermark = floor_;
    }
    if (!active) {
      logging::info(known ? fmt::format("- Reading archive {} after record {}",
                                        logging::escaped(file.path()), request.from.record_number)
                          : fmt::format("- Reading archive {}", logging::escaped(file.path())));
    }
    // The rows go the road of an XML file's: sent as they come, committed in batches with the
    // position they reach.
    request.batch_rows = SEND_ROWS;
    // A hand-over without rows is a chunk that gave none (damage, events older than the
    // watermark): its position is saved, so that a restart does not begin the same read again.
    request.chunk_hand_overs = true;
    store::BatchWriter writer(conn_, entry_.svm, entry_.log);
    auditlog::EvtxCheckpoint saved = request.from;
    auto sink = [&](std::vector<events::EventRow>& rows, const auditlog::EvtxCheckpoint& at) {
      bool moved_without_rows = rows.empty() && (at.record_number != saved.record_number ||
                                                 at.chunk_offset != saved.chunk_offset);
      send(writer, rows);
      if (writer.pending().size() >= BATCH_ROWS || moved_without_rows) {
        save(writer, evtx_position(seen, *identity, at));
        saved = at;
      }
    };
    auditlog::EvtxReadReport report = auditlog::read_evtx_log(file, request, sink);
    // The last batch, and where the read ended.
    save(writer, evtx_position(seen, *identity, report.checkpoint));
    note_read(report.tally);
    note_deferred(file, report);
  }

  // Counts what a read of one file found, and says it when it found anything new.
  void note_read(const events::Tally& read) {
    if (read.rows > 0) {
      logging::info(fmt::format("- Found: {} | New: {} | Skip(time): {}", read.events, read.rows,
                                read.skipped_older));
    }
    counts_.tally += read;
    if (read.damaged > 0) file_failed_ = true;
  }

  // Damage at the end of the active log waits for the writer, but not for ever without a
  // word. Seen again by the next cycle, it is a WARNING (once) and a failed ingest.
  void note_deferred(const auditlog::LogFile& file, const auditlog::EvtxReadReport& report) {
    if (!deferred_damage().persists(entry_, file.inode(), report)) return;
    file_failed_ = true;
    if (deferred_damage().warn_once(entry_, file.inode())) {
      logging::warning(fmt::format(
          "[{}] {}: nothing readable from byte {} on since the last cycle (a damaged or "
          "unfinished chunk); it is read again at every cycle",
          logging::escaped(entry_.svm), logging::escaped(file.path()), report.deferred_offset));
    }
  }

  // On the first read of an entry: whether `seen` was written after the newest stored event.
  // Archives older than that hold nothing of what was stored since, and are left as they are.
  // File times advance in clock ticks (4 ms at most on Linux), so a file written just after
  // the event may carry a time a little before it.
  bool newer_than_stored(const FileOnDisk& seen) const {
    constexpr std::int64_t FILE_TIME_SLACK_NS = 10'000'000;
    if (!newest_) return false;
    std::int64_t newest_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(newest_->time_since_epoch()).count();
    return seen.mtime_ns > newest_ns - FILE_TIME_SLACK_NS;
  }

  static void send(store::BatchWriter& writer, std::vector<events::EventRow>& rows) {
    try {
      writer.send(rows);
    } catch (const store::DbError& e) {
      throw BatchFailed(e.what());
    }
  }

  // Stores `rows` with `position`, the careful way (a file's position with no rows, an EVTX
  // batch).
  void save(const std::vector<events::EventRow>& rows, const store::FilePosition& position) {
    events::Tally result;
    try {
      result = store::store_batch(conn_, rows, entry_.svm, entry_.log, position);
    } catch (const store::DbError& e) {
      throw BatchFailed(e.what());
    }
    std::map<std::string, std::uint64_t> event_ids;
    metrics::count_event_ids(event_ids, rows);
    counted(rows.size(), newest_of(rows), result, event_ids);
  }

  // Commits the batch open in `writer` with `position`.
  void save(store::BatchWriter& writer, const store::FilePosition& position) {
    std::size_t rows = writer.pending().size();
    std::optional<events::Timestamp> newest = newest_of(writer.pending());
    std::map<std::string, std::uint64_t> event_ids;
    metrics::count_event_ids(event_ids, writer.pending());
    events::Tally result;
    try {
      result = writer.commit(position);
    } catch (const store::DbError& e) {
      throw BatchFailed(e.what());
    }
    counted(rows, newest, result, event_ids);
  }

  // Counts a batch of `rows` rows whose newest event time is `newest`: all of them are
  // stored now, or were before, but the refused and expired ones. `event_ids` counts its rows
  // by event ID.
  void counted(std::size_t rows, std::optional<events::Timestamp> newest,
               const events::Tally& result, const std::map<std::string, std::uint64_t>& event_ids) {
    if (result.stored == rows) {
      for (const auto& [id, n] : event_ids) counts_.stored_by_event_id[id] += n;
    }
    counts_.tally += result;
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
  auditlog::EventProcessor processor_;
  std::vector<store::FilePosition> positions_;
  std::set<std::size_t> matched_;
  bool first_contact_ = false;
  std::optional<events::Timestamp> newest_;
  std::optional<events::Timestamp> floor_;
  bool file_failed_ = false;
  metrics::IngestCounts counts_;
};

}  // namespace

metrics::IngestCounts run(store::PgConnection& conn, const Entry& entry, bool every_event,
                          const store::RunPositions* known) {
  return EntryIngest(conn, entry, every_event).run(known);
}

std::uint64_t bytes_read_by_thread() { return auditlog::bytes_read_by_thread(); }

}  // namespace ingest
