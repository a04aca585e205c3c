// Work that moves on says so here, and the service passes it on to systemd's watchdog. Only
// work done counts: a statement answered, a batch stored. A wait that never ends (a server
// that no longer answers) says nothing, so that the watchdog sees it.
#pragma once

#include <chrono>

namespace progress {

using Listener = void (*)();

// Calls `listener` for progress from now on, at most once per `interval`; nullptr stops
// the calls. Set once, before the work begins.
void set_listener(Listener listener, std::chrono::milliseconds interval);

// Some work was done. Cheap enough to call at every step; safe on any thread.
void made() noexcept;

}  // namespace progress
