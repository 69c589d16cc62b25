/*
 * Fails a package whose install or uninstall scripts match the sudo search, and stops with a
 * separate message when the spec file cannot be located or read.
 */
#include <string>

#include "checks/checks.h"
#include "checks/spec/spec_parser.h"
#include "checks/spec/spec_path.h"

namespace trel {

void HookSpecSudoCheck(const HookParam& param, CheckContext& ctx) {
  const Result<std::string> spec_path = getSpecPath(param);
  if (!spec_path) return ctx.Fail(param.SrpmName + "软件包名称获取失败");
  const Result<ProfileSpec> spec = parseSpec(*spec_path);
  if (!spec) return ctx.Fail(param.SrpmName + "软件包SPEC文件打开失败");
  const std::string offending = checkSudoPresence(*spec);
  // With sudo in both %pre and %post, only "pre" opens the message.
  if (!offending.empty()) return ctx.Fail(offending + "阶段安装卸载脚本存在sudo操作");
  ctx.Pass("安装卸载脚本不存在sudo操作");
}

}  // namespace trel
