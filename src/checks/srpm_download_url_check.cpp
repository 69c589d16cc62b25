#include <array>
#include <string_view>

#include <fmt/format.h>

#include "checks/address_check_skip.h"
#include "checks/checks.h"
#include "pkg/pack_info.h"

namespace trel {
namespace {

// Public package-hosting platforms a source must not come from, as they stand
// as a whole path segment of an address.
constexpr std::array<std::string_view, 3> kHostingPlatforms = {"pypi", "maven", "npm"};

// The first "/"-separated segment of `url` that is exactly a platform word
// (case-sensitive); empty when there is none. A host name keeps its dots and
// port, so pypi.org is no match while a mirror's /pypi/simple/ is.
std::string_view FirstPlatformSegment(std::string_view url) {
  size_t start = 0;
  while (true) {
    const size_t slash = url.find('/', start);
    const std::string_view segment = url.substr(start, slash == std::string_view::npos ? slash : slash - start);
    for (std::string_view platform : kHostingPlatforms) {
      if (segment == platform) return segment;
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

}  // namespace

void HookCheckOpenSrpmDownloadUrl(const HookParam& param, CheckContext& ctx) {
  if (SkipAddressCheck(param, ctx)) return;
  // A file that cannot be read as a package has no address.
  const std::string url = GetPackInfo(param.FilePath).value_or(PackInfo{}).URL;
  if (url.empty()) return ctx.Fail("未接收到remote url地址");
  const std::string_view platform = FirstPlatformSegment(url);
  if (!platform.empty()) {
    return ctx.Finish(kStatusClosed, kVerdictNotPassed, fmt::format("软件包从不得由软件托管平台（{}）处下载", platform));
  }
  ctx.Pass();
}

}  // namespace trel
