// HookRpmTestCheck: when a package is added to a tag, the install-test
// service builds a repository from the build's binary packages and tests
// download, install, removal and upgrade of each; the package passes only
// when every step of every binary package succeeded.

#include "checks/rpm_test/rpm_test_check.h"

#include <cstdio>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "checks/checks.h"
#include "checks/rpm_test/rpm_test_client.h"
#include "core/logger.h"
#include "pipeline/build_task_lookup.h"
#include "pipeline/services.h"

namespace trel {
namespace {

// One line on standard error with the date and time in front.
void PrintWithTime(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  const std::string line = fmt::format("{} {}\n", stamp, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::pair<std::string, std::string> HookRpmTestCheckCheckRes(const Result<TaskInfoList>& tasks) {
  if (!tasks) {
    const std::string error = tasks.error().what();
    if (error.find("未配置自动化测试") != std::string::npos) return {"0", "未配置自动化测试"};
    return {"1", fmt::format("自动化任务创建失败，原因：{}", error)};
  }
  const std::string details = EncodeTaskInfoList(*tasks);
  if (*tasks) {
    for (const TaskInfo& task : **tasks) {
      if (!task.Succeeded()) return {"1", details};
    }
  }
  return {"0", details};
}

void HookRpmTestCheck(const HookParam& param, CheckContext& ctx) { HookRpmTestCheck(param, ctx, RpmTestTiming{}); }

void HookRpmTestCheck(const HookParam& param, CheckContext& ctx, const RpmTestTiming& timing) {
  std::pair<std::string, std::string> outcome{"0", "非软件包[入库]行为，不进行自动化测试"};
  if (param.TagAction == "add") {
    Client client(ctx.services().settings.hook.INNER_TEST_URL, timing.request_limit);
    const std::string task_page = GetKojiAddrTaskInfo(ctx.services(), param).value_or("");
    const auto wait = [&] {
      const std::string text = fmt::format("获取 {} 流程软件包 {} 的入库自动化测试结果中...", param.XflowId, param.SrpmName);
      TLOG_DEBUG("{}", text);
      PrintWithTime(text);
      std::this_thread::sleep_for(timing.wait);
    };
    outcome = HookRpmTestCheckCheckRes(client.KojiTaskCreateAndWait(task_page, param.Tag, wait, timing.limit));
  }
  ctx.Set("hook_details", outcome.second);
  ctx.Set("hook_msg", "将编译出来的二进制包构建成仓库，并调用测试部接口进行测试");
  ctx.Set("hook_result", outcome.first == "1" ? kVerdictNotPassed : kVerdictPassed);
  ctx.Set("status", kStatusClosed);
  ctx.Finish();
}

}  // namespace trel
