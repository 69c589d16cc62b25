#pragma once
// Source archives among a source package's files, told by their name.

#include <string_view>

namespace trel {

// True when the name ends with one of the archive endings (case-sensitive):
// ".tar.gz", ".tar.bz", ".tar.bz2", ".tar.xz", ".tgz", ".zip".
bool CheckIsTarFile(std::string_view name);

}  // namespace trel
