/*
 * Checks report pages against the build by downloading one page per expected architecture and
 * reading its labelled items. The expected architectures come from the build's lines, or from the
 * links themselves for a noarch build. Each link's target is reduced to a file name and rebuilt as
 * a download URL on the service, so the pages are read from there and not from the public link. A
 * difference turns the result to "4", while input that cannot be read ends the check with an
 * exception.
 */
#include "checks/compatibility/compatibility_verify.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "checks/compatibility/compatibility_abort.h"
#include "net/url.h"
#include "report/compatibility_page.h"

namespace trel {
namespace {

// The trailing space belongs to the marker, so the architecture starts right after it.
constexpr std::string_view kBuildArch = "Build Arch: ";

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both hex digits must be present: "%41" gives "A", while "%4" or "%zz" rejects the whole
    // text.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The path of a link target: of the address, or of the text itself when it
// is a bare reference. Nothing when it is neither.
std::optional<std::string> TargetPath(const std::string& target) {
  // A full address is tried first. Text with "://" that did not parse is refused, so a broken
  // address is not mistaken for a bare path.
  if (Result<Url> url = ParseUrl(target)) return url->path;
  if (target.find("://") != std::string::npos) return std::nullopt;
  if (std::any_of(target.begin(), target.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  return target.substr(0, target.find_first_of("?#"));
}

// The last element of a slash-separated path; "." for an empty one.
std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes are already gone here: "a/b/" gives "b", and "//" gives "/".
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Without "||" the whole entry counts as the architecture.
std::string ArchOf(const std::string& link) { return link.substr(0, link.find("||")); }

// Takes only the second field: "x86_64||r.html||z" gives "r.html".
std::string TargetOf(const std::string& link) {
  const size_t first = link.find("||");
  if (first == std::string::npos) return "";
  const size_t start = first + 2;
  const size_t next = link.find("||", start);
  return link.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

std::vector<std::string> ExpectedArchs(const std::vector<std::string>& lines, const std::vector<std::string>& links) {
  std::vector<std::string> out;
  // One noarch line stands for any number of reports, so each link supplies its own expected
  // architecture.
  if (lines.size() == 1 && lines[0] == kNoarchLine) {
    for (const std::string& link : links) out.push_back(ArchOf(link));
    return out;
  }
  for (const std::string& line : lines) {
    const size_t at = line.find(kBuildArch);
    if (at == std::string::npos) throw CompatibilityAbort(fmt::format("架构信息格式错误: {}", line));
    out.push_back(line.substr(at + kBuildArch.size()));
  }
  return out;
}

}  // namespace

std::string ReplaceHtmlUrl(const std::string& target, const std::string& base) {
  const std::optional<std::string> path = TargetPath(target);
  if (!path) return "";
  // Decoding precedes the split, so an escaped slash separates too: "a%2Fb.html" leads to
  // "b.html".
  const std::optional<std::string> decoded = PercentDecode(*path);
  if (!decoded) return "";
  Result<std::string> url = JoinUrlPath(base + "/api/v1/files/", {BaseName(*decoded)});
  return url ? *url : "";
}

std::string verifyCompatibilityRepo(const std::vector<std::string>& arch_lines, const std::vector<std::string>& links,
                                    const std::string& tag, const CompatibilityService& service) {
  const std::vector<std::string> expected = ExpectedArchs(arch_lines, links);
  std::map<std::string, std::string> target_of;
  // If two links share an architecture, the later target replaces the earlier one.
  for (const std::string& link : links) target_of[ArchOf(link)] = TargetOf(link);

  // Once "4", the result is not reset, but the loop goes on, so a later page can still throw.
  std::string result = "0";
  for (const std::string& arch : expected) {
    const auto it = target_of.find(arch);
    // An architecture without a link continues with an empty target instead of being skipped.
    const std::string url = ReplaceHtmlUrl(it == target_of.end() ? "" : it->second, service.base) + "?key=" +
                            service.key;
    Result<HttpResponse> page = service.client.Do({"GET", url, {}, {}});
    if (!page) throw CompatibilityAbort(fmt::format("获取兼容性检测报告失败: {}", page.error().what()));
    Result<std::vector<ReportPageItem>> items = ReadReportPageItems(page->body);
    if (!items) throw CompatibilityAbort(fmt::format("解析兼容性检测报告失败: {}", items.error().what()));
    for (const ReportPageItem& item : *items) {
      if (item.label.empty() || item.value.empty()) continue;
      if (item.label == "系统架构") {
        if (item.value != arch) result = "4";
      } else if (item.label == "操作类型") {
        // Compares the text between the first and second ": ". For tag "v1", "x: v1-build: y"
        // yields "v1-build" and matches.
        const size_t sep = item.value.find(": ");
        if (sep == std::string::npos) throw CompatibilityAbort(fmt::format("操作类型格式错误: {}", item.value));
        const size_t start = sep + 2;
        const size_t next = item.value.find(": ", start);
        const std::string target =
            item.value.substr(start, next == std::string::npos ? std::string::npos : next - start);
        if (target != tag + "-build") result = "4";
      }
    }
  }
  return result;
}

}  // namespace trel
