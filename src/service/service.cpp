#include "service/service.h"

#include <cstdio>
#include <exception>

#include "common/interrupt.h"
#include "common/log.h"
#include "service/cycle.h"
#include "service/jobs.h"

namespace service {

using namespace std::chrono_literals;

int run() { return run(start_up); }

int run(const std::function<void(JobRunner&)>& start) {
  try {
    logging::init();
    interrupt::install_handlers();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "svm-audit-collector: %s\n", e.what());
    return 1;
  }
  logging::info("--- Audit Log Processor Service Starting ---");

  JobRunner jobs;
  try {
    start(jobs);
    for (;;) {
      jobs.run_due();
      interrupt::sleep_or_interrupt(1s);
    }
  } catch (const interrupt::Interrupted&) {
    logging::info("Shutdown signal received");
  } catch (const std::exception& e) {
    logging::error(fmt::format("Service error: {}", e.what()));
    try {
      interrupt::sleep_or_interrupt(60s);
    } catch (const interrupt::Interrupted&) {
    }
  }
  logging::info("--- Service Stopped ---");
  return 0;
}

}  // namespace service
