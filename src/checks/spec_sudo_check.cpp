/*
 * Records whether an install or uninstall script matches the sudo search. The spec path is looked
 * up, the file parsed and its section texts searched; each way out writes exactly one result.
 */
#include "checks/spec_sudo_check.h"

#include "checks/spec_parser.h"
#include "checks/spec_path.h"

namespace trel {
namespace {
constexpr const char* kName = "HookSpecSudoCheck";
}  // namespace

void HookSpecSudoCheck(const HookParam& param, CheckContext& ctx) {
  const Result<std::string> spec_path = getSpecPath(param);
  if (!spec_path) {
    updateHookResult(ctx, param, kName, kVerdictNotPassed, kStatusFailed, param.SrpmName + "软件包名称获取失败");
    return;
  }
  const Result<ProfileSpec> spec = parseSpec(*spec_path);
  if (!spec) {
    updateHookResult(ctx, param, kName, kVerdictNotPassed, kStatusFailed, param.SrpmName + "软件包SPEC文件打开失败");
    return;
  }
  // Holds the name of the first offending section, which then opens the message: "post" gives
  // "post阶段…". Later offending sections go unnamed.
  const std::string offending = checkSudoPresence(*spec);
  if (!offending.empty()) {
    updateHookResult(ctx, param, kName, kVerdictNotPassed, kStatusFailed, offending + "阶段安装卸载脚本存在sudo操作");
  } else {
    updateHookResult(ctx, param, kName, kVerdictPassed, kStatusClosed, "安装卸载脚本不存在sudo操作");
  }
}

}  // namespace trel
