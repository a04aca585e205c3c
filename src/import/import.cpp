#include "import/import.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "auditlog/event_processors.h"
#include "auditlog/evtx_log.h"
#include "auditlog/log_file.h"
#include "auditlog/reader.h"
#include "auditlog/xml.h"
#include "common/interrupt.h"
#include "common/log.h"
#include "common/paths.h"
#include "ingest/positions.h"
#include "mounts/mounts.h"
#include "store/pg.h"
#include "store/store.h"

namespace importer {

const char* const USAGE =
    "Usage: svm-audit-collector import [--svm NAME] FILE...\n"
    "\n"
    "Reads audit-log files that are already on disk (XML or EVTX, told by their content) into\n"
    "audit_events, with the same event keys as the service: an event stored by the service or\n"
    "by an earlier import is not stored again, and the service may run meanwhile. The\n"
    "database is the one config.json in the working directory names; the tables must be the\n"
    "ones sql/schema.sql makes. Each file keeps its read position: an import stopped in any\n"
    "way goes on where it stopped when run again, and a file read to its end is not read again.\n"
    "\n"
    "  --svm NAME  store the events under this SVM name (auditlog_svm). Without it each file\n"
    "              takes the auditlog_svm of the configured entry whose log directory holds\n"
    "              it; a file that no entry's directory holds, or that entries of different\n"
    "              names claim, stops the command before anything is read.\n"
    "  --help      show this text\n"
    "\n"
    "On a terminal a progress line is redrawn (files, bytes, events/s, time left); otherwise\n"
    "one line per file. A summary ends the output; errors go to stderr (events skipped as\n"
    "the service skips them are counted, not listed).\n"
    "\n"
    "Exit status:\n"
    "  0    every event read is stored, or was stored before\n"
    "  1    something could not be stored: a damaged or unreadable file, a refused row, or a\n"
    "       database failure in the middle (run the command again to finish)\n"
    "  2    bad arguments, config.json unreadable, a missing file, an SVM name not told\n"
    "  3    the database cannot be reached, or its tables are not the shipped schema's\n"
    "  130  interrupted (SIGINT); run the same command again to finish\n";

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The rows go as the service's do: sent while the reader reads on, committed with the
// position they reach once a batch holds this many.
constexpr std::size_t SEND_ROWS = 500;
constexpr std::size_t BATCH_ROWS = 5000;

// A batch that could not be stored ends the file; the connection is opened afresh.
class BatchFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string human_bytes(double bytes) {
  static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(UNITS)) {
    bytes /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f} B", bytes) : fmt::format("{:.1f} {}", bytes, UNITS[unit]);
}

std::string human_duration(double seconds) {
  auto s = static_cast<long long>(seconds + 0.5);
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// Progress on stdout: on a terminal one line redrawn in place (at most four times a second),
// otherwise one line per file.
class Progress {
 public:
  Progress(bool terminal, std::size_t files, std::uint64_t total_bytes)
      : terminal_(terminal), files_(files), total_bytes_(total_bytes) {}

  // A file begins, read before up to `from` (what an earlier run read counts as done, not
  // in the speed).
  void file_started(std::uint64_t from) {
    bytes_done_ = before_ + from;
    draw(true);
  }
  void reading(std::uint64_t offset, std::size_t rows) {
    std::uint64_t now_done = before_ + offset;
    if (now_done > bytes_done_) {
      bytes_read_ += now_done - bytes_done_;
      bytes_done_ = now_done;
    }
    rows_ += rows;
    draw(false);
  }
  // The file of `size` bytes is finished: `line` is its line when stdout is no terminal.
  void file_done(std::uint64_t size, const std::string& line) {
    before_ += size;
    bytes_done_ = before_;
    ++done_;
    if (terminal_) {
      draw(true);
    } else {
      std::fputs(fmt::format("[{}/{}] {}\n", done_, files_, line).c_str(), stdout);
      std::fflush(stdout);
    }
  }
  // Clears the progress line, for a log line or the summary.
  void clear() {
    if (!terminal_ || !drawn_) return;
    std::fputs("\r\x1b[K", stdout);
    std::fflush(stdout);
    drawn_ = false;
  }
  std::size_t done() const { return done_; }

 private:
  void draw(bool now) {
    if (!terminal_) return;
    auto t = Clock::now();
    if (!now && t - last_draw_ < std::chrono::milliseconds(250)) return;
    last_draw_ = t;
    double elapsed = std::chrono::duration<double>(t - started_).count();
    std::string line = fmt::format("{}/{} files, {} of {}", done_, files_,
                                   human_bytes(static_cast<double>(bytes_done_)),
                                   human_bytes(static_cast<double>(total_bytes_)));
    if (elapsed >= 1 && bytes_read_ > 0) {
      double rate = static_cast<double>(bytes_read_) / elapsed;
      line += fmt::format(", {:.0f} events/s, about {} left", static_cast<double>(rows_) / elapsed,
                          human_duration(static_cast<double>(total_bytes_ - bytes_done_) / rate));
    }
    std::fputs(fmt::format("\r{}\x1b[K", line).c_str(), stdout);
    std::fflush(stdout);
    drawn_ = true;
  }

  bool terminal_;
  std::size_t files_;
  std::uint64_t total_bytes_;
  std::size_t done_ = 0;
  std::uint64_t bytes_done_ = 0;  // of every file, what earlier runs read included
  std::uint64_t bytes_read_ = 0;  // by this run: the speed
  std::uint64_t rows_ = 0;
  std::uint64_t before_ = 0;  // the sizes of the files finished
  bool drawn_ = false;
  Clock::time_point started_ = Clock::now();
  Clock::time_point last_draw_{};
};

// The one progress line of the process, cleared before each log line on stderr.
Progress* active_progress = nullptr;
void clear_progress() {
  if (active_progress != nullptr) active_progress->clear();
}

// One file to import, as given and as found before anything is read.
struct Target {
  std::string path;  // absolute, normalised
  std::string svm;
  std::uint64_t size = 0;
};

enum class Outcome { read, already_imported, unreadable, database_failed };

struct FileResult {
  Outcome outcome = Outcome::read;
  Totals totals;
  std::string problem;  // for unreadable and database_failed
};

// The import of one file on `conn`, from its own position on.
class FileImport {
 public:
  FileImport(store::PgConnection& conn, const Target& target, Progress& progress)
      : conn_(conn), target_(target), progress_(progress) {}

  FileResult run() {
    std::optional<auditlog::LogFile> opened;
    try {
      opened.emplace(target_.path);
      seen_ = stat_of(*opened, target_.path);
      positions_ = store::read_positions(conn_, target_.svm, IMPORT_LOG);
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
    return result_;
  }

 private:
  // The file could not be read as an audit log: one ERROR, and it counts as damaged.
  void unreadable(const char* what, const std::exception& e) {
    logging::error(
        fmt::format("{} {}: {}", what, logging::escaped(target_.path), logging::escaped(e.what())));
    result_.outcome = Outcome::unreadable;
    result_.totals.damaged += 1;
    result_.problem = fmt::format("not read: {}", e.what());
  }

  static ingest::FileOnDisk stat_of(const auditlog::LogFile& file, const std::string& path) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot examine the file");
    }
    ingest::FileOnDisk seen;
    seen.path = path;
    seen.inode = file.inode();
    seen.size = static_cast<std::uint64_t>(st.st_size);
    seen.mtime = st.st_mtim.tv_sec;
    seen.mtime_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return seen;
  }

  void read_xml(const auditlog::LogFile& file) {
    std::string head = file.read_at(0, ingest::HEAD_SIZE);
    const store::FilePosition* known = nullptr;
    for (const store::FilePosition& p : positions_) {
      if (p.xml() && p.inode == seen_.inode && head.compare(0, p.head.size(), p.head) == 0) {
        known = &p;
      }
    }
    auditlog::ReadRequest request;
    request.may_grow = false;
    request.batch_rows = SEND_ROWS;
    std::string key_head = head;
    if (known != nullptr) {
      key_head = known->head;
      if (known->size == seen_.size && known->mtime_ns == seen_.mtime_ns) {
        result_.outcome = Outcome::already_imported;
        return;
      }
      ingest::resume_after(file, seen_.size, *known->xml(), request);
    }
    progress_.file_started(request.offset);
    store::BatchWriter writer(conn_, target_.svm, IMPORT_LOG);
    auto sink = [&](std::vector<events::EventRow>& rows, const auditlog::Checkpoint& at) {
      std::size_t count = rows.size();
      send(writer, rows);
      if (at.end || writer.pending().size() >= BATCH_ROWS) {
        save(writer, ingest::xml_position(seen_, key_head, at));
      }
      progress_.reading(at.offset, count);
    };
    auditlog::ReadReport report =
        auditlog::read_log(file, auditlog::NAMESPACE, processor_, request, sink);
    count_read(report.counts, report.rows, report.damaged);
  }

  void read_evtx(const auditlog::LogFile& file) {
    auditlog::EvtxReadRequest request;
    request.may_grow = false;
    request.svm = target_.svm;
    request.batch_rows = SEND_ROWS;
    std::optional<std::string> identity = auditlog::evtx_identity(file, true);
    if (!identity) {
      // No record to read: an empty log, or one whose records are all damaged.
      progress_.file_started(0);
      auto ignore = [](std::vector<events::EventRow>&, const auditlog::EvtxCheckpoint&) {};
      auditlog::EvtxReadReport report = auditlog::read_evtx_log(file, request, ignore);
      count_read(report.counts, 0, report.damaged);
      return;
    }
    for (const store::FilePosition& p : positions_) {
      if (p.evtx() && p.inode == seen_.inode && p.head == *identity) {
        if (p.size == seen_.size && p.mtime_ns == seen_.mtime_ns) {
          result_.outcome = Outcome::already_imported;
          return;
        }
        request.from = ingest::resume_after(*p.evtx());
      }
    }
    progress_.file_started(request.from.chunk_offset);
    store::BatchWriter writer(conn_, target_.svm, IMPORT_LOG);
    auto sink = [&](std::vector<events::EventRow>& rows, const auditlog::EvtxCheckpoint& at) {
      std::size_t count = rows.size();
      send(writer, rows);
      if (writer.pending().size() >= BATCH_ROWS) {
        save(writer, ingest::evtx_position(seen_, *identity, at));
      }
      progress_.reading(at.chunk_offset, count);
    };
    auditlog::EvtxReadReport report = auditlog::read_evtx_log(file, request, sink);
    // The last batch, and where the read ended.
    save(writer, ingest::evtx_position(seen_, *identity, report.checkpoint));
    count_read(report.counts, report.rows, report.damaged);
  }

  static void send(store::BatchWriter& writer, std::vector<events::EventRow>& rows) {
    try {
      writer.send(rows);
    } catch (const store::DbError& e) {
      throw BatchFailed(e.what());
    }
  }

  void save(store::BatchWriter& writer, const store::FilePosition& position) {
    std::size_t rows = writer.pending().size();
    store::BatchResult batch;
    try {
      batch = writer.commit(position);
    } catch (const store::DbError& e) {
      throw BatchFailed(e.what());
    }
    result_.totals.stored += batch.stored;
    result_.totals.refused += batch.refused;
    result_.totals.already_stored += rows - batch.refused - batch.stored;
  }

  void count_read(const auditlog::ReadCounts& counts, std::size_t rows, std::size_t damaged) {
    result_.totals.events += counts.events;
    result_.totals.skipped += counts.events > rows ? counts.events - rows : 0;
    result_.totals.damaged += damaged;
  }

  store::PgConnection& conn_;
  const Target& target_;
  Progress& progress_;
  auditlog::EventProcessor processor_;
  ingest::FileOnDisk seen_;
  std::vector<store::FilePosition> positions_;
  FileResult result_;
};

// What the per-file line says about `result`.
std::string describe(const Target& target, const FileResult& result, double seconds) {
  std::string path = logging::escaped(target.path);
  switch (result.outcome) {
    case Outcome::already_imported:
      return fmt::format("{}: read to its end before; not read again", path);
    case Outcome::unreadable:
    case Outcome::database_failed:
      return fmt::format("{}: {}", path, logging::escaped(result.problem));
    case Outcome::read:
      break;
  }
  const Totals& t = result.totals;
  std::string line =
      fmt::format("{}: {} events, {} stored, {} already stored, {} refused, {} skipped", path,
                  t.events, t.stored, t.already_stored, t.refused, t.skipped);
  if (t.damaged > 0) line += fmt::format(", {} damaged", t.damaged);
  return line + fmt::format(" ({:.1f} s)", seconds);
}

struct Options {
  std::optional<std::string> svm;
  std::vector<std::string> files;
  bool help = false;
};

// The options, or nullopt with `error` set.
std::optional<Options> parse(int argc, char** argv, std::string& error) {
  Options options;
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
      options.files.emplace_back(arg);
    } else if (arg == "--") {
      only_files = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--svm") {
      if (++i == argc) {
        error = "--svm needs a name";
        return std::nullopt;
      }
      options.svm = argv[i];
    } else if (arg.starts_with("--svm=")) {
      options.svm = std::string(arg.substr(6));
    } else {
      error = fmt::format("unknown option '{}'", logging::escaped(arg));
      return std::nullopt;
    }
  }
  if (options.svm && !paths::is_plain_name(*options.svm) &&
      !paths::is_plain_absolute(*options.svm)) {
    error = "--svm must be one plain name or a plain absolute path, as auditlog_svm in config.json";
    return std::nullopt;
  }
  if (!options.help && options.files.empty()) {
    error = "no file to import";
    return std::nullopt;
  }
  return options;
}

int usage_error(const std::string& error) {
  std::fprintf(stderr, "svm-audit-collector import: %s\n\n%s", error.c_str(), USAGE);
  return EXIT_USAGE;
}

void say(const std::string& error) {
  std::fprintf(stderr, "svm-audit-collector import: %s\n", error.c_str());
}

int fail(int status, const std::string& error) {
  say(error);
  return status;
}

// The files as they are found, each with its SVM name; nullopt when one of them cannot be
// imported (said on stderr).
std::optional<std::vector<Target>> find_targets(const Options& options, const config::Json& top) {
  config::Json svms = top.is_object() && top.contains("svms") ? top["svms"] : config::Json::array();
  std::vector<Target> targets;
  bool ok = true;
  for (const std::string& given : options.files) {
    std::error_code ec;
    fs::path path = fs::canonical(given, ec);
    struct stat st {};
    if (ec || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      say(fmt::format("{}: {}", logging::escaped(given),
                      ec ? ec.message() : std::string("not a regular file")));
      ok = false;
      continue;
    }
    Target target{path.string(), options.svm.value_or(""), static_cast<std::uint64_t>(st.st_size)};
    if (!options.svm) {
      std::string error;
      auto svm = svm_for_file(target.path, svms, error);
      if (!svm) {
        say(fmt::format("{}: {}; name it with --svm", logging::escaped(given), error));
        ok = false;
        continue;
      }
      target.svm = *svm;
    }
    targets.push_back(std::move(target));
  }
  if (!ok) return std::nullopt;
  return targets;
}

int import_all(const std::vector<Target>& targets, const config::Json& params) {
  std::optional<store::PgConnection> conn;
  try {
    conn.emplace(store::connect(params));
    store::TableFeatures features = store::table_features(*conn);
    if (features.needs_upgrade) return fail(EXIT_NO_DATABASE, std::string(store::UPGRADE_ADVICE));
    if (!features.exactly_once) {
      return fail(EXIT_NO_DATABASE,
                  "audit_events has no event keys or audit_read_positions is missing: run "
                  "sql/schema.sql first (psql -v ON_ERROR_STOP=1 -f sql/schema.sql); without "
                  "them an import could store events the service stores too");
    }
  } catch (const store::DbError& e) {
    return fail(EXIT_NO_DATABASE,
                fmt::format("the database cannot be used: {}", logging::escaped(e.what())));
  }

  std::uint64_t total_bytes = 0;
  for (const Target& t : targets) total_bytes += t.size;
  Progress progress(::isatty(STDOUT_FILENO) == 1, targets.size(), total_bytes);
  active_progress = &progress;
  struct Release {
    ~Release() { active_progress = nullptr; }
  } release;

  Totals totals;
  std::size_t already = 0, damaged_files = 0, failed_files = 0;
  bool interrupted = false;
  std::optional<std::string> stopped;  // the database was lost and could not be reached again
  try {
    for (const Target& target : targets) {
      auto started = Clock::now();
      if (!conn) {
        // Lost with the file before (a server restarted, a network cut): one more try.
        try {
          conn.emplace(store::connect(params));
        } catch (const store::DbError& e) {
          logging::error(
              fmt::format("The database cannot be reached: {}", logging::escaped(e.what())));
          stopped = e.what();
          break;
        }
      }
      FileResult result;
      auto failed = [&](const std::string& what) {
        conn.reset();  // it may be in a failed transaction, or gone
        logging::error(fmt::format("[{}] General database error during insertion batch: {}",
                                   logging::escaped(target.svm), logging::escaped(what)));
        result.outcome = Outcome::database_failed;
        result.problem = fmt::format("stopped by a database error: {}", what);
      };
      try {
        result = FileImport(*conn, target, progress).run();
      } catch (const BatchFailed& e) {
        failed(e.what());
      } catch (const store::DbError& e) {
        failed(e.what());
      }
      totals.add(result.totals);
      already += result.outcome == Outcome::already_imported;
      damaged_files += result.outcome == Outcome::unreadable || result.totals.damaged > 0;
      failed_files += result.outcome == Outcome::database_failed;
      progress.file_done(
          target.size,
          describe(target, result, std::chrono::duration<double>(Clock::now() - started).count()));
    }
  } catch (const interrupt::Interrupted&) {
    interrupted = true;
  }
  conn.reset();  // an interrupted batch goes with the connection, uncommitted
  progress.clear();

  std::size_t files_done = progress.done();
  std::string files = fmt::format("{} of {}", files_done, targets.size());
  std::vector<std::string> notes;
  if (already > 0) notes.push_back(fmt::format("{} read before", already));
  if (damaged_files > 0) notes.push_back(fmt::format("{} damaged", damaged_files));
  if (failed_files > 0) notes.push_back(fmt::format("{} stopped by the database", failed_files));
  if (!notes.empty()) files += fmt::format(" ({})", fmt::join(notes, ", "));
  std::fputs(fmt::format("Files:          {}\n"
                         "Events read:    {}\n"
                         "Stored:         {}\n"
                         "Already stored: {}\n"
                         "Refused:        {}\n"
                         "Skipped:        {}\n"
                         "Damaged:        {}\n",
                         files, totals.events, totals.stored, totals.already_stored, totals.refused,
                         totals.skipped, totals.damaged)
                 .c_str(),
             stdout);
  if (interrupted) {
    std::fputs("Interrupted: run the same command again to finish\n", stdout);
  } else if (stopped) {
    std::fputs(fmt::format("Stopped: the database cannot be reached ({}); run the same command "
                           "again to finish\n",
                           logging::escaped(*stopped))
                   .c_str(),
               stdout);
  }
  std::fflush(stdout);
  if (interrupted) return EXIT_INTERRUPTED;
  bool all_stored = !stopped && damaged_files == 0 && failed_files == 0 && totals.refused == 0;
  return all_stored ? EXIT_ALL_STORED : EXIT_NOT_STORED;
}

}  // namespace

void Totals::add(const Totals& other) {
  events += other.events;
  stored += other.stored;
  already_stored += other.already_stored;
  refused += other.refused;
  skipped += other.skipped;
  damaged += other.damaged;
}

std::optional<std::string> svm_for_file(const std::string& file, const config::Json& svms,
                                        std::string& error) {
  std::size_t best = 0;
  std::set<std::string> names;
  if (svms.is_array()) {
    for (const config::Json& item : svms) {
      // An invalid entry is the service's to report (and --check's): it has no log here.
      if (!item.is_object()) continue;
      auto svm = item.find("auditlog_svm");
      auto log_name = item.find("auditlog_log");
      if (svm == item.end() || log_name == item.end() || !svm->is_string() ||
          !log_name->is_string()) {
        continue;
      }
      config::SvmEntry entry{svm->get<std::string>(), {}, log_name->get<std::string>(), {}};
      if (entry.svm.empty() || entry.log.empty() ||
          config::entry_fault(entry, config::EntryUse::processing)) {
        continue;
      }
      fs::path log = paths::path_join(mounts::mount_point_for(entry.svm), entry.log);
      std::error_code ec;
      std::string dir = fs::weakly_canonical(log.parent_path(), ec).string();
      if (ec) dir = log.parent_path().lexically_normal().string();
      if (!dir.ends_with('/')) dir += '/';
      if (!file.starts_with(dir) || dir.size() < best) continue;
      if (dir.size() > best) names.clear();
      best = dir.size();
      names.insert(entry.svm);
    }
  }
  if (names.size() == 1) return *names.begin();
  if (names.empty()) {
    error = "no SVM entry of config.json has its log in this file's directory";
  } else {
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + logging::escaped(n);
    error = fmt::format("SVM entries of different names have their log here ({})", list);
  }
  return std::nullopt;
}

int main(int argc, char** argv) {
  std::string error;
  std::optional<Options> options = parse(argc, argv, error);
  if (!options) return usage_error(error);
  if (options->help) {
    std::fputs(USAGE, stdout);
    return EXIT_ALL_STORED;
  }
  try {
    logging::init_for_command(clear_progress);
    interrupt::install_handlers();
    std::optional<config::Json> top = config::read_config(error);
    if (!top) return fail(EXIT_USAGE, error);
    auto targets = find_targets(*options, *top);
    if (!targets) return EXIT_USAGE;
    config::Json params;
    try {
      params = config::db_params_of(*top);
    } catch (const std::runtime_error& e) {
      return fail(EXIT_USAGE, fmt::format("config.json: {}", e.what()));
    }
    return import_all(*targets, params);
  } catch (const interrupt::Interrupted&) {
    return fail(EXIT_INTERRUPTED, "interrupted before any file was read");
  } catch (const std::exception& e) {
    return fail(EXIT_NOT_STORED, fmt::format("import failed: {}", logging::escaped(e.what())));
  }
}

}  // namespace importer
