// Throughput of the audit-log reader against a bare expat pass over the same file.
//
//   reader_bench --file=PATH [benchmark flags]
//       BareExpat: expat with namespace processing and handlers that do nothing;
//       ReaderAllOld: process_xml_data with a watermark later than every event;
//       ReaderAllNew: process_xml_data without a watermark (every row built and kept).
//       Reports MB/s and events/s, then each reader case as a share of BareExpat.
//   reader_bench --once=old|new --file=PATH
//       One call of process_xml_data, for measuring peak memory with /usr/bin/time -v.
//
// bench/reader-bench generates the files and runs both.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "auditlog/reader.h"
#include "bench_support.h"
#include "best_runs.h"
#include "expat_pass.h"

namespace {

std::string g_file;
std::size_t g_bytes = 0;
std::size_t g_events = 0;

struct EventCounter {
  std::string name = std::string(auditlog::AUDIT_NAMESPACE_URI) +
                     "\x01"
                     "Event";
  std::size_t count = 0;
};
void XMLCALL count_event(void* data, const XML_Char* name, const XML_Char**) {
  auto* c = static_cast<EventCounter*>(data);
  if (c->name == name) ++c->count;
}

void expat_pass(XML_StartElementHandler start, void* user_data) {
  bench::expat_pass(g_file, start, user_data);
}

void set_rates(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(g_events),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void BareExpat(benchmark::State& state) {
  for (auto _ : state) expat_pass(bench::no_start, nullptr);
  set_rates(state);
}

void ReaderAllOld(benchmark::State& state) {
  auditlog::EventProcessor processor;
  auto watermark = events::Timestamp{std::chrono::hours(24 * 365 * 8000)};  // year 9970
  for (auto _ : state) {
    auto rows = auditlog::process_xml_data(g_file, auditlog::NAMESPACE, processor, watermark);
    if (!rows.empty()) state.SkipWithError("rows from an all-old file");
  }
  set_rates(state);
}

void ReaderAllNew(benchmark::State& state) {
  auditlog::EventProcessor processor;
  std::size_t rows_built = 0;
  for (auto _ : state) {
    auto rows = auditlog::process_xml_data(g_file, auditlog::NAMESPACE, processor, std::nullopt);
    rows_built = rows.size();
    benchmark::DoNotOptimize(rows.data());
  }
  set_rates(state);
  state.counters["rows"] = static_cast<double>(rows_built);
}

// Prints the usual table, then each case's speed as a share of the bare expat pass, by wall
// clock and by CPU time (the fairer one when other work shares the machine).
class RatioReporter : public bench::BestRunReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto bare = times_.find("BareExpat");
    if (bare == times_.end()) return;
    std::printf("\nfile: %s, %.1f MB, %zu events; best run of each\n", g_file.c_str(),
                g_bytes / 1e6, g_events);
    std::printf("%-14s %10s %12s %9s   %10s %12s %9s\n", "", "MB/s", "events/s", "of bare",
                "MB/s(cpu)", "events/s(cpu)", "of bare");
    for (const auto& [name, t] : times_) {
      std::printf("%-14s %10.1f %12.0f %8.1f%%   %10.1f %12.0f %8.1f%%\n", name.c_str(),
                  g_bytes / 1e6 / t.real, g_events / t.real, 100.0 * bare->second.real / t.real,
                  g_bytes / 1e6 / t.cpu, g_events / t.cpu, 100.0 * bare->second.cpu / t.cpu);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  g_file = bench::take_flag(argc, argv, "file");
  std::string once = bench::take_flag(argc, argv, "once");
  if (g_file.empty()) {
    std::fprintf(stderr, "usage: %s --file=PATH [--once=old|new] [benchmark flags]\n", argv[0]);
    return 2;
  }
  if (!once.empty()) {
    auditlog::EventProcessor processor;
    std::optional<events::Timestamp> watermark;
    if (once == "old") watermark = events::Timestamp{std::chrono::hours(24 * 365 * 8000)};
    auto start = std::chrono::steady_clock::now();
    auto rows = auditlog::process_xml_data(g_file, auditlog::NAMESPACE, processor, watermark);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%zu rows in %.2f s\n", rows.size(), took.count());
    return 0;
  }
  struct stat st {};
  if (::stat(g_file.c_str(), &st) != 0) {
    std::fprintf(stderr, "cannot stat %s\n", g_file.c_str());
    return 2;
  }
  g_bytes = static_cast<std::size_t>(st.st_size);
  EventCounter counter;
  expat_pass(count_event, &counter);  // also warms the page cache
  g_events = counter.count;

  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BareExpat", BareExpat)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("ReaderAllOld", ReaderAllOld)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("ReaderAllNew", ReaderAllNew)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
