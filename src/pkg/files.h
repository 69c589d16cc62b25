#pragma once
// Directory and file helpers shared by package preparation and the checks.

#include <string>

#include "core/error.h"

namespace trel {

// Creates `path` and every missing parent (mode 0777, umask applies). An
// existing directory is success; an empty path is "<path> 目录路径不存在";
// anything the file system refuses comes back as "mkdir <path>: <reason>".
Status CreateDir(const std::string& path);

// mkdir -p: creates `path` and every missing parent with permission bits
// `mode` (umask applies). An existing directory is success; a failure reads
// "mkdir <path>: <reason>".
Status MakeDirAll(const std::string& path, unsigned mode);

// Copies `source` to dir/name (created 0666 or truncated). The directory must
// exist. Only the last path element of `name` is used. On failure logs the
// step that failed and returns false; a partly written file stays.
bool CopyFile(const std::string& source, const std::string& dir, const std::string& name);

}  // namespace trel
