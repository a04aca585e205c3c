// Tells systemd how the service is doing, through sd_notify:
// - ready after the first cycle;
// - a watchdog ping at every pass of the job loop, and as work progresses within a cycle;
// - a status line.
// Without NOTIFY_SOCKET in the environment (not started by systemd as Type=notify), each
// call does nothing.
#pragma once

#include <chrono>
#include <string_view>

namespace notify {

// READY=1: the first cycle has run.
void ready();

// WATCHDOG=1: the job loop is alive, or work progresses.
void watchdog() noexcept;

// How often progress within a cycle pings the watchdog: a quarter of its interval
// (WATCHDOG_USEC), and at most a second apart.
std::chrono::milliseconds progress_interval();

// STATUS=`text`, shown by systemctl status.
void status(std::string_view text);

}  // namespace notify
