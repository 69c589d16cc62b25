#pragma once
// The build system's web page of a task: the base address joined with the path
// /koji/taskinfo (one slash between the parts, "." and ".." cleaned), then the
// form-encoded query taskID=<id>.
//
//   KojiTaskPageUrl("http://koji.example", "123") == "http://koji.example/koji/taskinfo?taskID=123"

#include <string>
#include <string_view>

#include "core/error.h"

namespace trel {

Result<std::string> KojiTaskPageUrl(std::string_view koji_base, std::string_view task_id);

// application/x-www-form-urlencoded form of one value: letters, digits and
// "-_.~" unchanged, a blank as "+", every other byte as %XX.
std::string FormEncode(std::string_view value);

}  // namespace trel
