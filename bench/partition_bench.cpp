// All-new ingests of several SVMs' logs into whatever audit_events the database holds (the
// plain table or the partitioned one), one entry after the other as a processing run takes
// them, nothing emptied first: the rows stored and the events/s of the whole.
//
// usage: partition_bench SVM LOG [SVM LOG]...
// The database comes from PGHOST, PGPORT, PGUSER, PGPASSWORD and PGDATABASE, and must hold
// the tables of sql/schema.sql or sql/partitioned.sql.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/config.h"
#include "service/cycle.h"

namespace {

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

long stored_rows() {
  std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(""), PQfinish);
  std::unique_ptr<PGresult, void (*)(PGresult*)> r(
      PQexec(conn.get(), "SELECT count(*) FROM audit_events"), PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%s", PQerrorMessage(conn.get()));
    std::exit(1);
  }
  return std::stol(PQgetvalue(r.get(), 0, 0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 != 1) {
    std::fprintf(stderr, "usage: %s SVM LOG [SVM LOG]...\n", argv[0]);
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 1; i + 1 < argc; i += 2) {
    entries.emplace_back(argv[i], std::filesystem::absolute(argv[i + 1]).string());
  }
  // The service reads its database parameters from config.json in its working directory.
  std::string dir = std::filesystem::temp_directory_path() / "svmac-partition-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  std::filesystem::current_path(dir);
  config::Json db = {{"host", env("PGHOST", "127.0.0.1")},
                     {"port", env("PGPORT", "5432")},
                     {"database", env("PGDATABASE", "ntap_logs")},
                     {"user", env("PGUSER", "postgres")}};
  if (const char* pw = std::getenv("PGPASSWORD")) db["password"] = pw;
  std::ofstream(dir + "/config.json")
      << config::Json{{"database", db}, {"svms", config::Json::array()}}.dump();

  long before = stored_rows();
  auto start = std::chrono::steady_clock::now();
  for (const auto& [svm, log] : entries) service::process_log_entry(svm, log);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  long rows = stored_rows() - before;
  std::fprintf(stderr, "%ld rows in %.2f s: %.0f events/s\n", rows, took.count(),
               rows / took.count());
  std::filesystem::remove_all(dir);
  return 0;
}
