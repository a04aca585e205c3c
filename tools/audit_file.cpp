/*
 * Writes an audit document from its start, or adds to a file that already holds one. append_to()
 * runs inspect() on a file that is not empty, and the resulting existing_ decides what finish()
 * does. Without it, write() and finish() put text at the descriptor's own position; with it,
 * finish() writes at the offset of the old closing tag. Failed system calls become exceptions, but
 * an interrupted read or write is tried again.
 */
#include "audit_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace gen {
namespace {

void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      posix::throw_errno("cannot write", path);
    }
    // A write may take fewer bytes than asked, so the loop goes on with what is left.
    data.remove_prefix(std::size_t(n));
  }
}

void pwrite_all(int fd, std::string_view data, off_t offset, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      posix::throw_errno("cannot write", path);
    }
    data.remove_prefix(std::size_t(n));
    // pwrite() leaves the descriptor's position alone, so the offset has to advance together with
    // the view.
    offset += n;
  }
}

std::string read_at(int fd, off_t offset, std::size_t size, const std::string& path) {
  std::string buf(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, buf.data() + got, size - got, offset + off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) posix::throw_errno("cannot read", path);
    // End of file: the result is shorter than `size`, as when a small file is asked for 4096
    // bytes.
    if (n == 0) break;
    got += std::size_t(n);
  }
  buf.resize(got);
  return buf;
}

}  // namespace

AuditFile AuditFile::create(const std::string& path) {
  if (path == "-") return AuditFile(posix::Fd(), STDOUT_FILENO, false, "standard output");
  posix::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) posix::throw_errno("cannot create", path);
  // Read before the move: arguments are evaluated in no fixed order, so fd.get() in the call could
  // see a handle already moved from.
  int raw = fd.get();
  return AuditFile(std::move(fd), raw, false, path);
}

AuditFile AuditFile::append_to(const std::string& path) {
  // No O_TRUNC, which would erase the old events, and no O_APPEND, with which Linux ignores the
  // offset given to pwrite().
  posix::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) posix::throw_errno("cannot open", path);
  int raw = fd.get();
  AuditFile file(std::move(fd), raw, true, path);
  struct stat st {};
  if (::fstat(raw, &st) != 0) posix::throw_errno("cannot read", path);
  // An empty file leaves existing_ unset and so counts as new.
  if (st.st_size > 0) file.existing_ = inspect(raw, path);
  return file;
}

std::optional<Micros> AuditFile::last_time() const {
  return existing_ ? existing_->last_time : std::nullopt;
}

bool AuditFile::entities_defined() const { return existing_ && existing_->entities_defined; }

std::uint64_t AuditFile::kept_bytes() const {
  return existing_ ? std::uint64_t(existing_->closing_offset) : 0;
}

void AuditFile::write(std::string_view text) { write_all(fd_, text, path_); }

void AuditFile::finish(std::string_view rest) {
  if (!existing_) {
    write_all(fd_, rest, path_);
    return;
  }
  // Written before the cut, so the file is not left without a closing tag in between. With the old
  // tag at 1000, a size of 1012 and 9 new bytes, the end is 1009 and 3 stale bytes are cut. Call
  // this once: closing_offset does not move.
  pwrite_all(fd_, rest, existing_->closing_offset, path_);
  off_t end = existing_->closing_offset + off_t(rest.size());
  if (end < existing_->size && ::ftruncate(fd_, end) != 0) posix::throw_errno("cannot cut", path_);
}

AuditFile::Existing AuditFile::inspect(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) posix::throw_errno("cannot read", path);
  Existing f;
  f.size = st.st_size;
  std::string head = read_at(fd, 0, 4096, path);
  // "<Events" must begin and end within the first 4096 bytes, internal subset before it included.
  if (!head.starts_with("<?xml") || head.find("<Events") == std::string::npos) {
    throw std::runtime_error(fmt::format("{}: not an audit log written by gen-auditlog", path));
  }
  f.entities_defined = head.find("<!ENTITY ent_name") != std::string::npos &&
                       head.find("<!ENTITY vol1") != std::string::npos;
  // An event is a few KiB at most: the tail holds the last one and the closing tag.
  constexpr off_t TAIL = 1 << 20;
  off_t tail_start = std::max<off_t>(0, f.size - TAIL);
  std::string tail = read_at(fd, tail_start, std::size_t(f.size - tail_start), path);
  auto closing = tail.rfind("</Events>");
  if (closing == std::string::npos ||
      tail.find_first_not_of(" \t\r\n", closing + 9) != std::string::npos) {
    throw std::runtime_error(fmt::format("{}: does not end with </Events>", path));
  }
  // From a position in the tail to one in the file: with 3,000,000 bytes the tail starts at
  // 1,951,424, and a tag found at 1,048,566 lies at 2,999,990.
  f.closing_offset = tail_start + off_t(closing);
  auto attr = tail.rfind("SystemTime", closing);
  if (attr != std::string::npos) {
    auto quote = tail.find_first_of("\"'", attr);
    // The value ends at the same kind of quote that opened it.
    auto end = quote == std::string::npos ? quote : tail.find(tail[quote], quote + 1);
    if (end == std::string::npos) {
      throw std::runtime_error(fmt::format("{}: cannot read the last SystemTime", path));
    }
    f.last_time = parse_time(std::string_view(tail).substr(quote + 1, end - quote - 1));
    // An unreadable time is an error, since nullopt would tell the caller that there is no last
    // event.
    if (!f.last_time) {
      throw std::runtime_error(fmt::format("{}: cannot read the last SystemTime", path));
    }
  }
  return f;
}

}  // namespace gen
