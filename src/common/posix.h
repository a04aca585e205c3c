// The two pieces every wrapper of a system call needs: the owner of a file descriptor and
// the error that a failed call becomes.
#pragma once

#include <string_view>

namespace posix {

// Owns a file descriptor and closes it at the end of its life; move-only. -1 owns nothing.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes the descriptor now, if there is one; a failing close is not reported.
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// Throws std::system_error for the error number `err`, its what() reading
// "<action> <object>: <reason>" ("<action>: <reason>" without an object).
[[noreturn]] void throw_error(int err, std::string_view action, std::string_view object = {});

// The same for errno. It is read before anything else happens, so call it straight after
// the call that failed; the message is built from views, which leave errno alone.
[[noreturn]] void throw_errno(std::string_view action, std::string_view object = {});

}  // namespace posix
