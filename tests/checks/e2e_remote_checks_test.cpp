// The licence scan, the install test and the compatibility check through the
// running pipeline: rows of a binary RPM go from open to their verdicts
// against the stand-ins, with the checks found by their hook ids in the check
// table, on the task system's own workers (512 KiB stacks).

#include <filesystem>

#include <gtest/gtest.h>

#include "compatibility/compat_service.h"
#include "license/license_stand_in.h"
#include "checks/license/license_token.h"
#include "rpm_test/rpm_test_stand_in.h"
#include "support/running_service.h"

namespace trel {
namespace {

namespace fs = std::filesystem;

class RemoteChecksEndToEnd : public testing::RunningService {};

TEST_F(RemoteChecksEndToEnd, BinaryRpmGetsBothVerdicts) {
  testing::LicenseStandIn licence;
  licence.ScriptUpload({{200, R"({"code":0,"data":{"job_id":"J7"}})"}});
  licence.ScriptResult({{200, R"({"code":0,"data":{"status":"success","result":"NotPass","summary":"{\"risk\":2}",)"
                                 R"("detail_url":"d","html_download_URL":")" +
                                     licence.Url("/report/J7.html") + "\"}}"}});
  licence.ScriptReport({{200, "<html>J7</html>"}});
  testing::RpmTestStandIn install;
  install.ScriptCreate({{200, R"({"code":200,"data":"T1"})"}});
  install.ScriptInfo({{200, R"({"code":0,"data":[{"tid":1,"test_status":"已结束","bin_results":[]}]})"}});
  services_.settings.hook.LICENSE_ADDRESS = licence.Url();
  services_.settings.hook.COMPATIBILITY_REPO_URL = "repo.example.com";
  services_.settings.hook.INNER_TEST_URL = install.Url();

  testing::RpmSpec spec;
  spec.name = "foo";
  AddXflow(300, "stock");
  Drop(testing::BuildBinaryRpm(spec, root_ / "pkgs" / "bin"), 300, "foo-1.0-1.noarch.rpm");
  const std::vector<int64_t> ids =
      AddChecks(300, "stock", "foo-1.0-1.noarch.rpm", {"HookLicenseCheck", "HookRpmTestCheck"}, "",
                [](HookTaskList& row) {
                  // The install request is built from this row: KojiAddr becomes link_koji_task
                  // and Tag becomes tag in the body compared at the end.
                  row.TagAction = "add";
                  row.Tag = "dist-x";
                  row.KojiAddr = "https://koji.example/koji/taskinfo?taskID=5";
                });
  StartService();
  services_.license_token->Set("e2e-token");
  ASSERT_TRUE(WaitUntil([&] { return AllFinished(ids); }));

  const Verdict licence_verdict = VerdictOf(ids[0]);
  EXPECT_EQ(licence_verdict.result, "未通过");
  EXPECT_EQ(licence_verdict.status, "closed");
  // rfind from position 0 can match only at the start, so this is a prefix test. It stops inside
  // the file name and leaves the rest of the details open.
  EXPECT_EQ(licence_verdict.details.rfind(R"(许可证报告结果为：{"info":"{\n  \"risk\": 2\n}","repo_url":"https://repo.example.com/api/hook/license/300/foo-1.0-)", 0), 0u)
      << licence_verdict.details;
  ASSERT_EQ(licence.uploads().size(), 1u);
  EXPECT_EQ(licence.uploads()[0].token, "Bearer e2e-token");
  EXPECT_EQ(licence.uploads()[0].field_values[1], "foo");
  EXPECT_EQ(licence.uploads()[0].file_name, "foo-1.0-1.noarch.rpm");
  EXPECT_EQ(History(ids[0]), "open -> unzip -> ready -> running -> closed");

  // The scripted answer has no repo_info, yet the details hold one: absent members are written out
  // with empty strings and 0.
  EXPECT_EQ(VerdictOf(ids[1]), (Verdict{"通过", "closed",
                                        R"([{"repo_info":{"arch":"","repo_path":"","repo_link":"","depend_repo_url":"",)"
                                        R"("product_name":"","iso_id":0},"tid":1,"test_status":"已结束","bin_results":[]}])"}));
  EXPECT_EQ(Column(ids[1], "hook_msg"), "将编译出来的二进制包构建成仓库，并调用测试部接口进行测试");
  ASSERT_FALSE(install.requests().empty());
  EXPECT_EQ(install.requests()[0].body,
            R"({"link_koji_task":"https://koji.example/koji/taskinfo?taskID=5","tag":"dist-x"})");
}

// Answers nested 100,000 deep reach the service's workers: each row gets
// the verdict of an answer that cannot be decoded, and the service lives on.
TEST_F(RemoteChecksEndToEnd, DeepAnswersGetVerdictsAndTheServiceLivesOn) {
  // The brackets balance, so only the depth is wrong. A parser recursing once per level would have
  // about 5 bytes of a 512 KiB stack for each of the 100,000 levels.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  testing::LicenseStandIn licence;
  licence.ScriptUpload({{200, R"({"code":0,"data":{"job_id":"J7"}})"}});
  // The nesting sits beside a readable success status, so a verdict taken from the readable part
  // alone would show up as a wrong result.
  licence.ScriptResult({{200, R"({"code":0,"data":{"status":"success","x":)" + deep + "}}"}});
  testing::RpmTestStandIn install;
  install.ScriptCreate({{200, R"({"code":200,"data":)" + deep + "}"}});
  testing::CompatService compat;
  compat.status = {{200, R"({"code":0,"data":{"state":"success","orig_repo":)" + deep + "}}"}};
  services_.settings.hook.LICENSE_ADDRESS = licence.Url();
  services_.settings.hook.COMPATIBILITY_REPO_URL = "repo.example.com";
  services_.settings.hook.INNER_TEST_URL = install.Url();
  services_.settings.hook.COMPATIBILITY_IP = compat.Url();
  services_.settings.hook.COMPATIBILITY_KEY_SECRET = "compat-secret-18ch";

  testing::RpmSpec spec;
  spec.name = "foo";
  AddXflow(301, "stock");
  Drop(testing::BuildBinaryRpm(spec, root_ / "pkgs" / "bin"), 301, "foo-1.0-1.noarch.rpm");
  const std::vector<int64_t> ids = AddChecks(
      301, "stock", "foo-1.0-1.noarch.rpm", {"HookLicenseCheck", "HookRpmTestCheck", "HookCompatibilityCheck"}, "",
      [](HookTaskList& row) {
        row.TagAction = "add";
        row.Tag = "dist-x";
        row.KojiAddr = "https://koji.example/koji/taskinfo?taskID=5";
      });
  StartService();
  services_.license_token->Set("e2e-token");
  ASSERT_TRUE(WaitUntil([&] { return AllFinished(ids); }));

  // One cause, three endings: the licence row names only the job id, the install row is closed
  // with the parser's message, and the compatibility row fails with it.
  EXPECT_EQ(VerdictOf(ids[0]), (Verdict{"未通过", "failed", "许可证报告获取失败，报告id为J7"}));
  EXPECT_EQ(VerdictOf(ids[1]),
            (Verdict{"未通过", "closed",
                     "自动化任务创建失败，原因：invalid answer: json: the document nests deeper than 100 levels"}));
  EXPECT_EQ(VerdictOf(ids[2]), (Verdict{"执行失败", "failed", "json: the document nests deeper than 100 levels"}));
  // A single status request shows that the undecodable answer ended the polling.
  EXPECT_EQ(compat.RequestsTo("/api/v1/task/T-1").size(), 1u);
}

}  // namespace
}  // namespace trel
