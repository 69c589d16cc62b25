#pragma once
// The table of checks a row's hook_id can name: the one place that lists
// them, each with its recovery wrapper kind. The dispatch (step two) reaches
// them through Lookup(); each entry is bound to the services and runs inside
// its wrapper, on a CheckContext made fresh for the run, and returns what the
// run ends with. Nothing here writes a row: the dispatch writes the result.

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "checks/check_context.h"
#include "pipeline/check_guard.h"
#include "pipeline/deliver.h"

namespace trel {

using CheckFunction = void (*)(const HookParam&, CheckContext&);

struct CheckEntry {
  std::string_view name;  // the hook_id, exact and case-sensitive
  CheckFunction run;
  GuardKind guard;
};

// Every check, in the order the service has always listed them.
std::span<const CheckEntry> CheckEntries();

// Runs one check on `param` inside its recovery wrapper: the map the run
// ends with (the check's own, or failed / 执行失败 after a failure the wrapper
// records), or none.
CheckResult RunCheck(const CheckEntry& entry, const HookParam& param, Services& services);
// The same for a check called through `body` (a check with settings of its
// own, as tests bind them), named `name` and wrapped by `guard`.
CheckResult RunCheck(std::string_view name, GuardKind guard, const HookParam& param, Services& services,
                     const std::function<void(CheckContext&)>& body);

class CheckTable {
 public:
  // Each check run on the worker thread, inside its recovery wrapper.
  explicit CheckTable(Services& services);
  // Each check of the list bound by `bind` (for example to run elsewhere).
  explicit CheckTable(const std::function<CheckFn(const CheckEntry&)>& bind);
  CheckTable(const CheckTable&) = delete;
  CheckTable& operator=(const CheckTable&) = delete;

  // The bound check a hook_id names, or nullptr.
  const CheckFn* Find(std::string_view hook_id) const;
  // Find as the dispatch takes it; the table must outlive the lookup.
  CheckLookup Lookup() const;

 private:
  std::map<std::string, CheckFn, std::less<>> checks_;
};

}  // namespace trel
