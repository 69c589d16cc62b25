#pragma once
// One whole static-analysis run over an unpacked tree U: clean the build id
// (the last path element of U), translate and scan the chosen language into
// U/<build id>.fpr, and let the report generator make
// <report dir>/<report name>.pdf and .xml from it.

#include <chrono>
#include <optional>
#include <string>

#include "core/error.h"

namespace trel {

struct FortifyOptions {
  // Limit of each translation and of each scan.
  std::chrono::nanoseconds step_limit = std::chrono::seconds(7200);
};

// The result text of the counts; nothing when the scan ended well but left
// no result file (no reports are made then); or one of the errors
// "source analyzer 执行失败", "fortify 代码扫描超时", "fortify 代码扫描失败",
// "fortify 检测报告生成失败".
Result<std::optional<std::string>> SourceAnalyzer(const std::string& dir, const std::string& xflow_id,
                                                  const std::string& report_name,
                                                  const FortifyOptions& options = {});

}  // namespace trel
