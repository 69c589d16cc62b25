#include "checks/spec/spec_path.h"

#include "core/paths.h"
#include "pipeline/unzip_path.h"
#include "pkg/pack_info.h"

namespace trel {

Result<std::string> getSpecPath(const HookParam& param) {
  Result<PackInfo> info = GetPackInfo(param.FilePath);
  if (!info) return Fail(info.error());
  const std::string unpack_dir = SourceUnpackDir(param.XflowId, param.SrpmName);
  if (unpack_dir.empty()) return std::string();
  // The flagged spec file, or the only *.spec of an older package that flags none.
  return PreparedSpecFile(unpack_dir, info->SpecFile).value_or(std::string());
}

}  // namespace trel
