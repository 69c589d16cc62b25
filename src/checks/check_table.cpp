/*
 * Expands the check list into an array of entries and binds each one under its hook_id. A bound
 * call goes through RunCheck, which builds a context, runs the check under its guard and returns
 * the context's outcome. The bound calls hold the services by reference, so these must outlive the
 * table.
 */
#include "checks/check_table.h"

#include "checks/checks.h"
#include "pipeline/services.h"

namespace trel {
namespace {

#define TREL_CHECK_ENTRY(name, guard) {#name, &name, GuardKind::guard},
constexpr CheckEntry kChecks[] = {TREL_CHECK_LIST(TREL_CHECK_ENTRY)};
#undef TREL_CHECK_ENTRY

}  // namespace

std::span<const CheckEntry> CheckEntries() { return kChecks; }

CheckResult RunCheck(std::string_view name, GuardKind guard, const HookParam& param, Services& services,
                     const std::function<void(CheckContext&)>& body) {
  // Created outside the guarded call, so keys set before a failure are still there when the failed
  // status is added.
  CheckContext ctx(name, param, services);
  const GuardOutcome outcome = RunGuarded(guard, name, [&] { body(ctx); });
  // A result the check gave before it failed stands.
  if (outcome == GuardOutcome::kFailureRecorded && !ctx.ended()) ctx.Finish(kStatusFailed, kVerdictExecFailed);
  // None, for example, when a check returns without calling Finish.
  return ctx.Outcome();
}

CheckResult RunCheck(const CheckEntry& entry, const HookParam& param, Services& services) {
  return RunCheck(entry.name, entry.guard, param, services, [&](CheckContext& ctx) { entry.run(param, ctx); });
}

CheckTable::CheckTable(Services& services)
    : CheckTable([&services](const CheckEntry& entry) -> CheckFn {
        return [&services, entry](const HookParam& param) { return RunCheck(entry, param, services); };
      }) {}

CheckTable::CheckTable(const std::function<CheckFn(const CheckEntry&)>& bind) {
  // emplace keeps the first entry if a name were listed twice.
  for (const CheckEntry& entry : CheckEntries()) checks_.emplace(std::string(entry.name), bind(entry));
}

const CheckFn* CheckTable::Find(std::string_view hook_id) const {
  const auto it = checks_.find(hook_id);
  return it == checks_.end() ? nullptr : &it->second;
}

CheckLookup CheckTable::Lookup() const {
  return [this](std::string_view hook_id) { return Find(hook_id); };
}

}  // namespace trel
