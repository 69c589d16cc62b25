#include <fmt/format.h>

#include "checks/checks.h"
#include "pkg/pack_info.h"
#include "store/black_package.h"

namespace trel {

void HookPackageBlackCheck(const HookParam& param, CheckContext& ctx) {
  // A file that cannot be read as a package looks up the empty name.
  const std::string name = GetPackInfo(param.FilePath).value_or(PackInfo{}).Name;
  const Result<bool> listed = IsExitBlack(ctx.db(), name);
  // A failed read writes no verdict: the row stays running until the
  // time-out job cancels it.
  if (!listed) return ctx.Finish();
  if (*listed) return ctx.Finish(kStatusClosed, kVerdictNotPassed, fmt::format("软件包{}存在于黑名单中", name));
  ctx.Pass();
}

}  // namespace trel
