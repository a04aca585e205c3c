#include "service/service.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "common/interrupt.h"
#include "common/log.h"
#include "metrics/metrics.h"
#include "service/cycle.h"
#include "service/jobs.h"
#include "service/notify.h"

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
  // Each entry's series are there for the first scrape, before the first cycle ends.
  metrics::declare_configured_svms();
  // The listen address is read once here; a change takes a restart.
  std::unique_ptr<metrics::Listener> listener = metrics::start_from_config();

  JobRunner jobs;
  try {
    start(jobs);
    for (;;) {
      jobs.run_due();
      notify::watchdog();  // a cycle that hangs stops the pings, and systemd restarts it
      interrupt::sleep_or_interrupt(1s);
    }
  } catch (const interrupt::Interrupted&) {
    logging::info("Shutdown signal received");
  } catch (const std::exception& e) {
    logging::error(fmt::format("Service error: {}", logging::error_text(e.what())));
    try {
      interrupt::sleep_or_interrupt(60s);
    } catch (const interrupt::Interrupted&) {
    }
  }
  logging::info("--- Service Stopped ---");
  return 0;
}

}  // namespace service
