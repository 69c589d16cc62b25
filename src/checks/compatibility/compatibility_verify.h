#pragma once
// The cross-check of a finished task's report pages against the build: each
// architecture the build was made for must have a report page that names that
// architecture ("系统架构") and the tag's build target ("操作类型": "...: <tag>-build").

#include <string>
#include <vector>

#include "checks/compatibility/compatibility_task.h"

namespace trel {

// The one line GetTagFramework gives for a build made for no architecture in
// particular.
inline constexpr const char* kNoarchLine = "    Build Arch: noarch";

// "0" when every page matches (or says nothing), "4" when one does not.
// `arch_lines` are GetTagFramework's lines; `links` the report link entries
// "<arch>||<target>". A single line "    Build Arch: noarch" checks each
// report against its own architecture. Throws CompatibilityAbort on a line
// without "Build Arch: ", a page that cannot be fetched or parsed, and an
// "操作类型" value without ": ".
std::string verifyCompatibilityRepo(const std::vector<std::string>& arch_lines, const std::vector<std::string>& links,
                                    const std::string& tag, const CompatibilityService& service);

// The service's download URL of the report a link target names: the last
// element of the target's path joined onto <base>/api/v1/files/. A target
// that is no address counts as a bare path. Empty when either cannot be
// parsed.
std::string ReplaceHtmlUrl(const std::string& target, const std::string& base);

}  // namespace trel
