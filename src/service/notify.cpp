#include "service/notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace notify {
namespace {

// A failed notification changes nothing in what the service does, so its result is not
// looked at: systemd will notice a missing READY or ping by itself.
void send(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace

void ready() { send("READY=1"); }

void watchdog() noexcept { sd_notify(0, "WATCHDOG=1"); }

std::chrono::milliseconds progress_interval() {
  constexpr std::chrono::milliseconds most{1000};
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return most;
  return std::min(most, std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::microseconds(usec / 4)));
}

void status(std::string_view text) {
  std::string state = "STATUS=";
  for (char ch : text) state += ch == '\n' ? ' ' : ch;  // one line per assignment
  send(state);
}

}  // namespace notify
