// The job runner: periodic jobs, run when due, one after another on the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace service {

class JobRunner {
 public:
  using Clock = std::chrono::steady_clock;
  using Job = std::function<void()>;

  // Registers `job` under `name` to run every `interval` (a whole number of seconds or
  // minutes in the service); it is first due one interval from now. Jobs are kept in
  // registration order and never removed.
  void every(Clock::duration interval, std::string name, Job job);

  // Runs, in registration order, every job due at `now`. A job's next due time is counted
  // from the end of its run, so a job that missed several intervals runs once. An error
  // escaping a job is logged at ERROR with the job's name, and the other due jobs still
  // run; interrupt::Interrupted is not an error and leaves at once.
  void run_due(Clock::time_point now = Clock::now());

  size_t size() const { return jobs_.size(); }

 private:
  struct Entry {
    std::string name;
    Job job;
    Clock::duration interval;
    Clock::time_point next_due;
  };
  std::vector<Entry> jobs_;
};

}  // namespace service
