/*
 * Takes the import command from its arguments to its exit status. main parses the options, reads
 * the configuration and has find_targets resolve every file before a connection is opened, so a
 * bad argument or a missing file stops the run with nothing stored. import_all then checks the
 * tables, and import_each hands one file after another to import_file over one connection, which
 * is replaced only after a database error. What the files came to is added up in a Run, from which
 * the summary and the exit status are made. An interrupt inside the file loop still ends in a
 * summary.
 */
#include "import/import.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "common/interrupt.h"
#include "common/log.h"
#include "common/paths.h"
#include "import/file_import.h"
#include "import/progress.h"
#include "mounts/mounts.h"
#include "store/pg.h"
#include "store/store.h"

namespace importer {

// Goes to stdout for --help and to stderr after a bad argument. The exit statuses listed here
// restate the EXIT_ constants of import.h, so the two have to change together.
const char* const USAGE =
    "Usage: svm-audit-collector import [--svm NAME] FILE...\n"
    "       svm-audit-collector --config PATH import [--svm NAME] FILE...\n"
    "\n"
    "Reads audit-log files that are already on disk (XML or EVTX, told by their content) into\n"
    "audit_events, with the same event keys as the service: an event stored by the service or\n"
    "by an earlier import is not stored again, and the service may run meanwhile. The\n"
    "database is the one the configuration names (config.json in the working directory, or\n"
    "--config PATH); the tables must be the ones sql/schema.sql makes. Each file keeps its\n"
    "read position: an import stopped in any way goes on where it stopped when run again,\n"
    "and a file read to its end is not read again.\n"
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
    "  1    something could not be stored: a damaged or unreadable file, a refused row, an\n"
    "       event older than what audit_events keeps (expired), or a database failure in the\n"
    "       middle (run the command again to finish)\n"
    "  2    bad arguments, the configuration unreadable, a missing file, an SVM name not told\n"
    "  3    the database cannot be reached, or its tables are not the shipped schema's\n"
    "  130  interrupted (SIGINT); run the same command again to finish\n";

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  // Left unset, it makes find_targets look up each file's name in the configuration; once set, it
  // holds for all files of the run.
  std::optional<std::string> svm;
  std::vector<std::string> files;
  bool help = false;
};

// The options, or nullopt with `error` set.
std::optional<Options> parse(int argc, char** argv, std::string& error) {
  Options options;
  // Set by "--": from there on arguments are files even with a leading dash, so `import --
  // -old.xml` imports the file -old.xml.
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The empty test has to come before arg[0], which an empty argument does not have. An empty
    // argument and a lone "-" both count as file names, and find_targets looks them up like the
    // others.
    if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
      options.files.emplace_back(arg);
    } else if (arg == "--") {
      only_files = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--svm") {
      // Steps over the name so that the loop does not take it for a file. The next argument is the
      // name even when it begins with a dash, and of several --svm the last one wins.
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
  // Checked after the loop, so that both spellings of the option pass through it. It also comes
  // before the help case: a bad name is an error even beside --help.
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

// Hands `status` back, so that a caller can report an error and leave in a single return
// statement.
int fail(int status, const std::string& error) {
  say(error);
  return status;
}

// The files as they are found, each with its SVM name; nullopt when one of them cannot be
// imported (said on stderr).
std::optional<std::vector<Target>> find_targets(const Options& options, const config::Json& top) {
  // Without an "svms" member the lookup gets an empty array, and then each file needs --svm.
  config::Json svms = top.is_object() && top.contains("svms") ? top["svms"] : config::Json::array();
  std::vector<Target> targets;
  bool ok = true;
  for (const std::string& given : options.files) {
    std::error_code ec;
    // Resolves symbolic links and "..", because svm_for_file compares this path as a plain prefix
    // with the log directories. When it fails, `ec` is tested first below and stat() is not
    // called.
    fs::path path = fs::canonical(given, ec);
    struct stat st {};
    if (ec || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      say(fmt::format("{}: {}", logging::escaped(given),
                      ec ? ec.message() : std::string("not a regular file")));
      // The loop goes on after a bad file, so one run names every file that is wrong; the flag
      // then turns the whole result into nullopt.
      ok = false;
      continue;
    }
    // The size is fixed here. import_all adds these sizes up to the total and file_done() gets the
    // same number later, so the bytes done reach the total exactly, even when a file grows during
    // the run.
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

// What a run came to.
struct Run {
  events::Tally tally;
  std::uint64_t skipped_events = 0;  // skipped() of each file, added up
  std::size_t files = 0;             // files done
  // These overlap: a file with a damaged stretch that is later stopped by the database counts in
  // both damaged_files and failed_files.
  std::size_t already = 0, damaged_files = 0, failed_files = 0;
  bool interrupted = false;
  std::optional<std::string> stopped;  // the database was lost and could not be reached again

  // Adds only the event counts. The counters by outcome stay in import_each, since an interrupted
  // file has committed events to count but no final outcome.
  void add(const FileResult& file) {
    tally += file.tally;
    skipped_events += skipped(file.tally);
  }
};

// Opens the connection and checks that the tables are the shipped schema's. Returns the exit
// status, with its line on stderr, when they cannot be used.
std::optional<int> open_database(std::optional<store::PgConnection>& conn,
                                 const config::Json& params) {
  // Connecting and looking at the tables share one handler, so a DbError from either gives
  // EXIT_NO_DATABASE. On success `conn` stays open for import_each.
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
                fmt::format("the database cannot be used: {}", logging::error_text(e.what())));
  }
  return std::nullopt;
}

// Imports each of `targets` in turn on `conn`, opened afresh after a file that lost it.
void import_each(const std::vector<Target>& targets, const config::Json& params,
                 std::optional<store::PgConnection>& conn, Progress& progress, Run& run) {
  // A database error ends only the file it happened in. The next file gets a new connection, and
  // the rest are given up only when that connection cannot be made.
  for (const Target& target : targets) {
    auto started = Clock::now();
    if (!conn) {
      // Lost with the file before (a server restarted, a network cut): one more try.
      try {
        conn.emplace(store::connect(params));
      } catch (const store::DbError& e) {
        logging::error(
            fmt::format("The database cannot be reached: {}", logging::error_text(e.what())));
        // The files not reached are never passed to file_done(), so the summary can say "2 of 5";
        // this text gives its last line.
        run.stopped = e.what();
        return;
      }
    }
    // Declared outside the try because import_file fills it on every path, and the handlers still
    // need the counts committed before the exception.
    FileResult result;
    try {
      import_file(*conn, target, progress, result);
    } catch (const interrupt::Interrupted&) {
      run.add(result);  // the batches committed before the interrupt
      // import_all notes the interrupt. file_done() is not reached, so this file is not among the
      // files done.
      throw;
    } catch (const store::DbError& e) {
      // The empty `conn` is also what tells the next round to connect again.
      conn.reset();  // it may be in a failed transaction, or gone
      logging::error(fmt::format("[{}] General database error during insertion batch: {}",
                                 logging::escaped(target.svm), logging::error_text(e.what())));
      result.outcome = Outcome::database_failed;
      result.problem = fmt::format("stopped by a database error: {}", e.what());
    }
    run.add(result);
    run.already += result.outcome == Outcome::already_imported;
    // A file read to its end with one bad stretch has the outcome `read` and still counts as
    // damaged.
    run.damaged_files += result.outcome == Outcome::unreadable || result.tally.damaged > 0;
    run.failed_files += result.outcome == Outcome::database_failed;
    // Reached after a database error too, so a file stopped by the database counts as done and
    // gets its line.
    progress.file_done(
        target.size,
        describe(target, result, std::chrono::duration<double>(Clock::now() - started).count()));
  }
}

// With 3 of 5 files done, one of them read before and one damaged, the first line is "3 of 5 (1
// read before, 1 damaged)". The notes may overlap, so they need not add up to the files done.
void print_summary(const Run& run, std::size_t targets) {
  std::string files = fmt::format("{} of {}", run.files, targets);
  std::vector<std::string> notes;
  if (run.already > 0) notes.push_back(fmt::format("{} read before", run.already));
  if (run.damaged_files > 0) notes.push_back(fmt::format("{} damaged", run.damaged_files));
  if (run.failed_files > 0) {
    notes.push_back(fmt::format("{} stopped by the database", run.failed_files));
  }
  if (!notes.empty()) files += fmt::format(" ({})", fmt::join(notes, ", "));
  const events::Tally& t = run.tally;
  std::fputs(fmt::format("Files:          {}\n"
                         "Events read:    {}\n"
                         "Stored:         {}\n"
                         "Already stored: {}\n"
                         "Refused:        {}\n"
                         "Expired:        {}\n"
                         "Skipped:        {}\n"
                         "No event:       {}\n"
                         "Damaged:        {}\n",
                         files, t.events, t.stored, t.already_stored, t.refused, t.expired,
                         run.skipped_events, t.no_event, t.damaged)
                 .c_str(),
             stdout);
  if (run.interrupted) {
    std::fputs("Interrupted: run the same command again to finish\n", stdout);
  } else if (run.stopped) {
    std::fputs(fmt::format("Stopped: the database cannot be reached ({}); run the same command "
                           "again to finish\n",
                           logging::escaped(*run.stopped))
                   .c_str(),
               stdout);
  }
  std::fflush(stdout);
}

int import_all(const std::vector<Target>& targets, const config::Json& params) {
  std::optional<store::PgConnection> conn;
  // Leaves before the progress exists, so unusable tables give a line on stderr and no summary.
  if (std::optional<int> status = open_database(conn, params)) return *status;

  std::uint64_t total_bytes = 0;
  for (const Target& t : targets) total_bytes += t.size;
  Progress progress(::isatty(STDOUT_FILENO) == 1, targets.size(), total_bytes);
  active_progress = &progress;
  // Declared after `progress` and so destroyed before it: active_progress is null again by the
  // time the object it points to goes, also when an exception leaves this function.
  struct Release {
    ~Release() { active_progress = nullptr; }
  } release;

  Run run;
  try {
    import_each(targets, params, conn, progress, run);
  } catch (const interrupt::Interrupted&) {
    run.interrupted = true;
  }
  conn.reset();  // an interrupted batch goes with the connection, uncommitted
  // Has to come before the summary, which would otherwise begin on the progress line.
  progress.clear();
  run.files = progress.done();
  print_summary(run, targets.size());
  // An interrupt outranks failures found before it. Below, skipped events and records without an
  // event do not spoil the status, but refused and expired ones do.
  if (run.interrupted) return EXIT_INTERRUPTED;
  bool all_stored = !run.stopped && run.damaged_files == 0 && run.failed_files == 0 &&
                    run.tally.refused == 0 && run.tally.expired == 0;
  return all_stored ? EXIT_ALL_STORED : EXIT_NOT_STORED;
}

}  // namespace

// Keeps the names found at the longest matching directory so far. For /mnt/a/old/x.xml, an entry
// with its log in /mnt/a/ (7 characters) gives way to one in /mnt/a/old/ (11), whichever comes
// first in the configuration.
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
      // `file` has its links resolved, so the directory needs the same or the prefixes would not
      // meet. weakly_canonical accepts a path whose end does not exist; on an error the path is
      // only tidied as text.
      std::string dir = fs::weakly_canonical(log.parent_path(), ec).string();
      if (ec) dir = log.parent_path().lexically_normal().string();
      // The closing slash keeps /mnt/a from claiming files in /mnt/ab.
      if (!dir.ends_with('/')) dir += '/';
      if (!file.starts_with(dir) || dir.size() < best) continue;
      // A deeper directory drops the names found higher up. At equal length both are prefixes of
      // the same path, hence the same directory, and the names gather.
      if (dir.size() > best) names.clear();
      best = dir.size();
      // A set, so several entries of the same name with logs in one directory are no conflict.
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

// The order matters: help and argument errors are answered before the configuration is touched,
// and the targets are settled before import_all connects.
int main(int argc, char** argv) {
  std::string error;
  std::optional<Options> options = parse(argc, argv, error);
  if (!options) return usage_error(error);
  if (options->help) {
    std::fputs(USAGE, stdout);
    return EXIT_ALL_STORED;
  }
  try {
    // Log lines share the terminal with the progress line, so the logger is given the function
    // that clears it.
    logging::init_for_command(clear_progress);
    interrupt::install_handlers();
    std::optional<config::Json> top = config::read_config(error);
    if (!top) return fail(EXIT_USAGE, error);
    auto targets = find_targets(*options, *top);
    if (!targets) return EXIT_USAGE;
    config::Json params;
    // Caught here because the outer handler would turn unusable database settings into
    // EXIT_NOT_STORED instead of EXIT_USAGE.
    try {
      params = config::db_params_of(*top);
    } catch (const std::runtime_error& e) {
      return fail(EXIT_USAGE, fmt::format("{}: {}", config::config_path(), e.what()));
    }
    return import_all(*targets, params);
  } catch (const interrupt::Interrupted&) {
    // An interrupt in the file loop does not get here, as import_all catches it and prints the
    // summary.
    return fail(EXIT_INTERRUPTED, "interrupted before any file was read");
  } catch (const std::exception& e) {
    return fail(EXIT_NOT_STORED, fmt::format("import failed: {}", logging::error_text(e.what())));
  }
}

}  // namespace importer
