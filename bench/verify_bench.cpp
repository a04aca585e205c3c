// Where `verify` spends its time, on the rows of a generated audit log as the service stored
// them (with their chain): the whole check, rows per second; the server's part alone (the COPY
// of the rows, read and thrown away); the client's key computation alone (store's
// event_key_digest over rows kept in memory); the chain's hashing alone.
//
// usage: verify_bench LOG [benchmark flags]
// The database comes from PGHOST, PGPORT, PGUSER, PGPASSWORD and PGDATABASE and must hold the
// shipped schema. The log is ingested first when the table holds none of its SVM's rows.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/columns.h"
#include "config/config.h"
#include "seconds_reporter.h"
#include "service/cycle.h"
#include "store/store.h"
#include "verify/verify.h"

namespace {

constexpr const char* SVM = "bench-svm";

using Conn = std::unique_ptr<PGconn, void (*)(PGconn*)>;
using Result = std::unique_ptr<PGresult, void (*)(PGresult*)>;

[[noreturn]] void fail(PGconn* conn) {
  std::fprintf(stderr, "%s", PQerrorMessage(conn));
  std::exit(1);
}

long svm_rows() {
  Conn conn(PQconnectdb(""), PQfinish);
  Result r(PQexec(conn.get(), "SELECT count(*) FROM audit_events WHERE auditlog_svm = 'bench-svm'"),
           PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) fail(conn.get());
  return std::stol(PQgetvalue(r.get(), 0, 0));
}

// The columns that verify reads, as its COPY names them.
std::string key_columns() {
  std::string columns;
  for (std::string_view column : events::COLUMNS) {
    if (column != "time_created") columns += ", " + std::string(column);
  }
  return columns;
}

// The CPU seconds that the process `pid` (the connection's server process, on this machine)
// has used so far.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The whole check. Besides the wall clock: the CPU seconds of the server's process and of this
// one per check, and the rows per second that the busier of the two allows when each has a
// core of its own (the client works through the rows while the server sends the next ones).
void BM_Verify(benchmark::State& state) {
  store::PgConnection conn = store::connect(bench::database_from_env());
  int server = PQbackendPID(conn.get());
  std::uint64_t rows = 0;
  double server_cpu = 0, client_cpu = 0;
  for (auto _ : state) {
    double server_before = cpu_seconds(server);
    double client_before = cpu_seconds(::getpid());
    for (const verify::SvmResult& r : verify::verify_chains(conn, {})) {
      if (!r.intact()) state.SkipWithError(verify::describe(r).c_str());
      rows = r.rows;
    }
    server_cpu += cpu_seconds(server) - server_before;
    client_cpu += cpu_seconds(::getpid()) - client_before;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["server_cpu_s"] = server_cpu / n;
  state.counters["client_cpu_s"] = client_cpu / n;
  state.counters["rows/cpu_s"] = static_cast<double>(rows) / (std::max(server_cpu, client_cpu) / n);
}

// The same rows as verify's COPY, in one COPY, read and thrown away: what the server and the
// connection cost.
void BM_ServerCopy(benchmark::State& state) {
  Conn conn(PQconnectdb(""), PQfinish);
  std::string sql = "COPY (SELECT id, time_created, event_key" + key_columns() +
                    ", CASE WHEN event_id IN ('4656', '4624', '4625', '4634', '4659', '4660',"
                    " '4663', '4719', '4907') THEN NULL ELSE event_data::text END"
                    " FROM audit_events WHERE auditlog_svm = 'bench-svm' AND id > 0"
                    " ORDER BY id) TO STDOUT (FORMAT binary)";
  std::uint64_t rows = 0, bytes = 0;
  for (auto _ : state) {
    rows = bytes = 0;
    Result started(PQexec(conn.get(), sql.c_str()), PQclear);
    if (PQresultStatus(started.get()) != PGRES_COPY_OUT) fail(conn.get());
    char* row = nullptr;
    int n = 0;
    while ((n = PQgetCopyData(conn.get(), &row, 0)) > 0) {
      ++rows;
      bytes += static_cast<std::uint64_t>(n);
      PQfreemem(row);
    }
    if (n == -2) fail(conn.get());
    Result done(PQgetResult(conn.get()), PQclear);
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes/row"] = static_cast<double>(bytes) / static_cast<double>(rows);
}

// The rows' texts, kept in memory (a sample of at most 100,000).
struct Texts {
  std::vector<std::string> storage;  // one string per row: its values back to back
  std::vector<store::KeyTexts> rows;
};

Texts load_texts() {
  Conn conn(PQconnectdb(""), PQfinish);
  std::string sql = "SELECT " + key_columns().substr(2) +
                    ", event_data::text FROM audit_events WHERE auditlog_svm = 'bench-svm'"
                    " ORDER BY id LIMIT 100000";
  Result r(PQexec(conn.get(), sql.c_str()), PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) fail(conn.get());
  Texts texts;
  int n = PQntuples(r.get());
  texts.storage.resize(static_cast<std::size_t>(n));
  texts.rows.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string& s = texts.storage[i];
    for (int c = 0; c < PQnfields(r.get()); ++c) s += PQgetvalue(r.get(), i, c);
    std::size_t at = 0;
    auto take = [&](int c) -> std::optional<std::string_view> {
      std::size_t size = static_cast<std::size_t>(PQgetlength(r.get(), i, c));
      std::optional<std::string_view> out;
      if (!PQgetisnull(r.get(), i, c)) out = std::string_view(s).substr(at, size);
      at += size;
      return out;
    };
    store::KeyTexts& t = texts.rows[i];
    for (std::size_t c = 0, field = 0; c < events::COLUMNS.size(); ++c) {
      if (c != events::TIME_CREATED) t.columns[c] = take(static_cast<int>(field++));
    }
    t.event_data = take(PQnfields(r.get()) - 1);
    t.has_event_data = t.event_data.has_value();
  }
  return texts;
}

void BM_KeyDigest(benchmark::State& state) {
  Texts texts = load_texts();
  unsigned char key[store::KEY_SIZE];
  for (auto _ : state) {
    for (const store::KeyTexts& t : texts.rows) {
      store::event_key_digest(t, key);
      benchmark::DoNotOptimize(key);
    }
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(texts.rows.size()),
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// The chain's hash over 100,000 rows: each row's id, time and key, 48 bytes.
void BM_ChainHash(benchmark::State& state) {
  constexpr int ROWS = 100000;
  unsigned char row[48] = {};
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                         EVP_MD_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx.get(), sha256.get(), nullptr);
    for (int i = 0; i < ROWS; ++i) {
      std::memcpy(row, &i, sizeof i);
      EVP_DigestUpdate(ctx.get(), row, sizeof row);
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &size);
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows/s"] =
      benchmark::Counter(ROWS, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ServerCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_KeyDigest)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ChainHash)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LOG [benchmark flags]\n", argv[0]);
    return 2;
  }
  std::string log = std::filesystem::absolute(argv[1]).string();
  std::string dir = bench::enter_work_dir(
      "verify-bench",
      config::Json{{"database", bench::database_from_env()}, {"svms", config::Json::array()}});
  if (svm_rows() == 0) service::process_log_entry(SVM, log);
  std::fprintf(stderr, "- %ld rows of %s\n", svm_rows(), SVM);
  bench::SecondsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
