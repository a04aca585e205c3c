// Many SVMs on one host: the service cycle over N entries, each with its own copy of a large
// audit log, into the shipped schema. Measured in one run, beside a bare expat pass over all
// the files (what reading every log whole would cost at the least):
//   FirstCycle       every event new (iterations 1);
//   SteadyCycle      nothing new, the cycle that recurs every ten seconds (after one untimed);
//   SteadyProcessingRun  the same cycle's processing run alone, after its mount pass
//                    (untimed);
//   OneNewEventEach  one event appended to every log (in place, before the closing tag, as
//                    ONTAP appends), which the cycle must store.
// Then each cycle as a share of the bare pass, and the process's peak RSS.
//
// usage: fleet_bench DIR [benchmark flags]
//   DIR holds one directory per entry, each a mount point (or findmnt faked on PATH) with
//   audit_last.xml in it. The database comes from PGHOST, PGPORT, PGUSER, PGPASSWORD and
//   PGDATABASE, and must hold the shipped schema.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "config/config.h"
#include "expat_pass.h"
#include "mounts/mounts.h"
#include "seconds_reporter.h"
#include "service/cycle.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> g_logs;
double g_bytes = 0;
int g_appended = 0;

// One new file-access event, later than every generated one.
std::string new_event(int n) {
  return fmt::format(
      "<Event><System><Provider Name=\"NetApp-Security-Auditing\" "
      "Guid=\"{{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}}\"/><EventID>4663</EventID><EventName>Get "
      "Object Attributes</EventName><Version>1</Version><Source>CIFS</Source><Level>0</Level>"
      "<Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords><Result>Audit Success</Result>"
      "<TimeCreated SystemTime=\"2030-01-01T00:00:{:02}.{:06}Z\"/><Correlation/>"
      "<Channel>Security</Channel><Computer>bench/svm</Computer><ComputerUUID>bench/uuid"
      "</ComputerUUID><Security/></System><EventData><Data Name=\"SubjectIP\" "
      "IPVersion=\"4\">10.0.0.1</Data><Data Name=\"SubjectUserSid\">S-1-5-21-1</Data><Data "
      "Name=\"SubjectDomainName\">CORP</Data><Data Name=\"SubjectUserName\">bench</Data><Data "
      "Name=\"ObjectServer\">Security</Data><Data Name=\"ObjectType\">File</Data><Data "
      "Name=\"HandleID\">1</Data><Data Name=\"ObjectName\">/new/{}</Data><Data "
      "Name=\"AccessList\">%%4423 </Data><Data Name=\"AccessMask\">0x80</Data></EventData>"
      "</Event>\n",
      n / 1000000 % 60, n % 1000000, n);
}

// Appends `event` to the log in place, before its closing tag, as ONTAP does.
void append_in_place(const fs::path& log, const std::string& event) {
  const std::string end = "</Events>\n";
  std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(-static_cast<std::streamoff>(end.size()), std::ios::end);
  std::string tail(end.size(), '\0');
  f.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (tail != end) {
    std::fprintf(stderr, "%s does not end with %s", log.c_str(), end.c_str());
    std::exit(1);
  }
  f.seekp(-static_cast<std::streamoff>(end.size()), std::ios::end);
  f << event << end;
}

void BareExpat(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& log : g_logs) bench::expat_pass(log);
  }
  state.counters["MB/s"] = benchmark::Counter(g_bytes / 1e6, benchmark::Counter::kIsRate);
}

void FirstCycle(benchmark::State& state) {
  for (auto _ : state) service::run_service_cycle();
  long rows = bench::stored_rows();
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

// After a cycle that found nothing new: the first one after new events also looks for the
// newest stored time of the entries that got them.
void SteadyCycle(benchmark::State& state) {
  service::run_service_cycle();
  long before = bench::stored_rows();
  for (auto _ : state) service::run_service_cycle();
  if (bench::stored_rows() != before) state.SkipWithError("rows were stored again");
}

void SteadyProcessingRun(benchmark::State& state) {
  service::run_service_cycle();
  long before = bench::stored_rows();
  for (auto _ : state) {
    state.PauseTiming();
    mounts::MountPoints found_mounted;
    mounts::scheduled_mount_check(&found_mounted);
    state.ResumeTiming();
    service::run_processing_for_all_rows(found_mounted);
  }
  if (bench::stored_rows() != before) state.SkipWithError("rows were stored again");
}

void OneNewEventEach(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    long before = bench::stored_rows();
    for (const auto& log : g_logs) append_in_place(log, new_event(++g_appended));
    state.ResumeTiming();
    service::run_service_cycle();
    state.PauseTiming();
    if (bench::stored_rows() != before + static_cast<long>(g_logs.size())) {
      state.SkipWithError("the new events were not all stored in the next cycle");
    }
    state.ResumeTiming();
  }
}

// The usual table, then each cycle as a share of the bare expat pass, and the peak RSS.
class ShareReporter : public bench::SecondsReporter {
 public:
  void Finalize() override {
    SecondsReporter::Finalize();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr, "\n%zu entries, %.1f MB of logs in all; peak RSS %.1f MB\n", g_logs.size(),
                 g_bytes / 1e6, usage.ru_maxrss / 1024.0);
    const double* bare = seconds("BareExpat");
    if (bare == nullptr) return;
    for (const char* name :
         {"SteadyCycle", "SteadyProcessingRun", "OneNewEventEach", "FirstCycle"}) {
      const double* cycle = seconds(name);
      if (cycle == nullptr) continue;
      std::fprintf(stderr, "%-20s %10.3f s  %7.2f%% of the bare expat pass (%.2f s)\n", name,
                   *cycle, 100.0 * *cycle / *bare, *bare);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [benchmark flags]\n", argv[0]);
    return 2;
  }
  config::Json svms = config::Json::array();
  for (const auto& dir : fs::directory_iterator(fs::absolute(argv[1]))) {
    if (!fs::exists(dir.path() / "audit_last.xml")) continue;
    g_logs.push_back(dir.path() / "audit_last.xml");
    g_bytes += static_cast<double>(fs::file_size(g_logs.back()));
    svms.push_back({{"auditlog_svm", dir.path().string()},
                    {"auditlog_mount", "bench:/" + dir.path().filename().string()},
                    {"auditlog_log", "audit_last.xml"}});
  }
  if (g_logs.empty()) {
    std::fprintf(stderr, "no DIR/*/audit_last.xml\n");
    return 2;
  }
  std::string work = bench::enter_work_dir(
      "fleet-bench", config::Json{{"database", bench::database_from_env()}, {"svms", svms}});

  benchmark::RegisterBenchmark("BareExpat", BareExpat)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("FirstCycle", FirstCycle)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("SteadyCycle", SteadyCycle)
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("SteadyProcessingRun", SteadyProcessingRun)
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("OneNewEventEach", OneNewEventEach)
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // The service's log lines go to stdout; the figures go to stderr.
  ShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(work);
  return 0;
}
