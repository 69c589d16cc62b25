/*
 * Moves the reading of package headers and the unpacking of archives into processes run by the
 * check host. In the service, IsolatePreparation installs two functions that send a job name with
 * text arguments through RunJob and decode the CBOR payload that comes back. In the run's process,
 * RunPreparationJob does the work and writes that payload. The two sides agree only through the
 * job names, the argument order and the JSON keys, so these must change together.
 */
#include "app/isolated_preparation.h"

#include <nlohmann/json.hpp>

#include "app/check_channel.h"
#include "app/isolated_checks.h"
#include "core/exit_process.h"
#include "core/logger.h"
#include "pipeline/archive_extract.h"
#include "pkg/pack_info.h"

namespace trel {

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PackInfo, Packager, Name, Version, Release, Summary, URL, Description, Files,
                                   License, Signature, SpecFile)

namespace {

constexpr const char* kPackInfoJob = "pack_info";
constexpr const char* kExtractJob = "extract";

// RunJob dereferences both pointers untested: IsolatePreparation must set them before a job runs,
// and both objects must outlive every job.
const CheckHost* g_host = nullptr;
const Settings* g_settings = nullptr;

std::string Cbor(const nlohmann::json& j) {
  const std::vector<uint8_t> bytes = nlohmann::json::to_cbor(j);
  return std::string(bytes.begin(), bytes.end());
}

// The kind crosses as its enum number, so that ErrorOf can rebuild the same error in the service.
nlohmann::json ErrorJson(const Error& e) { return {{"kind", static_cast<int>(e.kind())}, {"message", e.what()}}; }
Error ErrorOf(const nlohmann::json& j) {
  return Error(static_cast<ErrorKind>(j.at("kind").get<int>()), j.at("message").get<std::string>());
}

// Runs the job through the host; the payload it answered, or why there is
// none (logged at error level).
Result<std::string> RunJob(const std::string& job, std::vector<std::string> args, std::string_view subject,
                           int64_t time_seconds) {
  // The check, row, database and token stay empty; `job` selects the work instead.
  CheckRequest request;
  request.job = job;
  request.args = std::move(args);
  request.settings = *g_settings;
  request.limits = CheckLimitsOf(g_settings->hook);
  // Zero keeps the limit from the settings; a positive value replaces it, even with a longer one.
  if (time_seconds > 0) request.limits.time_seconds = time_seconds;
  const RunEnd end = g_host->Run(request, LogRunLine);
  if (end.how == RunEnd::How::kExited && end.code == 0 && end.answer.payload) return *end.answer.payload;
  if (end.host_gone) {
    TLOG_ERROR("{}: {}; the service ends so that it starts again with a new one", subject, end.host_error);
    ExitProcess(1);
  }
  // With the subject "unpacking", a crash reads "unpacking ended by signal 11".
  const std::string reason = CutShortReason(end, request.limits, subject);
  TLOG_ERROR("{}: {}", LogSafe(request.args.empty() ? "" : request.args[0]), reason);
  return Fail(reason);
}

Result<PackInfo> ReadPackInfoIsolated(const std::string& path) {
  Result<std::string> answer = RunJob(kPackInfoJob, {path}, "reading the package header", 0);
  try {
    if (answer) {
      const nlohmann::json j = nlohmann::json::from_cbor(*answer);
      // An error the reader itself met passes through unchanged. A run cut short or an undecodable
      // answer falls through to the general message at the end.
      if (j.contains("error")) return Fail(ErrorOf(j.at("error")));
      return j.at("info").get<PackInfo>();
    }
  } catch (const std::exception& e) {
    TLOG_ERROR("reading the package header of {}: unreadable answer: {}", LogSafe(path), e.what());
  }
  // As the reader on the thread fails.
  return Fail("获取软件包信息失败, 软件包为：" + path);
}

ExtractResult ExtractIsolated(const std::string& archive, const std::string& target,
                              std::optional<std::chrono::steady_clock::time_point> deadline,
                              const UnpackLimits& limits) {
  // -1 stands for no deadline, and a time of 0 leaves the settings' limit in force.
  int64_t deadline_ms = -1, time_seconds = 0;
  if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    // A deadline already past must become 0: a negative number would be read in the run as no
    // deadline. With 2500 ms left, the run is sent 2500 and its process gets 2500 / 1000 + 5 = 7
    // s.
    deadline_ms = std::max<int64_t>(left.count(), 0);
    time_seconds = deadline_ms / 1000 + 5;  // the extraction stops itself at the deadline; this is the backstop
  }
  Result<std::string> answer =
      RunJob(kExtractJob,
             {archive, target, std::to_string(deadline_ms), std::to_string(limits.max_bytes),
              std::to_string(limits.max_entries), std::to_string(limits.max_depth)},
             "unpacking", time_seconds);
  ExtractResult result;
  if (!answer) {
    // Keeps the error's kind and puts the archive's name in front of its message.
    result.error = Error(answer.error().kind(), "unpacking " + archive + ": " + answer.error().what());
    return result;
  }
  try {
    const nlohmann::json j = nlohmann::json::from_cbor(*answer);
    j.at("listing").get_to(result.listing);
    j.at("written").get_to(result.written);
    j.at("refused").get_to(result.refused);
    j.at("skipped_links").get_to(result.skipped_links);
    j.at("timed_out").get_to(result.timed_out);
    j.at("limit_crossed").get_to(result.limit_crossed);
    if (j.contains("error")) result.error = ErrorOf(j.at("error"));
  } catch (const std::exception& e) {
    // Drops fields decoded before the exception, so the caller gets the error without a partial
    // listing.
    result = ExtractResult{};
    result.error = Error(ErrorKind::kMalformed, std::string("unpacking " + archive + ": unreadable answer: ") + e.what());
  }
  return result;
}

}  // namespace

void IsolatePreparation(const CheckHost& host, const Settings& settings) {
  g_host = &host;
  g_settings = &settings;
  SetPackInfoReader(&ReadPackInfoIsolated);
  SetExtractRunner(&ExtractIsolated);
}

// Returns false without writing anything when the job is unknown or its argument count is wrong.
bool RunPreparationJob(const CheckRequest& request, int answer_fd) {
  nlohmann::json answer;
  if (request.job == kPackInfoJob && request.args.size() == 1) {
    Result<PackInfo> info = ReadPackInfoHere(request.args[0]);
    answer = info ? nlohmann::json{{"info", *info}} : nlohmann::json{{"error", ErrorJson(info.error())}};
  } else if (request.job == kExtractJob && request.args.size() == 6) {
    const int64_t deadline_ms = std::stoll(request.args[2]);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Rebuilds the deadline from the time that was left, so the process's own start-up is not
    // counted against it.
    if (deadline_ms >= 0) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    const UnpackLimits limits{std::stoll(request.args[3]), std::stoll(request.args[4]), std::stoll(request.args[5])};
    const ExtractResult r = ExtractPackageHere(request.args[0], request.args[1], deadline, limits);
    answer = {{"listing", r.listing},     {"written", r.written},     {"refused", r.refused},
              {"skipped_links", r.skipped_links}, {"timed_out", r.timed_out}, {"limit_crossed", r.limit_crossed}};
    // The error is added beside the counts and listing, so what was unpacked before it is still
    // reported.
    if (r.error) answer["error"] = ErrorJson(*r.error);
  } else {
    return false;
  }
  return WritePayloadFrame(answer_fd, Cbor(answer));
}

}  // namespace trel
