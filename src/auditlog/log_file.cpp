#include "auditlog/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "auditlog/xml.h"
#include "common/interrupt.h"

namespace auditlog {

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

LogFile::LogFile(std::string path) : path_(std::move(path)) {
  for (;;) {
    // Non-blocking for the open only: a FIFO at the path must not hang it.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ >= 0) break;
    int error = errno;
    if (error == EINTR) {
      interrupt::throw_if_interrupted();
      continue;
    }
    if (error == ENOENT) throw xml::FileNotFound(path_);
    throw_errno(error, "cannot open " + path_);
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    int error = errno;
    ::close(fd_);
    throw_errno(error, "cannot read " + path_);
  }
  inode_ = static_cast<std::uint64_t>(st.st_ino);
  regular_ = S_ISREG(st.st_mode);
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

LogFile::LogFile(LogFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      inode_(other.inode_),
      regular_(other.regular_) {}

std::uint64_t LogFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw_errno(errno, "cannot read " + path_);
  return static_cast<std::uint64_t>(st.st_size);
}

std::size_t LogFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) const {
  std::size_t done = 0;
  while (done < size) {
    interrupt::throw_if_interrupted();
    ssize_t n = ::pread(fd_, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot read " + path_);
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::string LogFile::read_at(std::uint64_t offset, std::size_t size) const {
  std::string out(size, '\0');
  out.resize(read_at(offset, out.data(), size));
  return out;
}

}  // namespace auditlog
