/*
 * Joins the unpack directory, derived from the parameters, with the spec name read from the
 * package header. The file's existence is not tested here.
 */
#include "checks/spec_path.h"

#include "core/paths.h"
#include "pipeline/unzip_path.h"
#include "pkg/pack_info.h"

namespace trel {

Result<std::string> getSpecPath(const HookParam& param) {
  Result<PackInfo> info = GetPackInfo(param.FilePath);
  if (!info) return Fail(info.error());
  const std::string unpack_dir = SourceUnpackDir(param.XflowId, param.SrpmName);
  // Only the base name is used, so directories in the header's value have no effect.
  const std::string spec_name = LastPathElement(info->SpecFile);
  if (unpack_dir.empty() || spec_name.empty()) return std::string();
  return unpack_dir + "/" + spec_name;
}

}  // namespace trel
