#pragma once
// Every job name a job file may use: the pipeline's jobs and the licence
// login's refresh (a job of the licence family, which sits above the
// pipeline).

#include <functional>
#include <string>

#include "pipeline/jobs.h"
#include "pipeline/services.h"

namespace trel {

namespace corn_task {
// Logs in to the licence service again and keeps the token (skipped until
// start-up has made the token holder and the HTTP client).
void RefreshLicenseToken(Services& services);
}  // namespace corn_task

// The job a name names, bound to `services`; empty when there is none.
std::function<void()> FindServiceJob(Services& services, const std::string& name);

}  // namespace trel
