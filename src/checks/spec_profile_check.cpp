/*
 * Records whether the install and uninstall scripts mention /etc/profile. Path lookup, parsing and
 * search run in that order, and each outcome writes one result under the same check name before
 * the function ends.
 */
#include "checks/spec_profile_check.h"

#include "checks/spec_parser.h"
#include "checks/spec_path.h"

namespace trel {
namespace {
constexpr const char* kName = "HookSpecProfilesCheck";
}  // namespace

void HookSpecProfilesCheck(const HookParam& param, CheckContext& ctx) {
  const Result<std::string> spec_path = getSpecPath(param);
  if (!spec_path) {
    updateHookResult(ctx, param, kName, kVerdictNotPassed, kStatusFailed, param.SrpmName + "软件包名称获取失败");
    return;
  }
  const Result<ProfileSpec> spec = parseSpecFile(*spec_path);
  // Must come before the search, which dereferences the result and needs a parsed spec.
  if (!spec) {
    updateHookResult(ctx, param, kName, kVerdictNotPassed, kStatusFailed, param.SrpmName + "软件包SPEC文件处理失败");
    return;
  }
  if (containsProfileModification(*spec)) {
    updateHookResult(ctx, param, kName, kVerdictNotPassed, kStatusFailed, "安装卸载脚本存在修改profile操作");
  } else {
    updateHookResult(ctx, param, kName, kVerdictPassed, kStatusClosed, "安装卸载脚本不存在修改profile操作");
  }
}

}  // namespace trel
