/*
 * Judges a package by the date of its newest changelog entry; a changelog that cannot be read is
 * an execution failure, not a verdict on age.
 */
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "checks/changelog.h"
#include "checks/checks.h"
#include "checks/life_cycle_limit.h"

namespace trel {

void HookLifeCycleCheck(const HookParam& param, CheckContext& ctx) {
  const Result<ChangeLogInfo> latest = GetChangeLogInfoLatest(param);
  if (!latest) {
    return ctx.Finish(kStatusFailed, kVerdictExecFailed, "获取ChangeLog信息失败:" + latest.error().what());
  }
  // The comparison is strict, so an entry exactly at the limit fails.
  if (latest->Date > LifeCycleLimit(std::chrono::system_clock::now())) return ctx.Pass("该包生命周期符合要求");
  // floor cuts at midnight UTC, so the day shown is the UTC day.
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(latest->Date)};
  ctx.Fail(fmt::format("此包ChangeLog最新日期[{:04}-{:02}-{:02}]已超出最大生命周期（两年）", static_cast<int>(day.year()),
                       static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day())));
}

}  // namespace trel
