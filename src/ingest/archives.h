// Which files belong to an entry's log: the active file and its rotated archives. ONTAP
// names the active file <prefix>_last.xml and rotates it to
// <prefix>_D<YYYY-MM-DD>-T<HH-MM-SS>_<number>.xml in the same directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ingest {

struct FileOnDisk {
  std::string path;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;     // seconds since the epoch
  std::int64_t mtime_ns = 0;  // the same in nanoseconds
};

// The glob (relative to the log's directory) that matches the archives of `log_path`. Its
// prefix is the file name without its extension and without a trailing "_last".
std::string default_archive_pattern(const std::string& log_path);

// The archives of `log_path`: the files of its directory that `pattern` matches, the log
// itself left out. `pattern` is relative to that directory; nullopt means
// default_archive_pattern. They come oldest first, by name, since the names carry the
// rotation time. Files that cannot be examined are left out. Throws std::system_error when
// the directory cannot be listed.
std::vector<FileOnDisk> list_archives(const std::string& log_path,
                                      const std::optional<std::string>& pattern);

// The file at `path` as stat() sees it, or nullopt when there is none.
std::optional<FileOnDisk> examine(const std::string& path);

}  // namespace ingest
