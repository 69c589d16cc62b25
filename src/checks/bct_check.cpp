#include <fmt/format.h>

#include "checks/checks.h"
#include "pkg/package_name.h"
#include "store/bct.h"

namespace trel {

void HookBCTCheck(const HookParam& param, CheckContext& ctx) {
  // A file name that does not parse looks up the empty name.
  const std::string name = RpmNameParse(param.FilePath).value_or("");
  const Result<int64_t> row = CheckTrelBctByNameAndProductId(ctx.db(), name, param.ProductId);
  if (!row) return ctx.Fail("查询软件包BCT信息失败");
  // Only the presence of a rating counts, not its values.
  if (*row == 0) return ctx.Pass(fmt::format("该产品暂无软件包({})BCT信息", name));
  ctx.Pass();
}

}  // namespace trel
