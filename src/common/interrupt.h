// The interrupt (SIGINT) and how it travels. The signal handler only sets a flag. Every
// blocking point waits in short slices and calls throw_if_interrupted(), which throws
// `Interrupted`. That type is outside the std::exception family. So every
// `catch (const std::exception&)` lets it pass, and only destructors run on its way up.
// service::run is the one place that catches it.
#pragma once

#include <signal.h>

#include <chrono>

namespace interrupt {

struct Interrupted {};

// Installs the handler of SIGINT and of SIGTERM, which stops the same way, for each unless it
// was ignored when the process started. The handler has no SA_RESTART, so blocking calls
// return EINTR. Ignores SIGHUP, SIGPIPE and SIGXFSZ.
// Throws std::system_error when the system refuses.
void install_handlers();

// Throws Interrupted once SIGINT or SIGTERM has arrived.
void throw_if_interrupted();

// Sleeps for `duration`, waking at once when SIGINT arrives; then throws Interrupted.
void sleep_or_interrupt(std::chrono::milliseconds duration);

// Blocks every signal on the calling thread while it lives and then restores the mask. A
// thread started meanwhile inherits the mask, so SIGINT always reaches the main thread,
// whose waits it must wake: start every other thread under one. Never fails.
class BlockedSignals {
 public:
  BlockedSignals();
  ~BlockedSignals();
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t old_;
};

// The longest a blocking point waits before it looks at the flag again.
inline constexpr std::chrono::milliseconds POLL_SLICE{50};

}  // namespace interrupt
