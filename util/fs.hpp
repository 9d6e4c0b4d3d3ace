#pragma once

#include "util/error.hpp"

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// Lexically cleans a path: repeated separators collapse, "." elements go, ".." elements
// remove the element before them where there is one. "" becomes ".".
std::string cleanPath(std::string_view path);

// Joins two path pieces with "/" and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);

// An error for a failed system call on a path: "OP PATH: strerror(err)".
Error sysError(std::string_view op, std::string_view path, int err);

// Reads a whole file. Fails for anything that cannot be read as a file, directories included.
Result<std::string> readFile(const std::string& path);

// Opens write-only, creating with `createMode` (less the umask) or truncating in place, and
// writes all of `bytes`. An existing file keeps its mode.
Result<void> writeFile(const std::string& path, std::string_view bytes, mode_t createMode);

// Creates a directory and any missing parents with `mode`; an existing directory is success.
Result<void> makeDirs(const std::string& path, mode_t mode);

// Removes a file; a missing file is an error like any other (callers decide).
Result<void> removeFile(const std::string& path);

// True when the path exists, following symbolic links.
bool pathExists(const std::string& path);

// True when the path is a directory, following symbolic links.
bool isDirectory(const std::string& path);

// The names of a directory's entries ("." and ".." excluded) in ascending byte order.
Result<std::vector<std::string>> listDirSorted(const std::string& path);

} // namespace kelvo
