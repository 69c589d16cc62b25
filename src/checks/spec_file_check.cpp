/*
 * Decides from the package header alone whether a source package carries its basic metadata; the
 * spec file itself is not opened. Names containing ".deb" and commercial selections pass before
 * the header is read. For the rest, an unreadable header counts as one with empty fields, so it
 * ends in a failed verdict, not in an error.
 */
#include "checks/spec_file_check.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/paths.h"
#include "pkg/pack_info.h"

namespace trel {
namespace {

constexpr const char* kName = "HookSpecFileCheck";

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The extension of the last path element, from its last dot ("" when none).
std::string Extension(std::string_view path) {
  const std::string base = LastPathElement(path);
  const size_t dot = base.rfind('.');
  // "a-1.src.rpm" gives ".rpm", and a name ending in a dot gives ".".
  return dot == std::string::npos ? "" : base.substr(dot);
}

// The two tests differ in case: a file path ending in ".RPM" is accepted, but SrpmName must hold
// ".src.rpm" in lower case.
bool IsSourcePackage(const HookParam& param) {
  std::string ext = Extension(param.FilePath);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return Contains(param.SrpmName, ".src.rpm") && ext == ".rpm";
}

// One empty field is enough to fail, an empty file list included.
bool HasBasicMetadata(const PackInfo& info) {
  return !info.Name.empty() && !info.Version.empty() && !info.Release.empty() && !info.Summary.empty() &&
         !info.License.empty() && !info.URL.empty() && !info.Description.empty() && !info.Files.empty();
}

}  // namespace

void HookSpecFileCheck(const HookParam& param, CheckContext& ctx) {
  if (Contains(param.SrpmName, ".deb")) {
    WriteHookResult(ctx, param, kName, {{"hook_result", kVerdictPassed}, {"status", kStatusClosed}});
    return;
  }
  if (param.XflowType == kCommerceXflowType) {
    updateHookResult(ctx, param, kName, kVerdictPassed, kStatusClosed, "商业软件选型二进制包不进行SPEC文件检测");
    return;
  }
  // An unreadable header leaves every field empty (GetPackInfo logs why).
  const PackInfo info = GetPackInfo(param.FilePath).value_or(PackInfo{});
  if (!IsSourcePackage(param)) {
    // When the header was unreadable the name is empty, so the message starts with the blank.
    updateHookResult(ctx, param, kName, kVerdictNotPassed, kStatusFailed,
                     fmt::format("{} 不是srpm包，无spec文件", info.Name));
  } else if (HasBasicMetadata(info)) {
    WriteHookResult(ctx, param, kName, {{"hook_result", kVerdictPassed}, {"status", kStatusClosed}});
  } else {
    updateHookResult(ctx, param, kName, kVerdictNotPassed, kStatusFailed,
                     fmt::format("{} spec文件不符合规范", info.Name));
  }
}

}  // namespace trel
