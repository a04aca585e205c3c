#include "service/jobs.h"

namespace service {

void JobRunner::every(int n, Unit unit, Job job) {
  Clock::duration interval = unit == Unit::seconds
                                 ? Clock::duration(std::chrono::seconds(n))
                                 : Clock::duration(std::chrono::minutes(n));
  jobs_.push_back({std::move(job), interval, Clock::now() + interval});
}

void JobRunner::run_due(Clock::time_point now) {
  for (auto& entry : jobs_) {
    if (now < entry.next_due) continue;
    // Set before the run, so a job that throws is not retried at every poll; then moved
    // on by the time the run took, so the interval counts from its end.
    entry.next_due = now + entry.interval;
    auto started = Clock::now();
    entry.job();
    entry.next_due += Clock::now() - started;
  }
}

}  // namespace service
