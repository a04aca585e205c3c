#include "auditlog/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "auditlog/xml.h"
#include "common/interrupt.h"

namespace auditlog {

LogFile::LogFile(std::string path) : path_(std::move(path)), fd_(xml::open_for_reading(path_)) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) posix::throw_errno("cannot read", path_);
  inode_ = static_cast<std::uint64_t>(st.st_ino);
  regular_ = S_ISREG(st.st_mode);
}

std::uint64_t LogFile::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) posix::throw_errno("cannot read", path_);
  return static_cast<std::uint64_t>(st.st_size);
}

std::size_t LogFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) const {
  std::size_t done = 0;
  while (done < size) {
    interrupt::throw_if_interrupted();
    ssize_t n = ::pread(fd_.get(), buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      posix::throw_errno("cannot read", path_);
    }
    done += static_cast<std::size_t>(n);
  }
  count_bytes_read(done);
  return done;
}

std::string LogFile::read_at(std::uint64_t offset, std::size_t size) const {
  std::string out(size, '\0');
  out.resize(read_at(offset, out.data(), size));
  return out;
}

namespace {

thread_local std::uint64_t bytes_read = 0;

}  // namespace

std::uint64_t bytes_read_by_thread() { return bytes_read; }

void count_bytes_read(std::size_t n) { bytes_read += n; }

}  // namespace auditlog
