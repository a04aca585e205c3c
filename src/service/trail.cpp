/*
 * Registers up to two periodic jobs, each from its own load of the configuration, so a bad setting
 * for one does not stop the other.
 */
#include "service/trail.h"

#include <fmt/format.h>

#include <stdexcept>

#include "common/log.h"
#include "config/config.h"
#include "verify/verify.h"

namespace service {

void start_trail_check(JobRunner& jobs) {
  // Keeps its defaults when the try below throws before assigning.
  verify::Schedule schedule;
  try {
    schedule = verify::schedule_of(config::load_config());
  } catch (const std::runtime_error& e) {
    logging::error(fmt::format("Trail check on its defaults: {}", logging::error_text(e.what())));
  }
  // A zero interval would make the job due at every poll.
  if (schedule.interval.count() == 0) {
    logging::info("Trail check off");
  } else {
    jobs.every(schedule.interval, "trail_check", verify::scheduled_check);
  }
  try {
    // An empty result registers nothing, without a log line.
    if (auto signing = verify::signing_of(config::load_config())) {
      jobs.every(signing->interval, "trail_signing", verify::scheduled_signing);
    }
  } catch (const std::runtime_error& e) {
    logging::error(fmt::format("Trail signing off: {}", logging::error_text(e.what())));
  }
}

}  // namespace service
