#include "common/interrupt.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <csignal>

namespace interrupt {
namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_sigint(int) { interrupted = 1; }

}  // namespace

void install_handlers() {
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  // A SIGINT that came in ignored (a background job of a non-interactive shell) stays so.
  if (current.sa_handler != SIG_IGN) {
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocked calls return EINTR
    sigaction(SIGINT, &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

bool requested() { return interrupted != 0; }

void throw_if_interrupted() {
  if (interrupted) throw Interrupted{};
}

void sleep_or_interrupt(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    throw_if_interrupted();
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    auto slice = std::min<std::chrono::steady_clock::duration>(left, POLL_SLICE);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&ts, nullptr);  // EINTR wakes it early; the loop looks at the flag
  }
}

void set_requested_for_tests(bool value) { interrupted = value ? 1 : 0; }

}  // namespace interrupt
