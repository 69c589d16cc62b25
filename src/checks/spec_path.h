#pragma once
// Where the install-script checks find a source package's spec file: the
// unpack directory that step one made ({SrpmName} without ".src.rpm") in the
// workflow's hook directory, joined with {Name}.spec, Name being the package
// header's name.

#include <string>

#include "core/error.h"
#include "pipeline/hook_param.h"

namespace trel {

// The spec path; the error of GetPackInfo when the header cannot be read. A
// name too short to have an unpack directory gives the empty path, which
// cannot be opened (the checks then answer as for an unreadable spec file).
Result<std::string> getSpecPath(const HookParam& param);

}  // namespace trel
