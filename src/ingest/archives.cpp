/*
 * Finds the rotated archives of a log by matching names in its directory with glob() and examining
 * each match with stat(). The pattern is the caller's or is built from the log's own name. Literal
 * parts are escaped first, so that special characters in a directory or file name match only
 * themselves.
 */
#include "ingest/archives.h"

#include <glob.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace ingest {

namespace {

// `text` with the characters that glob() treats specially escaped.
std::string glob_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Frees what glob() allocated inside the struct, not the struct itself, which lives on the stack
// of list_archives.
struct GlobFree {
  void operator()(glob_t* g) const noexcept { globfree(g); }
};

}  // namespace

// For /logs/audit_vs1_last.xml the extension is ".xml" and the prefix "audit_vs1", so
// audit_vs1_D2024-05-01-T10-00-00_7.xml matches.
std::string default_archive_pattern(const std::string& log_path) {
  std::string name = log_path.substr(log_path.rfind('/') + 1);
  std::string extension;
  // A dot in first place begins a hidden file's name, not an extension.
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    extension = name.substr(dot);
    name.resize(dot);
  }
  constexpr std::string_view LAST = "_last";
  // A name that is just "_last" is kept, as the prefix would otherwise be empty.
  if (name.size() > LAST.size() && name.ends_with(LAST)) name.resize(name.size() - LAST.size());
  return glob_escape(name) +
         "_D[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]-T[0-9][0-9]-[0-9][0-9]-[0-9][0-9]_*" +
         glob_escape(extension);
}

std::optional<FileOnDisk> examine(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileOnDisk{path, static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::vector<FileOnDisk> list_archives(const std::string& log_path,
                                      const std::optional<std::string>& pattern) {
  std::string directory = directory_of(log_path);
  std::string full =
      glob_escape(directory) + "/" + pattern.value_or(default_archive_pattern(log_path));
  glob_t found{};
  // Frees the matches on every way out, the exception included.
  std::unique_ptr<glob_t, GlobFree> owner(&found);
  // GLOB_ERR makes an unreadable directory an error; without it, it could pass for one without
  // archives.
  int rc = ::glob(full.c_str(), GLOB_ERR, nullptr, &found);
  if (rc == GLOB_NOMATCH) return {};
  if (rc != 0) {
    int error = rc == GLOB_NOSPACE ? ENOMEM : (errno != 0 ? errno : EIO);
    throw std::system_error(error, std::generic_category(), "cannot list " + directory);
  }
  auto active = examine(log_path);
  std::vector<FileOnDisk> out;
  for (std::size_t i = 0; i < found.gl_pathc; ++i) {  // glob() sorts the names
    auto file = examine(found.gl_pathv[i]);
    // A wide pattern can match the log itself, by its path or by another name of the same inode.
    if (!file || file->path == log_path || (active && active->inode == file->inode)) continue;
    out.push_back(std::move(*file));
  }
  return out;
}

}  // namespace ingest
