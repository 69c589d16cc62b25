#include "checks/virus/clam_scan.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "checks/virus/qax_report.h"
#include "checks/virus/qax_scan_log.h"
#include "core/logger.h"
#include "exec/command_text.h"
#include "exec/execute.h"
#include "pipeline/hook_result.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

// The second piece of the line split at every ": ".
std::string SecondPiece(std::string_view line) {
  const size_t first = line.find(": ");
  if (first == std::string_view::npos) {
    throw std::out_of_range(fmt::format("index out of range [1] with length 1 (clamscan line \"{}\")", line));
  }
  std::string_view rest = line.substr(first + 2);
  return std::string(rest.substr(0, rest.find(": ")));
}

// A whole decimal number with an optional sign, nothing around it; else 0.
int64_t WholeOrZero(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

}  // namespace

int64_t ClamSeconds(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return 0;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + digits, value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  return value;  // the fraction after the digits is dropped: rounded down
}

ClamSummary ReadClamSummary(std::istream& log) {
  ClamSummary summary;
  ForEachLogLine(log, [&](std::string_view line) {
    if (line.find("Scanned files") != std::string_view::npos) summary.scanned = WholeOrZero(SecondPiece(line));
    if (line.find("Infected files") != std::string_view::npos) summary.infected = WholeOrZero(SecondPiece(line));
    if (line.find("Time") != std::string_view::npos) summary.seconds = ClamSeconds(SecondPiece(line));
    if (line.find("Start Date") != std::string_view::npos) summary.start_date = SecondPiece(line);
    if (line.find("End Date") != std::string_view::npos) summary.end_date = SecondPiece(line);
    if (line.ends_with(" FOUND")) {
      // "<file>: <signature> FOUND": the file name may itself hold ": ".
      const size_t colon = line.rfind(": ");
      if (colon != std::string_view::npos && colon > 0) {
        std::string file(line.substr(0, colon));
        if (std::find(summary.found.begin(), summary.found.end(), file) == summary.found.end()) {
          summary.found.push_back(std::move(file));
        }
      }
    }
    return true;
  });
  return summary;
}

Result<ClamScanResult> ClamScan(const std::string& path) {
  // The argument is absolute so that it names the same file from the
  // package's directory.
  std::error_code ec;
  fs::path package = fs::absolute(path, ec);
  if (ec) package = path;
  const std::string dir = package.parent_path().string();

  auto log = CreateScanLog(dir);
  if (!log) {
    TLOG_ERROR("创建文件 {} 时失败: {}\n", log.error().path, log.error().error);
    return Fail(log.error().error);
  }

  CmdOptions options;
  options.Name = "clamscan";
  options.Args = {package.string()};
  options.Dir = dir;
  options.Output = Capture::kStdoutOnly;
  options.AcceptExitStatus = {1};  // clamscan found an infected file
  const CommandOutput run = ExecuteWithTimeout(options, kNoTimeLimit);
  // The report is kept also when clamscan failed or found something: it
  // names what it found.
  if (Status written = log->WriteAndClose(run.output); !written) TLOG_ERROR("无法写入文件:{}", written.error());
  if (run.error) {
    TLOG_ERROR("clamscan扫描执行失败,错误原因:{}", *run.error);
    return Fail("clamscan扫描执行失败");
  }

  errno = 0;
  std::ifstream in(log->path(), std::ios::binary);
  if (!in) {
    TLOG_ERROR("无法打开文件,:open {}: {}", log->path(), ErrnoText(errno));
    return Fail("clamscan扫描无法打开日志文件" + log->path());
  }
  const ClamSummary summary = ReadClamSummary(in);
  ClamScanResult result{VirusScanSummary(summary.start_date, summary.end_date, summary.seconds, summary.scanned,
                                         summary.infected, 0),
                        summary.infected};
  if (run.exit_status == 1 || summary.infected > 0 || !summary.found.empty()) {
    // clamscan names files as it was given them: here, under the package's
    // directory.
    const std::string prefix = dir + "/";
    for (const std::string& file : summary.found) {
      result.infected_files.push_back(file.starts_with(prefix) ? file.substr(prefix.size()) : file);
    }
    // It was given the one package: that is what it found something in.
    if (result.infected_files.empty()) result.infected_files.push_back(package.filename().string());
  }
  return result;
}

void RecordClamScan(CheckContext& ctx, const Result<ClamScanResult>& scan) {
  if (!scan) return ctx.Finish(kStatusFailed, kVerdictExecFailed, "病毒扫描异常, 错误信息为: " + scan.error().what());
  if (scan->infected <= 0 && scan->infected_files.empty()) {
    return ctx.Finish(kStatusClosed, kVerdictPassed, scan->sentence);
  }
  if (scan->infected_files.empty()) return ctx.Fail(scan->sentence);
  ctx.Fail(fmt::format("{}，感染文件：{}", scan->sentence, fmt::join(scan->infected_files, ", ")));
}

void binaryPackageSafeCheck(CheckContext& ctx, const std::string& path) { RecordClamScan(ctx, ClamScan(path)); }

}  // namespace trel
