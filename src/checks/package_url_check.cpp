#include "checks/address_check_skip.h"
#include "checks/checks.h"
#include "checks/uri_reference.h"
#include "pkg/pack_info.h"

namespace trel {

void HookPackageUrlCheck(const HookParam& param, CheckContext& ctx) {
  if (SkipAddressCheck(param, ctx)) return;
  // A file that cannot be read as a package has no address. The address is
  // only parsed: nothing is fetched, and no scheme or host is required.
  const std::string url = GetPackInfo(param.FilePath).value_or(PackInfo{}).URL;
  if (url.empty() || !ParseUriReference(url)) return ctx.Fail("引入软件包未提供官方源码下载地址");
  ctx.Pass();
}

}  // namespace trel
