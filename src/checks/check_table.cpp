/*
 * Expands the check list into a constant table and binds each entry to the services under its
 * name. Calling a bound check builds a context for that run and executes the check through its
 * guard.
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

CheckTable::CheckTable(Services& services) {
  for (const CheckEntry& entry : CheckEntries()) {
    // The entry is copied into the closure; the services are held by reference and must outlive
    // the table.
    checks_.emplace(std::string(entry.name), [&services, entry](const HookParam& param) {
      CheckContext ctx(entry.name, param, services);
      RunGuarded(entry.guard, entry.name, ctx.db(), param, ctx.result(), [&] { entry.run(param, ctx); });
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
