// One ingest of a generated audit log end to end (what is stored, read, insert, commit), as
// the service cycle runs it: with every event new into an empty table, and again with
// nothing new, the cost that recurs every ten seconds for every SVM. The table decides the
// way: the shipped schema (event keys, read positions) or a plain table (a watermark).
//
// usage: cycle_bench LOG [benchmark flags]; the database comes from PGHOST, PGPORT,
// PGUSER, PGPASSWORD and PGDATABASE, and must hold audit_events.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/config.h"
#include "service/cycle.h"

namespace {

std::string g_log;
constexpr const char* SVM = "bench-svm";

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Runs `sql` on a connection of its own; returns the first value of the result.
std::string sql(const std::string& text) {
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(""), PQfinish);
  std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(conn.get(), text.c_str()), PQclear);
  auto status = PQresultStatus(r.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "%s", PQerrorMessage(conn.get()));
    std::exit(1);
  }
  return status == PGRES_TUPLES_OK && PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
}

double file_mb() { return std::filesystem::file_size(g_log) / (1024.0 * 1024.0); }

void BM_IngestAllNew(benchmark::State& state) {
  long stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sql("TRUNCATE audit_events");
    // With the shipped schema, the read positions go too: the log is new again.
    sql("DO $$ BEGIN IF to_regclass('audit_read_positions') IS NOT NULL THEN "
        "TRUNCATE audit_read_positions; END IF; END $$");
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

BENCHMARK(BM_IngestAllNew)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_IngestNothingNew)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LOG [benchmark flags]\n", argv[0]);
    return 2;
  }
  g_log = std::filesystem::absolute(argv[1]).string();
  // The service reads its database parameters from config.json in its working directory.
  std::string dir = std::filesystem::temp_directory_path() / "svmac-cycle-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  std::filesystem::current_path(dir);
  config::Json db = {{"host", env("PGHOST", "127.0.0.1")},
                     {"port", env("PGPORT", "5432")},
                     {"database", env("PGDATABASE", "ntap_logs")},
                     {"user", env("PGUSER", "postgres")}};
  if (const char* pw = std::getenv("PGPASSWORD")) db["password"] = pw;
  std::ofstream(dir + "/config.json")
      << config::Json{{"database", db}, {"svms", config::Json::array()}}.dump();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
