// The folders directly inside one folder, for the new-space wizard's choice
// of top-level folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tovara {

// The bare names of the folders directly inside `path`, in the order the
// file system lists them. The path is read as every local folder a person
// types (platform/folder_paths.h): "~" is the home folder, any other path
// must be absolute, and one holding a control character is refused; a
// relative path is never taken against the working folder. Links count by
// what they point at; entries that cannot be read or whose kind cannot be
// told are left out, and so are names that begin with "." and the names
// "dist", "target" and "node_modules" exactly. Only that one level is read.
// A folder that cannot be opened (missing, no folder, no access, an empty
// path) gives the empty list.
Result<std::vector<std::string>> collect_subfolders(std::string_view path);

}  // namespace tovara
