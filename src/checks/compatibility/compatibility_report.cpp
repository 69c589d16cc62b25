#include "checks/compatibility/compatibility_report.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "checks/compatibility/compatibility_abort.h"
#include "checks/compatibility/compatibility_arch.h"
#include "checks/compatibility/compatibility_verify.h"
#include "core/logger.h"
#include "core/paths.h"
#include "net/answer_file.h"
#include "net/url.h"
#include "store/effect.h"

namespace trel {
namespace {

constexpr const char* kAbnormalPrefix = "兼容性检测报告结果异常";
constexpr const char* kMismatchSentence = "兼容性检测报告与构建的架构或标签不匹配，需人工审核；";
constexpr const char* kNoReportSentence = "兼容性检测没有可用的报告，需人工审核；";

// A finding of a report: a code above "0" ("1" manual review and worse).
bool IsFinding(const std::string& code) { return code > "0"; }

// A finding no mismatch and no missing report may lower: 未通过 or 禁止合入.
bool IsRejection(const std::string& code) { return code == "2" || code == "3"; }

// The report name as a URL path: bytes other than unreserved ones and "/"
// escaped, so a name cannot add a query or a fragment of its own, and the
// dots of a "." or ".." element too, so it cannot step out of the files
// path either.
std::string EscapeReportPath(const std::string& name) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string element = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (element == "." || element == "..") {
      out += element == "." ? "%2E" : "%2E%2E";
    } else {
      for (unsigned char c : element) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
          out.push_back(static_cast<char>(c));
        } else {
          out += fmt::format("%{:02X}", c);
        }
      }
    }
    if (slash == std::string::npos) return out;
    out.push_back('/');
    start = slash + 1;
  }
}

// The name a report is stored under: the last element of the name the
// service gave, trailing slashes ignored ("x86/r.html/" is stored as
// "r.html"). A name that leaves no file name of its own ("", ".", "..", "/")
// gives the empty name: the report is still fetched and then cannot be
// stored, which the evaluation counts. A name holding NUL ends the run.
std::string StoredName(const std::string& html_report) {
  if (html_report.find('\0') != std::string::npos) {
    std::string shown;
    for (unsigned char c : html_report) shown += std::isprint(c) ? std::string(1, c) : fmt::format("\\x{:02x}", c);
    throw CompatibilityAbort(fmt::format("兼容性检测报告文件名无效: \"{}\"", shown));
  }
  std::string_view name = html_report;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return LastPathElement(name);
}

Status MakeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    const size_t slash = dir.find('/', pos + 1);
    path = dir.substr(0, slash);
    pos = slash;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(fmt::format("mkdir {}: {}", path, std::strerror(errno)));
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(fmt::format("mkdir {}: not a directory", dir));
  return {};
}

std::string PublicLink(const Settings& settings, int64_t xflow_id, const std::string& name) {
  Result<std::string> link = JoinUrlPath("https://" + settings.hook.COMPATIBILITY_REPO_URL,
                                         {"api", "hook", "compatibility", std::to_string(xflow_id), name});
  return link.value_or("");
}

}  // namespace

Result<bool> saveHtml(const std::string& dir, const std::string& url, const std::string& name,
                      const CompatibilityService& service) {
  // The page streams into a temporary file of the directory (bounded by the
  // client's limit for downloads), which becomes the report once whole.
  if (Status made = MakeDirs(dir); !made) {
    TLOG_ERROR("Error creating directory: {}", made.error().what());
    return Fail(made.error());
  }
  Result<AnswerFile> file = AnswerFile::Create(dir);
  if (!file) {
    TLOG_ERROR("Error writing HTML file, reason: {}", file.error().what());
    return Fail(file.error());
  }
  HttpRequest request{"GET", url + "?key=" + service.key, {}, {}};
  request.answer_to = &*file;
  Result<HttpResponse> page = service.client.Do(request);
  if (!page && file->write_failed()) {
    TLOG_ERROR("Error writing HTML file, reason: {}", page.error().what());
    return Fail(page.error());
  }
  if (!page) {
    TLOG_ERROR("{}", page.error().what());
    return false;
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    const Error error(fmt::format("report name \"{}\" names no file of the directory", name));
    TLOG_ERROR("Error writing HTML file, reason: {}", error.what());
    return Fail(error);
  }
  if (Status committed = file->Commit(dir + "/" + name); !committed) {
    TLOG_ERROR("Error writing HTML file, reason: {}", committed.error().what());
    return Fail(committed.error());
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
  if (!report.effect_lists.empty()) {
    (void)GetEffectLists(*run.services.db, param.XflowId, param.SrpmName, param.Tag, param.TagAction, report);
  }
  if (report.html_report.empty() && report.compatible_result_code == "-1") {
    links.push_back(report.arch + "||" + report.compatible_result_message);
    return {"-2", false};
  }
  const std::string name = StoredName(report.html_report);
  Result<bool> stored = saveHtml(run.report_dir, run.service.base + "/api/v1/files/" +
                                                     EscapeReportPath(report.html_report),
                                 name, run.service);
  if (!stored) return {"1", false};
  if (!*stored) return {"-2", false};
  links.push_back(report.arch + "||" + PublicLink(run.services.settings, param.XflowId, name));
  return {report.compatible_result_code, true};
}

std::string FoldReportCode(const std::string& current, const ReportOutcome& report) {
  if (!report.stored) return IsFinding(current) ? current : report.code;
  const std::string& own = report.code;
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
    if (code == "4") {
      code = "3";
      prefix = kAbnormalPrefix;
    }
  }

  std::vector<std::string> lines;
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
    if (lines.front() != kNoarchLine) mismatch = true;
  }
  if (verifyCompatibilityRepo(lines, links, param.Tag, run.service) != "0") mismatch = true;

  std::string details;
  if (mismatch) {
    details += kMismatchSentence;
    if (!IsRejection(code)) code = "4";
  }
  if (!any_stored) {
    details += kNoReportSentence;
    if (!IsFinding(code)) code = "1";
  }
  details += prefix + "兼容性报告网址为：";
  for (size_t i = 0; i < links.size(); ++i) details += (i ? "," : "") + links[i];
  return {code, details};
}

std::string CompatibilityVerdict(const std::string& code) {
  if (code == "1" || code == "4") return "需要人工审核";
  if (code == "2") return "未通过";
  if (code == "3") return "禁止合入";
  return "通过";
}

}  // namespace trel
