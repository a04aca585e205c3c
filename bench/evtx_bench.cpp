// Throughput of the EVTX reader beside the XML reader, on the same events in both formats.
//
//   evtx_bench --evtx=PATH --xml=PATH [benchmark flags]
//       EvtxWalk: walk_records from the start: every chunk and record checked, none decoded;
//       EvtxWalkDecode: the same, and each record's binary XML decoded into handler calls
//           that count the elements (no event walk);
//       EvtxSkip: walk_records after the last record: every chunk checked, nothing handed on
//           (a cycle that finds nothing new);
//       EvtxReaderAllNew: process_log_data on the EVTX file without a watermark: every
//           record rendered, walked and turned into its row, as the service reads it;
//       XmlReaderAllNew: process_xml_data on the XML log without a watermark (every row built);
//       EvtxReaderBatches, XmlReaderBatches: read_evtx_log and read_log from the start, rows
//           handed over in batches of 5,000 and dropped, as the service reads with positions.
//       Reports events/s, then each EVTX case as a share of XmlReaderAllNew.
//   evtx_bench --once=evtx|xml|evtx-batches|xml-batches --evtx=PATH --xml=PATH
//       One process_log_data call on the EVTX file or on the XML log (every row held at the
//       end), or one read in batches of 5,000 rows as with positions (read_evtx_log,
//       read_log; each batch dropped), for measuring peak memory with /usr/bin/time -v.
//
// bench/evtx-bench makes the files and runs both.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "auditlog/binxml.h"
#include "auditlog/event_processors.h"
#include "auditlog/evtx.h"
#include "auditlog/evtx_log.h"
#include "auditlog/log_file.h"
#include "auditlog/reader.h"
#include "auditlog/xml.h"
#include "bench_support.h"
#include "best_runs.h"
#include "common/log.h"

namespace {

std::string g_evtx, g_xml;
std::size_t g_events = 0;

// Counts the elements of the records it is handed.
class ElementCount final : public xml::Handler {
 public:
  void start_element(const char*, const char**) override { ++elements; }
  void end_element() override {}
  void text(const char*, std::size_t) override {}
  std::size_t elements = 0;
};

// Counts records; with `decode`, decodes each record's binary XML as the reader does.
class Counter : public evtx::Visitor {
 public:
  explicit Counter(bool decode) : decode_(decode) {}
  void record(const evtx::Record& r) override {
    ++records;
    if (decode_) decoder_.decode(r.chunk, r.begin, r.end, count_);
  }
  bool damaged(const evtx::Damage&) override {
    ++damaged_count;
    return true;
  }

  std::size_t records = 0, damaged_count = 0;
  std::size_t elements() const { return count_.elements; }

 private:
  bool decode_;
  binxml::Decoder decoder_;
  ElementCount count_;
};

void set_rate(benchmark::State& state) {
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(g_events),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void walk(benchmark::State& state, bool decode, std::uint64_t after) {
  for (auto _ : state) {
    Counter counter(decode);
    evtx::walk_records(g_evtx, after, counter);
    if (counter.damaged_count > 0) state.SkipWithError("damaged records");
    benchmark::DoNotOptimize(counter.elements());
  }
  set_rate(state);
}

void EvtxWalk(benchmark::State& state) { walk(state, false, 0); }
void EvtxWalkDecode(benchmark::State& state) { walk(state, true, 0); }
void EvtxSkip(benchmark::State& state) {
  walk(state, false, std::numeric_limits<std::uint64_t>::max());
}

void EvtxReaderAllNew(benchmark::State& state) {
  auditlog::EventProcessor processor;
  for (auto _ : state) {
    auto rows = auditlog::process_log_data(g_evtx, auditlog::NAMESPACE, processor, std::nullopt);
    if (rows.empty()) state.SkipWithError("no rows");
    benchmark::DoNotOptimize(rows.data());
  }
  set_rate(state);
}

// One read with positions from the start; returns the rows handed over.
std::size_t read_in_batches(bool evtx) {
  std::size_t rows = 0;
  auto count = [&](std::vector<events::EventRow>& batch, const auto&) { rows += batch.size(); };
  if (evtx) {
    auditlog::read_evtx_log(auditlog::LogFile(g_evtx), {}, count);
  } else {
    auditlog::EventProcessor processor;
    auditlog::read_log(auditlog::LogFile(g_xml), auditlog::NAMESPACE, processor, {}, count);
  }
  return rows;
}

void EvtxReaderBatches(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_in_batches(true));
  set_rate(state);
}

void XmlReaderBatches(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_in_batches(false));
  set_rate(state);
}

void XmlReaderAllNew(benchmark::State& state) {
  auditlog::EventProcessor processor;
  for (auto _ : state) {
    auto rows = auditlog::process_xml_data(g_xml, auditlog::NAMESPACE, processor, std::nullopt);
    benchmark::DoNotOptimize(rows.data());
  }
  set_rate(state);
}

// Prints the usual table, then each case's events/s and its share of the XML reader's, by
// wall clock and by CPU time; with repetitions, the best run of each.
class RatioReporter : public bench::BestRunReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto xml = times_.find("XmlReaderAllNew");
    if (xml == times_.end()) return;
    std::printf("\n%zu events; EVTX %s, XML %s; best run of each\n", g_events, g_evtx.c_str(),
                g_xml.c_str());
    std::printf("%-16s %12s %9s   %13s %9s\n", "", "events/s", "of XML", "events/s(cpu)", "of XML");
    for (const auto& [name, t] : times_) {
      std::printf("%-16s %12.0f %8.1f%%   %13.0f %8.1f%%\n", name.c_str(), g_events / t.real,
                  100.0 * xml->second.real / t.real, g_events / t.cpu,
                  100.0 * xml->second.cpu / t.cpu);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  g_evtx = bench::take_flag(argc, argv, "evtx");
  g_xml = bench::take_flag(argc, argv, "xml");
  std::string once = bench::take_flag(argc, argv, "once");
  if (g_evtx.empty() || g_xml.empty()) {
    std::fprintf(stderr, "usage: %s --evtx=PATH --xml=PATH [--once=evtx|xml] [benchmark flags]\n",
                 argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto took = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  if (once == "evtx" || once == "xml") {
    auditlog::EventProcessor processor;
    auto rows = auditlog::process_log_data(once == "evtx" ? g_evtx : g_xml, auditlog::NAMESPACE,
                                           processor, std::nullopt);
    std::printf("%zu rows in %.2f s\n", rows.size(), took());
    return 0;
  }
  if (once == "evtx-batches" || once == "xml-batches") {
    std::size_t rows = read_in_batches(once == "evtx-batches");
    std::printf("%zu rows in batches in %.2f s\n", rows, took());
    return 0;
  }
  Counter counter(false);  // also warms the page cache
  evtx::walk_records(g_evtx, 0, counter);
  g_events = counter.records;

  benchmark::Initialize(&argc, argv);
  struct Case {
    const char* name;
    void (*run)(benchmark::State&);
  };
  for (const Case& c :
       {Case{"EvtxWalk", EvtxWalk}, Case{"EvtxWalkDecode", EvtxWalkDecode},
        Case{"EvtxSkip", EvtxSkip}, Case{"EvtxReaderAllNew", EvtxReaderAllNew},
        Case{"EvtxReaderBatches", EvtxReaderBatches}, Case{"XmlReaderBatches", XmlReaderBatches},
        Case{"XmlReaderAllNew", XmlReaderAllNew}}) {
    benchmark::RegisterBenchmark(c.name, c.run)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
