#include "service/jobs.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using service::JobRunner;
using service::Unit;
using namespace std::chrono_literals;

TEST(JobRunner, RunsDueJobsInRegistrationOrder) {
  JobRunner jobs;
  std::string trace;
  jobs.every(5, Unit::minutes, [&] { trace += "m"; });
  jobs.every(10, Unit::seconds, [&] { trace += "s"; });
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

TEST(JobRunner, AnErrorLeavesTheRunAndTheJobStaysRegistered) {
  JobRunner jobs;
  int after = 0, failing = 0;
  jobs.every(1, Unit::seconds, [&] {
    ++failing;
    throw std::runtime_error("boom");
  });
  jobs.every(1, Unit::seconds, [&] { ++after; });
  auto now = JobRunner::Clock::now();
  EXPECT_THROW(jobs.run_due(now + 2s), std::runtime_error);
  EXPECT_EQ(after, 0);
  EXPECT_THROW(jobs.run_due(now + 4s), std::runtime_error);
  EXPECT_EQ(failing, 2);
  EXPECT_EQ(jobs.size(), 2u);
}
