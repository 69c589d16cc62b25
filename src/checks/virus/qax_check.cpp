/*
 * Runs the virus scan for a package and turns its report into a verdict. Commercial selections go
 * to clamscan; everything else is unpacked content scanned by the QAX tool. That output is written
 * to a scan log, read back from there, reduced to one JSON line, decoded and summarised. A step
 * that leaves nothing to judge ends the check as an execution failure.
 */
#include "checks/virus/qax_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "checks/checks.h"
#include "checks/virus/clam_scan.h"
#include "checks/virus/qax_report.h"
#include "checks/virus/qax_scan_log.h"
#include "core/logger.h"
#include "core/paths.h"
#include "exec/command_text.h"
#include "exec/execute.h"

namespace trel {
namespace {

void ExecFailed(CheckContext& ctx, std::string_view details) { ctx.Finish(kStatusFailed, kVerdictExecFailed, details); }

}  // namespace

void HookQAXCodeScanCheck(const HookParam& param, CheckContext& ctx) {
  HookQAXCodeScanCheck(param, ctx, VirusScanOptions{});
}

void HookQAXCodeScanCheck(const HookParam& param, CheckContext& ctx, const VirusScanOptions& options) {
  // Used only by the last log line, so early returns and commercial selections log no duration.
  const auto start = std::chrono::steady_clock::now();
  // A commercial selection is a ready-built package: ClamAV scans the file.
  if (param.XflowType == kCommerceXflowType) return binaryPackageSafeCheck(ctx, param.FilePath);

  const std::string tool = Paths::QaxDir() + "/qaxScanTools";
  struct stat st;
  if (::stat(tool.c_str(), &st) != 0) {
    return ExecFailed(ctx, fmt::format("奇安信天擎杀毒软件异常, 错误信息为: stat {}: {}", tool, ErrnoText(errno)));
  }

  // Created before the scan, so a directory that cannot take the log fails at once and not after a
  // long run.
  auto log = CreateScanLog(param.FileUnZipPath);
  if (!log) {
    TLOG_ERROR("创建clam日志文件 {} 失败: {}\n", log.error().path, log.error().error);
    return ExecFailed(ctx, fmt::format("创建文件 {} 时失败: {}\n", log.error().path, log.error().error));
  }

  CmdOptions scan;
  scan.Name = tool;
  scan.Args = {param.FileUnZipPath};
  scan.LogCommand = true;
  const CommandOutput run = ExecuteWithTimeout(scan, options.qax_limit);
  if (run.error) {
    TLOG_ERROR("奇安信病毒扫描失败:{}", *run.error);
    return ExecFailed(ctx, "奇安信病毒扫描失败");
  }
  // A failed write is only logged; the verdict then depends on what can be read back below.
  if (Status written = log->WriteAndClose(run.output); !written) TLOG_ERROR("无法写入文件:{}", written.error());

  // Cleared so that the message below cannot show an error number left by an earlier call.
  errno = 0;
  std::ifstream report(log->path(), std::ios::binary);
  if (!report) {
    TLOG_ERROR("无法打开文件,:open {}: {}", log->path(), ErrnoText(errno));
    return ExecFailed(ctx, "奇安信病毒扫描日志打开失败");
  }
  const std::string json = scanFile(report);
  if (json.empty()) {
    TLOG_ERROR("找到'all json:'字符串，但文件已结束，没有下一行");
    return ExecFailed(ctx, "扫描结果异常，请重试");
  }

  TLOG_INFO("{}", json);
  const Result<QAXJsonData> data = DecodeQAXJson(json);
  if (!data) {
    TLOG_ERROR("解析奇安信扫描JSON出错:{}", data.error());
    return ExecFailed(ctx, "扫描结果解析失败");
  }

  // Passed when there is nothing to report or every threat found was fixed.
  const bool passed = data->Type <= 0 || data->info.Found <= data->info.Fixed;
  // Closed even when not passed, because the scan itself completed. With type 1, 3 found and 2
  // fixed the verdict is not passed; with type 0 the counts do not matter.
  ctx.Finish(kStatusClosed, passed ? kVerdictPassed : kVerdictNotPassed, parseResult(data->Type, data->info));
  TLOG_INFO("{} {} 任务耗时: {}", ctx.name(), param.XflowId, FormatDuration(std::chrono::steady_clock::now() - start));
}

}  // namespace trel
