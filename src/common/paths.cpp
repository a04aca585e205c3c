#include "common/paths.h"

#include <sys/stat.h>

namespace paths {

std::string path_join(std::string_view dir, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += path;
  return out;
}

bool path_exists(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  std::string owned(path);
  struct stat st {};
  return ::stat(owned.c_str(), &st) == 0;
}

}  // namespace paths
