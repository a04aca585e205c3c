// The usual console table of Google Benchmark that also keeps the best run of each benchmark
// (seconds per iteration, by wall clock and by CPU time), for a summary at the end. With
// repetitions, the slower runs are other work getting in.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace bench {

class BestRunReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  BestRunReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) continue;
      double unit = benchmark::GetTimeUnitMultiplier(r.time_unit);
      Times t{r.GetAdjustedRealTime() / unit, r.GetAdjustedCPUTime() / unit};
      auto [it, added] = times_.emplace(r.run_name.function_name, t);
      if (!added) {
        it->second.real = std::min(it->second.real, t.real);
        it->second.cpu = std::min(it->second.cpu, t.cpu);
      }
    }
  }

 protected:
  struct Times {
    double real;  // seconds per iteration
    double cpu;
  };
  std::map<std::string, Times> times_;  // by benchmark name
};

}  // namespace bench
