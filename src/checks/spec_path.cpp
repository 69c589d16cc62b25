#include "checks/spec_path.h"

#include "core/paths.h"
#include "pipeline/unzip_path.h"
#include "pkg/pack_info.h"

namespace trel {

Result<std::string> getSpecPath(const HookParam& param) {
  Result<PackInfo> info = GetPackInfo(param.FilePath);
  if (!info) return Fail(info.error());
  const std::optional<std::string> dir = SourceUnpackDirName(param.SrpmName);
  const std::string spec_name = LastPathElement(info->Name);
  if (!dir || spec_name.empty()) return std::string();
  return Paths::HookDir(param.XflowId) + "/" + *dir + "/" + spec_name + ".spec";
}

}  // namespace trel
