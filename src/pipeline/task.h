#pragma once
// One element of the task system's queues.

#include <chrono>
#include <cstdint>
#include <memory>

#include "store/hook_task_list.h"

namespace trel {

// The task system's mark that a package is in step one (queued, being
// prepared, waiting out a retry, or still being prepared by work the step
// started, such as an upstream clone). The package is taken again only once
// every copy of its hold is gone.
class PackageHold;

struct Task {
  // Step one: the row's workflow number (xflow_id); step two: the row's id.
  int64_t ID = 0;
  // Step one only: 2 goes before 1. Step two leaves it 0.
  int64_t Priority = 0;
  // Step one: the row that stands for its package group.
  HookTaskList Data;
  // Step two: the row whose check is to run.
  HookTaskList Step2Data;

  // Step one bookkeeping of the task system: failed attempts so far, and the
  // earliest moment of the next attempt after a failure.
  int failed_attempts = 0;
  // Step one with several instances: the package's rows are already this
  // instance's (taken over from a dead one, or its own at start), so step
  // one prepares it without claiming it first.
  bool claimed = false;
  std::chrono::steady_clock::time_point not_before{};
  // Step one: the package's hold, from AddTask until the task is done. A step
  // that hands the package to a thread of its own gives the thread a copy.
  std::shared_ptr<const PackageHold> hold;
};

}  // namespace trel
