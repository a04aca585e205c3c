// The command line of gen-auditlog: what to write, how much of it, and where.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audit_time.h"

namespace gen {

// A command line that cannot be run; main prints it and exits with status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An event ID of the mix and its weight.
struct MixEntry {
  std::string id;
  double weight;
};

struct Options {
  std::uint64_t events = 1000;
  bool events_given = false;
  std::uint64_t seed = 1;
  std::optional<std::string> start;
  Micros step_us = 1000;
  bool jitter = false;
  bool nanos = false;
  double stream_share = 0.1;
  std::vector<MixEntry> mix;
  std::string svm = "svm1";
  int users = 200, clients = 64, paths = 5000, volumes = 4;
  double tricky = 0.0;
  std::optional<double> size_mb;
  std::string output = "-";
  bool append = false;
  std::optional<std::string> summary;  // "-" for standard error
};

// The options of the command line, with the default mix when none was given. Prints the
// usage and exits on -h or --help. Throws UsageError.
Options parse_options(int argc, char** argv);

}  // namespace gen
