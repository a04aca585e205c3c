/*
 * Imports one audit log file, XML or EVTX, into the database and words its result as one line of
 * text. The positions saved earlier for the same SVM under IMPORT_LOG are loaded before any
 * reading, and a match gives the place to resume from. From there the reader hands rows in
 * portions to a sink, which sends them to a BatchWriter and from time to time commits them with a
 * position. The caller's result is filled in place throughout, so what was counted before an
 * exception stays in it.
 */
#include "import/file_import.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <vector>

#include "auditlog/event_processors.h"
#include "auditlog/evtx_log.h"
#include "auditlog/log_file.h"
#include "auditlog/reader.h"
#include "auditlog/xml.h"
#include "common/log.h"
#include "ingest/positions.h"
#include "store/store.h"

namespace importer {

namespace {

// The import of one file on `conn`, from its own position on.
class FileImport {
 public:
  FileImport(store::PgConnection& conn, const Target& target, Progress& progress,
             FileResult& result)
      : conn_(conn), target_(target), progress_(progress), result_(result) {}

  void run() {
    std::optional<auditlog::LogFile> opened;
    try {
      opened.emplace(target_.path);
      // Taken before the first read. The positions saved later carry this size and time, so a
      // change made during the import shows as a difference next time.
      seen_ = stat_of(*opened, target_.path);
      positions_ = store::read_positions(conn_, target_.svm, IMPORT_LOG);
      // Must come before the format branch: read_evtx copies this setting into its request.
      processor_.keep_every_event(store::table_features(conn_).event_data);
      if (auditlog::is_evtx(*opened)) {
        read_evtx(*opened);
      } else {
        read_xml(*opened);
      }
    } catch (const xml::XmlError& e) {
      unreadable("Error parsing XML file", e);
    } catch (const xml::FileNotFound& e) {
      unreadable("Error reading file", e);
    } catch (const std::system_error& e) {
      unreadable("Error reading file", e);
    }
  }

 private:
  // The file could not be read as an audit log: one ERROR, and it counts as damaged.
  void unreadable(const char* what, const std::exception& e) {
    logging::error(
        fmt::format("{} {}: {}", what, logging::escaped(target_.path), logging::escaped(e.what())));
    // The tally is added to, not reset, because batches committed before the error remain stored
    // and counted.
    result_.outcome = Outcome::unreadable;
    result_.tally.damaged += 1;
    result_.problem = fmt::format("not read: {}", e.what());
  }

  static ingest::FileOnDisk stat_of(const auditlog::LogFile& file, const std::string& path) {
    struct stat st {};
    // Asks the open descriptor, not the path, so the values describe the file being read even if
    // the path is renamed or replaced meanwhile.
    if (::fstat(file.fd(), &st) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot examine the file");
    }
    ingest::FileOnDisk seen;
    seen.path = path;
    seen.inode = file.inode();
    seen.size = static_cast<std::uint64_t>(st.st_size);
    seen.mtime = st.st_mtim.tv_sec;
    // The seconds are widened to 64 bits before multiplying: 5 s and 20 ns give 5000000020.
    seen.mtime_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return seen;
  }

  void read_xml(const auditlog::LogFile& file) {
    std::string head = file.read_at(0, ingest::HEAD_SIZE);
    const store::FilePosition* known = nullptr;
    if (auto i = ingest::known_position(positions_, seen_.inode, head, false)) {
      known = &positions_[*i];
    }
    auditlog::ReadRequest request;
    request.may_grow = false;
    request.batch_rows = ingest::SEND_ROWS;
    std::string key_head = head;
    if (known != nullptr) {
      // New positions keep the head already saved. A log first seen shorter than HEAD_SIZE can
      // have a longer head by now.
      key_head = known->head;
      if (known->size == seen_.size && known->mtime_ns == seen_.mtime_ns) {
        result_.outcome = Outcome::already_imported;
        return;
      }
      ingest::resume_after(file, seen_.size, *known->xml(), request);
      result_.resumed = fmt::format("resumed at byte {}", request.offset);
    }
    progress_.file_started(request.offset);
    store::BatchWriter writer(conn_, target_.svm, IMPORT_LOG);
    auto sink = [&](std::vector<events::EventRow>& rows, const auditlog::Checkpoint& at) {
      // Counted before sending, since send gets the vector by non-const reference and may change
      // it.
      std::size_t count = rows.size();
      send(writer, rows);
      // The test for the end saves a last batch below the limit. If BATCH_ROWS were 1000 and 600
      // rows came per call, the first call would just send and the second would save at 1200.
      if (at.end || writer.pending().size() >= ingest::BATCH_ROWS) {
        save(writer, ingest::xml_position(seen_, key_head, at));
      }
      progress_.reading(at.offset, count);
    };
    auditlog::ReadReport report =
        auditlog::read_log(file, auditlog::NAMESPACE, processor_, request, sink);
    // Not reached when the read throws; the result then has the tallies of the committed batches
    // alone.
    result_.tally += report.tally;
  }

  void read_evtx(const auditlog::LogFile& file) {
    auditlog::EvtxReadRequest request;
    request.may_grow = false;
    request.svm = target_.svm;
    request.every_event = processor_.keeps_every_event();
    request.batch_rows = ingest::SEND_ROWS;
    std::optional<std::string> identity = auditlog::evtx_identity(file, true);
    if (!identity) {
      // No record to read: an empty log, or one whose records are all damaged.
      progress_.file_started(0);
      auto ignore = [](std::vector<events::EventRow>&, const auditlog::EvtxCheckpoint&) {};
      // The read is made for its tally. No position is saved, so the next import examines the file
      // again.
      auditlog::EvtxReadReport report = auditlog::read_evtx_log(file, request, ignore);
      result_.tally += report.tally;
      return;
    }
    if (auto i = ingest::known_position(positions_, seen_.inode, *identity, true)) {
      const store::FilePosition& p = positions_[*i];
      if (p.size == seen_.size && p.mtime_ns == seen_.mtime_ns) {
        result_.outcome = Outcome::already_imported;
        return;
      }
      request.from = ingest::resume_after(*p.evtx());
      result_.resumed = fmt::format("resumed after record {}", request.from.record_number);
    }
    progress_.file_started(request.from.chunk_offset);
    store::BatchWriter writer(conn_, target_.svm, IMPORT_LOG);
    auto sink = [&](std::vector<events::EventRow>& rows, const auditlog::EvtxCheckpoint& at) {
      std::size_t count = rows.size();
      send(writer, rows);
      // No test for the end here, unlike the XML sink: the save after the read takes whatever is
      // still pending.
      if (writer.pending().size() >= ingest::BATCH_ROWS) {
        save(writer, ingest::evtx_position(seen_, *identity, at));
      }
      progress_.reading(at.chunk_offset, count);
    };
    auditlog::EvtxReadReport report = auditlog::read_evtx_log(file, request, sink);
    // The last batch, and where the read ended.
    save(writer, ingest::evtx_position(seen_, *identity, report.checkpoint));
    result_.tally += report.tally;
  }

  static void send(store::BatchWriter& writer, std::vector<events::EventRow>& rows) {
    writer.send(rows);
  }

  void save(store::BatchWriter& writer, const store::FilePosition& position) {
    // The position must not lie beyond the rows sent so far, or a later resume would pass over the
    // difference.
    result_.tally += writer.commit(position);
  }

  store::PgConnection& conn_;
  const Target& target_;
  Progress& progress_;
  auditlog::EventProcessor processor_;
  ingest::FileOnDisk seen_;
  std::vector<store::FilePosition> positions_;
  FileResult& result_;
};

}  // namespace

void import_file(store::PgConnection& conn, const Target& target, Progress& progress,
                 FileResult& result) {
  FileImport(conn, target, progress, result).run();
}

std::uint64_t skipped(const events::Tally& tally) {
  // Both counts are unsigned, so the comparison prevents a wrap: 10 events and 7 rows give 3,
  // while 3 events and 5 rows give 0.
  return tally.events > tally.rows ? tally.events - tally.rows : 0;
}

// What the per-file line says about `result`.
std::string describe(const Target& target, const FileResult& result, double seconds) {
  std::string path = logging::escaped(target.path);
  switch (result.outcome) {
    case Outcome::already_imported:
      return fmt::format("{}: read to its end before; not read again", path);
    case Outcome::unreadable:
    case Outcome::database_failed:
      // The problem text is kept raw in the result and escaped here.
      return fmt::format("{}: {}", path, logging::escaped(result.problem));
    case Outcome::read:
      break;
  }
  const events::Tally& t = result.tally;
  std::string line =
      fmt::format("{}: {} events, {} stored, {} already stored, {} refused, {} skipped", path,
                  t.events, t.stored, t.already_stored, t.refused, skipped(t));
  if (t.expired > 0) line += fmt::format(", {} expired", t.expired);
  if (t.no_event > 0) line += fmt::format(", {} records without an event", t.no_event);
  if (t.damaged > 0) line += fmt::format(", {} damaged", t.damaged);
  if (!result.resumed.empty()) line += fmt::format("; {}", result.resumed);
  return line + fmt::format(" ({:.1f} s)", seconds);
}

}  // namespace importer
