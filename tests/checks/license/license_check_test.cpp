// HookLicenseCheck against a stand-in licence service: every verdict of the
// check, the upload form and its streaming, the token forms, the packing of
// Debian and upstream-patch trees with the real tar, the template table, the
// summary JSON and the stored report.

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checks/check_table.h"
#include "checks/check_context.h"
#include "checks/license/license_check.h"
#include "checks/license/license_response.h"
#include "checks/license/license_task.h"
#include "checks/license/license_template.h"
#include "exec/execute.h"
#include "license_stand_in.h"
#include "net/http_client.h"
#include "pipeline/check_guard.h"
#include "checks/license/license_token.h"
#include "support/files.h"
#include "support/hook_fixture.h"
#include "support/log_capture.h"
#include "support/rpm_builder.h"
#include "support/small_stack.h"
#include "support/wait_for.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StandInAnswer;

// Distinctive on purpose, so that searching the captured log for it cannot match by accident.
constexpr const char* kToken = "tok-S3cr3t-4711";

// Short waits keep the retrying cases quick. The attempt limit of 1500 ms lies below the 2500 ms
// delay of the slow answers. max_retries is left at its default, and the cases below see four
// uploads when all attempts fail.
HttpClient::Options FastPolicy() {
  HttpClient::Options o;
  o.attempt_timeout = 1500ms;
  o.wait_min = 5ms;
  o.wait_max = 20ms;
  o.note_on_stderr = false;
  return o;
}

// The id goes into the JSON unescaped, so it must hold no quotes or backslashes.
std::string Job(const std::string& id) { return R"({"code":0,"data":{"job_id":")" + id + R"("},"msg":""})"; }

std::string Running() { return R"({"code":0,"data":{"status":"running"}})"; }

class LicenseCheckTest : public testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    // A skip or a failed ASSERT in the base SetUp returns only from that function, so both are
    // tested before services_ is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    services_.settings.hook.LICENSE_ADDRESS = service_.Url();
    services_.settings.hook.COMPATIBILITY_REPO_URL = "repo.example.com";
    // The blank after the comma is deliberate: the second name has to match without it.
    services_.settings.hook.LICENSE_INHOUSE_PACKAGES = "inhouse-a, hello-inhouse";
    services_.http = std::make_shared<HttpClient>(FastPolicy());
    services_.license_token = std::make_shared<LicenseToken>();
    services_.license_token->Set(kToken);
  }

  std::string Success(const std::string& result, const std::string& summary) {
    // summary is JSON text inside a string, not a nested object. "extra" is a field the check has
    // no use for and must tolerate, and the ampersand in detail_url shows how the stored details
    // escape it.
    nlohmann::json data = {{"status", "success"},
                           {"result", result},
                           {"summary", summary},
                           {"detail_url", "https://scan.example/detail/J1?a=1&b=2"},
                           {"html_download_URL", service_.Url("/report/J1.html")},
                           {"extra", 5}};
    return nlohmann::json{{"code", 0}, {"data", data}}.dump();
  }

  // A running row whose package is `srpm` in the hook directory (a plain
  // file unless a real package is dropped there).
  HookParam Param(const std::string& srpm, const std::string& type = "stock", const std::string& commerce = "") {
    HookTaskList row = Row(7, type, srpm, "HookLicenseCheck");
    row.Status = kStatusRunning;
    row.IsCommerce = commerce;
    // A recognisable text, so a test can tell that the details were kept and not rewritten.
    row.HookDetails = "untouched";
    row.ProductId = 3;
    // The id has to be set before prepareHookParam, because VerdictOf later finds the row through
    // the id in the parameters.
    row.Id = AddRow(row);
    HookParam param = prepareHookParam(row);
    // Writes a dummy only when nothing is there, so a real package must be copied into the hook
    // directory before Param is called.
    if (!fs::exists(param.FilePath)) testing::WriteFile(param.FilePath, "package bytes " + srpm);
    return param;
  }

  // deadline bounds the whole wait for a result and wait is the pause between polls; both are far
  // shorter here than a real scan would need. With kRecordsFailure a failure that escapes the
  // check is stored as failed with 执行失败.
  void Run(const HookParam& param, LicenseTiming timing = {.deadline = 2s, .wait = 10ms}) {
    Record(param, RunCheck("HookLicenseCheck", GuardKind::kRecordsFailure, param, services_, [&](CheckContext& ctx) {
      HookLicenseCheck(param, ctx, timing);
    }));
  }

  struct Verdict {
    std::string status, result, details;
  };
  // Reads the database and not the parameters, which still hold the state from before the run.
  Verdict VerdictOf(const HookParam& p) {
    return {Column(p.Id, "status"), Column(p.Id, "hook_result"), Column(p.Id, "hook_details")};
  }

  // Shared by all runs within one test. The table of verdicts makes a new one for each case
  // instead, so that its upload counts start at zero.
  testing::LicenseStandIn service_;
};

// Every outcome of the check, each with the service scripted for it.
TEST_F(LicenseCheckTest, EveryVerdictAgainstTheStandIn) {
  const std::string fetch_failed = "许可证报告获取失败，报告id为J1";
  const std::string not_sent = "软件包License任务下发失败";
  const std::string report_dl = service_.Url("/report/J1.html");
  // Failures to hand over the package end as failed with 执行失败, and failures to read the result as
  // failed with 未通过. A job that failed, did not finish in time or lost its report closes the row
  // with 未通过. Only the exact word "NotPass" rejects a finished scan, so an empty result and
  // "notpass" both pass.
  const struct Case {
    const char* label;
    std::vector<StandInAnswer> upload, result, report;
    const char* status;
    const char* verdict;
    std::string details;  // exact, or the start when it ends with "…"
    // Counts attempts, not jobs: 5xx answers and time-outs are tried again, up to four in all,
    // while a refusal or an unreadable body is final after one. A 403 is refused even though its
    // body names a job.
    size_t uploads;
  } cases[] = {
      {"passes", {{200, Job("J1")}}, {{200, Running()}, {200, Success("Pass", "{}")}}, {{200, "<html/>"}},
       "closed", "通过", "许可证报告结果为：…", 1},
      {"not_pass", {{200, Job("J1")}}, {{200, Success("NotPass", "{}")}}, {{200, "<html/>"}},
       "closed", "未通过", "许可证报告结果为：…", 1},
      {"empty_result_passes", {{200, Job("J1")}}, {{200, Success("", "{}")}}, {{200, "<html/>"}},
       "closed", "通过", "许可证报告结果为：…", 1},
      {"other_case_notpass_passes", {{200, Job("J1")}}, {{200, Success("notpass", "{}")}}, {{200, "x"}},
       "closed", "通过", "许可证报告结果为：…", 1},
      {"upload_5xx_every_attempt", {{500, "oops"}}, {}, {}, "failed", "执行失败", not_sent, 4},
      {"upload_5xx_then_accepted", {{503, ""}, {200, Job("J1")}}, {{200, Success("Pass", "{}")}},
       {{200, "<html/>"}}, "closed", "通过", "许可证报告结果为：…", 2},
      {"upload_malformed_json", {{200, "{\"code\":0,"}}, {}, {}, "failed", "执行失败", not_sent, 1},
      {"upload_wrong_types", {{200, R"({"code":"0","data":{"job_id":"J1"}})"}}, {}, {}, "failed", "执行失败",
       not_sent, 1},
      {"upload_wrong_token", {{200, std::string(R"({"code":401,"msg":"bad token Bearer )") + kToken + "\"}"}},
       {}, {}, "failed", "执行失败", not_sent, 1},
      {"upload_forbidden", {{403, Job("J1")}}, {}, {}, "failed", "执行失败", not_sent, 1},
      {"upload_slow", {{200, Job("J1"), 2500ms}}, {}, {}, "failed", "执行失败", not_sent, 4},
      {"job_id_naming_another_resource", {{200, Job("../user/login")}}, {{200, Success("Pass", "{}")}}, {}, "failed",
       "未通过", "许可证报告获取失败，报告id为../user/login", 1},
      {"query_malformed_json", {{200, Job("J1")}}, {{200, "not json"}}, {}, "failed", "未通过", fetch_failed, 1},
      {"query_service_code", {{200, Job("J1")}}, {{200, R"({"code":3,"msg":"no such job"})"}}, {}, "failed",
       "未通过", fetch_failed, 1},
      {"query_slow", {{200, Job("J1")}}, {{200, Running(), 2500ms}}, {}, "failed", "未通过", fetch_failed, 1},
      {"query_5xx_until_the_deadline", {{200, Job("J1")}}, {{500, ""}}, {}, "failed", "未通过", fetch_failed, 1},
      {"still_running_at_the_deadline", {{200, Job("J1")}}, {{200, Running()}, {404, ""}}, {}, "closed", "未通过",
       "任务查询超时，请联系Orlen处理", 1},
      {"job_failed", {{200, Job("J1")}}, {{200, R"({"code":0,"data":{"status":"failed","failed_reason":"<bad>"}})"}},
       {}, "closed", "未通过", "License检测失败(<bad>)，请联系Orlen处理", 1},
      {"report_download_fails", {{200, Job("J1")}},
       {{200, nlohmann::json{{"code", 0}, {"data", {{"status", "success"}, {"html_download_URL", "http://127.0.0.1:1/r"}}}}.dump()}},
       {}, "closed", "未通过", "获取License报告超时，请联系Orlen处理", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log;
    // A new service for each case, so scripts, counts and recorded tokens from an earlier case
    // cannot leak in.
    testing::LicenseStandIn fresh;
    services_.settings.hook.LICENSE_ADDRESS = fresh.Url();
    std::vector<StandInAnswer> result = c.result;
    for (auto& r : result) {
      // Only bodies made by Success() contain the address; the case with a failing download names
      // its own and is left alone.
      if (r.body.find(report_dl) != std::string::npos) {
        r.body.replace(r.body.find(report_dl), report_dl.size(), fresh.Url("/report/J1.html"));
      }
    }
    fresh.ScriptUpload(c.upload);
    fresh.ScriptResult(result);
    fresh.ScriptReport(c.report);
    // Taking the package name from the label gives each case its own file, and with it its own
    // expected upload content.
    const HookParam param = Param(std::string(c.label) + "-1.0-1.src.rpm");
    // The deadline is short because the cases that never finish have to wait it out in full.
    Run(param, {.deadline = 600ms, .wait = 20ms});

    const Verdict v = VerdictOf(param);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.result, c.verdict);
    // The ellipsis takes three bytes in UTF-8, hence the 3 in both the length test and the cut.
    if (c.details.size() >= 3 && c.details.substr(c.details.size() - 3) == "…") {
      // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
      // the text holds a report name that changes with the time.
      EXPECT_EQ(v.details.rfind(c.details.substr(0, c.details.size() - 3), 0), 0u) << v.details;
    } else {
      EXPECT_EQ(v.details, c.details);
    }
    const auto uploads = fresh.uploads();
    EXPECT_EQ(uploads.size(), c.uploads);
    for (const auto& up : uploads) {
      // A retry must read the file from its beginning again; one that carried on from the old
      // position would send an empty or partial body.
      EXPECT_EQ(up.file_head, "package bytes " + param.SrpmName) << "every attempt sends the whole file";
      EXPECT_EQ(up.token, std::string("Bearer ") + kToken);
    }
    // The upload carries the token with "Bearer " in front, while the result and report requests
    // send it bare.
    for (const auto& t : fresh.result_tokens()) EXPECT_EQ(t, kToken);
    for (const auto& t : fresh.report_tokens()) EXPECT_EQ(t, kToken);
    // Covers all cases, including the one in which the service echoes the token in its error
    // message.
    EXPECT_EQ(log.text().find(kToken), std::string::npos) << log.text();
  }
}

// Answers nested 100,000 deep, on a worker's stack: the upload answer and
// the result answer cannot be decoded (the check's verdicts for that), a
// summary that deep is one that cannot be read ("null"), and a login answer
// that deep keeps the token held.
TEST_F(LicenseCheckTest, DeepAnswersGetTheirVerdictsOnAWorkersStack) {
  // 200,000 characters that are well-formed JSON, so only their depth can make them unreadable.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    const char* label;
    std::vector<StandInAnswer> upload, result;
    const char* status;
    const char* verdict;
    std::string details;  // exact, or the start when it ends with "…"
    // An empty string means that no message is required: searching for it succeeds in any log.
    const char* logged;
  } cases[] = {
      {"upload", {{200, R"({"code":0,"data":{"job_id":"J1","x":)" + deep + "}}"}}, {}, "failed", "执行失败",
       "软件包License任务下发失败", "decoding create job error:json: the document nests deeper than 100 levels"},
      {"result", {{200, Job("J1")}}, {{200, R"({"code":0,"data":{"status":"success","x":)" + deep + "}}"}},
       "failed", "未通过", "许可证报告获取失败，报告id为J1", ""},
      {"summary", {{200, Job("J1")}}, {{200, Success("NotPass", deep)}}, "closed", "未通过",
       R"(许可证报告结果为：{"info":"null","repo_url":"https://repo.example.com/api/hook/license/7/--…)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log;
    // The scripts are set anew for each case because service_ is shared, and its last answers
    // would otherwise go on repeating.
    service_.ScriptUpload(c.upload);
    service_.ScriptResult(c.result);
    service_.ScriptReport({{200, "<html/>"}});
    // The file is a dummy and not a real RPM, so no name or version is found, which is why the
    // expected link begins with two hyphens.
    const HookParam param = Param(std::string(c.label) + "-1.0-1.src.rpm");
    // The small stack is the point of the test: code that used one frame for each level of nesting
    // would run out of it here.
    testing::RunOnWorkerStack([&] { Run(param); });
    const Verdict v = VerdictOf(param);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.result, c.verdict);
    if (c.details.ends_with("…")) {
      EXPECT_TRUE(v.details.starts_with(c.details.substr(0, c.details.size() - 3))) << v.details;
    } else {
      EXPECT_EQ(v.details, c.details);
    }
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
  }

  // Apart from its depth the answer is valid and offers a new token, so getting the old one back
  // shows that the answer was rejected as a whole.
  const std::string deep_login = R"({"code":0,"data":{"access_token":"new","x":)" + deep + "}}";
  testing::LoopbackServer login([&](httplib::Server& s) {
    s.Post("/user/login", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(deep_login, "application/json");
    });
  });
  HookSettings hook = services_.settings.hook;
  hook.LICENSE_ADDRESS = login.Url();
  std::string token;
  testing::RunOnWorkerStack([&] { token = GetLicenseToken(hook, *services_.http, "held"); });
  // The token passed in is the fallback: a login that cannot be read returns it unchanged instead
  // of an empty one.
  EXPECT_EQ(token, "held");
}

// A report larger than the client's limit for downloads is a report that
// cannot be downloaded; nothing of it is left on disk.
TEST_F(LicenseCheckTest, ReportBeyondTheDownloadLimitIsNotStored) {
  HttpClient::Options policy = FastPolicy();
  policy.max_file_body_bytes = 1 << 20;
  services_.http = std::make_shared<HttpClient>(policy);
  service_.ScriptUpload({{200, Job("J1")}});
  service_.ScriptResult({{200, Success("Pass", "{}")}});
  // One byte more than the limit of 1 MiB set above, so the boundary itself is tested.
  service_.ScriptReport({{200, std::string((1 << 20) + 1, 'r')}});
  const HookParam param = Param("big-1.0-1.src.rpm");
  Run(param);
  const Verdict v = VerdictOf(param);
  // The row is closed and not failed, with the same text as any report that could not be fetched.
  EXPECT_EQ(v.status, "closed");
  EXPECT_EQ(v.result, "未通过");
  EXPECT_EQ(v.details, "获取License报告超时，请联系Orlen处理");
  const fs::path dir = root_ / "opt/files/hook/repo/license/7";
  // Either outcome will do: the directory was never made, or it was made and no partial file
  // stayed in it.
  EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir));
}

// A large package over a slow link: the upload takes many times the client's
// limit per attempt and is still accepted while it keeps moving; one that
// stops moving fails the upload.
TEST_F(LicenseCheckTest, SlowUploadThatKeepsMovingIsScannedAndAStalledOneIsNot) {
  HttpClient::Options policy = FastPolicy();
  // Without retries a single attempt has to carry the whole upload, so a pass cannot come from a
  // second try.
  policy.max_retries = 0;
  // Both limits grow with the machine's time scale, which keeps their ratio while allowing for
  // slow test machines.
  policy.attempt_timeout = 300ms * testing::TimeScale();
  // Together with the next line this is the stall rule: a transfer that stays below 1 byte per
  // second for this long is given up.
  policy.low_speed_time = 1000ms * testing::TimeScale();
  policy.low_speed_limit = 1;
  services_.http = std::make_shared<HttpClient>(policy);
  const uint64_t size = uint64_t{40} << 20;
  service_.ScriptUpload({{200, Job("J1")}});
  service_.ScriptResult({{200, Success("Pass", "{}")}});
  service_.ScriptReport({{200, "<html/>"}});

  const HookParam slow = Param("slow-1.0-1.src.rpm");
  // Extends the small dummy to 40 MiB of zeros without writing them out.
  fs::resize_file(slow.FilePath, size);
  // Paced with six attempt limits, 1800 ms before scaling; the check below asks for more than
  // four, 1200 ms, to leave room for buffering.
  service_.PaceUploads(uint64_t{16} << 20, policy.attempt_timeout * 6);
  const auto start = std::chrono::steady_clock::now();
  Run(slow);
  // Shows that the upload really outlasted the limit for one attempt, without which the pass would
  // prove nothing.
  EXPECT_GT(std::chrono::steady_clock::now() - start, policy.attempt_timeout * 4);
  const Verdict passed = VerdictOf(slow);
  EXPECT_EQ(passed.result, "通过") << passed.details;
  ASSERT_EQ(service_.uploads().size(), 1u);
  EXPECT_EQ(service_.uploads()[0].file_bytes, size);

  const HookParam stalled = Param("stalled-1.0-1.src.rpm");
  fs::resize_file(stalled.FilePath, size);
  // Only 1 MiB of the 40 goes through before the transfer stands still, so the stall falls in the
  // middle of the body.
  service_.StallUploadsAfter(uint64_t{1} << 20);
  testing::LogCapture log;
  Run(stalled);
  EXPECT_EQ(VerdictOf(stalled).details, "软件包License任务下发失败");
  EXPECT_EQ(VerdictOf(stalled).result, "执行失败");
  // Tells the two limits apart: the upload has to end through the stall rule and not through the
  // attempt limit.
  EXPECT_NE(log.text().find("transfer too slow"), std::string::npos) << log.text();
}

TEST_F(LicenseCheckTest, FinishedScanStoresTheReportAndLinksIt) {
  service_.ScriptUpload({{200, Job("J1")}});
  // Two running answers make the check poll three times. The summary has its keys out of order and
  // holds <, > and &, so sorting, indenting and escaping all show in the stored text.
  service_.ScriptResult({{200, Running()}, {200, Running()}, {200, Success("Pass", R"({"b":[1,{"z":"<&>","a":null}],"a":{}})")}});
  service_.ScriptReport({{404, "<html>report</html>"}});  // the status is not looked at
  testing::RpmSpec spec;
  spec.name = "hello";
  spec.version = "2.5";
  // A real package, because name and version are expected from its header and not from its file
  // name.
  const fs::path rpm = testing::BuildBinaryRpm(spec, root_ / "build");
  fs::create_directories(HookDir(7));
  // Copied before Param runs; otherwise Param would write its dummy under this name.
  fs::copy_file(rpm, HookDir(7) / rpm.filename());
  const HookParam param = Param(rpm.filename().string());
  // Taken before the run as the lower bound for the time in the report's name.
  const std::time_t before = std::time(nullptr);
  Run(param);

  const Verdict v = VerdictOf(param);
  ASSERT_EQ(v.status, "closed") << v.details;
  EXPECT_EQ(v.result, "通过");

  const fs::path dir = root_ / "opt/files/hook/repo/license/7";
  std::vector<fs::path> reports;
  for (const auto& e : fs::directory_iterator(dir)) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  const std::string name = reports[0].filename().string();
  ASSERT_EQ(name.rfind("hello-2.5-", 0), 0u) << name;
  // "hello-2.5-" is ten characters, so the time in seconds starts at index 10; stoll stops at the
  // dot of ".html".
  EXPECT_GE(std::stoll(name.substr(10)), before);
  EXPECT_EQ(testing::ReadFile(reports[0]), "<html>report</html>");
  // The report and its directory have to be readable by other users, whatever default mode a
  // temporary file would get.
  EXPECT_EQ(fs::status(reports[0]).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0755));

  const std::string info =
      "{\\n  \\\"a\\\": {},\\n  \\\"b\\\": [\\n    1,\\n    {\\n      \\\"a\\\": null,\\n      \\\"z\\\": "
      "\\\"\\u003c\\u0026\\u003e\\\"\\n    }\\n  ]\\n}";
  EXPECT_EQ(v.details, "许可证报告结果为：{\"info\":\"" + info +
                           "\",\"repo_url\":\"https://repo.example.com/api/hook/license/7/" + name +
                           "\",\"result_url\":\"https://scan.example/detail/J1?a=1\\u0026b=2\"}");

  // The form: its parts in order, the RPM header's name and version, the
  // file under its base name; the query asked for the job the upload made.
  const auto uploads = service_.uploads();
  // An ASSERT, because the lines below index the first upload.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].part_names, (std::vector<std::string>{"template_uuid", "package_name", "package_version", "file"}));
  EXPECT_EQ(uploads[0].field_values[0], "41dc70f5-6bfb-4a3d-9c3d-da443d44980a");  // stock, no commit type
  EXPECT_EQ(uploads[0].field_values[1], "hello");
  EXPECT_EQ(uploads[0].field_values[2], "2.5");
  EXPECT_EQ(uploads[0].file_name, rpm.filename().string());
  EXPECT_EQ(uploads[0].file_head, testing::ReadFile(rpm));
  EXPECT_EQ(uploads[0].content_type.rfind("multipart/form-data; boundary=", 0), 0u);
  // Two running answers and the final one make three queries, all for the id that the upload
  // returned.
  EXPECT_EQ(service_.result_jobs(), (std::vector<std::string>{"J1", "J1", "J1"}));
}

TEST_F(LicenseCheckTest, PackageFileThatCannotBeOpenedCreatesNoJob) {
  service_.ScriptUpload({{200, Job("J1")}});
  const HookParam param = Param("gone-1-1.src.rpm");
  // Removed after Param, which creates it: the row is valid and only the file is gone when the
  // check opens it.
  fs::remove(param.FilePath);
  testing::LogCapture log;
  Run(param);
  const Verdict v = VerdictOf(param);
  EXPECT_EQ(v.status, "failed");
  EXPECT_EQ(v.result, "执行失败");
  EXPECT_EQ(v.details, "软件包License任务下发失败");
  EXPECT_TRUE(log.Contains("Error opening file:")) << log.text();
  // The open fails before any request is sent, so the job scripted above is never handed out.
  EXPECT_TRUE(service_.uploads().empty());
}

TEST_F(LicenseCheckTest, CommercialSelectionIsNotScanned) {
  const HookParam param = Param("x-1-1.src.rpm", "stock", "1");
  Run(param);
  const Verdict v = VerdictOf(param);
  EXPECT_EQ(v.status, "closed");
  EXPECT_EQ(v.result, "通过");
  EXPECT_EQ(v.details, "商业软件选型二进制包不进行合规性检测");
  // The commerce flag ends the check before the service is contacted, so nothing had to be
  // scripted.
  EXPECT_TRUE(service_.uploads().empty());
}

// Debian sources and upstream patches are packed with tar next to their tree.
TEST_F(LicenseCheckTest, PacksDebianAndUpstreamTreesWithTar) {
  service_.ScriptUpload({{200, Job("J1")}});
  service_.ScriptResult({{200, Success("Pass", "{}")}});
  service_.ScriptReport({{200, "r"}});
  // Lists the archive with the real tar, so the comparison covers both the entry names and their
  // order. A non-zero exit fails the test but still returns the text.
  const auto listing = [](const std::string& archive) {
    CommandOutput out = ExecuteWithTimeout({.Name = "tar", .Args = {"-tzf", archive}}, 30s);
    EXPECT_FALSE(out.error) << out.output;
    return out.output;
  };

  // Debian: the directory itself by its base name; the Debian template.
  HookParam deb = Param("hello-inhouse-2.10-3.deb");
  deb.FileUnZipPath = (HookDir(7) / "-tree").string();  // a name tar must not read as an option
  // FileUnZipPath is replaced by hand, and nothing exists there until this file is written.
  testing::WriteFile(fs::path(deb.FileUnZipPath) / "debian/control", "Source: x\n");
  Run(deb);
  EXPECT_EQ(VerdictOf(deb).result, "通过") << VerdictOf(deb).details;
  EXPECT_EQ(listing(deb.FileUnZipPath + ".tar.gz"), "-tree/\n-tree/debian/\n-tree/debian/control\n");
  // Also guards the index used in the block below.
  ASSERT_EQ(service_.uploads().size(), 1u);

  {
    const auto up = service_.uploads()[0];
    // The Debian form has one part more than the RPM form, package_type, placed before the file.
    EXPECT_EQ(up.part_names,
              (std::vector<std::string>{"template_uuid", "package_name", "package_version", "package_type", "file"}));
    EXPECT_EQ(up.field_values[0], "51ca6fd2-ba4d-4d4a-bb02-5ff944cf69a3");  // in-house name, still Debian
    // Name and version come from the file name: "hello-inhouse-2.10-3.deb" gives "hello-inhouse"
    // and "2.10", with the Debian revision 3 left out.
    EXPECT_EQ(up.field_values[1], "hello-inhouse");
    EXPECT_EQ(up.field_values[2], "2.10");
    EXPECT_EQ(up.field_values[3], "deb");
    EXPECT_EQ(up.file_name, "-tree.tar.gz");
  }

  // Upstream patch: the entries not beginning with a dot, as "./<entry>";
  // no name, version or type part; the report name begins with two hyphens.
  HookParam patch = Param("kernel.patch", "upstream_patch");
  patch.FileUnZipPath = (HookDir(7) / "upstream").string();
  testing::WriteFile(fs::path(patch.FileUnZipPath) / "src/a.c", "int a;\n");
  testing::WriteFile(fs::path(patch.FileUnZipPath) / "README", "r\n");
  // Must be missing from the listing below, since entries that begin with a dot are not packed.
  testing::WriteFile(fs::path(patch.FileUnZipPath) / ".git/config", "[core]\n");
  Run(patch);
  EXPECT_EQ(VerdictOf(patch).result, "通过") << VerdictOf(patch).details;
  EXPECT_EQ(listing(patch.FileUnZipPath + ".tar.gz"), "./README\n./src/\n./src/a.c\n");
  // The count carries on from the Debian run, so this upload is the second one, at index 1.
  ASSERT_EQ(service_.uploads().size(), 2u);
  const auto up = service_.uploads()[1];
  EXPECT_EQ(up.part_names, (std::vector<std::string>{"template_uuid", "package_name", "package_version", "file"}));
  EXPECT_EQ(up.field_values[0], "3d9218f0-43eb-40e4-8705-5ce18eb839f5");
  EXPECT_EQ(up.field_values[1], "");
  // The directory also holds the report of the Debian run, and the order of iteration is not
  // fixed, so the loop accepts a match on any entry.
  bool double_hyphen = false;
  for (const auto& e : fs::directory_iterator(root_ / "opt/files/hook/repo/license/7")) {
    double_hyphen |= e.path().filename().string().rfind("--", 0) == 0;
  }
  EXPECT_TRUE(double_hyphen);
}

TEST_F(LicenseCheckTest, PackingFailuresStopBeforeTheUpload) {
  // Both kinds fail on a missing tree, each with its own text. The case with an empty tree shows
  // that a directory which exists but holds nothing to pack fails as well.
  const struct {
    const char* srpm;
    const char* type;
    bool make_empty_tree;
    const char* details;
  } cases[] = {
      {"missing-1.0-1.deb", "stock", false, "deb包源码包打包失败"},
      {"patch", "upstream_patch", true, "补丁回合源码包打包失败"},  // tar refuses an empty archive
      {"patch2", "upstream_patch", false, "补丁回合源码包打包失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.srpm);
    testing::LogCapture log;
    HookParam param = Param(c.srpm, c.type);
    param.FileUnZipPath = (HookDir(7) / (std::string(c.srpm) + "-tree")).string();
    if (c.make_empty_tree) fs::create_directories(param.FileUnZipPath);
    Run(param);
    const Verdict v = VerdictOf(param);
    EXPECT_EQ(v.status, "failed");
    EXPECT_EQ(v.result, "执行失败");
    EXPECT_EQ(v.details, c.details);
    // The output of tar is logged because the verdict itself does not say why packing failed.
    EXPECT_TRUE(log.Contains("source failed, output:")) << log.text();
  }
  // Checked once after the loop: no case may have reached the service.
  EXPECT_TRUE(service_.uploads().empty());
}

// An unexpected failure inside the run: the wrapper records failed/执行失败 and
// keeps the details the row had.
TEST_F(LicenseCheckTest, UnexpectedFailureIsRecordedByTheWrapper) {
  // The service is scripted for a full pass, so the missing database is the only thing that can go
  // wrong.
  service_.ScriptUpload({{200, Job("J1")}});
  service_.ScriptResult({{200, Success("Pass", "{}")}});
  service_.ScriptReport({{200, "r"}});
  const HookParam param = Param("boom-1-1.src.rpm");
  // Only the copy handed to the run loses its database; the fixture keeps its own, so the outcome
  // can still be recorded and read back.
  Services broken = services_;
  broken.db = nullptr;  // the run cannot reach its database
  testing::LogCapture log;
  Record(param, RunCheck("HookLicenseCheck", GuardKind::kRecordsFailure, param, broken, [&](CheckContext& ctx) {
    HookLicenseCheck(param, ctx, {.deadline = 2s, .wait = 10ms});
  }));
  const Verdict v = VerdictOf(param);
  EXPECT_EQ(v.status, "failed");
  EXPECT_EQ(v.result, "执行失败");
  EXPECT_EQ(v.details, "untouched");
  EXPECT_TRUE(log.Contains("HookLicenseCheck panic，reason：")) << log.text();
}

TEST_F(LicenseCheckTest, TemplateTable) {
  // Gives xflow 21 commit type 2 and xflow 22 commit type 1; xflow 99 in the table has no row at
  // all.
  db_.Exec("insert into trel_stocklist (xflow_id, commit_type) values (21, 2), (22, 1)");
  const HookSettings& hook = services_.settings.hook;
  // The cases show which rule comes first: "deb" outranks an in-house name, an in-house name
  // outranks the xflow type, and any type but exactly "stock" skips the commit type. Only commit
  // type 2 looks at the last number, where 65 differs from 64 and 1; type 1 and a missing row
  // share one template.
  const struct {
    LicenseTemplateInput in;
    const char* uuid;
  } cases[] = {
      {{"hello-inhouse", "deb", "stock", 21, 65}, "51ca6fd2-ba4d-4d4a-bb02-5ff944cf69a3"},
      {{"inhouse-a", "rpm", "stock_import", 21, 65}, "72a84594-3e9c-4886-b15a-4f3b89fa5d0f"},
      {{"inhouse", "rpm", "stock", 21, 65}, "63dfe9c4-c208-4dfc-b589-e014cf11c354"},  // exact names only
      {{"x", "rpm", "stock_import", 21, 65}, "3d9218f0-43eb-40e4-8705-5ce18eb839f5"},
      {{"x", "rpm", "Stock", 21, 65}, "3d9218f0-43eb-40e4-8705-5ce18eb839f5"},
      {{"x", "rpm", "stock", 22, 65}, "41dc70f5-6bfb-4a3d-9c3d-da443d44980a"},
      {{"x", "rpm", "stock", 99, 65}, "41dc70f5-6bfb-4a3d-9c3d-da443d44980a"},  // no commit type: 0
      {{"x", "rpm", "stock", 21, 65}, "63dfe9c4-c208-4dfc-b589-e014cf11c354"},
      {{"x", "rpm", "stock", 21, 64}, "87d702e7-0afe-4250-b394-d266bc4e2db2"},
      {{"", "tar", "stock", 21, 1}, "87d702e7-0afe-4250-b394-d266bc4e2db2"},
  };
  for (const auto& c : cases) {
    // Runs against the real test database, because the commit type is looked up there by xflow id.
    EXPECT_EQ(LicenseTemplate(db(), hook, c.in), c.uuid) << c.in.package_name << " " << c.in.xflow_type;
  }
}

TEST(LicenseHookResultTest, InfoIsTheSummaryReindentedOrNull) {
  // Builds 100,000 empty arrays inside 98 enclosing ones, 99 levels in all and so within the depth
  // limit of 100. At two blanks a level each element would be indented by 196, about 20 MB in
  // total, so it is the size that is refused here and not the depth.
  std::string wide = "[";
  for (int i = 0; i < 100000; ++i) wide += i ? ",[]" : "[]";
  wide = std::string(97, '[') + wide + "]" + std::string(97, ']');
  // 300 levels, three times the limit, but small in size, so it tests the depth rule alone.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const struct {
    std::string summary;
    // Written as it appears inside the outer JSON string, with the escapes already applied.
    const char* info;
  } cases[] = {
      {deep, "null"},  // deeper than any answer may nest
      {wide, "null"},  // some 300 KB that would indent to some 20 MB
      {R"({"b":1,"a":[true,"x"]})", R"({\n  \"a\": [\n    true,\n    \"x\"\n  ],\n  \"b\": 1\n})"},
      {"[]", "[]"},
      {"\"<t>\"", "\\\"\\u003ct\\u003e\\\""},
      {"", "null"},
      {"{not json", "null"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    // An empty, broken, too deep or too wide summary all give the same string "null", as does a
    // summary that really is null. The ampersand in the repository link is escaped like those in
    // the summary.
    EXPECT_EQ(LicenseHookResult(c.summary, "https://r/a&b", "u"),
              std::string(R"({"info":")") + c.info + R"(","repo_url":"https://r/a\u0026b","result_url":"u"})")
        << c.summary;
  }
}

// A report's name carries the package's own name and version: whatever they
// hold, the report lands directly in the workflow's directory, or is refused.
TEST_F(LicenseCheckTest, ReportNameFromOutsideStaysInItsDirectory) {
  const fs::path dir = root_ / "opt/files/hook/repo/license/7";
  // Name, version and time are joined first and only the last path component is kept: "a" with
  // "1/../../x" becomes "a-1/../../x-100.html" and then "x-100.html". Two dots that are merely
  // part of a longer file name stay as they are.
  const struct {
    const char* name;
    const char* version;
    const char* file;
  } cases[] = {
      {"../../../../etc/passwd", "1", "passwd-1-100.html"},
      {"a", "1/../../x", "x-100.html"},
      {"", "", "--100.html"},
      {"..", "..", "..-..-100.html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LicenseReportPath(7, c.name, c.version, 100), (dir / c.file).string()) << c.name;
  }

  service_.ScriptReport({{200, "<html/>"}});
  // Refers to the fixture's HTTP client, settings and token, so it must not outlive them.
  const LicenseClient client{*services_.http, services_.settings.hook, services_.license_token.get()};
  const std::string url = service_.Url("/report/x.html");
  // Also creates the report directory, which the link further down needs.
  EXPECT_TRUE(saveLicenseDetailHtml(LicenseReportPath(7, "a/..", "..", 1), url, client));
  EXPECT_TRUE(fs::exists(dir / "..-..-1.html"));
  // saveLicenseDetailHtml checks the path for itself and does not rely on LicenseReportPath. It
  // refuses a file above the directory, below it or elsewhere, the directory's parent, and a name
  // with a NUL byte; the length 8 is given so that the string keeps what follows the NUL.
  for (const std::string& bad : {(dir / "../x.html").string(), (dir / "sub/x.html").string(),
                                (root_ / "x.html").string(), (dir / "..").string(),
                                (dir / std::string("a\0b.html", 8)).string()}) {
    EXPECT_FALSE(saveLicenseDetailHtml(bad, url, client)) << bad;
  }
  // A link planted where the report goes is not written through.
  testing::WriteFile(root_ / "victim", "keep");
  // The link bears exactly the name that LicenseReportPath gives for "p", "1" and 5.
  fs::create_symlink(root_ / "victim", dir / "p-1-5.html");
  EXPECT_FALSE(saveLicenseDetailHtml(LicenseReportPath(7, "p", "1", 5), url, client));
  // The target has to keep its content: the refusal must come before anything is written through
  // the link.
  EXPECT_EQ(testing::ReadFile(root_ / "victim"), "keep");
}

}  // namespace
}  // namespace trel
