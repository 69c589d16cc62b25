/*
 * Fails a package whose install or uninstall scripts name /etc/profile; each step runs only when
 * the one before it succeeded.
 */
#include <string>

#include "checks/checks.h"
#include "checks/spec/spec_parser.h"
#include "checks/spec/spec_path.h"

namespace trel {

void HookSpecProfilesCheck(const HookParam& param, CheckContext& ctx) {
  const Result<std::string> spec_path = getSpecPath(param);
  if (!spec_path) return ctx.Fail(param.SrpmName + "软件包名称获取失败");
  const Result<ProfileSpec> spec = parseSpecFile(*spec_path);
  // An empty path from getSpecPath ends here, not at the error above.
  if (!spec) return ctx.Fail(param.SrpmName + "软件包SPEC文件处理失败");
  if (containsProfileModification(*spec)) return ctx.Fail("安装卸载脚本存在修改profile操作");
  ctx.Pass("安装卸载脚本不存在修改profile操作");
}

}  // namespace trel
