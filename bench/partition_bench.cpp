// All-new ingests of several SVMs' logs into whatever audit_events the database holds (the
// plain table or the partitioned one), one entry after the other as a processing run takes
// them, nothing emptied first: the rows stored and the events/s of the whole.
//
// usage: partition_bench SVM LOG [SVM LOG]...
// The database comes from PGHOST, PGPORT, PGUSER, PGPASSWORD and PGDATABASE, and must hold
// the tables of sql/schema.sql or sql/partitioned.sql.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "config/config.h"
#include "service/cycle.h"

namespace {}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 != 1) {
    std::fprintf(stderr, "usage: %s SVM LOG [SVM LOG]...\n", argv[0]);
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 1; i + 1 < argc; i += 2) {
    entries.emplace_back(argv[i], std::filesystem::absolute(argv[i + 1]).string());
  }
  std::string dir = bench::enter_work_dir(
      "partition-bench",
      config::Json{{"database", bench::database_from_env()}, {"svms", config::Json::array()}});

  long before = bench::stored_rows();
  auto start = std::chrono::steady_clock::now();
  for (const auto& [svm, log] : entries) service::process_log_entry(svm, log);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  long rows = bench::stored_rows() - before;
  std::fprintf(stderr, "%ld rows in %.2f s: %.0f events/s\n", rows, took.count(),
               rows / took.count());
  std::filesystem::remove_all(dir);
  return 0;
}
