#include "checks/check_table.h"

#include "checks/spec_file_check.h"
#include "checks/spec_profile_check.h"
#include "checks/spec_sudo_check.h"

namespace trel {
namespace {

// The checks a hook_id can name. Checks of later releases are added here.
constexpr CheckEntry kChecks[] = {
    {"HookSpecFileCheck", &HookSpecFileCheck, GuardKind::kNone},
    {"HookSpecProfilesCheck", &HookSpecProfilesCheck, GuardKind::kNone},
    {"HookSpecSudoCheck", &HookSpecSudoCheck, GuardKind::kNone},
};

}  // namespace

std::span<const CheckEntry> CheckEntries() { return kChecks; }

CheckTable::CheckTable(Services& services) {
  for (const CheckEntry& entry : CheckEntries()) {
    checks_.emplace(std::string(entry.name), [&services, entry](const HookParam& param) {
      CheckContext ctx{services, *services.db, {}};
      RunGuarded(entry.guard, entry.name, ctx.db, param, ctx.result, [&] { entry.run(param, ctx); });
    });
  }
}

const CheckFn* CheckTable::Find(std::string_view hook_id) const {
  const auto it = checks_.find(hook_id);
  return it == checks_.end() ? nullptr : &it->second;
}

CheckLookup CheckTable::Lookup() const {
  return [this](std::string_view hook_id) { return Find(hook_id); };
}

}  // namespace trel
