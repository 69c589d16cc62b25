#pragma once
// Where the checks find a source package's unpacked spec file: the unpack
// directory step one made ({SrpmName} without ".src.rpm") in the workflow's
// hook directory, joined with the base name of the one file the package
// header flags as the spec file (RPMFILE_SPECFILE). Preparation hands the
// very same file to rpmbuild, so a package that ships another "<Name>.spec"
// as an extra source cannot show the checks a file rpmbuild never used.

#include <string>

#include "core/error.h"
#include "pipeline/hook_param.h"

namespace trel {

// The spec path; the error of GetPackInfo when the header cannot be read. A
// package without a flagged spec file, or a name too short to have an unpack
// directory, gives the empty path, which cannot be opened (the checks then
// answer as for an unreadable spec file).
Result<std::string> getSpecPath(const HookParam& param);

}  // namespace trel
