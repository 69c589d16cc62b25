#pragma once
// Start-up's steps of the pipeline and the licence login (main runs them in
// order; tests of start-up run them on services of their own).
//
// PrepareServices, before the scheduler starts: the pipeline's parts
// (PrepareHookServices) and the licence token holder, all inert. InitHook
// then does, in order: sweep a killed run's leftovers (SweepLeftovers; its
// own upload spool once it has joined the instances), make the load table, (the shared HTTP client is
// ready), start the QAX daemon, log in to the licence service (waited for
// LICENSE_LOGIN_WAIT_SECONDS at most: see LoginAtStart), put unfinished rows
// back, start the task system.

#include "pipeline/init_hook.h"
#include "pipeline/services.h"

namespace trel {

// PrepareHookServices, and services.license_token.
void PrepareServices(Services& services, StepOperations ops, const HookServiceOptions& options = {});

void InitHook(Services& services);

}  // namespace trel
