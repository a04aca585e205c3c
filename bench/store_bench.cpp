// The event store against a local server: rows/s of the service's batch insert, of a plain
// loop with one round trip per row and of COPY, over the Unix socket and over TCP, and the
// time of the watermark query on a large table. Needs PG* in the environment (run it
// through bench/store-bench). Makes its own databases and drops them at the end.
//
// Environment: SVMAC_SCHEMA (the schema file, default sql/schema.sql beside this source),
// SVMAC_BENCH_ROWS (rows per insert, default 100000), SVMAC_BENCH_WATERMARK_ROWS (rows of
// the watermark table, default 10000000; 0 leaves that part out).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "common/event_row.h"
#include "store/store.h"
#include "support/rows.h"

namespace {

using Clock = std::chrono::steady_clock;
using config::Json;
using events::EventRow;

// ---------------------------------------------------------------- plain libpq for set-up

struct Conn {
  // Owned by this object: opened in the constructor, closed by PQfinish in the destructor. The
  // benchmarks also pass it straight to libpq calls that run() does not cover.
  PGconn* c = nullptr;
  explicit Conn(const Json& params) {
    // These own the text that the pointer arrays below refer to. The pointers are taken in a
    // second loop, once both vectors have stopped growing, because a reallocation would move the
    // strings and leave earlier pointers dangling.
    std::vector<std::string> keys, values;
    for (const auto& [k, v] : params.items()) {
      // libpq calls this keyword "dbname"; the other keys are passed on under their own names.
      keys.push_back(k == "database" ? "dbname" : k);
      // A string is taken without its JSON quotes, which dump() would keep; a number such as 5432
      // becomes the text 5432.
      values.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    }
    std::vector<const char*> kp, vp;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      kp.push_back(keys[i].c_str());
      vp.push_back(values[i].c_str());
    }
    // libpq finds the end of both arrays by a null keyword.
    kp.push_back(nullptr);
    vp.push_back(nullptr);
    // The 0 makes libpq take dbname literally rather than expand it as a connection string.
    // Parameters not given here fall back to the PG* environment, which is how the admin
    // connection finds its server from a database name alone.
    c = PQconnectdbParams(kp.data(), vp.data(), 0);
    if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
    // Drops notices, such as the one for DROP DATABASE IF EXISTS on a database that is not there,
    // which libpq would otherwise print to stderr.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
  }
  // A copy would hold the same PGconn, and the two destructors would close it twice.
  Conn(const Conn&) = delete;
  ~Conn() { PQfinish(c); }

  // Runs `sql` (autocommit unless inside BEGIN); returns the first value of the last result.
  std::string run(const std::string& sql) {
    std::string value, error;
    // The simple query protocol takes several statements in one string, which lets a whole schema
    // file go through one call. PQgetResult then yields their results one by one, and must be
    // called until it returns null before the connection accepts another command.
    if (!PQsendQuery(c, sql.c_str())) throw std::runtime_error(PQerrorMessage(c));
    while (PGresult* r = PQgetResult(c)) {
      auto st = PQresultStatus(r);
      // Each result with rows overwrites the value, so the last one wins. With no rows at all the
      // function returns an empty string.
      if (st == PGRES_TUPLES_OK && PQntuples(r) > 0) value = PQgetvalue(r, 0, 0);
      // Keeps the first error but does not throw yet: the loop has to finish draining the
      // connection and clearing the results. The text is copied because PQclear frees it.
      if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && error.empty()) {
        error = PQresultErrorMessage(r);
      }
      PQclear(r);
    }
    // The statement is cut to 200 characters so that a failing schema does not bury the error
    // under its whole text.
    if (!error.empty()) throw std::runtime_error(error + " in: " + sql.substr(0, 200));
    return value;
  }
};

// A variable that is set but empty counts as unset, so the fallback applies to it too.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------- the rows

// A file access as ONTAP logs it (event 4663), with the subject, the object and the time
// varying from row to row.
std::vector<EventRow> make_rows(std::size_t n) {
  static const char* const requested[] = {
      "File Type; File Size; Last Modified Time; Last Access Time; Create Time; File Name; ",
      "Read Data; ", "Write Data; Append Data; ", "Set Attributes; "};
  // The modulo terms repeat users, addresses and types while the path, built from i, differs in
  // each row. Row 251, for example, has user001, team11 and 10.20.6.61. Times rise by 997
  // microseconds a row, so 100000 rows span just under 100 seconds.
  std::vector<EventRow> rows;
  rows.reserve(n);
  auto t0 = testing_support::utc(2024, 3, 1, 8, 0, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::string user = fmt::format("user{:03}", i % 250);
    EventRow row = testing_support::access_row(
        fmt::format("/vol/projects/team{}/{}/reports/2024/q1/report-{:06}.docx", i % 40, user, i),
        t0 + std::chrono::microseconds{i * 997});
    using testing_support::set;
    set(row, "subject_ip", fmt::format("10.20.{}.{}", i % 7, 10 + i % 200));
    set(row, "subject_user_sid",
        fmt::format("S-1-5-21-3623811015-3361044348-30300820-{}", 1100 + i % 250));
    set(row, "subject_user_name", user);
    set(row, "object_type", std::string(i % 10 == 0 ? "Directory" : "File"));
    set(row, "handle_id", fmt::format("00000000000{:03};00;{:08x};0b4b2f3c", i % 999, i));
    set(row, "information_requested", std::string(requested[i % 4]));
    set(row, "event_name", std::string("Get Object Attributes"));
    rows.push_back(std::move(row));
  }
  return rows;
}

// A null value gives the same empty text as an empty string. Callers that must tell them apart
// test for std::monostate themselves.
std::string value_text(const events::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* t = std::get_if<events::Timestamp>(&v)) return events::format_timestamp(*t);
  return {};
}

// For columns a and b this gives "INSERT INTO audit_events (a, b, auditlog_svm) VALUES ($1, $2,
// $3)". The numbering follows the order of the row's fields, so the statement fits other rows only
// if they have the same columns in the same order.
std::string insert_sql(const EventRow& row) {
  std::string names, marks;
  int n = 0;
  for (const auto& f : row) {
    names += fmt::format("{}{}", n ? ", " : "", f.column);
    marks += fmt::format("{}${}", n ? ", " : "", n + 1);
    ++n;
  }
  return fmt::format("INSERT INTO audit_events ({}, auditlog_svm) VALUES ({}, ${})", names, marks,
                     n + 1);
}

// ---------------------------------------------------------------- the three ways to insert

// The service: one connection, one insert_data_to_database call.
std::size_t insert_service(const Json& params, std::vector<EventRow>& rows) {
  // The connection is opened in here, so its cost is part of the measured time, as it is for the
  // other two ways. The count returned is what bench_insert checks against the rows it expects.
  store::PgConnection conn = store::connect(params);
  return static_cast<std::size_t>(store::insert_data_to_database(conn, rows, "svm_finance"));
}

// What one statement per row costs: BEGIN, an INSERT with parameters per row, COMMIT.
std::size_t insert_round_trips(const Json& params, std::vector<EventRow>& rows) {
  Conn conn(params);
  conn.run("BEGIN");
  // Built once from the first row and used for the rest, which works because make_rows gives the
  // rows one layout.
  std::string sql = insert_sql(rows.front());
  std::vector<std::string> texts;
  std::vector<const char*> values;
  for (const auto& row : rows) {
    texts.clear();
    values.clear();
    // The texts are completed before any pointer into them is taken, since growing the vector
    // could move them.
    for (const auto& f : row) texts.push_back(value_text(f.value));
    for (std::size_t i = 0; i < row.size(); ++i) {
      // A null pointer sends SQL NULL; the empty text from value_text would be stored as an empty
      // string or rejected by a non-text column.
      values.push_back(std::holds_alternative<std::monostate>(row[i].value) ? nullptr
                                                                            : texts[i].c_str());
    }
    values.push_back("svm_finance");
    // With no types given the server infers them from the columns, and with no lengths or formats
    // the values go as null-terminated text. Each call waits for its reply, which is the round
    // trip being measured.
    PGresult* r = PQexecParams(conn.c, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    // Throwing here skips the COMMIT; closing the connection makes the server roll the transaction
    // back.
    if (!ok) throw std::runtime_error(PQerrorMessage(conn.c));
  }
  conn.run("COMMIT");
  return rows.size();
}

// In COPY text format a tab ends a column, a newline ends a row and a backslash starts an escape.
// An unescaped tab in a value would shift the rest of its row by one column.
void copy_escape(std::string& out, const std::string& s) {
  for (char ch : s) {
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += ch;
    }
  }
}

// The fastest way in: COPY in text format, sent in chunks of about 64 kB.
std::size_t insert_copy(const Json& params, std::vector<EventRow>& rows) {
  Conn conn(params);
  std::string columns;
  // Each name brings its own trailing comma, and auditlog_svm follows the last one in the
  // statement.
  for (const auto& f : rows.front()) columns += std::string(f.column) + ", ";
  conn.run("BEGIN");
  PGresult* r =
      PQexec(conn.c, fmt::format("COPY audit_events ({}auditlog_svm) FROM STDIN", columns).c_str());
  bool ok = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  if (!ok) throw std::runtime_error(PQerrorMessage(conn.c));
  std::string buffer;
  for (const auto& row : rows) {
    for (const auto& f : row) {
      if (std::holds_alternative<std::monostate>(f.value)) {
        // The marker for NULL. It must not pass through copy_escape, which would double the
        // backslash and turn it into ordinary text.
        buffer += "\\N";
      } else {
        copy_escape(buffer, value_text(f.value));
      }
      buffer += '\t';
    }
    buffer += "svm_finance\n";
    // Tested after a whole row, so a chunk may exceed 65536 bytes by up to one row.
    if (buffer.size() >= 65536) {
      if (PQputCopyData(conn.c, buffer.data(), static_cast<int>(buffer.size())) != 1) {
        throw std::runtime_error(PQerrorMessage(conn.c));
      }
      buffer.clear();
    }
  }
  // Sends what is left below the threshold, then ends the COPY; the null argument means a normal
  // end rather than an abort.
  if (PQputCopyData(conn.c, buffer.data(), static_cast<int>(buffer.size())) != 1 ||
      PQputCopyEnd(conn.c, nullptr) != 1) {
    throw std::runtime_error(PQerrorMessage(conn.c));
  }
  // The server reports whether the COPY succeeded only now, and the results must be drained before
  // COMMIT can be sent.
  while (PGresult* done = PQgetResult(conn.c)) {
    ok = PQresultStatus(done) == PGRES_COMMAND_OK;
    PQclear(done);
    if (!ok) throw std::runtime_error(PQerrorMessage(conn.c));
  }
  conn.run("COMMIT");
  return rows.size();
}

// ---------------------------------------------------------------- set-up shared by all

// The service's own log lines would break up the results table.
class QuietStdout {
 public:
  // Both buffers are flushed first so that text written earlier still reaches the real stdout.
  // Redirecting the descriptor itself covers std::cout and printf alike.
  QuietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

struct Setup {
  Json admin;      // PG* environment, database "postgres"
  Json unix_base;  // host = the socket directory
  Json tcp_base;   // host = 127.0.0.1
  std::string insert_db;
  std::string watermark_db;
  std::vector<EventRow> rows;
  std::vector<EventRow> rows_with_refused;           // one row in the middle is refused
  std::map<std::string, std::vector<double>> rates;  // name -> rows/s of each repetition
};

// Points at a local of main, set before prepare runs, because the benchmark functions have no
// parameter for it.
Setup* setup = nullptr;

Json with_db(const Json& base, const std::string& db) {
  Json p = base;
  p["database"] = db;
  return p;
}

// Creates both databases from a connection to "postgres", and derives the two transports from that
// same connection so that they reach the same server.
void prepare(Setup& s) {
  s.admin = Json{{"database", "postgres"}};
  Conn admin(s.admin);
  std::string socket_dir = admin.run("SHOW unix_socket_directories");
  // The setting may list several directories: "/run/pg, /tmp" gives "/run/pg". Without a comma the
  // whole string is kept.
  socket_dir = socket_dir.substr(0, socket_dir.find(','));
  Json common = {{"port", PQport(admin.c)}, {"user", PQuser(admin.c)}};
  if (const char* pw = PQpass(admin.c); pw != nullptr && *pw) common["password"] = pw;
  s.unix_base = common;
  s.unix_base["host"] = socket_dir;
  s.tcp_base = common;
  s.tcp_base["host"] = "127.0.0.1";

  std::string schema =
      read_text(env_or("SVMAC_SCHEMA", std::string(SVMAC_SOURCE_DIR) + "/sql/schema.sql"));
  // The process id keeps the databases of simultaneous runs apart.
  std::string suffix = std::to_string(::getpid());
  s.insert_db = "svmac_bench_insert_" + suffix;
  s.watermark_db = "svmac_bench_watermark_" + suffix;
  for (const auto& db : {s.insert_db, s.watermark_db}) {
    admin.run("DROP DATABASE IF EXISTS " + db);
    admin.run("CREATE DATABASE " + db);
    Conn(with_db(s.unix_base, db)).run(schema);
  }

  std::size_t n = std::stoul(env_or("SVMAC_BENCH_ROWS", "100000"));
  s.rows = make_rows(n);
  s.rows_with_refused = s.rows;
  // The byte 0xff cannot occur in UTF-8, so the server refuses this row. With 100000 rows it is
  // row 50000, and bench_insert then expects 99999 stored.
  s.rows_with_refused[n / 2][7].value = std::string("not UTF-8: \xff");
}

void cleanup(Setup& s) {
  Conn admin(s.admin);
  for (const auto& db : {s.insert_db, s.watermark_db}) {
    // FORCE ends sessions still open on the database, which would otherwise make the drop fail.
    admin.run("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  }
}

using InsertFn = std::size_t (*)(const Json&, std::vector<EventRow>&);

void bench_insert(benchmark::State& state, const std::string& name, bool tcp, InsertFn insert,
                  bool refused_row) {
  Json params = with_db(tcp ? setup->tcp_base : setup->unix_base, setup->insert_db);
  auto& rows = refused_row ? setup->rows_with_refused : setup->rows;
  std::size_t want = rows.size() - (refused_row ? 1 : 0);
  for (auto _ : state) {
    // Empties the table before the clock starts, so each way inserts into the same state. This
    // goes over the socket even when the insert itself is measured over TCP.
    Conn(with_db(setup->unix_base, setup->insert_db)).run("TRUNCATE audit_events");
    std::size_t stored = 0;
    auto start = Clock::now();
    {
      // The inner block ends the redirection before an error or result is reported.
      QuietStdout quiet;
      stored = insert(params, rows);
    }
    std::chrono::duration<double> took = Clock::now() - start;
    if (stored != want) {
      state.SkipWithError(fmt::format("stored {} of {} rows", stored, want).c_str());
      break;
    }
    // The benchmarks are registered with UseManualTime, so this is the time that counts; the
    // TRUNCATE stays out of it.
    state.SetIterationTime(took.count());
    setup->rates[name].push_back(static_cast<double>(stored) / took.count());
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(want), benchmark::Counter::kIsIterationInvariantRate);
}

// ---------------------------------------------------------------- the watermark

void fill_watermark_table(std::size_t n) {
  // Event g falls g seconds after the start and belongs to SVM g % 4, so svm2 holds g = 2, 6, 10
  // and so on.
  Conn conn(with_db(setup->unix_base, setup->watermark_db));
  auto start = Clock::now();
  // Four SVMs, one event per second each; the size of a real row is beside the point.
  conn.run(fmt::format(
      "INSERT INTO audit_events (auditlog_svm, event_id, time_created, object_name)"
      " SELECT 'svm' || (g % 4), '4663', timestamptz '2020-01-01 00:00:00+00' + g * interval "
      "'1 second', '/vol/projects/file' || g FROM generate_series(1, {}) g",
      n));
  // A call of its own because VACUUM cannot run inside a transaction. It gives the planner
  // statistics and marks pages all-visible, which lets index-only scans skip the table.
  conn.run("VACUUM ANALYZE audit_events");
  std::chrono::duration<double> took = Clock::now() - start;
  std::cerr << fmt::format("watermark table: {} rows ({}) filled in {:.0f} s\n", n,
                           conn.run("SELECT pg_size_pretty(pg_total_relation_size("
                                    "'audit_events'))"),
                           took.count());
}

// The query alone, on an open connection, in the binary format that the service asks for.
void bench_watermark_query(benchmark::State& state, bool per_svm) {
  Conn conn(with_db(setup->unix_base, setup->watermark_db));
  // No row of this table has a null SVM, so the second subquery yields NULL here, and GREATEST
  // ignores it.
  const char* sql = per_svm
                        ? "SELECT GREATEST("
                          "(SELECT MAX(time_created) FROM audit_events WHERE auditlog_svm = $1), "
                          "(SELECT MAX(time_created) FROM audit_events WHERE auditlog_svm IS NULL))"
                        : "SELECT MAX(time_created) FROM audit_events";
  const char* svm = "svm2";
  for (auto _ : state) {
    PGresult* r = PQexecParams(conn.c, sql, per_svm ? 1 : 0, nullptr, &svm, nullptr, nullptr, 1);
    // MAX over no rows is NULL, which counts as a failure: the query would have been timed without
    // finding anything.
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && !PQgetisnull(r, 0, 0);
    PQclear(r);
    if (!ok) {
      state.SkipWithError("watermark query failed");
      break;
    }
  }
}

// The service's whole call: read config.json, connect, look for the column, query, close.
void bench_fetch_database_time(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("svmac_bench_{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.json")
      << Json{{"database", with_db(setup->unix_base, setup->watermark_db)}}.dump();
  auto old = std::filesystem::current_path();
  // The service reads config.json from the working directory. The temporary stream above is closed
  // at the end of its statement, so the file is complete by now.
  std::filesystem::current_path(dir);
  for (auto _ : state) {
    if (!store::fetch_database_time("svm2")) {
      // Leaves by break rather than return, so that the working directory is restored and the
      // temporary one removed.
      state.SkipWithError("no watermark");
      break;
    }
  }
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
}

// Sorts its own copy, so the recorded order stays. An even count takes the upper of the two middle
// values: of four, the third. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void summary() {
  std::cout << "\nMedian rows/s (targets: service >= 5x round trips, >= 50% of COPY)\n";
  for (const char* transport : {"unix", "tcp"}) {
    auto rate = [&](const char* what) {
      // A benchmark left out by a filter has no entry; the lookup then adds an empty list, whose
      // median is 0. The divisions below test for that.
      return median(setup->rates[fmt::format("{}/{}", what, transport)]);
    };
    double service = rate("service"), trips = rate("round_trip"), copy = rate("copy");
    double refused = rate("service_one_refused");
    // With service 60000, round trips 10000 and COPY 150000 this prints 6.0x ok and 40% MISSED, as
    // half of COPY would be 75000.
    std::cout << fmt::format(
        "  {:4}  service {:>8.0f}  round trip {:>7.0f}  COPY {:>8.0f}  service, 1 refused row "
        "{:>8.0f}   service/round trip {:5.1f}x {}  service/COPY {:4.0f}% {}\n",
        transport, service, trips, copy, refused, trips > 0 ? service / trips : 0,
        service >= 5 * trips ? "ok" : "MISSED", copy > 0 ? 100 * service / copy : 0,
        service >= 0.5 * copy ? "ok" : "MISSED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup s;
  setup = &s;
  try {
    prepare(s);
  } catch (const std::exception& e) {
    std::cerr << "set-up failed (is a server named by PG*?): " << e.what() << "\n";
    return 1;
  }
  struct Way {
    const char* name;
    InsertFn fn;
    bool refused;
  };
  const Way ways[] = {{"service", insert_service, false},
                      {"round_trip", insert_round_trips, false},
                      {"copy", insert_copy, false},
                      {"service_one_refused", insert_service, true}};
  for (const char* transport : {"unix", "tcp"}) {
    for (const auto& way : ways) {
      std::string name = fmt::format("{}/{}", way.name, transport);
      bool tcp = std::string(transport) == "tcp";
      benchmark::RegisterBenchmark(("insert/" + name).c_str(),
                                   [name, tcp, way](benchmark::State& st) {
                                     bench_insert(st, name, tcp, way.fn, way.refused);
                                   })
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  std::size_t watermark_rows = std::stoul(env_or("SVMAC_BENCH_WATERMARK_ROWS", "10000000"));
  if (watermark_rows > 0) {
    fill_watermark_table(watermark_rows);
    benchmark::RegisterBenchmark("watermark_query/whole_table",
                                 [](benchmark::State& st) { bench_watermark_query(st, false); })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("watermark_query/per_svm",
                                 [](benchmark::State& st) { bench_watermark_query(st, true); })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("fetch_database_time", bench_fetch_database_time)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  // Reads the rates that the runs above collected; repetitions asked for by flag add one value
  // each to the median.
  summary();
  benchmark::Shutdown();
  cleanup(s);
  return 0;
}
