#pragma once
// What a check gets besides its HookParam: its own name, the process-wide
// services, and the hook result map it builds. A check sets keys as it goes
// and writes through the context; it never spells its own name again.
//
//   void HookBCTCheck(const HookParam& param, CheckContext& ctx) {
//     if (!row) return ctx.Fail("查询软件包BCT信息失败");        // failed / 未通过
//     ctx.Pass(fmt::format("该产品暂无软件包({})BCT信息", name)); // closed / 通过
//   }
//
// The recovery wrapper around a check sees exactly the map the check has set
// so far (result()), so an unexpected failure keeps, for example, the
// hook_details a check put there before it failed.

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

  // Sets a key of the result map, replacing a value already there.
  void Set(std::string_view key, std::string_view value);
  // The map built so far.
  HookResultMap& result() { return result_; }

  // Writes the map built so far to the check's row; a failed write is logged
  // under the check's name and not retried.
  void Write();

  // Sets status, hook_result and (when given) hook_details, then writes.
  void Finish(std::string_view status, std::string_view verdict);
  void Finish(std::string_view status, std::string_view verdict, std::string_view details);
  // closed / 通过.
  void Pass() { Finish(kStatusClosed, kVerdictPassed); }
  void Pass(std::string_view details) { Finish(kStatusClosed, kVerdictPassed, details); }
  // failed / 未通过.
  void Fail(std::string_view details) { Finish(kStatusFailed, kVerdictNotPassed, details); }

 private:
  std::string name_;
  const HookParam& param_;
  Services& services_;
  HookResultMap result_;
};

}  // namespace trel
