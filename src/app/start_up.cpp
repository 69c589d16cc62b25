#include "app/start_up.h"

#include <chrono>
#include <memory>
#include <utility>

#include "checks/license/license_token.h"
#include "pipeline/instance.h"
#include "pipeline/koji_load.h"
#include "pipeline/task_system.h"

namespace trel {

void PrepareServices(Services& services, StepOperations ops, const HookServiceOptions& options) {
  PrepareHookServices(services, std::move(ops), options);
  services.license_token = std::make_shared<LicenseToken>();
}

void InitHook(Services& services) {
  SweepLeftovers(services);                                // 0. what a killed run left behind
  services.koji_load->MarkMade();                          // 1. the build-farm load table
  // 2. sharedHttpClient: built with its policy
  startQAXSafed();                                         // 3.
  LoginAtStart(services.settings.hook, services.http,      // 4. waited for a few seconds at most
               services.license_token, std::chrono::seconds(services.settings.hook.LICENSE_LOGIN_WAIT_SECONDS));
  services.instance = JoinInstances(services);             //    alone, or one of several instances
  EmptyUploadSpool(services);                              //    its own spool: no other live instance has its id
  if (services.instance) {                                 // 5. with others: only rows no live one holds
    services.instance->RecoverAtStart(*services.db, *services.tasks);
  } else {
    RestartUnfinishedHookTask(*services.db);
  }
  services.tasks->Start();                                 // 6. 100 + 800 workers
  if (services.instance) services.instance->StartHeartbeat(*services.tasks);
}

}  // namespace trel
