// The process: logging, banner, start-up routine, the job loop and the orderly stop.
#pragma once

namespace service {

// Runs the service until SIGINT or an error leaves the job loop; returns the exit status.
// Returns non-zero (the error on stderr) only when the log file cannot be opened or the
// signal handlers cannot be installed.
int run();

}  // namespace service
