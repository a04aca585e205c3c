/*
 * Judges paths by their text alone, except in path_exists, which asks the kernel. stays_below and
 * is_inside split a path with components, so doubled slashes and "." make no difference to them.
 * is_plain_absolute walks the text itself instead, because those are among the forms it must
 * refuse.
 */
#include "common/paths.h"

#include <sys/stat.h>

#include <algorithm>

namespace paths {
namespace {

bool has_control(std::string_view text) {
  for (char ch : text) {
    auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// The components of `path` between its slashes, empty ones and "." left out.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::string path_join(std::string_view dir, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += path;
  return out;
}

bool path_exists(std::string_view path) {
  // c_str() ends at the first NUL, so stat() would otherwise answer for a shorter path.
  if (path.find('\0') != std::string_view::npos) return false;
  std::string owned(path);
  struct stat st {};
  return ::stat(owned.c_str(), &st) == 0;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !has_control(name);
}

bool is_plain_absolute(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || has_control(path)) return false;
  // Just one trailing slash is forgiven: "/a//" is cut to "a/" by these two steps, its last
  // component is then empty, and the path is refused.
  if (path.back() == '/') path.remove_suffix(1);
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

bool stays_below(std::string_view path) {
  if (has_control(path)) return false;
  for (std::string_view part : components(path)) {
    if (part == "..") return false;
  }
  return true;
}

bool is_inside(std::string_view dir, std::string_view path) {
  if (!stays_below(path)) return false;
  auto parts = components(path);
  if (path.empty() || path.front() != '/') return !parts.empty();
  auto base = components(dir);
  // The strict size test refuses `dir` itself and keeps std::equal within `parts`. Whole
  // components are compared, so "/mnt/ab/x" is not inside "/mnt/a".
  return parts.size() > base.size() && std::equal(base.begin(), base.end(), parts.begin());
}

}  // namespace paths
