// The start-up routine and the jobs that the service loop runs.
#pragma once

#include "service/jobs.h"

namespace service {

// Runs the first service cycle at once, then registers the periodic jobs.
void start_up(JobRunner& jobs);

}  // namespace service
