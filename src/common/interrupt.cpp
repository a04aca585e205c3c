#include "common/interrupt.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "common/interrupt_testing.h"
#include "common/posix.h"

namespace interrupt {
namespace {

// Set by the handler, read by every thread that waits; a lock-free atomic is both safe in a
// signal handler and free of data races between threads.
std::atomic<int> interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_sigint(int) { interrupted.store(1); }

void set_action(int signal, const char* name, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocked calls return EINTR
  if (sigaction(signal, &action, nullptr) != 0) {
    posix::throw_errno("cannot set the action of", name);
  }
}

// Whether `signal` came in ignored.
bool ignored(int signal, const char* name) {
  struct sigaction current {};
  if (sigaction(signal, nullptr, &current) != 0) {
    posix::throw_errno("cannot read the action of", name);
  }
  return current.sa_handler == SIG_IGN;
}

}  // namespace

void install_handlers() {
  // A signal that came in ignored (SIGINT in a background job of a non-interactive shell)
  // stays so.
  if (!ignored(SIGINT, "SIGINT")) set_action(SIGINT, "SIGINT", on_sigint);
  if (!ignored(SIGTERM, "SIGTERM")) set_action(SIGTERM, "SIGTERM", on_sigint);
  // Everything is read afresh where it is used: a hang-up has nothing to reload.
  set_action(SIGHUP, "SIGHUP", SIG_IGN);
  set_action(SIGPIPE, "SIGPIPE", SIG_IGN);
  set_action(SIGXFSZ, "SIGXFSZ", SIG_IGN);
}

void throw_if_interrupted() {
  if (interrupted.load() != 0) throw Interrupted{};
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

BlockedSignals::BlockedSignals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old_);  // fails only for a bad argument
}

BlockedSignals::~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

void set_requested_for_tests(bool value) { interrupted.store(value ? 1 : 0); }

}  // namespace interrupt
