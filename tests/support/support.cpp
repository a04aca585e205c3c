#include "support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/posix.h"
#include "support/build_paths.h"

extern char** environ;

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters inside this string, so
  // path_ can be set only after the call.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/svmac-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own rights to the directory, which would keep its entries from
  // being removed. The error_code overloads report failures without throwing, as a destructor must
  // not.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedCwd::ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  fs::current_path(old_, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, std::optional<std::string> value) : name_(name) {
  // The old value is copied at once, because setenv or unsetenv may invalidate the pointer that
  // getenv returned.
  if (const char* old = std::getenv(name.c_str())) old_ = old;
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // A variable that did not exist before is removed again, not left behind as an empty one.
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened yields an empty string, not an error.
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line break adds no empty line: "a\nb\n" gives two lines, while a blank line in the
  // middle is kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

FakeBin::FakeBin() {
  const char* old = std::getenv("PATH");
  // The directory goes first so that its commands hide the real ones, and the old PATH stays
  // behind it for everything else.
  path_.emplace("PATH", dir_.path().string() + ":" + (old ? old : "/usr/bin:/bin"));
}

void FakeBin::add(const std::string& name, const std::string& body, bool executable) {
  fs::path p = dir_.path() / name;
  write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, executable ? fs::perms(0755) : fs::perms(0644));
}

ServiceProcess::ServiceProcess(const fs::path& workdir,
                               const std::map<std::string, std::string>& env,
                               const std::vector<std::string>& args)
    : workdir_(workdir), out_path_(workdir / ".stdout"), err_path_(workdir / ".stderr") {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Inherited variables that `env` also names are dropped, so the child gets one entry for each
    // such name. The name is the part before '=': "PATH=/bin" is looked up as "PATH".
    if (env.count(entry.substr(0, entry.find('='))) == 0) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete, since a later push_back could move the
  // strings they point into.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Every set-up call is checked: a child started half set up would test something else.
  auto check = [](int rc) {
    if (rc != 0) throw std::runtime_error("cannot set up the service binary's start");
  };
  posix_spawn_file_actions_t fa;
  check(posix_spawn_file_actions_init(&fa));
  // The owner frees the file actions on every way out, including a throw from a later check.
  std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> fa_owner(
      &fa, posix_spawn_file_actions_destroy);
  // Changes the directory in the child only; the test process stays where it is.
  check(posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str()));
  check(posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0));
  check(posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644));
  check(posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644));
  // The test runner may ignore SIGINT; the service must see it.
  posix_spawnattr_t attr;
  check(posix_spawnattr_init(&attr));
  std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attr_owner(
      &attr, posix_spawnattr_destroy);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  check(posix_spawnattr_setsigdefault(&attr, &defaults));
  // Without this flag the set of default signals would be ignored, and a signal ignored by the
  // parent stays ignored across exec.
  check(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF));
  std::string binary = testing_support::collector_binary();
  std::vector<std::string> arg_strings = args;
  std::vector<char*> argv = {binary.data()};
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, binary.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) throw std::runtime_error("cannot start the service binary");
}

ServiceProcess::~ServiceProcess() {
  // Once the child has been reaped its pid may belong to another process, so it is killed only
  // while status_ is empty. The waitpid then keeps it from staying a zombie.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void ServiceProcess::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> ServiceProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Death by a signal is reported as a shell does: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested at least once, even with a timeout of zero.
  do {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool ServiceProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout,
                                     int occurrences) {
  // Counts from the start of the output, so text printed before this call counts too.
  return eventually([&] { return count_occurrences(out(), text) >= occurrences; }, timeout);
}

std::string ServiceProcess::out() const { return read_file(out_path_); }
std::string ServiceProcess::err() const { return read_file(err_path_); }

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

std::string http_get(int port, const std::string& path) {
  posix::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(port);
  if (!s || ::connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("nothing listens on port " + std::to_string(port));
  }
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(s.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("cannot send the request");
  }
  std::string response;
  char buffer[4096];
  // The HTTP/1.0 request asks for no lasting connection, so the response is read until the server
  // closes its end and recv returns 0.
  for (ssize_t n; (n = ::recv(s.get(), buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
  if (response.rfind("HTTP/1.1 200", 0) != 0 && response.rfind("HTTP/1.0 200", 0) != 0) {
    throw std::runtime_error("bad response: " + response.substr(0, 200));
  }
  auto body = response.find("\r\n\r\n");
  // Skips the four bytes of the blank line that ends the headers.
  return body == std::string::npos ? "" : response.substr(body + 4);
}

int free_port() {
  posix::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The
  // socket closes on return, so the port is not reserved for the caller.
  if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  return ntohs(address.sin_port);
}

int count_occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // Moving on by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
    ++n;
  }
  return n;
}

std::vector<std::string> strip_timestamps(const std::string& log_text) {
  // Turns "2026-12-01 08:00:00,123 - started" into "started"; a line without such a stamp stays as
  // it is.
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - )");
  std::vector<std::string> out;
  for (const auto& line : split_lines(log_text)) out.push_back(std::regex_replace(line, stamp, ""));
  return out;
}

}  // namespace testing_support
