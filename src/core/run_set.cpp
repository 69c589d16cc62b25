#include "core/run_set.h"

#include <cstdlib>
#include <exception>

#include "core/logger.h"

namespace trel {

void RunSet::Start(std::function<void()> work) {
  std::list<Run> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), runs_, it);
      it = next;
    }
    Run& run = runs_.emplace_back();
    try {
      run.thread = std::thread([this, &run, work = std::move(work)] {
        work();
        std::lock_guard done_lock(mutex_);
        run.done = true;
      });
    } catch (...) {
      runs_.pop_back();
      throw;
    }
  }
  // A finished run has at most its last instructions left: joining is quick.
  for (Run& run : finished) run.thread.join();
}

void RunSet::JoinAll() {
  std::list<Run> started;
  {
    std::lock_guard lock(mutex_);
    started.splice(started.end(), runs_);
  }
  for (auto it = started.begin(); it != started.end();) {
    auto next = std::next(it);
    if (it->thread.get_id() == std::this_thread::get_id()) {
      // The calling run itself (one that ends the process): it cannot wait
      // for itself, and it stays in the set, which it still marks done.
      std::lock_guard lock(mutex_);
      runs_.splice(runs_.end(), started, it);
    } else {
      it->thread.join();
    }
    it = next;
  }
}

RunSet& BackgroundRuns() {
  static RunSet* runs = [] {
    auto* made = new RunSet();  // lives as long as the process: runs may end during its teardown
    std::atexit(JoinBackgroundRuns);
    return made;
  }();
  return *runs;
}

void RunInBackground(std::function<void()> work) {
  BackgroundRuns().Start([work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      TLOG_ERROR("{}", Line("background run failed:", e.what()));
    } catch (...) {
      TLOG_ERROR("{}", Line("background run failed"));
    }
  });
}

void JoinBackgroundRuns() { BackgroundRuns().JoinAll(); }

}  // namespace trel
