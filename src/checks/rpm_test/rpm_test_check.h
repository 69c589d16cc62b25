#pragma once
// HookRpmTestCheck with its times given: the check table runs it with the
// defaults (30 minutes in all, a poll a minute, 60 s per request); tests give
// short ones. HookRpmTestCheckCheckRes turns the outcome into a code ("0"
// pass, "1" fail) and the row's details.

#include <chrono>
#include <string>
#include <utility>

#include "checks/check_context.h"
#include "checks/rpm_test/rpm_test_records.h"
#include "core/error.h"
#include "pipeline/hook_param.h"

namespace trel {

struct RpmTestTiming {
  std::chrono::nanoseconds limit = std::chrono::minutes(30);
  std::chrono::nanoseconds wait = std::chrono::seconds(60);
  std::chrono::milliseconds request_limit = std::chrono::seconds(60);
};

void HookRpmTestCheck(const HookParam& param, CheckContext& ctx, const RpmTestTiming& timing);

// An error: code "0" with "未配置自动化测试" when its text says so, else
// code "1" with "自动化任务创建失败，原因：<error>". A list: its JSON as the
// details, code "1" at the first binary package with a failed step.
std::pair<std::string, std::string> HookRpmTestCheckCheckRes(const Result<TaskInfoList>& tasks);

}  // namespace trel
