/*
 * Collects a check's result keys in one map and freezes that map when the run ends. Each Finish
 * form asks Ending first, and Set looks at the same ended_ flag. Outcome hands the map over only
 * once that flag is up.
 */
#include "checks/check_context.h"

#include <stdexcept>

#include "core/logger.h"
#include "pipeline/services.h"

namespace trel {

// The name is copied, but param and services are held by reference, so both must outlive the
// context.
CheckContext::CheckContext(std::string_view name, const HookParam& param, Services& services)
    : name_(name), param_(param), services_(services) {}

Db& CheckContext::db() {
  // A run without its database is an unexpected failure for the recovery
  // wrapper, not a crash of the worker.
  if (!services_.db) throw std::logic_error("no database for the check");
  return *services_.db;
}

void CheckContext::Set(std::string_view key, std::string_view value) {
  if (!ended_) SetHookResult(result_, key, value);
}

bool CheckContext::Ending() {
  if (ended_) {
    TLOG_WARN("{}: row {} already has its result: a second one is dropped", name_, param_.Id);
    return false;
  }
  return true;
}

void CheckContext::Finish() {
  if (Ending()) ended_ = true;
}

void CheckContext::Finish(std::string_view status, std::string_view verdict) {
  if (!Ending()) return;
  Set("status", status);
  Set("hook_result", verdict);
  // Raised last: Set ignores keys once ended_ is true, so raising it earlier would lose the status
  // and verdict.
  ended_ = true;
}

void CheckContext::Finish(std::string_view status, std::string_view verdict, std::string_view details) {
  if (!Ending()) return;
  Set("status", status);
  Set("hook_result", verdict);
  Set("hook_details", details);
  ended_ = true;
}

CheckResult CheckContext::Outcome() const { return ended_ ? CheckResult(result_) : std::nullopt; }

}  // namespace trel
