#include "service/notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace notify {
namespace {

// A failed notification changes nothing in what the service does, so its result is not
// looked at: systemd will notice a missing READY or ping by itself.
void send(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace

void ready() { send("READY=1"); }

void watchdog() { send("WATCHDOG=1"); }

void status(std::string_view text) {
  std::string state = "STATUS=";
  for (char ch : text) state += ch == '\n' ? ' ' : ch;  // one line per assignment
  send(state);
}

}  // namespace notify
