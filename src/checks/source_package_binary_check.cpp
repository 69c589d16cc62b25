/*
 * Turns one scan of the unpacked files into a verdict, except for the commercial workflow type,
 * which passes before any scan.
 */
#include <string>

#include "checks/binary_file.h"
#include "checks/checks.h"
#include "core/logger.h"

namespace trel {

void HookSourcePackageBinaryCheck(const HookParam& param, CheckContext& ctx) {
  if (param.XflowType == kCommerceXflowType) return ctx.Pass("商业软件选型二进制包不进行二进制文件检测");
  const BinaryScan scan = CheckFileIsBinary(param.FileUnZipPath);
  // Tested before the names, so a scan that reported an error cannot pass as one that found
  // nothing.
  if (scan.error) {
    TLOG_ERROR("Error:{}", scan.error->what());
    return ctx.Fail(scan.error->what());
  }
  if (!scan.names.empty()) {
    std::string names;
    for (const std::string& name : scan.names) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    return ctx.Fail("检测到如下二进制文件:" + names);
  }
  ctx.Pass("");  // an empty hook_details, written explicitly
}

}  // namespace trel
