#pragma once
// The architectures a build was made for, read from its task page's build
// system: `koji taskinfo -v --recurse <task id>`, whose build subtasks each
// print a line "    Build Arch: <arch>".

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace trel {

// The "Build Arch" lines of the task named by the page's taskID, asked of the
// hub at the page's scheme://host[:port]/kojihub/. The client's exit status
// is not looked at; no output gives one empty line. An address that does not
// parse fails with "解析URL失败".
Result<std::vector<std::string>> GetTagFramework(const std::string& task_page_url,
                                                 std::chrono::nanoseconds limit = std::chrono::minutes(5));

}  // namespace trel
