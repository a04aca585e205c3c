/*
 * Keeps a descriptor with one owner by leaving -1 in the Fd it was moved from, and turns error
 * numbers into std::system_error.
 */
#include "common/posix.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace posix {

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or overwriting fd_ would leak it.
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() noexcept {
  // Not retried on EINTR: Linux has released the descriptor whatever close() returns.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void throw_error(int err, std::string_view action, std::string_view object) {
  std::string what(action);
  if (!object.empty()) {
    what += ' ';
    what += object;
  }
  throw std::system_error(err, std::generic_category(), what);
}

void throw_errno(std::string_view action, std::string_view object) {
  throw_error(errno, action, object);
}

}  // namespace posix
