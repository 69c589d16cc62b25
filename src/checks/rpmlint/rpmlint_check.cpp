#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "checks/checks.h"
#include "checks/rpmlint/rpmlint_log.h"
#include "core/logger.h"
#include "core/paths.h"
#include "exec/command_text.h"
#include "exec/execute.h"
#include "exec/sandbox.h"

namespace trel {
namespace {

// What rpmlint is given besides the package, in a private directory made for
// the run and removed after it.
//
// rpmlint loads a *.rpmlintrc or *-rpmlintrc lying beside the package it is
// given, and that file can filter any finding away. Whoever can put a file
// into the workflow's directory (another package of the workflow, the
// uploader) could so pass their own package. rpmlint is therefore always
// given an empty rpmlintrc of the service's own and loads nothing from the
// package's directory.
//
// rpmlint also expands "*" and "?" in its file arguments as patterns: a
// package named foo[1]*.src.rpm would match no file at all, and rpmlint,
// checking nothing, would find no error. A name holding a pattern character
// is therefore handed over as a link with a plain name in the private
// directory.
class RpmlintInputs {
 public:
  explicit RpmlintInputs(const std::string& package) {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "trel-hook-rpmlint-XXXXXX").string();
    if (ec) pattern = "/tmp/trel-hook-rpmlint-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      error_ = fmt::format("mkdtemp {}: {}", pattern, ErrnoText(errno));
      return;
    }
    dir_ = pattern;
    rpmlintrc_ = dir_ + "/empty-config";
    const int fd = ::open(rpmlintrc_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      error_ = fmt::format("open {}: {}", rpmlintrc_, ErrnoText(errno));
      return;
    }
    ::close(fd);
    package_ = package;
    std::string name = LastPathElement(package);
    if (name.find_first_of("*?[") != std::string::npos) {
      std::replace_if(name.begin(), name.end(), [](char c) { return c == '*' || c == '?' || c == '['; }, '_');
      package_ = dir_ + "/" + name;
      if (::symlink(package.c_str(), package_.c_str()) != 0) {
        error_ = fmt::format("symlink {}: {}", package_, ErrnoText(errno));
        package_.clear();
      }
    }
  }
  ~RpmlintInputs() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  RpmlintInputs(const RpmlintInputs&) = delete;
  RpmlintInputs& operator=(const RpmlintInputs&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& rpmlintrc() const { return rpmlintrc_; }
  // The path rpmlint is given for the package.
  const std::string& package() const { return package_; }

 private:
  std::string dir_, rpmlintrc_, package_, error_;
};

// Replaces `path` with a file (0644) holding `text`. The text goes to a new
// file beside it first, which is then renamed over the old one: a link left
// at the report's name is replaced, never written through.
Status WriteReport(const std::string& path, const std::string& text) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
  std::string failure;
  if (::fchmod(fd, 0644) != 0) failure = fmt::format("chmod {}: {}", temp, ErrnoText(errno));
  for (size_t done = 0; failure.empty() && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = fmt::format("write {}: {}", temp, ErrnoText(errno));
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && failure.empty()) failure = fmt::format("close {}: {}", temp, ErrnoText(errno));
  if (failure.empty() && ::rename(temp.c_str(), path.c_str()) != 0) {
    failure = fmt::format("rename {}: {}", path, ErrnoText(errno));
  }
  if (!failure.empty()) {
    ::unlink(temp.c_str());
    return Fail(failure);
  }
  return Ok();
}

// Output kept from one run. A report cut at it has lost its summary: the
// check then ends as for any report it cannot judge.
constexpr size_t kRpmlintOutputCap = size_t{256} << 20;

}  // namespace

void HookRpmlintCheck(const HookParam& param, CheckContext& ctx) {
  TLOG_INFO("start {} rpmlint check", param.XflowId);
  if (param.SrpmName.find(".deb") != std::string::npos) return ctx.Pass("deb包不进行rpmlint检测");

  // foo-1.0-1.src.rpm is reported in foo-1.0-1.src.txt beside the package.
  const std::string package_name = LastPathElement(param.SrpmName);
  if (package_name.size() < 4) {
    throw std::length_error(fmt::format("package name \"{}\" is too short for a report name", param.SrpmName));
  }
  const std::string directory = std::filesystem::path(param.FilePath).parent_path().string();
  const std::string report = directory + "/" + package_name.substr(0, package_name.size() - 4) + ".txt";
  if (report == param.FilePath) throw std::invalid_argument(fmt::format("report {} would replace the package", report));

  const RpmlintInputs inputs(param.FilePath);
  if (!inputs.ok()) {
    TLOG_ERROR("执行rpmlint失败, {}", inputs.error());
    return ctx.Finish(kStatusFailed, kVerdictExecFailed, "rpmlint执行失败");
  }
  const CmdOptions options{.Name = "rpmlint",
                           .Args = {"--rpmlintrc", inputs.rpmlintrc(), inputs.package()},
                           .Dir = directory,
                           // Everything rpmlint prints, however long its lines.
                           .Output = Capture::kCombinedBytes,
                           .AcceptExitStatus = {64},  // rpmlint found errors
                           .MaxOutputBytes = kRpmlintOutputCap};
  // rpmlint parses the spec like rpmbuild (its %(...) run): sandboxed, it
  // reads the package's directory and writes nowhere of the host.
  SandboxPolicy policy{.readable = {directory, std::filesystem::path(inputs.rpmlintrc()).parent_path().string()}};
  // The keys rpmlint checks signatures against: the rpm database of the
  // service's user (Debian's rpm keeps it in $HOME/.rpmdb), read-only, and
  // nothing else of that home.
  CmdOptions linted = options;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    const std::string rpmdb = std::string(home) + "/.rpmdb";
    std::error_code ec;
    if (std::filesystem::is_directory(rpmdb, ec)) {
      policy.readable.push_back(rpmdb);
      linted.Env.push_back(std::string("HOME=") + home);
    }
  }
  const Result<CmdOptions> boxed = Sandboxed(linted, policy);
  if (!boxed) {
    TLOG_ERROR("执行rpmlint失败, {}", boxed.error().what());
    return ctx.Finish(kStatusFailed, kVerdictExecFailed, "rpmlint执行失败");
  }
  const CommandOutput run = ExecuteWithTimeout(*boxed, kNoTimeLimit);
  // A program that did not start leaves an empty report, which has no summary.
  if (run.started && run.error) {
    TLOG_ERROR("执行rpmlint失败, {}", run.error->what());
    return ctx.Finish(kStatusFailed, kVerdictExecFailed, "rpmlint执行失败");
  }

  if (const Status written = WriteReport(report, run.output); !written) {
    TLOG_ERROR("rpmlint日志保存失败, {}", written.error().what());
    return ctx.Finish(kStatusFailed, kVerdictExecFailed, "rpmlint日志保存失败");
  }
  // A report that is not rpmlint's whole output, or cannot be read back whole,
  // ends through the recovery wrapper: its last line need not be rpmlint's
  // summary.
  if (run.output_cut) {
    throw std::runtime_error(fmt::format("rpmlint output in {} was cut at {} bytes", report, run.output.size()));
  }
  const Result<RpmlintLog> log = ParseRpmlintLog(report);
  if (!log) throw std::runtime_error(log.error().what());

  const auto count = [&](const char* word) {
    const auto it = log->counts.find(word);
    return it == log->counts.end() ? std::string() : it->second;
  };
  const std::string errors = count("errors");
  // rpmlint ends with 64 only when it printed errors; a summary that counts
  // none then is not rpmlint's own.
  if (run.exit_status == 64 && (errors.empty() || errors == "0")) {
    throw std::runtime_error(
        fmt::format("rpmlint ended with status 64 but the last line of {} counts no errors", report));
  }
  const std::string details =
      fmt::format("软件包存在错误问题：{} 个，警告问题：{} 个, 报错详情:{}", errors, count("warnings"), log->detail);
  if (errors.empty() || errors == "0") return ctx.Finish(kStatusClosed, kVerdictPassed, details);
  ctx.Finish(kStatusFailed, kVerdictNotPassed, details);
}

}  // namespace trel
