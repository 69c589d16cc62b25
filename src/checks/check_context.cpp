#include "checks/check_context.h"

#include <stdexcept>

#include "pipeline/services.h"

namespace trel {

CheckContext::CheckContext(std::string_view name, const HookParam& param, Services& services)
    : name_(name), param_(param), services_(services) {}

Db& CheckContext::db() {
  // A run without its database is an unexpected failure for the recovery
  // wrapper, not a crash of the worker.
  if (!services_.db) throw std::logic_error("no database for the check");
  return *services_.db;
}

void CheckContext::Set(std::string_view key, std::string_view value) { SetHookResult(result_, key, value); }

void CheckContext::Write() { WriteHookResult(db(), param_, name_, result_); }

void CheckContext::Finish(std::string_view status, std::string_view verdict) {
  Set("status", status);
  Set("hook_result", verdict);
  Write();
}

void CheckContext::Finish(std::string_view status, std::string_view verdict, std::string_view details) {
  Set("status", status);
  Set("hook_result", verdict);
  Set("hook_details", details);
  Write();
}

}  // namespace trel
