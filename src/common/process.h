// Running a command found on the search path, directly (never through a shell), and waiting
// for it while staying interruptible.
#pragma once

#include <string>
#include <vector>

namespace process {

struct Result {
  int exit_status = -1;  // the exit code, or 128 + signal number when a signal ended it
  std::string out;       // captured standard output (empty unless captured)
  std::string err;       // captured standard error (empty unless captured)
};

enum class Output { discard, capture };

// Runs argv[0] (searched on PATH) with argv, standard input from /dev/null, and waits for
// it. Throws:
// - std::system_error when the command cannot be started. Its code is
//   errc::no_such_file_or_directory when the command is not on the search path, and
//   errc::permission_denied when it may not be executed.
// - std::invalid_argument when an argument holds a NUL character;
// - interrupt::Interrupted when SIGINT arrives while the child runs. The child then gets
//   KILL_GRACE to end, is killed and reaped.
Result run(const std::vector<std::string>& argv, Output output);

}  // namespace process
