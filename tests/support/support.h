// Helpers shared by the tests: temporary directories, files, environment, fake commands
// and running the service binary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

// A fresh directory under $TMPDIR, removed with its content at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Changes the working directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir);
  ~ScopedCwd();

 private:
  fs::path old_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);
std::vector<std::string> split_lines(const std::string& text);

// A directory of fake commands put first on PATH for the scope. Each command is a shell
// script; `add` writes it with the given body (after "#!/bin/sh").
class FakeBin {
 public:
  FakeBin();
  void add(const std::string& name, const std::string& body, bool executable = true);
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_;
};

// The service binary started in a working directory, stdout and stderr captured to files.
class ServiceProcess {
 public:
  explicit ServiceProcess(const fs::path& workdir,
                          const std::map<std::string, std::string>& env = {},
                          const std::vector<std::string>& args = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Waits for the exit; returns the exit status (128 + signal when killed), or nullopt on
  // timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Waits until stdout holds a line containing `text`; false on timeout.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout,
                       int occurrences = 1);
  std::string out() const;
  std::string err() const;

 private:
  fs::path workdir_;
  fs::path out_path_, err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The body of an HTTP GET of `path` from 127.0.0.1:`port`; throws std::runtime_error when
// nothing answers or the status is not 200.
std::string http_get(int port, const std::string& path);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_port();

// How many times `what` occurs in `text` (overlapping occurrences count).
int count_occurrences(const std::string& text, const std::string& what);

// Polls `done` every 20 ms until it holds (true) or `timeout` has passed (false).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Removes "YYYY-MM-DD HH:MM:SS,mmm - " from the start of each log line.
std::vector<std::string> strip_timestamps(const std::string& log_text);

}  // namespace testing_support
