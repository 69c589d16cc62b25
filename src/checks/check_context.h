#pragma once
// What a check gets besides its HookParam: its own name, the process-wide
// services, and the hook result map it builds. A check sets keys as it goes
// and ends its run through the context; it never spells its own name again
// and never writes its row (the dispatch does, once, through the run's claim).
//
//   void HookBCTCheck(const HookParam& param, CheckContext& ctx) {
//     if (!row) return ctx.Fail("查询软件包BCT信息失败");        // failed / 未通过
//     ctx.Pass(fmt::format("该产品暂无软件包({})BCT信息", name)); // closed / 通过
//   }
//
// The recovery wrapper around a check sees exactly the map the check has set
// so far (result()), so an unexpected failure keeps, for example, the
// hook_details a check put there before it failed. A run that never ends
// through Finish (or Pass, Fail) leaves its row as it is.

#include <string>
#include <string_view>

#include "pipeline/hook_param.h"
#include "pipeline/hook_result.h"

namespace trel {

class Db;
struct Services;

class CheckContext {
 public:
  CheckContext(std::string_view name, const HookParam& param, Services& services);
  CheckContext(const CheckContext&) = delete;
  CheckContext& operator=(const CheckContext&) = delete;

  // The check's hook_id, as the check table names it.
  std::string_view name() const { return name_; }
  const HookParam& param() const { return param_; }
  Services& services() { return services_; }
  Db& db();

  // Sets a key of the result map, replacing a value already there. After the
  // run has ended the map no longer changes.
  void Set(std::string_view key, std::string_view value);
  // The map built so far.
  const HookResultMap& result() const { return result_; }

  // Ends the run with the map built so far. Only the first end counts: a
  // second one is logged under the check's name and dropped, as a second
  // write to a finished row always was.
  void Finish();
  // Sets status, hook_result and (when given) hook_details, then ends the run.
  void Finish(std::string_view status, std::string_view verdict);
  void Finish(std::string_view status, std::string_view verdict, std::string_view details);
  // closed / 通过.
  void Pass() { Finish(kStatusClosed, kVerdictPassed); }
  void Pass(std::string_view details) { Finish(kStatusClosed, kVerdictPassed, details); }
  // failed / 未通过.
  void Fail(std::string_view details) { Finish(kStatusFailed, kVerdictNotPassed, details); }

  bool ended() const { return ended_; }
  // What the run ends with: the map once the run has ended, none otherwise.
  CheckResult Outcome() const;

 private:
  bool Ending();

  std::string name_;
  const HookParam& param_;
  Services& services_;
  HookResultMap result_;
  bool ended_ = false;
};

}  // namespace trel
