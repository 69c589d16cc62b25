/*
 * Runs one licence scan in steps: upload a package to get a job id, poll that id, then store the
 * finished job's HTML report and build the summary that links to it. QueryLicenseTaskResult takes
 * the job id from CreateRpmLicenseTask and a path laid out as LicenseReportPath does, and calls
 * saveLicenseDetailHtml itself once the job succeeds. Failures come back as values for the caller
 * to test: an empty job id, an unfinished result or a failed Status.
 */
#include "checks/license/license_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "checks/license/license_response.h"
#include "core/logger.h"
#include "core/paths.h"
#include "net/answer_file.h"
#include "net/multipart_form.h"
#include "net/url.h"
#include "checks/license/license_token.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

// Text from the service or the client with the token masked.
std::string Masked(std::string text, const std::string& token) {
  // An empty token has to leave here: find("") matches at every position, and each replacement
  // would add six characters while the search moves on by six, so the loop would never end.
  if (token.empty()) return text;
  // The search resumes behind the six asterisks just written, so the mask itself is not matched
  // again.
  for (size_t pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + 6)) {
    text.replace(pos, token.size(), "******");
  }
  return text;
}

std::string PublicReportLink(const std::string& repo_host, int64_t xflow_id, const std::string& file_name) {
  const std::string xflow = std::to_string(xflow_id);
  if (Result<std::string> link = JoinUrlPath("https://" + repo_host, {"api", "hook", "license", xflow, file_name})) {
    return *link;
  }
  return fmt::format("https://{}/api/hook/license/{}/{}", repo_host, xflow, file_name);
}

}  // namespace

std::string LicenseClient::Token() const { return token ? token->Get() : std::string(); }

std::string CreateRpmLicenseTask(const LicenseClient& client, const LicensePackage& package,
                                 const std::string& template_uuid) {
  // The file is only checked here; the client opens it again for every
  // attempt and streams it from disk.
  if (const int fd = ::open(package.file.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
    TLOG_ERROR("{}", Plain("Error opening file:", fmt::format("open {}: {}", package.file, std::strerror(errno))));
    return "";
  } else {
    ::close(fd);
  }

  MultipartForm form;
  form.AddField("template_uuid", template_uuid);
  form.AddField("package_name", package.name);
  form.AddField("package_version", package.version);
  // For any other type the form has no package_type field at all.
  if (package.type == "deb") form.AddField("package_type", package.type);
  form.AddFile("file", fs::path(package.file).filename().string(), package.file);

  Result<std::string> url = JoinUrlPath(client.hook.LICENSE_ADDRESS, {"/passive_scan/package_scan"});
  if (!url) {
    TLOG_ERROR("{}", Plain(url.error()));
    return "";
  }
  // One copy of the token serves both the header and the masking below: a refresh during the
  // upload cannot make Masked look for a different token than the one sent.
  const std::string token = client.Token();
  HttpRequest request{"POST", *url, {{"Access-Token", "Bearer " + token}, {"Content-Type", form.ContentType()}}, ""};
  request.stream = form.Body();
  Result<HttpResponse> answer = client.http.Do(request);
  if (!answer) {
    TLOG_ERROR("{}", Plain("Error sending request:", Masked(answer.error().what(), token)));
    return "";
  }
  if (answer->status != 200) return "";
  Result<LicenseResponse> job = DecodeLicenseResponse(answer->body);
  if (!job) {
    TLOG_ERROR("{}", Plain("decoding create job error:", job.error()));
    return "";
  }
  // HTTP status 200 alone does not mean a job exists; the service reports a refusal through a
  // non-zero code in the body.
  if (job->code != 0) {
    TLOG_ERROR("{}", Plain("Get License Task failed, reason: ", Masked(job->msg, token)));
    return "";
  }
  return job->data.job_id;
}

LicenseQueryResult QueryLicenseTaskResult(const LicenseClient& client, const std::string& job_id,
                                          const std::string& report_path, int64_t xflow_id,
                                          const LicenseTiming& timing) {
  // The steady clock keeps the limit unaffected by changes of the system time. It is tested only
  // before a query, so a request already under way, or the report download, can run past it.
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  const std::string token = client.Token();  // not refreshed while polling
  // The job id comes from the service: it names one path segment, never
  // another resource of the service (which would get the token too).
  Result<std::string> url =
      job_id.empty() || job_id == "." || job_id == ".." || job_id.find('/') != std::string::npos
          ? Result<std::string>(Fail(fmt::format("job id \"{}\" is not one path segment", job_id)))
          : JoinUrlPath(client.hook.LICENSE_ADDRESS, {"package_result", job_id});
  if (!url) {
    TLOG_ERROR("{}", Plain(url.error()));
    return {};
  }
  const HttpRequest request{"GET", *url, {{"Access-Token", token}}, ""};

  // Only a 200 answer with code 0 has its job status judged. Another HTTP status, or a job still
  // running, waits and asks again; a failed request, an undecodable body or a non-zero code ends
  // the polling with an empty result. With the default 10 minutes and 10 seconds this makes about
  // 60 queries, fewer when answers are slow.
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) return {"任务查询超时，请联系Orlen处理", "", false};
    Result<HttpResponse> answer = client.http.Do(request);
    if (!answer) {
      TLOG_ERROR("{}", Plain("Error sending query license task result request:", Masked(answer.error().what(), token)));
      return {};
    }
    if (answer->status == 200) {
      Result<LicenseResponse> job = DecodeLicenseResponse(answer->body);
      if (!job) return {};
      if (job->code != 0) {
        TLOG_ERROR("{}", Plain("Get License Result Response failed, reason: ", Masked(job->msg, token)));
        return {};
      }
      const LicenseResponseData& data = job->data;
      if (data.status == "success") {
        // The report is stored before the link to it is built, so a summary never goes out for a
        // report that could not be saved.
        if (Status saved = saveLicenseDetailHtml(report_path, data.html_download_URL, client); !saved) {
          TLOG_ERROR("{}", Plain("Download License Report HTML failed, reason: ", Masked(saved.error().what(), token)));
          return {"获取License报告超时，请联系Orlen处理", "", false};
        }
        // The link is made of the workflow id and the last element of the path, the same two parts
        // that LicenseReportPath puts below the report directory. A change to that layout has to
        // be made here too.
        const std::string link =
            PublicReportLink(client.hook.COMPATIBILITY_REPO_URL, xflow_id, fs::path(report_path).filename().string());
        // `finished` says that the job ended, not that the package passed: data.result may still
        // be "NotPass".
        return {LicenseHookResult(data.summary, link, data.detail_url), data.result, true};
      }
      if (data.status == "failed") {
        return {fmt::format("License检测失败({})，请联系Orlen处理", data.failed_reason), "", false};
      }
    }
    std::this_thread::sleep_for(timing.wait);
    TLOG_DEBUG("获取 {} 流程软件包的许可证中,任务id为 {} ", xflow_id, job_id);
  }
}

// For workflow 42, name "foo", version "1.0" and time 1700000000 the path ends in
// 42/foo-1.0-1700000000.html. The same package asked for twice within one second gets the same
// path.
std::string LicenseReportPath(int64_t xflow_id, const std::string& name, const std::string& version,
                              std::time_t now) {
  const std::string file = LastPathElement(fmt::format("{}-{}-{}.html", name, version, static_cast<int64_t>(now)));
  return (fs::path(Paths::LicenseReportDir()) / std::to_string(xflow_id) / file).string();
}

Status saveLicenseDetailHtml(const std::string& report_path, const std::string& download_url,
                             const LicenseClient& client) {
  // The name carries the package's own name and version: it must be one
  // plain element directly inside a workflow directory of the report tree.
  const fs::path path(report_path);
  const fs::path dir = path.parent_path();
  const std::string name = path.filename().string();
  // With R as the report directory, R/42/a.html is accepted, while R/42/sub/a.html is refused
  // because the parent of its directory is R/42. The tests on dir.filename() are needed as well:
  // in R/../a.html the parent of "R/.." is R, which would pass the comparison. A NUL character is
  // refused because system calls would cut the path there.
  if (report_path.find('\0') != std::string::npos || name.empty() || name == "." || name == ".." ||
      dir.parent_path().lexically_normal() != fs::path(Paths::LicenseReportDir()).lexically_normal() ||
      dir.filename() == ".." || dir.filename() == ".") {
    return Fail(fmt::format("report path {} is outside the licence report directory", report_path));
  }

  // The report streams into a temporary file beside its place (bounded by
  // the client's limit for downloads), which replaces the report once whole.
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The mode is set explicitly because create_directories is subject to the umask and leaves an
  // existing directory's mode as it is.
  if (!ec) fs::permissions(dir, fs::perms(0755), ec);
  if (ec) {
    const Error error(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
    TLOG_ERROR("{}", Plain("Error creating directory:", error));
    return Fail(error);
  }
  Result<AnswerFile> file = AnswerFile::Create(dir.string());
  if (!file) {
    TLOG_ERROR("{}", Plain("Error writing HTML file, reason:", file.error()));
    return Fail(file.error());
  }
  HttpRequest request{"GET", download_url, {{"Access-Token", client.Token()}}, ""};
  // The request holds only a pointer to `file`, which therefore has to live until Do returns.
  request.answer_to = &*file;
  Result<HttpResponse> answer = client.http.Do(request);
  if (!answer) {
    // Only a failure to write locally is logged here; a failed download is left to the caller,
    // which gets the error in both cases.
    if (file->write_failed()) TLOG_ERROR("{}", Plain("Error writing HTML file, reason:", answer.error()));
    return Fail(answer.error());
  }
  if (Status committed = file->Commit(path.string()); !committed) {
    TLOG_ERROR("{}", Plain("Error writing HTML file, reason:", committed.error()));
    return committed;
  }
  return {};
}

}  // namespace trel
