// Path helpers shared by the mount manager and the service cycle.
#pragma once

#include <string>
#include <string_view>

namespace paths {

// Joins a directory and a path: `path` itself when it begins with "/", otherwise
// dir + "/" + path, without a second slash when dir already ends with one.
std::string path_join(std::string_view dir, std::string_view path);

// True when stat() can report on what `path` names, following symbolic links. A dangling
// link, an unsearchable directory on the way, a too-long path or one holding a NUL
// character all count as not existing; never fails.
bool path_exists(std::string_view path);

}  // namespace paths
