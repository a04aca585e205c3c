#include "service/jobs.h"

#include <exception>

#include "common/log.h"

namespace service {

void JobRunner::every(Clock::duration interval, std::string name, Job job) {
  jobs_.push_back({std::move(name), std::move(job), interval, Clock::now() + interval});
}

void JobRunner::run_due(Clock::time_point now) {
  for (auto& entry : jobs_) {
    if (now < entry.next_due) continue;
    // Set before the run, so a job that throws is not retried at every poll; then moved
    // on by the time the run took, so the interval counts from its end.
    entry.next_due = now + entry.interval;
    auto started = Clock::now();
    // A job that fails is reported and tried again at its next interval: a broken
    // configuration file must not stop the service.
    try {
      entry.job();
    } catch (const std::exception& e) {
      logging::error(fmt::format("Job {} failed: {}", entry.name, logging::error_text(e.what())));
    }
    entry.next_due += Clock::now() - started;
  }
}

}  // namespace service
