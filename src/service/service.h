// The process: logging, banner, start-up routine, the job loop and the orderly stop.
#pragma once

#include <functional>

#include "service/jobs.h"

namespace service {

// Runs the service until SIGINT, SIGTERM or an error leaves the job loop; returns the exit status.
// Returns non-zero (the error on stderr) only when the log file cannot be opened or the
// signal handlers cannot be installed.
int run();

// The same with `start` as the start-up routine (the service's is start_up).
int run(const std::function<void(JobRunner&)>& start);

}  // namespace service
