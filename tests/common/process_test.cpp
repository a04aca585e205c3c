/*
 * Runs small shell scripts through process::run and checks what comes back: exit status and
 * captured output, arguments, start errors and interruption by SIGINT. The scripts are called by
 * bare name, so each FakeBin has to exist before the run that uses it. The interrupt case runs in
 * a process of its own and reports its result through the exit status.
 */
#include "common/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <system_error>
#include <thread>

#include "common/interrupt.h"
#include "support/support.h"

using namespace testing_support;

TEST(Process, CapturesOutputAndStatus) {
  FakeBin bin;
  bin.add("talk", "echo out; echo err >&2; exit 3");
  auto r = process::run({"talk"}, process::Output::capture);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  auto quiet = process::run({"talk"}, process::Output::discard);
  EXPECT_EQ(quiet.exit_status, 3);
  EXPECT_EQ(quiet.out, "");
}

TEST(Process, PassesArgumentsWithoutAShell) {
  FakeBin bin;
  bin.add("args", "for a in \"$@\"; do echo \"[$a]\"; done");
  auto r = process::run({"args", "-n", "a b", "$(id)", ";ls"}, process::Output::capture);
  // One bracketed line per argument shows where each begins and ends: "a b" stayed one argument,
  // and "$(id)" and ";ls" arrived as plain text.
  EXPECT_EQ(r.out, "[-n]\n[a b]\n[$(id)]\n[;ls]\n");
}

TEST(Process, MissingAndNotExecutable) {
  FakeBin bin;
  bin.add("noexec", "exit 0", /*executable=*/false);
  try {
    process::run({"svmac-no-such-command"}, process::Output::discard);
    FAIL() << "expected an error";
  } catch (const std::system_error& e) {
    // A command that cannot be started is an exception with the system's error code, not an exit
    // status such as a shell's 127.
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  try {
    process::run({"noexec"}, process::Output::discard);
    FAIL() << "expected an error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::permission_denied);
  }
}

TEST(ProcessDeathTest, InterruptEndsTheWaitAndKillsTheChild) {
  EXPECT_EXIT(
      {
        FakeBin bin;
        TempDir dir;
        const fs::path pid_file = dir / "pid";
        // The pid goes to the file in one rename, so a reader never sees half of it.
        bin.add("sleeper", "echo $$ > " + pid_file.string() + ".new; mv " + pid_file.string() +
                               ".new " + pid_file.string() + "; exec sleep 300");
        interrupt::install_handlers();
        std::thread([&] {
          // Keep SIGINT away from this thread so that it wakes the waiting one.
          sigset_t block;
          sigemptyset(&block);
          sigaddset(&block, SIGINT);
          // A signal sent to a process goes to any thread that does not block it, so blocking here
          // leaves the waiting thread to take it.
          pthread_sigmask(SIG_BLOCK, &block, nullptr);
          while (!fs::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          ::kill(::getpid(), SIGINT);
        }).detach();
        auto start = std::chrono::steady_clock::now();
        try {
          process::run({"sleeper"}, process::Output::capture);
        } catch (const interrupt::Interrupted&) {
          // Far below the child's own 300 seconds: the interrupt ended the wait.
          bool ended_early = std::chrono::steady_clock::now() - start < std::chrono::seconds(60);
          pid_t child = std::stoi(read_file(pid_file));
          // Signal 0 only asks whether the pid exists. A killed child that nobody has waited for
          // still does, so this also requires that it was reaped.
          bool gone = ::kill(child, 0) != 0;
          std::_Exit(gone && ended_early ? 0 : 1);
        }
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(0), "");
}
