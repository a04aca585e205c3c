// Path helpers shared by the mount manager and the service cycle.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace paths {

// Where the SVM shares are mounted: a plain SVM name is a directory here.
inline constexpr std::string_view MOUNT_BASE_DIR = "/mnt";

// Joins a directory and a path: `path` itself when it begins with "/", otherwise
// dir + "/" + path, without a second slash when dir already ends with one.
std::string path_join(std::string_view dir, std::string_view path);

// True when stat() can report on what `path` names, following symbolic links. A dangling
// link, an unsearchable directory on the way, a too-long path or one holding a NUL
// character all count as not existing; never fails.
bool path_exists(std::string_view path);

// True for one plain path component: not empty, not "." or "..", and without "/", NUL or
// another control character.
bool is_plain_name(std::string_view name);

// True for an absolute path written the plain way: no ".", ".." or empty component (a
// trailing "/" aside), no NUL or other control character, and not "/" itself.
bool is_plain_absolute(std::string_view path);

// True when `path`, relative to `dir` or absolute, names something strictly inside `dir`
// by its text alone. That needs:
// - no ".." component: the kernel resolves one after the links before it, so no text can
//   tell where it leads;
// - no NUL or other control character;
// - at least one component of its own;
// - when absolute, `dir`'s components first.
bool is_inside(std::string_view dir, std::string_view path);

// True when `path` has no ".." component and no NUL or other control character.
bool stays_below(std::string_view path);

}  // namespace paths
