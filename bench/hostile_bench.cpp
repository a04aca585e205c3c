// One read of a file by the positions reader, as the ingest reads a finished archive: prints
// the rows handed over, the events skipped for the bounds and the time taken. bench/hostile-bench
// runs it under /usr/bin/time on files of nested events of growing size.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "auditlog/log_file.h"
#include "auditlog/reader.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  auditlog::EventProcessor processor;
  auditlog::LogFile file(argv[1]);
  auditlog::ReadRequest request;
  request.may_grow = false;
  std::size_t rows = 0;
  auto start = std::chrono::steady_clock::now();
  auto report = auditlog::read_log(file, auditlog::NAMESPACE, processor, request,
                                   [&](std::vector<events::EventRow>& handed,
                                       const auditlog::Checkpoint&) { rows += handed.size(); });
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("events %zu rows %zu bounded %zu seconds %.3f\n", report.tally.events, rows,
              report.tally.skipped_bounded, took.count());
  return 0;
}
