// The SIGINT handler and the interruptible sleep. The flag and the signal actions are
// process-wide, so every case runs in a child process of its own.
#include "common/interrupt.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace {

// Turns the exception into a value that the child processes can test inside an expression. Other
// exceptions pass through.
bool interrupted() {
  try {
    interrupt::throw_if_interrupted();
  } catch (const interrupt::Interrupted&) {
    return true;
  }
  return false;
}

}  // namespace

// The action at the start is set before install_handlers(), which has to respect it: a default
// SIGINT gets the handler, an ignored one stays ignored. Shells start background jobs with SIGINT
// ignored, and such a job must not be ended by Ctrl-C.
TEST(InterruptDeathTest, SigintSetsTheFlagUnlessItCameInIgnored) {
  struct Case {
    const char* name;
    void (*at_start)(int);
    bool interrupts;
  };
  const Case cases[] = {{"default action at start", SIG_DFL, true},
                        {"ignored at start, as a background job", SIG_IGN, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          std::signal(SIGINT, c.at_start);
          interrupt::install_handlers();
          ::raise(SIGINT);
          struct sigaction now {};
          sigaction(SIGINT, nullptr, &now);
          bool ignored = now.sa_handler == SIG_IGN;
          // SA_RESTART on the handler would keep blocked calls from returning EINTR.
          bool restarts = !ignored && (now.sa_flags & SA_RESTART) != 0;
          bool as_wanted = interrupted() == c.interrupts && ignored == !c.interrupts;
          std::_Exit(as_wanted && !restarts ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// By default both signals end the process, which ExitedWithCode(0) would report as a failure.
// Neither may set the interrupt flag either.
TEST(InterruptDeathTest, BrokenPipesAndFileSizeLimitsDoNotEndTheProcess) {
  EXPECT_EXIT(
      {
        interrupt::install_handlers();
        ::raise(SIGPIPE);
        ::raise(SIGXFSZ);
        std::_Exit(interrupted() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(InterruptDeathTest, SleepEndsAtTheInterrupt) {
  EXPECT_EXIT(
      {
        std::signal(SIGINT, SIG_DFL);
        interrupt::install_handlers();
        std::thread([] {
          // The helper thread blocks SIGINT for itself, so the signal sent to the process goes to
          // the sleeping main thread.
          sigset_t block;
          sigemptyset(&block);
          sigaddset(&block, SIGINT);
          pthread_sigmask(SIG_BLOCK, &block, nullptr);
          ::kill(::getpid(), SIGINT);
        }).detach();
        auto start = std::chrono::steady_clock::now();
        try {
          // Exit status 0 means interrupted in time, 1 too late, and 2 that the sleep returned
          // without the exception.
          interrupt::sleep_or_interrupt(std::chrono::minutes(5));
        } catch (const interrupt::Interrupted&) {
          // Far below the five minutes asked for.
          std::_Exit(std::chrono::steady_clock::now() - start < std::chrono::seconds(60) ? 0 : 1);
        }
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(BlockedSignals, ThreadsStartedUnderItLeaveSigintToTheCaller) {
  sigset_t sigint;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  sigset_t before;
  // Starts from a known state, as the test runner may have been started with SIGINT blocked.
  // `before` keeps its mask.
  pthread_sigmask(SIG_UNBLOCK, &sigint, &before);
  bool inherited = false;
  {
    interrupt::BlockedSignals blocked;
    // A new thread inherits the mask of the thread that creates it.
    std::thread([&] {
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      inherited = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
    }).join();
  }
  sigset_t after;
  // One call reads the mask BlockedSignals left behind and restores the runner's own.
  pthread_sigmask(SIG_SETMASK, &before, &after);
  EXPECT_TRUE(inherited);
  EXPECT_EQ(sigismember(&after, SIGINT), 0);  // the caller's own mask is back
}
