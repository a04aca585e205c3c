#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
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

// Throws for the error number that a posix_spawn set-up call returned.
void check_setup(int rc) {
  if (rc != 0) posix::throw_error(rc, "cannot set up a child process");
}

// A posix_spawn set-up object (file actions or attributes): initialised in full or not at
// all, and destroyed with its owner.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnSetup {
 public:
  SpawnSetup() { check_setup(Init(&value_)); }
  ~SpawnSetup() { Destroy(&value_); }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  T* get() { return &value_; }

 private:
  T value_;
};
using FileActions = SpawnSetup<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                               posix_spawn_file_actions_destroy>;
using Attributes = SpawnSetup<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Reads the pipes of `fds` into `sinks` until they close, looking at the interrupt flag at
// least every slice; a SIGINT makes poll() return early.
void drain(std::vector<pollfd>& fds, std::array<std::string*, 2> sinks,
           const std::string& program) {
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
        throw_errno("cannot read the output of", program);
      }
    }
  }
}

// Waits for the child's exit, looking at the interrupt flag at least every slice; a SIGINT
// makes nanosleep() return early.
void wait_exit(Child& child) {
  auto pause = std::chrono::microseconds(200);
  while (!child.poll_exit()) {
    interrupt::throw_if_interrupted();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count();
    timespec ts{0, static_cast<long>(ns)};
    nanosleep(&ts, nullptr);
    pause = std::min<std::chrono::microseconds>(pause * 2, interrupt::POLL_SLICE);
  }
}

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

  FileActions files;
  check_setup(posix_spawn_file_actions_addopen(files.get(), 0, "/dev/null", O_RDONLY, 0));
  // Pipes only when the output is captured: findmnt runs every cycle for every SVM.
  std::optional<Pipe> out_pipe, err_pipe;
  if (output == Output::capture) {
    out_pipe.emplace();
    err_pipe.emplace();
    check_setup(posix_spawn_file_actions_adddup2(files.get(), out_pipe->write.get(), 1));
    check_setup(posix_spawn_file_actions_adddup2(files.get(), err_pipe->write.get(), 2));
  } else {
    check_setup(posix_spawn_file_actions_addopen(files.get(), 1, "/dev/null", O_WRONLY, 0));
    check_setup(posix_spawn_file_actions_addopen(files.get(), 2, "/dev/null", O_WRONLY, 0));
  }
  // The service ignores SIGHUP, SIGPIPE and SIGXFSZ; its children get the defaults back.
  Attributes attributes;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  check_setup(posix_spawnattr_setsigdefault(attributes.get(), &defaults));
  check_setup(posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF));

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
  drain(fds, {&result.out, &result.err}, argv[0]);
  wait_exit(child);
  result.exit_status = child.status();
  return result;
}

}  // namespace process
