#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/interrupt.h"
#include "common/posix.h"

extern char** environ;

namespace process {
namespace {

using namespace std::chrono_literals;

// How long a child gets to end on its own after an interrupt before it is killed.
constexpr auto KILL_GRACE = 250ms;

using posix::Fd;
using posix::throw_errno;

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe");
    read = Fd(fds[0]);
    write = Fd(fds[1]);
  }
};

// The one owner of a started child: its destructor leaves no child behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) stop();
  }

  // Non-blocking check; true (and the status stored) once the child has ended.
  bool poll_exit() {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      throw_errno("waitpid");
    }
    return false;
  }

  int status() const { return status_; }

 private:
  // A grace period to end on its own, then SIGKILL, then reap.
  void stop() noexcept {
    auto deadline = std::chrono::steady_clock::now() + KILL_GRACE;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      timespec ts{0, 5'000'000};
      nanosleep(&ts, nullptr);
    }
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid_;
  int status_ = -1;
};

// posix_spawn's file actions and attributes, each set up in full or not at all.
class SpawnActions {
 public:
  SpawnActions() { check(posix_spawn_file_actions_init(&actions_)); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  void open(int fd, const char* path, int flags) {
    check(posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0));
  }
  void dup2(int from, int to) { check(posix_spawn_file_actions_adddup2(&actions_, from, to)); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  static void check(int rc) {
    if (rc != 0) posix::throw_error(rc, "cannot set up a child's files");
  }
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { check(posix_spawnattr_init(&attr_)); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // The signals that the child gets with their default action.
  void default_signals(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    check(posix_spawnattr_setsigdefault(&attr_, &set));
    check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF));
  }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  static void check(int rc) {
    if (rc != 0) posix::throw_error(rc, "cannot set up a child's signals");
  }
  posix_spawnattr_t attr_;
};

}  // namespace

Result run(const std::vector<std::string>& argv, Output output) {
  interrupt::throw_if_interrupted();
  std::vector<char*> args;
  for (const auto& a : argv) {
    // c_str() would cut the argument short at the NUL and run something else.
    if (a.find('\0') != std::string::npos) {
      throw std::invalid_argument("argument to " + argv[0] + " holds a NUL character");
    }
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  SpawnActions files;
  files.open(0, "/dev/null", O_RDONLY);
  // Pipes only when the output is captured: findmnt runs every cycle for every SVM.
  std::optional<Pipe> out_pipe, err_pipe;
  if (output == Output::capture) {
    out_pipe.emplace();
    err_pipe.emplace();
    files.dup2(out_pipe->write.get(), 1);
    files.dup2(err_pipe->write.get(), 2);
  } else {
    files.open(1, "/dev/null", O_WRONLY);
    files.open(2, "/dev/null", O_WRONLY);
  }
  // The service ignores SIGPIPE and SIGXFSZ; its children get the defaults back.
  SpawnAttributes attributes;
  attributes.default_signals({SIGPIPE, SIGXFSZ});

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], files.get(), attributes.get(), args.data(), environ);
  if (rc != 0) posix::throw_error(rc, "cannot run", argv[0]);
  Child child(pid);
  if (out_pipe) out_pipe->write.reset();
  if (err_pipe) err_pipe->write.reset();

  Result result;
  std::vector<pollfd> fds;
  if (output == Output::capture) {
    fds.push_back({out_pipe->read.get(), POLLIN, 0});
    fds.push_back({err_pipe->read.get(), POLLIN, 0});
  }
  std::string* sinks[] = {&result.out, &result.err};
  // Read both pipes until they close, then wait for the exit, looking at the interrupt flag
  // at least every slice; a SIGINT makes poll() and nanosleep() return early.
  size_t open_pipes = fds.size();
  while (open_pipes > 0) {
    interrupt::throw_if_interrupted();
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(interrupt::POLL_SLICE.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("poll");
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0) {
        fds[i].fd = -1;  // poll() skips negative descriptors
        --open_pipes;
      } else if (errno != EINTR) {
        throw_errno("cannot read the output of", argv[0]);
      }
    }
  }
  auto pause = std::chrono::microseconds(200);
  while (!child.poll_exit()) {
    interrupt::throw_if_interrupted();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count();
    timespec ts{0, static_cast<long>(ns)};
    nanosleep(&ts, nullptr);
    pause = std::min<std::chrono::microseconds>(pause * 2, interrupt::POLL_SLICE);
  }
  result.exit_status = child.status();
  return result;
}

}  // namespace process
