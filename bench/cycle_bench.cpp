// One ingest of a generated audit log end to end (what is stored, read, insert, commit), as
// the service cycle runs it: with every event new into an empty table, and again with
// nothing new, the cost that recurs every ten seconds for every SVM. The table decides the
// way: the shipped schema (event keys, read positions) or a plain table (a watermark). The
// yardstick, in the same run: COPY of the same rows (as the ingest stored them) into the
// same empty table.
//
// usage: cycle_bench LOG [benchmark flags]
//        cycle_bench --once LOG    one all-new ingest: rows, events/s and peak RSS
// The database comes from PGHOST, PGPORT, PGUSER, PGPASSWORD and PGDATABASE, and must hold
// audit_events.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "config/config.h"
#include "seconds_reporter.h"
#include "service/cycle.h"

namespace {

std::string g_log;
constexpr const char* SVM = "bench-svm";

using Conn = std::unique_ptr<PGconn, void (*)(PGconn*)>;
using Result = std::unique_ptr<PGresult, void (*)(PGresult*)>;

[[noreturn]] void fail(PGconn* conn) {
  std::fprintf(stderr, "%s", PQerrorMessage(conn));
  std::exit(1);
}

// Runs `sql` on a connection of its own; returns the first value of the result.
std::string sql(const std::string& text) {
  Conn conn(PQconnectdb(""), PQfinish);
  Result r(PQexec(conn.get(), text.c_str()), PQclear);
  auto status = PQresultStatus(r.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) fail(conn.get());
  return status == PGRES_TUPLES_OK && PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
}

// The stored rows in COPY's text format.
std::string copy_out() {
  Conn conn(PQconnectdb(""), PQfinish);
  Result r(PQexec(conn.get(), "COPY audit_events TO STDOUT"), PQclear);
  if (PQresultStatus(r.get()) != PGRES_COPY_OUT) fail(conn.get());
  std::string out;
  char* line = nullptr;
  int n = 0;
  while ((n = PQgetCopyData(conn.get(), &line, 0)) > 0) {
    out.append(line, static_cast<std::size_t>(n));
    PQfreemem(line);
  }
  if (n == -2) fail(conn.get());
  return out;
}

// COPY of `data` into audit_events, in pieces of 64 KiB, and a commit.
void copy_in(const std::string& data) {
  Conn conn(PQconnectdb(""), PQfinish);
  Result begin(PQexec(conn.get(), "COPY audit_events FROM STDIN"), PQclear);
  if (PQresultStatus(begin.get()) != PGRES_COPY_IN) fail(conn.get());
  for (std::size_t at = 0; at < data.size(); at += 65536) {
    std::size_t n = std::min<std::size_t>(65536, data.size() - at);
    if (PQputCopyData(conn.get(), data.data() + at, static_cast<int>(n)) != 1) fail(conn.get());
  }
  if (PQputCopyEnd(conn.get(), nullptr) != 1) fail(conn.get());
  Result done(PQgetResult(conn.get()), PQclear);
  if (PQresultStatus(done.get()) != PGRES_COMMAND_OK) fail(conn.get());
}

void empty_table() {
  sql("TRUNCATE audit_events");
  // With the shipped schema, the read positions go too: the log is new again.
  sql("DO $$ BEGIN IF to_regclass('audit_read_positions') IS NOT NULL THEN "
      "TRUNCATE audit_read_positions; END IF; END $$");
  // And the trail's chain, which would name rows that are gone.
  sql("DO $$ BEGIN IF to_regclass('audit_chain') IS NOT NULL THEN "
      "TRUNCATE audit_chain; END IF; END $$");
}

double file_mb() { return std::filesystem::file_size(g_log) / (1024.0 * 1024.0); }

void BM_IngestAllNew(benchmark::State& state) {
  long stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    empty_table();
    state.ResumeTiming();
    service::process_log_entry(SVM, g_log);
    state.PauseTiming();
    stored = std::stol(sql("SELECT count(*) FROM audit_events"));
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(stored);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(stored),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] =
      benchmark::Counter(file_mb(), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_IngestNothingNew(benchmark::State& state) {
  if (std::stol(sql("SELECT count(*) FROM audit_events")) == 0) {
    service::process_log_entry(SVM, g_log);
  }
  long before = std::stol(sql("SELECT count(*) FROM audit_events"));
  for (auto _ : state) service::process_log_entry(SVM, g_log);
  if (std::stol(sql("SELECT count(*) FROM audit_events")) != before) {
    state.SkipWithError("rows were stored again");
  }
  state.counters["MB/s"] =
      benchmark::Counter(file_mb(), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CopySameRows(benchmark::State& state) {
  empty_table();
  service::process_log_entry(SVM, g_log);
  std::string rows = copy_out();
  long stored = std::stol(sql("SELECT count(*) FROM audit_events"));
  for (auto _ : state) {
    state.PauseTiming();
    empty_table();
    state.ResumeTiming();
    copy_in(rows);
  }
  state.counters["rows"] = static_cast<double>(stored);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(stored),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_IngestAllNew)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_IngestNothingNew)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CopySameRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The usual table, then the all-new ingest's throughput as a share of COPY's.
class ShareReporter : public bench::SecondsReporter {
 public:
  void Finalize() override {
    SecondsReporter::Finalize();
    const double* ingest = seconds("BM_IngestAllNew");
    const double* copy = seconds("BM_CopySameRows");
    if (ingest == nullptr || copy == nullptr) return;
    std::fprintf(stderr, "- all-new ingest: %.0f%% of the throughput of COPY of the same rows\n",
                 100.0 * *copy / *ingest);
  }
};

// One all-new ingest of `log`, with its rate and the process's peak RSS.
int once() {
  empty_table();
  auto start = std::chrono::steady_clock::now();
  service::process_log_entry(SVM, g_log);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  long rows = std::stol(sql("SELECT count(*) FROM audit_events"));
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr, "%ld rows in %.2f s: %.0f rows/s, %.1f MB/s; peak RSS %.1f MB\n", rows,
               took.count(), rows / took.count(), file_mb() / took.count(),
               usage.ru_maxrss / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bool only_once = argc > 1 && std::string(argv[1]) == "--once";
  if (argc < 2 + (only_once ? 1 : 0)) {
    std::fprintf(stderr, "usage: %s [--once] LOG [benchmark flags]\n", argv[0]);
    return 2;
  }
  g_log = std::filesystem::absolute(argv[only_once ? 2 : 1]).string();
  std::string dir = bench::enter_work_dir(
      "cycle-bench",
      config::Json{{"database", bench::database_from_env()}, {"svms", config::Json::array()}});
  if (only_once) {
    once();
  } else {
    ShareReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
