#pragma once
// HookFortifyCheck with its limits given: the check table runs it with the
// defaults (7,200 s per translation and per scan); tests give short ones.

#include <string>

#include "checks/check_context.h"
#include "checks/fortify/fortify_analyzer.h"
#include "pipeline/hook_param.h"

namespace trel {

void HookFortifyCheck(const HookParam& param, CheckContext& ctx, const FortifyOptions& options);

// The name of a package's reports: the last path element of the package name
// without ".src.rpm" (its last 8 characters), or without ".deb" (4) when the
// name holds ".deb" anywhere. A name too short for that is an unexpected
// failure (std::out_of_range).
std::string FortifyReportName(const std::string& srpm_name);

}  // namespace trel
