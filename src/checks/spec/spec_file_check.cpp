/*
 * Judges a package by its file names, workflow type and header fields, without reading the text of
 * a spec file. The tests run in a fixed order and the first that applies decides, so the two
 * exemptions are settled before the header is loaded.
 */
#include "checks/checks.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/paths.h"
#include "pkg/pack_info.h"

namespace trel {
namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The extension of the last path element, from its last dot ("" when none).
std::string Extension(std::string_view path) {
  const std::string base = LastPathElement(path);
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

bool IsSourcePackage(const HookParam& param) {
  std::string ext = Extension(param.FilePath);
  // Goes through unsigned char because tolower is undefined for negative values. Only this
  // extension ignores case; ".src.rpm" in SrpmName must match exactly.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return Contains(param.SrpmName, ".src.rpm") && ext == ".rpm";
}

bool HasBasicMetadata(const PackInfo& info) {
  return !info.Name.empty() && !info.Version.empty() && !info.Release.empty() && !info.Summary.empty() &&
         !info.License.empty() && !info.URL.empty() && !info.Description.empty() && !info.Files.empty();
}

}  // namespace

void HookSpecFileCheck(const HookParam& param, CheckContext& ctx) {
  if (Contains(param.SrpmName, ".deb")) return ctx.Pass();
  if (param.XflowType == kCommerceXflowType) return ctx.Pass("商业软件选型二进制包不进行SPEC文件检测");
  // An unreadable header leaves every field empty (GetPackInfo logs why).
  const PackInfo info = GetPackInfo(param.FilePath).value_or(PackInfo{});
  if (!IsSourcePackage(param)) return ctx.Fail(fmt::format("{} 不是srpm包，无spec文件", info.Name));
  // A source package with an unreadable header also ends here, since its fields are all empty.
  if (!HasBasicMetadata(info)) return ctx.Fail(fmt::format("{} spec文件不符合规范", info.Name));
  ctx.Pass();
}

}  // namespace trel
