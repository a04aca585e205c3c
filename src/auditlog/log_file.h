// One audit-log file held open while it is looked at and read: the same file throughout,
// whatever is renamed or replaced at its path meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/posix.h"

namespace auditlog {

class LogFile {
 public:
  // Opens the file at `path` for reading. Throws xml::FileNotFound when nothing is there,
  // std::system_error when it cannot be opened, interrupt::Interrupted.
  explicit LogFile(std::string path);

  const std::string& path() const { return path_; }
  std::uint64_t inode() const { return inode_; }
  bool regular() const { return regular_; }
  // The open file, for readers that take a descriptor; it stays owned here.
  int fd() const { return fd_.get(); }
  // The size now (not at opening: the file may grow). Throws std::system_error.
  std::uint64_t size() const;

  // Reads up to `size` bytes at `offset` into `buffer`; fewer only at the end of the file.
  // Throws std::system_error, interrupt::Interrupted.
  std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t size) const;
  // The same into a string.
  std::string read_at(std::uint64_t offset, std::size_t size) const;

 private:
  std::string path_;
  posix::Fd fd_;
  std::uint64_t inode_ = 0;
  bool regular_ = false;
};

// Bytes read from audit-log files by the calling thread since it started: every read of this
// module's readers (XML or EVTX, whole or from a position, headers and checks included) adds
// what it got. The difference across an ingest is what that ingest read.
std::uint64_t bytes_read_by_thread();

// Adds `n` bytes to the calling thread's bytes_read_by_thread(); for the readers.
void count_bytes_read(std::size_t n);

}  // namespace auditlog
