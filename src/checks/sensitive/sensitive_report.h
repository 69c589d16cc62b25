#pragma once
// The sensitive-word report: its rows and where it is written.

#include <string>
#include <vector>

#include "checks/sensitive/sensitive_records.h"
#include "pipeline/hook_param.h"

namespace trel {

// One row per record, files in order and records in order: the matched
// text, the line number, the line, the file's path. A read failure gives an
// empty first and third cell and "0".
std::vector<std::vector<std::string>> ProcessSensitiveData(const std::vector<sensitive::Sensitive>& findings);

// The report's path without ".pdf": the sensitive report directory, the
// workflow id, and the package file's last path element without its last
// eight characters (".src.rpm"). A name shorter than that throws
// std::out_of_range: the check's recovery wrapper records it as failed.
std::string SensitiveReportPath(const HookParam& param);

}  // namespace trel
