/*
 * Drives JobRunner with made-up times handed to run_due(), so that intervals of seconds and
 * minutes are tested without waiting. The tests cover order and repetition, a job that throws an
 * ordinary exception, and one that throws Interrupted.
 */
#include "service/jobs.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/interrupt.h"
#include "common/log.h"

using service::JobRunner;
using namespace std::chrono_literals;

TEST(JobRunner, RunsDueJobsInRegistrationOrder) {
  JobRunner jobs;
  std::string trace;
  jobs.every(5min, "m", [&] { trace += "m"; });
  jobs.every(10s, "s", [&] { trace += "s"; });
  // Taken after both registrations, so now + 11s is past the 10s interval and well short of 5min.
  auto now = JobRunner::Clock::now();

  jobs.run_due(now);  // nothing is due right after registration
  EXPECT_EQ(trace, "");
  jobs.run_due(now + 11s);
  EXPECT_EQ(trace, "s");
  jobs.run_due(now + 11s);  // not due again until its interval has passed
  EXPECT_EQ(trace, "s");
  jobs.run_due(now + 6min);  // both due: registration order, each once
  EXPECT_EQ(trace, "sms");
  EXPECT_EQ(jobs.size(), 2u);
}

TEST(JobRunner, AFailingJobIsReportedAndTheOthersStillRun) {
  logging::ScopedSink log;
  JobRunner jobs;
  int after = 0, failing = 0;
  jobs.every(1s, "mount check", [&] {
    ++failing;
    throw std::runtime_error("boom");
  });
  jobs.every(1s, "cycle", [&] { ++after; });
  auto now = JobRunner::Clock::now();
  // Throwing does not unschedule a job: with a 1s interval, both passes run it again.
  jobs.run_due(now + 2s);
  jobs.run_due(now + 4s);
  EXPECT_EQ(failing, 2);
  EXPECT_EQ(after, 2);
  EXPECT_EQ(
      log.messages(logging::Level::error),
      (std::vector<std::string>{"Job mount check failed: boom", "Job mount check failed: boom"}));
}

TEST(JobRunner, InterruptLeavesAtOnce) {
  JobRunner jobs;
  int after = 0;
  jobs.every(1s, "a", [] { throw interrupt::Interrupted{}; });
  // Registered second, so it would still run if run_due() treated Interrupted like other
  // exceptions.
  jobs.every(1s, "b", [&] { ++after; });
  EXPECT_THROW(jobs.run_due(JobRunner::Clock::now() + 2s), interrupt::Interrupted);
  EXPECT_EQ(after, 0);
}
