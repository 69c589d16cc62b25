/*
 * Resolves a job name to a callable, trying the licence refresh first and leaving every other name
 * to FindCornTask.
 */
#include "app/service_jobs.h"

#include "checks/license/license_token.h"
#include "net/http_client.h"

namespace trel {

namespace corn_task {
void RefreshLicenseToken(Services& services) {
  if (!services.http || !services.license_token) return;
  // The qualified name selects the three-argument login function, not this job of the same name.
  trel::RefreshLicenseToken(services.settings.hook, *services.http, *services.license_token);
}
}  // namespace corn_task

std::function<void()> FindServiceJob(Services& services, const std::string& name) {
  if (name == "RefreshLicenseToken") return BindCornTask(services, name, corn_task::RefreshLicenseToken);
  return FindCornTask(services, name);
}

}  // namespace trel
