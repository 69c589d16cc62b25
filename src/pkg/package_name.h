#pragma once
// Package file names as the workflow labels them.

#include <string>
#include <string_view>

#include "core/error.h"

namespace trel {

// The package name of an RPM file name or path: the base name without
// ".rpm", split at "-", all pieces but the last two joined again
// (/x/foo-bar-1.0-1.src.rpm -> foo-bar). Two pieces or fewer:
// "源码包名称存在问题，解析失败".
Result<std::string> RpmNameParse(std::string_view path);

struct DebName {
  std::string Name;
  std::string Version;
};

// The name and version of a workflow Debian label name-version-release.deb
// (hello-world-2.10-3.deb -> hello-world, 2.10); epochs must already be gone.
Result<DebName> DebNameParse(std::string_view path);

// Removes every epoch ("(\d+):", digits followed by a colon) from a package
// label: foo-1:2.0-1.deb -> foo-2.0-1.deb. Names without ":" are unchanged.
std::string RemoveEpoch(std::string_view name);

}  // namespace trel
