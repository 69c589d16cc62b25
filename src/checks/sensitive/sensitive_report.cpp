/*
 * Flattens the findings into table rows of four text cells and builds the path the report is
 * written under.
 */
#include "checks/sensitive/sensitive_report.h"

#include <stdexcept>

#include <fmt/format.h>

#include "core/paths.h"

namespace trel {

std::vector<std::vector<std::string>> ProcessSensitiveData(const std::vector<sensitive::Sensitive>& findings) {
  std::vector<std::vector<std::string>> rows;
  for (const sensitive::Sensitive& file : findings) {
    for (const sensitive::ErrorInfo& e : file.ErrorList) {
      rows.push_back({e.Mask, std::to_string(e.LineIdx), std::string(e.line()), file.FilePath});
    }
  }
  return rows;
}

std::string SensitiveReportPath(const HookParam& param) {
  constexpr size_t kSuffix = 8;  // ".src.rpm"
  const std::string base = LastPathElement(param.SrpmName);
  if (base.size() < kSuffix) {
    // The signed casts let the message show a negative bound: "a.rpm" has 5 characters and gives
    // "[:-3] with length 5".
    throw std::out_of_range(fmt::format("runtime error: slice bounds out of range [:{}] with length {}",
                                        static_cast<long long>(base.size()) - static_cast<long long>(kSuffix),
                                        base.size()));
  }
  // "foo-1.src.rpm" has 13 characters, so the first 5 remain: "foo-1".
  return fmt::format("{}/{}/{}", Paths::SensitiveReportDir(), param.XflowId, base.substr(0, base.size() - kSuffix));
}

}  // namespace trel
