// HookRpmTestCheck against a stand-in install-test service: every row of its
// outcomes, the requests it sends, the success rules and the JSON details.

#include <algorithm>
#include <gtest/gtest.h>

#include "checks/check_table.h"
#include "checks/check_context.h"
#include "checks/rpm_test/rpm_test_check.h"
#include "checks/rpm_test/rpm_test_client.h"
#include "checks/rpm_test/rpm_test_records.h"
#include "pipeline/check_guard.h"
#include "rpm_test_stand_in.h"
#include "support/hook_fixture.h"
#include "support/log_capture.h"
#include "support/small_stack.h"

namespace trel {
namespace {

using namespace std::chrono_literals;
using testing::StandInAnswer;

constexpr const char* kHookMsg = "将编译出来的二进制包构建成仓库，并调用测试部接口进行测试";
constexpr const char* kPage = "https://koji.example/koji/taskinfo?taskID=5";

std::string Step(const char* result) { return std::string(R"({"reason":"r","result":")") + result + "\"}"; }

std::string Bin(const char* name, const char* upgrade = "success") {
  return std::string(R"({"bin_name":")") + name + R"(","down":)" + Step("success") + R"(,"install":)" +
         Step("success") + R"(,"remove":)" + Step("success") + R"(,"upgrade":)" + Step(upgrade) + "}";
}

std::string Task(const std::string& status, const std::string& bins) {
  return R"({"repo_info":{"arch":"x86_64","repo_path":"/p","repo_link":"http://r?a=1&b=<2>","depend_repo_url":"",)"
         R"("product_name":"P","iso_id":3},"tid":11,"test_status":")" +
         status + R"(","bin_results":)" + bins + "}";
}

std::string Info(const std::string& list, int code = 0) {
  return R"({"code":)" + std::to_string(code) + R"(,"msg":"","message":"","data":)" + list + "}";
}

const std::string kCreated = R"({"code":0,"msg":"ok","message":"","data":"T-9"})";

// The expected JSON of one finished task as the check writes it.
std::string TaskJson(const std::string& bins) {
  return R"({"repo_info":{"arch":"x86_64","repo_path":"/p","repo_link":"http://r?a=1\u0026b=\u003c2\u003e",)"
         R"("depend_repo_url":"","product_name":"P","iso_id":3},"tid":11,"test_status":"已结束","bin_results":)" +
         bins + "}";
}

std::string BinJson(const char* name, const char* upgrade = "success") {
  const auto step = [](const char* r) { return std::string(R"({"reason":"r","result":")") + r + "\"}"; };
  return std::string(R"({"bin_name":")") + name + R"(","down":)" + step("success") + R"(,"install":)" +
         step("success") + R"(,"remove":)" + step("success") + R"(,"upgrade":)" + step(upgrade) + "}";
}

class RpmTestCheckTest : public testing::HookFixture {
 protected:
  HookParam Param(const std::string& tag_action, const std::string& koji_addr = kPage) {
    HookTaskList row = Row(8, "tagbuild", "hello-1.0-1.src.rpm", "HookRpmTestCheck");
    row.Status = kStatusRunning;
    row.TagAction = tag_action;
    row.Tag = "dist-x";
    row.KojiAddr = koji_addr;
    row.HookDetails = "untouched";
    row.Id = AddRow(row);
    return prepareHookParam(row);
  }

  void Run(const HookParam& param, Services& services, RpmTestTiming timing) {
    Record(param, RunCheck("HookRpmTestCheck", GuardKind::kLogOnly, param, services, [&](CheckContext& ctx) {
      HookRpmTestCheck(param, ctx, timing);
    }));
  }

  static constexpr RpmTestTiming kFast{.limit = 1500ms, .wait = 20ms, .request_limit = 500ms};
};

TEST_F(RpmTestCheckTest, EveryOutcomeAgainstTheStandIn) {
  const std::string finished_ok = Info("[" + Task("已结束", "[" + Bin("a") + "]") + "]");
  const struct Case {
    const char* label;
    const char* tag_action;
    std::vector<StandInAnswer> create, info;
    const char* verdict;
    std::string details;
    bool any_request;
  } cases[] = {
      {"removal_is_not_tested", "remove", {}, {}, "通过", "非软件包[入库]行为，不进行自动化测试", false},
      {"empty_action_is_not_tested", "", {}, {}, "通过", "非软件包[入库]行为，不进行自动化测试", false},
      {"other_case_add_is_not_tested", "Add", {}, {}, "通过", "非软件包[入库]行为，不进行自动化测试", false},
      {"not_configured", "add", {{200, R"({"code":1,"msg":"标签dist-x未配置自动化测试","message":""})"}}, {}, "通过",
       "未配置自动化测试", true},
      {"not_configured_in_message", "add", {{500, R"({"code":7,"msg":"","message":"x未配置自动化测试y"})"}}, {},
       "通过", "未配置自动化测试", true},
      {"create_code", "add", {{200, R"({"code":500,"msg":"busy","message":"try later"})"}}, {}, "未通过",
       "自动化任务创建失败，原因：[500] (busy) try later", true},
      {"create_5xx_page", "add", {{502, "<html>bad gateway</html>"}}, {}, "未通过",
       "自动化任务创建失败，原因：invalid answer: not a JSON object", true},
      {"create_wrong_types", "add", {{200, R"({"code":"0","data":"T"})"}}, {}, "未通过",
       "自动化任务创建失败，原因：json: code is not an integer", true},
      {"still_running_at_the_limit", "add", {{200, kCreated}}, {{200, Info("[" + Task("运行中", "[]") + "]")}},
       "未通过", "自动化任务创建失败，原因：任务已超时", true},
      {"state_keeps_failing", "add", {{200, kCreated}}, {{500, "x"}}, "未通过",
       "自动化任务创建失败，原因：任务已超时", true},
      {"state_fails_then_finishes", "add", {{200, kCreated}},
       {{200, "not json"}, {200, Info("{}")}, {200, Info("[]", 3)}, {200, Info("[]", 0), 700ms}, {200, finished_ok}},
       "通过", "[" + TaskJson("[" + BinJson("a") + "]") + "]", true},
      {"code_200_counts_as_success", "add", {{200, R"({"code":200,"data":"T-9"})"}}, {{200, Info("[]", 200)}},
       "通过", "[]", true},
      {"null_list_passes", "add", {{200, kCreated}}, {{200, Info("null")}}, "通过", "null", true},
      {"second_package_failed_upgrade", "add", {{200, kCreated}},
       {{200, Info("[" + Task("运行中", "null") + "]")},
        {200, Info("[" + Task("已结束", "[" + Bin("a") + "," + Bin("b", "failed") + "]") + "]")}},
       "未通过", "[" + TaskJson("[" + BinJson("a") + "," + BinJson("b", "failed") + "]") + "]", true},
      {"success_in_another_case_fails", "add", {{200, kCreated}},
       {{200, Info("[" + Task("已结束", "[" + Bin("a", "Success") + "]") + "]")}}, "未通过",
       "[" + TaskJson("[" + BinJson("a", "Success") + "]") + "]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::RpmTestStandIn service;
    service.ScriptCreate(c.create);
    service.ScriptInfo(c.info);
    services_.settings.hook.INNER_TEST_URL = service.Url();
    const HookParam param = Param(c.tag_action);
    Run(param, services_, kFast);
    EXPECT_EQ(Column(param.Id, "status"), "closed");
    EXPECT_EQ(Column(param.Id, "hook_result"), c.verdict);
    EXPECT_EQ(Column(param.Id, "hook_details"), c.details);
    EXPECT_EQ(Column(param.Id, "hook_msg"), kHookMsg);
    EXPECT_EQ(service.requests().empty(), !c.any_request);
  }
}

TEST_F(RpmTestCheckTest, SlowOrAbsentServiceFailsTheCreate) {
  testing::RpmTestStandIn slow;
  slow.ScriptCreate({{200, kCreated, 1500ms}});
  testing::SilentPort silent;
  for (const std::string& base : {slow.Url(), silent.Url(), std::string("http://127.0.0.1:1")}) {
    SCOPED_TRACE(base);
    services_.settings.hook.INNER_TEST_URL = base;
    const HookParam param = Param("add");
    Run(param, services_, kFast);
    EXPECT_EQ(Column(param.Id, "hook_result"), "未通过");
    EXPECT_EQ(Column(param.Id, "hook_details").rfind("自动化任务创建失败，原因：POST http://127.0.0.1:", 0), 0u)
        << Column(param.Id, "hook_details");
  }
}

// Answers nested 100,000 deep, on a worker's stack: a create answer that
// deep cannot be decoded (the create fails with the reason); a state answer
// that deep is a failed state request, asked again until the limit.
TEST_F(RpmTestCheckTest, DeepAnswersGetTheirVerdictsOnAWorkersStack) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    const char* label;
    std::vector<StandInAnswer> create, info;
    std::string details;
  } cases[] = {
      {"create", {{200, R"({"code":0,"data":)" + deep + "}"}}, {},
       "自动化任务创建失败，原因：invalid answer: json: the document nests deeper than 100 levels"},
      {"state", {{200, kCreated}}, {{200, Info(deep)}}, "自动化任务创建失败，原因：任务已超时"},
      {"state_then_finished", {{200, kCreated}}, {{200, Info(deep)}, {200, Info("[" + Task("已结束", "[]") + "]")}},
       "[" + TaskJson("[]") + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::RpmTestStandIn service;
    service.ScriptCreate(c.create);
    service.ScriptInfo(c.info);
    services_.settings.hook.INNER_TEST_URL = service.Url();
    const HookParam param = Param("add");
    testing::RunOnWorkerStack([&] { Run(param, services_, kFast); });
    EXPECT_EQ(Column(param.Id, "status"), "closed");
    EXPECT_EQ(Column(param.Id, "hook_result"), c.details.starts_with("[") ? "通过" : "未通过");
    EXPECT_EQ(Column(param.Id, "hook_details"), c.details);
  }
}

// The requests: one slash between base and path, the JSON create body in
// its key order without a content type, the task id in the state query.
TEST_F(RpmTestCheckTest, RequestsAsTheServiceExpectsThem) {
  for (const char* prefix : {"", "/svc"}) {
    for (const char* tail : {"", "/", "//"}) {
      SCOPED_TRACE(std::string(prefix) + tail);
      testing::RpmTestStandIn service(prefix);
      service.ScriptCreate({{200, kCreated}});
      service.ScriptInfo({{200, Info("[]")}});
      Client client(service.Url(std::string(prefix) + tail), 2000ms);
      int waits = 0;
      const auto tasks = client.KojiTaskCreateAndWait("https://k/koji/taskinfo?taskID=5&x=<y>", "dist-x",
                                                      [&] { ++waits; }, 5s);
      ASSERT_TRUE(tasks) << tasks.error().what();
      EXPECT_EQ(client.taskId, "T-9");
      EXPECT_EQ(waits, 0);
      const auto requests = service.requests();
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[0].method, "POST");
      EXPECT_EQ(requests[0].target, std::string(prefix) + "/api/koji/task/create");
      EXPECT_EQ(requests[0].content_type, "");
      EXPECT_EQ(requests[0].body,
                R"({"link_koji_task":"https://k/koji/taskinfo?taskID=5\u0026x=\u003cy\u003e","tag":"dist-x"})");
      EXPECT_EQ(requests[1].method, "GET");
      EXPECT_EQ(requests[1].target, std::string(prefix) + "/api/koji/task/info?task_id=T-9");
    }
  }
}

TEST_F(RpmTestCheckTest, WaitCallbackRunsBetweenPolls) {
  testing::RpmTestStandIn service;
  service.ScriptCreate({{200, R"({"code":0,"data":5})"}});  // a task id that is not a text: empty
  service.ScriptInfo({{200, Info("[" + Task("运行中", "[]") + "]")},
                      {200, Info("[" + Task("运行中", "[]") + "," + Task("已结束", "[]") + "]")},
                      {200, Info("[" + Task("已结束", "[]") + "]")}});
  Client client(service.Url(), 2000ms);
  int waits = 0;
  const auto tasks = client.KojiTaskCreateAndWait(kPage, "t", [&] { ++waits; }, 5s);
  ASSERT_TRUE(tasks);
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(client.taskId, "");
  EXPECT_EQ(service.requests().back().target, "/api/koji/task/info?task_id=");
}

TEST(RpmTestRecordsTest, ShouldBindDecodesTheTaskList) {
  const struct {
    const char* data;
    bool ok;
    const char* encoded;
  } cases[] = {
      {"[]", true, "[]"},
      {"null", true, "null"},
      {R"([{"TID":4,"unknown":1,"bin_results":null}])", true,
       R"([{"repo_info":{"arch":"","repo_path":"","repo_link":"","depend_repo_url":"","product_name":"","iso_id":0},"tid":4,"test_status":"","bin_results":null}])"},
      {R"([{"tid":"4"}])", false, ""},
      {R"([{"tid":4.5}])", false, ""},
      {R"([{"bin_results":[{"down":"ok"}]}])", false, ""},
      {R"({"tid":4})", false, ""},
  };
  for (const auto& c : cases) {
    ResBase base;
    base.data = nlohmann::json::parse(c.data);
    TaskInfoList list;
    const Status bound = base.ShouldBind(list);
    EXPECT_EQ(bool(bound), c.ok) << c.data;
    if (c.ok) {
      EXPECT_EQ(EncodeTaskInfoList(list), c.encoded) << c.data;
    }
  }
}

// An unexpected failure inside the run is only logged: the row stays running
// until the time-out job deals with it.
// The install test's wrapper only logs an unexpected failure: the row is not
// written (it stays running until the time-out).
TEST_F(RpmTestCheckTest, UnexpectedFailureIsOnlyLogged) {
  const HookParam param = Param("add");
  const auto entry = std::find_if(CheckEntries().begin(), CheckEntries().end(),
                                  [](const CheckEntry& e) { return e.name == "HookRpmTestCheck"; });
  ASSERT_NE(entry, CheckEntries().end());
  testing::LogCapture log;
  const CheckResult result = RunCheck(entry->name, entry->guard, param, services_, [](CheckContext& ctx) {
    ctx.Set("hook_details", "partial");
    throw std::runtime_error("the service went away");
  });
  EXPECT_FALSE(result);
  EXPECT_TRUE(log.Contains("HookRpmTestCheck panic，reason：the service went away")) << log.text();
}

}  // namespace
}  // namespace trel
