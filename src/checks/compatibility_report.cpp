/*
 * Turns a finished task's reports into one result code and a details text. checkResult passes each
 * report through checkReport, which records affected packages, saves the page and may add a link,
 * and folds the outcome into a running code. Only after all reports are handled does it compare
 * the collected links with the build's architectures and have the pages verified, because both
 * steps need the complete link list. Mismatches and the lack of any stored page then adjust the
 * code, without lowering a rejection.
 */
#include "checks/compatibility_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "checks/compatibility_abort.h"
#include "checks/compatibility_arch.h"
#include "checks/compatibility_verify.h"
#include "core/logger.h"
#include "core/paths.h"
#include "net/url.h"
#include "store/effect.h"

namespace trel {
namespace {

// Used when a report itself carries code "4", not when the cross-check finds a mismatch.
constexpr const char* kAbnormalPrefix = "兼容性检测报告结果异常";
constexpr const char* kMismatchSentence = "兼容性检测报告与构建的架构或标签不匹配，需人工审核；";
constexpr const char* kNoReportSentence = "兼容性检测没有可用的报告，需人工审核；";

// A finding of a report: a code above "0" ("1" manual review and worse).
bool IsFinding(const std::string& code) { return code > "0"; }

// A finding no mismatch and no missing report may lower: 未通过 or 禁止合入.
bool IsRejection(const std::string& code) { return code == "2" || code == "3"; }

// The report name as a URL path: bytes other than unreserved ones and "/"
// escaped, so a name cannot add a query or a fragment of its own.
std::string EscapeReportPath(const std::string& name) {
  // Slashes stay, so a report in a subdirectory remains reachable: "x86/r 1.html" becomes
  // "x86/r%201.html". A literal "%" becomes "%25".
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The name a report is stored under: the last path element of the name the
// service gave. An empty name stays empty (it cannot be stored, which the
// evaluation counts); a name that names no file of its own ("..", "x/", one
// holding NUL) ends the run, so nothing is ever written outside the report
// directory.
std::string StoredName(const std::string& html_report) {
  // Returning early keeps an empty name from reaching the abort below.
  if (html_report.empty()) return "";
  const std::string name = LastPathElement(html_report);
  if (name.empty() || name.find('\0') != std::string::npos) {
    // Unprintable bytes are spelled out, so a NUL shows as \x00 in the message.
    std::string shown;
    for (unsigned char c : html_report) shown += std::isprint(c) ? std::string(1, c) : fmt::format("\\x{:02x}", c);
    throw CompatibilityAbort(fmt::format("兼容性检测报告文件名无效: \"{}\"", shown));
  }
  return name;
}

// Creates each missing level in turn. Searching from pos + 1 skips a leading slash: "/a/b" makes
// "/a", then "/a/b".
Status MakeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    const size_t slash = dir.find('/', pos + 1);
    path = dir.substr(0, slash);
    pos = slash;
    if (path.empty()) continue;
    // EEXIST is accepted because parents usually exist, but a plain file gives it too; the stat
    // after the loop catches that for the final path.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(fmt::format("mkdir {}: {}", path, std::strerror(errno)));
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(fmt::format("mkdir {}: not a directory", dir));
  return {};
}

Status WriteReport(const std::string& path, const std::string& body) {
  // A link planted under the report's name is not followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  // write() may take only part of the data, so the loop resumes at `done` until the whole body is
  // out.
  size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero progress counts as failure, as retrying could loop forever.
    if (n <= 0) {
      // The reason is saved first because close() may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return Fail(fmt::format("write {}: {}", path, why));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides too.
  if (::close(fd) != 0) return Fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  return {};
}

// The configured address must come without a scheme. If joining fails the link is empty, but
// checkReport still adds its entry, so the report keeps counting.
std::string PublicLink(const Settings& settings, int64_t xflow_id, const std::string& name) {
  Result<std::string> link = JoinUrlPath("https://" + settings.hook.COMPATIBILITY_REPO_URL,
                                         {"api", "hook", "compatibility", std::to_string(xflow_id), name});
  return link.value_or("");
}

}  // namespace

// Has three outcomes: true when stored, false when the download failed, and an error when the
// local store failed. checkReport maps the last two to "-2" and "1". Downloading first means a
// failed download creates no directory.
Result<bool> saveHtml(const std::string& dir, const std::string& url, const std::string& name,
                      const CompatibilityService& service) {
  Result<HttpResponse> page = service.client.Do({"GET", url + "?key=" + service.key, {}, {}});
  if (!page) {
    TLOG_ERROR("{}", page.error().what());
    return false;
  }
  if (Status made = MakeDirs(dir); !made) {
    TLOG_ERROR("Error creating directory: {}", made.error().what());
    return Fail(made.error());
  }
  // An empty name leaves a path ending in "/", which open() refuses, so the report counts as not
  // stored.
  if (Status written = WriteReport(dir + "/" + name, page->body); !written) {
    TLOG_ERROR("Error writing HTML file, reason: {}", written.error().what());
    return Fail(written.error());
  }
  return true;
}

Status GetEffectLists(Db& db, int64_t xflow_id, const std::string& srpm_name, const std::string& tag,
                      const std::string& tag_action, const ReportBody& report) {
  EffectList record;
  record.XflowId = xflow_id;
  record.BuildPackage = srpm_name;
  record.Tag = tag;
  record.TagAction = tag_action;
  record.Arch = report.arch;
  record.EffectList = report.effect_lists;
  return InsertEffect(db, record);
}

ReportOutcome checkReport(const CompatibilityRun& run, const ReportBody& report, const HookParam& param,
                          std::vector<std::string>& links) {
  // Recorded before the download, so the affected packages are kept even if the page cannot be
  // stored. A failed insert does not change the report's outcome.
  if (!report.effect_lists.empty()) {
    (void)GetEffectLists(*run.services.db, param.XflowId, param.SrpmName, param.Tag, param.TagAction, report);
  }
  // With no page to fetch, the service's message takes the link's place. The entry still counts
  // when links are compared with architectures.
  if (report.html_report.empty() && report.compatible_result_code == "-1") {
    links.push_back(report.arch + "||" + report.compatible_result_message);
    return {"-2", false};
  }
  const std::string name = StoredName(report.html_report);
  Result<bool> stored = saveHtml(run.report_dir, run.service.base + "/api/v1/files/" +
                                                     EscapeReportPath(report.html_report),
                                 name, run.service);
  // The first test catches an error, the second a plain false. Neither adds a link, so the link
  // count falls behind the number of reports.
  if (!stored) return {"1", false};
  if (!*stored) return {"-2", false};
  links.push_back(report.arch + "||" + PublicLink(run.services.settings, param.XflowId, name));
  return {report.compatible_result_code, true};
}

std::string FoldReportCode(const std::string& current, const ReportOutcome& report) {
  // An unstored report replaces the code only while there is no finding: "0" then "-2" gives "-2",
  // but "2" then "1" stays "2".
  if (!report.stored) return IsFinding(current) ? current : report.code;
  const std::string& own = report.code;
  // "0" is excluded explicitly because it sorts above "-2"; otherwise a good report would erase
  // the trace of one that could not be fetched.
  return (own != "0" && own != current && own > current) ? own : current;
}

CompatibilityOutcome checkResult(const CompatibilityRun& run, const DataBody& data, const HookParam& param) {
  std::string code = "0";
  std::string prefix;
  std::vector<std::string> links;
  bool any_stored = false;
  for (const ReportBody& report : data.report) {
    const ReportOutcome outcome = checkReport(run, report, param, links);
    any_stored = any_stored || outcome.stored;
    code = FoldReportCode(code, outcome);
    // A report's own "4" becomes "3" here, so that "4" can later mean only a mismatch with the
    // build. Converting inside the loop makes the next report compare against "3".
    if (code == "4") {
      code = "3";
      prefix = kAbnormalPrefix;
    }
  }

  std::vector<std::string> lines;
  // A failed read leaves `lines` empty. With links present the run then aborts below; with none,
  // the counts agree and the missing-report rule decides.
  if (Result<std::vector<std::string>> read = GetTagFramework(run.task_page_url, run.koji_limit)) {
    lines = std::move(*read);
  } else {
    TLOG_ERROR("获取软件包架构失败 {}", read.error().what());
  }
  bool mismatch = false;
  if (links.size() != lines.size()) {
    if (lines.empty()) {
      throw CompatibilityAbort(fmt::format("兼容性检测报告数量({})与软件包架构数量(0)不一致", links.size()));
    }
    // A leading noarch line may cover several reports, so differing counts are accepted.
    // Otherwise, two links against three lines is a mismatch.
    if (lines.front() != kNoarchLine) mismatch = true;
  }
  // Runs even when the counts already differ, and may still abort the evaluation.
  if (verifyCompatibilityRepo(lines, links, param.Tag, run.service) != "0") mismatch = true;

  std::string details;
  if (mismatch) {
    details += kMismatchSentence;
    // A "0" or "1" becomes "4", while "2" and "3" stay and only the sentence is added.
    if (!IsRejection(code)) code = "4";
  }
  if (!any_stored) {
    details += kNoReportSentence;
    // For example, "-2" becomes "1", while a "4" set just above is kept.
    if (!IsFinding(code)) code = "1";
  }
  details += prefix + "兼容性报告网址为：";
  for (size_t i = 0; i < links.size(); ++i) details += (i ? "," : "") + links[i];
  return {code, details};
}

// Codes outside "1" to "4", such as "0" or "-2", fall through to the last return.
std::string CompatibilityVerdict(const std::string& code) {
  if (code == "1" || code == "4") return "需要人工审核";
  if (code == "2") return "未通过";
  if (code == "3") return "禁止合入";
  return "通过";
}

}  // namespace trel
