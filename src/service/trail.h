// The service's scheduled check of the trail it stored, and the signing of its chain's heads.
#pragma once

#include "service/jobs.h"

namespace service {

// Registers the check at the interval of config.json's "trail_check" (read once here; a
// change takes a restart). An interval of 0 registers nothing (INFO "Trail check off"). A
// "trail_check" that is wrong is an ERROR, and the defaults are used: a mistake in the file
// does not turn the check off. With "trail_signing", the signing of the chain's heads is
// registered at its interval too (a wrong member: ERROR "Trail signing off: {e}").
void start_trail_check(JobRunner& jobs);

}  // namespace service
