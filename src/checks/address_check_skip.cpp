/*
 * Passes a check early on the file name or flow type; the name rule runs first, without details.
 */
#include "checks/address_check_skip.h"

namespace trel {

bool SkipAddressCheck(const HookParam& param, CheckContext& ctx) {
  if (param.SrpmName.find(".deb") != std::string::npos) {
    ctx.Pass();
    return true;
  }
  if (param.XflowType == kCommerceXflowType) {
    ctx.Pass("商业软件选型二进制包不进行软件包源码地址检测");
    return true;
  }
  return false;
}

}  // namespace trel
