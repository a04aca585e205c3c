/*
 * Looks at the configuration and at what it refers to, and gathers findings that are ok, a note or
 * a problem. Checker::run() reads the configuration once and hands the parsed JSON to one check
 * after another: metrics address, stall timeout, database, then each SVM entry. Inside a check
 * every step relies on the ones before it, so a failed step usually ends that check while the next
 * check still runs. The SQL written here only selects. print() writes the findings one to a line
 * and turns them into an exit status, where problems count and notes do not.
 */
#include "check/check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>

#include "common/log.h"
#include "common/paths.h"
#include "common/process.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "mounts/mounts.h"
#include "store/store.h"

namespace check {
namespace {

using config::Json;

// The members that an entry must have as non-empty text. check_entry() tests them all before it
// reads any of them as a string, so a member read there with get_ref() has to be listed here.
constexpr const char* ENTRY_KEYS[] = {"auditlog_svm", "auditlog_mount", "auditlog_log"};

// The columns of audit_events, with what an insert needs to know of each; none when the
// table does not exist. Read from the catalog, so nothing is locked or written.
const std::string COLUMNS_QUERY =
    "SELECT a.attname, format_type(a.atttypid, a.atttypmod),"
    " a.attnotnull AND NOT a.atthasdef AND a.attidentity = '' AND a.attgenerated = '',"
    // A serial column's sequence, which an insert may use only with USAGE granted (an
    // identity column needs no grant of its own).
    " CASE WHEN a.attidentity = '' THEN"
    " pg_catalog.pg_get_serial_sequence('audit_events', a.attname) END"
    " FROM pg_catalog.pg_attribute a"
    " WHERE a.attrelid = pg_catalog.to_regclass('audit_events')"
    " AND a.attnum > 0 AND NOT a.attisdropped";
// How audit_events is laid out:
// - partitioned or not;
// - how many partitions, the default one aside;
// - the first one's lower bound and the last one's upper bound (UTC);
// - the time from which events go to the default partition.
const std::string LAYOUT_QUERY =
    "WITH parts AS ("
    " SELECT pg_catalog.pg_get_expr(p.relpartbound, p.oid) AS bound"
    " FROM pg_catalog.pg_inherits i JOIN pg_catalog.pg_class p ON p.oid = i.inhrelid"
    " WHERE i.inhparent = pg_catalog.to_regclass('audit_events')),"
    " ranges AS ("
    " SELECT substring(bound FROM 'FROM \\(''([^'']*)''\\)')::timestamptz AS low,"
    " substring(bound FROM 'TO \\(''([^'']*)''\\)')::timestamptz AS high"
    " FROM parts WHERE bound <> 'DEFAULT')"
    " SELECT c.relkind = 'p', (SELECT count(*) FROM ranges),"
    " (SELECT to_char(min(low) AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI') FROM ranges),"
    " (SELECT to_char(max(high) AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI') FROM ranges),"
    " (SELECT max(high) FROM ranges)::text,"
    " pg_catalog.to_regclass('partman.part_config') IS NOT NULL,"
    " n.nspname || '.' || c.relname"
    " FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
    " WHERE c.oid = pg_catalog.to_regclass('audit_events')";
// $1 is the schema-qualified table name from the last column of LAYOUT_QUERY. The query may run
// only when that result says partman.part_config exists, since naming a missing table is an error.
// A NULL retention comes back as the word none.
const std::string RETENTION_QUERY =
    "SELECT partition_interval, coalesce(retention, 'none') FROM partman.part_config"
    " WHERE parent_table = $1";
// Events beyond the last partition, kept in the default one until maintenance reaches their
// time (sql/partitioned.sql's audit_events_maintenance() then moves them).
const std::string BEYOND_QUERY = "SELECT count(*) FROM audit_events WHERE time_created >= $1";
// The events stored in the last week by event ID, the most frequent first (through the index
// on time_created: a week, not the years a table may hold).
const std::string EVENT_IDS_QUERY =
    "SELECT event_id, count(*) FROM audit_events"
    " WHERE time_created >= now() - interval '7 days'"
    " GROUP BY event_id ORDER BY count(*) DESC, event_id LIMIT 50";

// to_regclass() gives NULL for an unknown table where a cast to regclass would fail, so this query
// returns exactly one row either way and check_table() can read row 0 without counting.
const std::string TABLE_QUERY =
    "SELECT pg_catalog.to_regclass('audit_events') IS NOT NULL, current_user";
// Every right on the tables that the service uses, in the order of PRIVILEGES; NULL for
// audit_read_positions when it does not exist (the upgrade advice covers that).
const std::string PRIVILEGES_QUERY =
    "SELECT pg_catalog.has_table_privilege('audit_events', 'INSERT'),"
    " pg_catalog.has_table_privilege('audit_events', 'SELECT'),"
    " pg_catalog.has_table_privilege(pg_catalog.to_regclass('audit_read_positions'), 'SELECT'),"
    " pg_catalog.has_table_privilege(pg_catalog.to_regclass('audit_read_positions'), 'INSERT'),"
    " pg_catalog.has_table_privilege(pg_catalog.to_regclass('audit_read_positions'), 'UPDATE'),"
    " pg_catalog.has_table_privilege(pg_catalog.to_regclass('audit_read_positions'), 'DELETE')";
// The table and the right of each column of PRIVILEGES_QUERY: the watermark and the rows; the
// positions read, saved, moved on and forgotten.
constexpr std::pair<const char*, const char*> PRIVILEGES[] = {
    {"audit_events", "INSERT"},         {"audit_events", "SELECT"},
    {"audit_read_positions", "SELECT"}, {"audit_read_positions", "INSERT"},
    {"audit_read_positions", "UPDATE"}, {"audit_read_positions", "DELETE"}};

// Holds the report while the checks append to it, so findings stand in the order in which the
// checks ran. run() moves the report out, which makes an object good for one run.
class Checker {
 public:
  // Only an unreadable configuration, or one that is not an object, ends the run early, because
  // every later check looks up members of that object. The other checks do not depend on each
  // other's outcome.
  Report run() {
    std::string error;
    std::optional<Json> top = config::read_config(error);
    if (!top) {
      problem(config::CONFIG_FILE, fmt::format("cannot be read: {}", error));
      // A data member is not moved implicitly on return, so without std::move the whole report
      // would be copied.
      return std::move(report_);
    }
    if (!top->is_object()) {
      problem(config::CONFIG_FILE,
              fmt::format("the top level is {}, not an object", article(top->type_name())));
      return std::move(report_);
    }
    ok(config::CONFIG_FILE, "read");
    check_metrics(*top);
    check_stall_timeout(*top);
    check_database(*top);
    check_svms(*top);
    return std::move(report_);
  }

 private:
  // Every finding passes through here by way of ok(), note() and problem(). The choice among the
  // three matters beyond the wording: a single problem makes print() return 1.
  void add(Verdict verdict, std::string place, std::string text) {
    report_.findings.push_back({verdict, std::move(place), std::move(text)});
  }
  void ok(std::string place, std::string text) {
    add(Verdict::ok, std::move(place), std::move(text));
  }
  void note(std::string place, std::string text) {
    add(Verdict::note, std::move(place), std::move(text));
  }
  void problem(std::string place, std::string text) {
    add(Verdict::problem, std::move(place), std::move(text));
  }

  // Goes by the first letter alone, which is enough for the JSON type names it is given: "array"
  // becomes "an array", "string" becomes "a string".
  static std::string article(std::string_view type) {
    bool vowel = !type.empty() && std::string_view("aeiou").find(type[0]) != std::string::npos;
    return fmt::format("{} {}", vowel ? "an" : "a", type);
  }

  // When no address comes back, nothing is reported at all. A bad setting arrives as
  // std::invalid_argument, whose text becomes the finding.
  void check_metrics(const Json& top) {
    try {
      auto address = metrics::listen_address(top);
      if (address) ok("metrics.listen", fmt::format("served on {} at /metrics", *address));
    } catch (const std::invalid_argument& e) {
      auto it = top.find("metrics");
      // Names the member that has to be corrected: metrics itself when it is not an object,
      // otherwise the listen member inside it.
      problem(it->is_object() ? "metrics.listen" : "metrics", e.what());
    }
  }

  // A value the service cannot use fails every entry's ingest.
  void check_stall_timeout(const Json& top) {
    // The value returned is dropped, since only the exception is of interest. A usable setting
    // leaves no finding.
    try {
      config::database_stall_timeout_of(top);
    } catch (const std::runtime_error& e) {
      problem("database_stall_timeout", e.what());
    }
  }

  // The keywords that libpq takes as connection parameters.
  static std::set<std::string> connection_keywords() {
    // PQconndefaults() returns an array that ends with an entry whose keyword is null. It returns
    // null itself when memory runs out, and then the set stays empty. The keywords are copied into
    // strings because the array is freed on return.
    std::set<std::string> keywords;
    std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(PQconndefaults(),
                                                                           PQconninfoFree);
    for (const PQconninfoOption* o = options.get(); o != nullptr && o->keyword != nullptr; ++o) {
      keywords.insert(o->keyword);
    }
    return keywords;
  }

  // Tests the shape of the settings first, then connects with them and goes on to the table. A
  // configuration without a database member is no fault: the connection is then tried with what
  // db_params_of() makes of the rest.
  void check_database(const Json& top) {
    auto member = top.find("database");
    if (member != top.end() && !member->is_object()) {
      problem("database", fmt::format("is {}, not an object; every ingest would fail",
                                      article(member->type_name())));
      return;
    }
    bool usable = true;
    if (member != top.end()) {
      const std::set<std::string> keywords = connection_keywords();
      // The loop does not stop at the first bad key, so one run names every key that needs
      // correcting. Only after it does usable decide whether a connection is tried.
      for (const auto& [key, value] : member->items()) {
        // libpq calls this parameter dbname, so the key database is looked up under that name. The
        // key dbname itself passes too.
        if (keywords.count(key == "database" ? "dbname" : key) == 0) {
          problem("database." + key, "is not a PostgreSQL connection parameter");
          usable = false;
        } else if (value.is_array() || value.is_object()) {
          problem("database." + key, "must be text or a number");
          usable = false;
        }
      }
    }
    if (!usable) {
      note("database", "connection not tried: it would fail for the problems above");
      return;
    }

    Json params = config::db_params_of(top);
    // Text is taken as it is, because dump() would put quotes around it. Other values are dumped,
    // so a port given as the number 5432 shows as 5432.
    auto shown = [&](const char* key) {
      const Json& v = params[key];
      return v.is_string() ? v.get<std::string>() : v.dump();
    };
    std::string target = fmt::format("database \"{}\" on {} port {} as {}", shown("database"),
                                     shown("host"), shown("port"), shown("user"));
    // A DbError from the connection or from a query in the checks below ends up here as one
    // problem, and the findings made before it stay in the report. The exception is the retention
    // query, which check_layout() handles itself.
    try {
      store::PgConnection conn = store::connect(params);
      check_table(conn, target);
    } catch (const store::DbError& e) {
      problem("database", fmt::format("cannot use {}: {}", target, e.what()));
    }
  }

  // Collects all faults of the columns and the rights before reporting, so that one run shows
  // everything to put right. The layout and the stored events are looked at only when there were
  // none.
  void check_table(store::PgConnection& conn, const std::string& target) {
    store::PgResult table = conn.exec(TABLE_QUERY);
    std::string role = PQgetvalue(table.get(), 0, 1);
    // This has to come before the other queries: has_table_privilege() raises an error when it is
    // given the name of a table that does not exist.
    if (std::strcmp(PQgetvalue(table.get(), 0, 0), "t") != 0) {
      problem("database",
              fmt::format("{}: there is no table audit_events (load sql/schema.sql)", target));
      return;
    }
    store::PgResult columns = conn.exec(COLUMNS_QUERY);
    std::set<std::string> present;
    std::vector<std::string> faults;
    std::vector<std::string> position_faults;
    std::vector<std::string> sequences;
    for (int i = 0; i < PQntuples(columns.get()); ++i) {
      std::string name = PQgetvalue(columns.get(), i, 0);
      std::string type = PQgetvalue(columns.get(), i, 1);
      bool required = std::strcmp(PQgetvalue(columns.get(), i, 2), "t") == 0;
      // NULL here means that the column has no serial sequence. PQgetvalue() would give an empty
      // string for it, so the test has to be PQgetisnull().
      if (!PQgetisnull(columns.get(), i, 3))
        sequences.emplace_back(PQgetvalue(columns.get(), i, 3));
      bool written =
          std::find(TABLE_COLUMNS.begin(), TABLE_COLUMNS.end(), name) != TABLE_COLUMNS.end();
      // rfind() with position 0 is a prefix test. It accepts "timestamp with time zone" and
      // "timestamp(3) without time zone" and refuses "text" or "date".
      if (name == "time_created" && type.rfind("timestamp", 0) != 0) {
        faults.push_back(fmt::format("time_created is {}, not a timestamp", type));
      }
      // A column that no row names must take its default: a NOT NULL one without one
      // refuses every row.
      if (!written && name != "auditlog_svm" && required) {
        faults.push_back(
            fmt::format("{} is NOT NULL without a default, so every row is refused", name));
      }
      // Stays last in the loop, since the move leaves name without a usable value for the tests
      // above.
      present.insert(std::move(name));
    }
    std::string missing;
    for (std::string_view column : TABLE_COLUMNS) {
      if (present.count(std::string(column)) == 0) {
        missing += fmt::format("{}{}", missing.empty() ? "" : ", ", column);
      }
    }
    // Put in front of the other faults, as one finding that lists all the missing columns
    // separated by commas.
    if (!missing.empty()) faults.insert(faults.begin(), "it lacks the columns " + missing);

    store::PgResult granted = conn.exec(PRIVILEGES_QUERY);
    // The position in PRIVILEGES is also the column number in the result of PRIVILEGES_QUERY. A
    // right added to one has to be added to the other at the same place, or the findings name the
    // wrong right.
    for (int column = 0; column < static_cast<int>(std::size(PRIVILEGES)); ++column) {
      auto [table, what] = PRIVILEGES[column];
      // A NULL is neither granted nor refused. Without this line it would read as an empty string,
      // differ from "t" and be reported as a missing right.
      if (PQgetisnull(granted.get(), 0, column)) continue;
      if (std::strcmp(PQgetvalue(granted.get(), 0, column), "t") != 0) {
        (std::string_view(table) == "audit_events" ? faults : position_faults)
            .push_back(fmt::format("role {} may not {} it", role, what));
      }
    }
    for (const auto& sequence : sequences) {
      // The name goes in as a parameter, in the form pg_get_serial_sequence() gave it, schema
      // included, such as public.some_seq.
      store::PgResult usage =
          conn.exec("SELECT pg_catalog.has_sequence_privilege($1, 'USAGE')", {sequence.c_str()});
      if (std::strcmp(PQgetvalue(usage.get(), 0, 0), "t") != 0) {
        faults.push_back(
            fmt::format("role {} may not use the sequence {} of its column", role, sequence));
      }
    }
    for (const auto& fault : faults) {
      problem("database", fmt::format("{}: audit_events: {}", target, fault));
    }
    // Without them every batch fails, after a check that said nothing.
    for (const auto& fault : position_faults) {
      problem("database", fmt::format("{}: audit_read_positions: {}", target, fault));
    }
    // The queries that follow read rows of audit_events by time_created, so they would fail
    // without the SELECT right or without that column.
    if (!faults.empty() || !position_faults.empty()) return;
    ok("database", fmt::format("{}: audit_events has the {} columns, INSERT and SELECT granted "
                               "(and what the read positions need)",
                               target, TABLE_COLUMNS.size()));
    // Reported as a problem but without returning: the layout and the event IDs are still shown
    // for a table that needs the upgrade.
    if (store::table_features(conn).needs_upgrade) {
      problem("database", fmt::format("{}: {}", target, store::UPGRADE_ADVICE));
    }
    check_layout(conn, target);
    check_event_ids(conn, target);
  }

  // Says which events are stored, and how many of each event ID the last week brought.
  void check_event_ids(store::PgConnection& conn, const std::string& target) {
    bool every_event = store::table_features(conn).event_data;
    store::PgResult r = conn.exec(EVENT_IDS_QUERY);
    // Each row adds the ID and its count, so the rows (4663, 120) and (NULL, 3) give "4663 120,
    // (none) 3". The query stops at 50 IDs, so rarer ones may be left out of the list.
    std::string counts;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      std::string id = PQgetisnull(r.get(), i, 0) ? "(none)" : PQgetvalue(r.get(), i, 0);
      counts += fmt::format("{}{} {}", counts.empty() ? "" : ", ", id, PQgetvalue(r.get(), i, 1));
    }
    conn.rollback();
    ok("database",
       fmt::format("{}: {}; stored in the last 7 days, by event ID: {}", target,
                   every_event ? "every event ID is stored, with its Data items in event_data"
                               : "the event IDs of the column maps are stored",
                   counts.empty() ? "none" : counts));
  }

  // Says whether the table is partitioned, over which range, and the retention pg_partman
  // keeps it to.
  void check_layout(store::PgConnection& conn, const std::string& target) {
    // LAYOUT_QUERY gives one row here, since check_table() has already found the table. The
    // numbers passed to text() are the positions of its columns, so a change to the select list
    // must be carried over to every call below.
    store::PgResult layout = conn.exec(LAYOUT_QUERY);
    auto text = [&](int column) { return std::string(PQgetvalue(layout.get(), 0, column)); };
    if (text(0) != "t") {
      ok("database", fmt::format("{}: audit_events is one table (sql/schema.sql): no partitions, "
                                 "no retention",
                                 target));
      return;
    }
    // Besides reporting the fault, this return protects the query on later events: without a range
    // the upper bound is NULL, text(4) would be empty, and an empty string is not a valid
    // timestamp.
    if (text(1) == "0") {
      problem("database", fmt::format("{}: audit_events is partitioned but has no partition "
                                      "by time: every event goes to the default partition",
                                      target));
      return;
    }
    // Stands when pg_partman is not installed, and also when it is installed but has no single row
    // for this table.
    std::string retention = "no retention configured in pg_partman";
    if (text(5) == "t") {
      std::string parent = text(6);
      try {
        store::PgResult r = conn.exec(RETENTION_QUERY, {parent.c_str()});
        if (PQntuples(r.get()) == 1) {
          retention = fmt::format("partitions of {}, retention {} (pg_partman)",
                                  PQgetvalue(r.get(), 0, 0), PQgetvalue(r.get(), 0, 1));
        }
      } catch (const store::DbError& e) {
        // Within a transaction PostgreSQL refuses every statement after a failed one until a
        // rollback, and BEYOND_QUERY is still to come on this connection. An unreadable retention,
        // for example for want of rights on the partman schema, is therefore only mentioned in the
        // text and does not fail the check.
        conn.rollback();
        retention = fmt::format("retention not readable: {}", e.what());
      }
    }
    ok("database", fmt::format("{}: audit_events is partitioned by time_created, {} partitions "
                               "from {} to {} UTC, {}",
                               target, text(1), text(2), text(3), retention));
    // Column 4 is the same instant as column 3 but keeps its time zone, so the comparison does not
    // shift with the session's zone. Column 3 is cut to minutes in UTC and serves for display
    // only. The upper bound of a partition is exclusive, so an event at exactly that time already
    // lies beyond it.
    std::string last = text(4);
    store::PgResult beyond = conn.exec(BEYOND_QUERY, {last.c_str()});
    std::string count = PQgetvalue(beyond.get(), 0, 0);
    // The count is compared as text, which works because count(*) gives a plain "0" and never
    // NULL. Events found here are stored all the same, hence a note and not a problem.
    if (count != "0") {
      note("database",
           fmt::format("{}: {} events from {} UTC on are in the default partition: "
                       "audit_events_maintenance() moves them into partitions of their own "
                       "when maintenance reaches their time",
                       target, count, text(3)));
    }
    conn.rollback();
  }

  // A list without entries is a problem, not a note, because the service would have nothing to do.
  // A faulty entry does not stop the loop, so every entry gets its own findings.
  void check_svms(const Json& top) {
    auto member = top.find("svms");
    if (member == top.end() || config::is_empty(*member)) {
      problem("svms", "no SVM entries: nothing would be collected");
      return;
    }
    if (!member->is_array()) {
      problem("svms", fmt::format("is {}, not an array", article(member->type_name())));
      return;
    }
    for (std::size_t i = 0; i < member->size(); ++i) check_entry(i, (*member)[i]);
  }

  // Goes from the text of the entry to the mount and then to the log, and returns at the first
  // step that fails. The ok finding comes only at the very end. Entries are numbered from 0, so
  // the first is svms[0].
  void check_entry(std::size_t index, const Json& entry) {
    const std::string place = fmt::format("svms[{}]", index);
    if (!entry.is_object()) {
      problem(place, fmt::format("is {}, not an object", article(entry.type_name())));
      return;
    }
    // All the keys are looked at before giving up, so an entry that lacks two members gets two
    // findings.
    bool complete = true;
    for (const char* key : ENTRY_KEYS) {
      auto it = entry.find(key);
      if (it == entry.end() || config::is_empty(*it)) {
        problem(place + "." + key, "is missing or empty: the service skips this entry");
        complete = false;
      } else if (!it->is_string()) {
        problem(place + "." + key, fmt::format("must be text, not {}", config::render_entry(*it)));
        complete = false;
      }
    }
    if (!complete) return;

    // get_ref() throws on a value that is not a string; the loop above has ruled that out. The
    // references point into the configuration that run() holds, so they stay valid throughout this
    // method.
    const std::string& svm = entry["auditlog_svm"].get_ref<const std::string&>();
    const std::string& source = entry["auditlog_mount"].get_ref<const std::string&>();
    config::SvmEntry named{svm, source, entry["auditlog_log"].get<std::string>(), std::nullopt};
    // The member is optional. If it is absent, empty or not text, archives stays nullopt and the
    // entry is judged as one without archives.
    if (auto archives = entry.find("auditlog_archives");
        archives != entry.end() && archives->is_string() && !config::is_empty(*archives)) {
      named.archives = archives->get<std::string>();
    }
    // Nothing that such an entry names is looked at, let alone read.
    if (auto fault = config::entry_fault(named, config::EntryUse::processing)) {
      problem(place + "." + fault->member,
              fmt::format("{}: the service skips this entry", fault->reason));
      return;
    }
    std::string mount_point = mounts::mount_point_for(svm);
    std::string log_path = paths::path_join(mount_point, entry["auditlog_log"].get<std::string>());
    struct stat st {};
    // A failed stat() is passed over on purpose: a mount point that does not exist yet is no fault
    // here, and findmnt then finds nothing mounted on it. Only something that exists and is not a
    // directory is a problem.
    if (::stat(mount_point.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      problem(place + ".auditlog_svm",
              fmt::format("mount point {} exists but is not a directory", mount_point));
      return;
    }
    process::Result findmnt;
    try {
      // Only the exit status is used, which is why the output is discarded: findmnt exits with a
      // status other than 0 when it finds no such mount.
      findmnt = process::run({"findmnt", "-n", "-m", mount_point}, process::Output::discard);
    } catch (const std::system_error& e) {
      problem(place, e.code() == std::errc::no_such_file_or_directory
                         ? "findmnt is not on the search path: no share counts as mounted"
                         : fmt::format("findmnt cannot be run: {}", e.what()));
      return;
    } catch (const std::invalid_argument& e) {
      problem(place + ".auditlog_svm", e.what());
      return;
    }
    // Without the mount, the log path would lead into the local directory underneath and say
    // nothing about the share. The log is therefore left alone, and the entry gets a note, which
    // does not fail the check.
    if (findmnt.exit_status != 0) {
      note(place,
           fmt::format("{} is not mounted; the service will mount {} there (log not checked)",
                       mount_point, source));
      return;
    }
    // check_log() reports its own problem under the member auditlog_log, so nothing needs adding
    // here when it returns nullopt.
    if (auto format = check_log(place + ".auditlog_log", log_path)) {
      ok(place,
         fmt::format("{} is mounted; log {} is readable {}", mount_point, log_path, *format));
    }
  }

  // Opens the log for reading and looks at its first bytes. The format it is in ("EVTX", by
  // its signature) or may be in ("XML"), or nullopt once the problem is reported.
  std::optional<std::string_view> check_log(const std::string& place, const std::string& path) {
    if (!paths::path_exists(path)) {
      problem(place, fmt::format("log file {} does not exist", path));
      return std::nullopt;
    }
    // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of waiting for
    // one. The file type test below then turns it away.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      problem(place, fmt::format("log file {} cannot be opened: {}", path, std::strerror(errno)));
      return std::nullopt;
    }
    // Closes the descriptor on each of the returns below. It is set up only after the test for a
    // failed open, so it never gets a negative number.
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_it{fd};
    // Asks about the open descriptor and not the path, so the answer holds for the very file that
    // is read next, even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      problem(place, fmt::format("{} is not a regular file", path));
      return std::nullopt;
    }
    char head[512];
    ssize_t n = ::read(fd, head, sizeof head);
    if (n < 0) {
      problem(place, fmt::format("log file {} cannot be read: {}", path, std::strerror(errno)));
      return std::nullopt;
    }
    // The view covers only the bytes that were read; the rest of head is uninitialised. An empty
    // file gives an empty view, which passes through the tests below and is reported as empty.
    std::string_view text(head, static_cast<std::size_t>(n));
    // The length is given because the signature ends in a NUL byte, at which a view made from the
    // bare literal would stop. A file shorter than 8 bytes does not match.
    if (text.starts_with(std::string_view("ElfFile\0", 8))) return "EVTX";
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 byte-order mark
    // These four are the characters that XML counts as white space.
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
      problem(place, fmt::format("log file {} is empty, not XML", path));
      return std::nullopt;
    }
    // Looks at a single character and parses nothing, so a file that passes here can still turn
    // out not to be well-formed.
    if (text[first] != '<') {
      problem(place, fmt::format("log file {} is not XML: it begins with \"{}\"", path,
                                 printable(text.substr(first, 20))));
      return std::nullopt;
    }
    return "XML";
  }

  // Makes foreign bytes fit to show: "ab" followed by a line feed becomes ab\x0a, and the byte E9
  // becomes \xe9. The cast to unsigned char matters where char is signed, since bytes from 80 up
  // would otherwise be negative and be formatted as such.
  static std::string printable(std::string_view text) {
    std::string out;
    for (char ch : text) {
      auto byte = static_cast<unsigned char>(ch);
      out += byte >= 0x20 && byte < 0x7f ? std::string(1, ch) : fmt::format("\\x{:02x}", byte);
    }
    return out;
  }

  Report report_;
};

}  // namespace

std::size_t Report::count(Verdict verdict) const {
  return static_cast<std::size_t>(std::count_if(
      findings.begin(), findings.end(), [&](const Finding& f) { return f.verdict == verdict; }));
}

// Makes a new Checker for each call, because run() empties the one it is called on.
Report run_check() { return Checker().run(); }

// Returns 0 when there is no problem, whatever the number of notes, and 1 otherwise.
int print(const Report& report, std::FILE* out) {
  for (const auto& f : report.findings) {
    // The tags are padded to the seven characters of PROBLEM, so that the places line up below
    // each other.
    const char* tag = f.verdict == Verdict::ok     ? "ok     "
                      : f.verdict == Verdict::note ? "note   "
                                                   : "PROBLEM";
    // Names, paths and messages from outside may hold line breaks: one finding, one line.
    std::fprintf(out, "%s %s: %s\n", tag, logging::escaped(f.place).c_str(),
                 logging::escaped(f.text).c_str());
  }
  std::size_t problems = report.count(Verdict::problem);
  std::size_t notes = report.count(Verdict::note);
  if (problems == 0) {
    std::fprintf(out, "Check passed: no problems, %zu note%s.\n", notes, notes == 1 ? "" : "s");
  } else {
    std::fprintf(out, "Check failed: %zu problem%s, %zu note%s.\n", problems,
                 problems == 1 ? "" : "s", notes, notes == 1 ? "" : "s");
  }
  // Pushes the text out before the result is returned, so it does not linger in the stream's
  // buffer while the caller goes on.
  std::fflush(out);
  return problems == 0 ? 0 : 1;
}

}  // namespace check
