#pragma once
// Threads started for work nobody waits on at once (a scheduled job's run,
// the clone of a branch, the removal of a directory), kept joinable: JoinAll
// waits until every run started so far has ended, so whoever owns what the
// runs use (a test's services, the process's logger) can outlive them.
//
//   RunSet runs;
//   runs.Start([dir] { delTmpPath(dir); });   // returns at once
//   runs.JoinAll();                            // the destructor does it too
//
// Finished runs are joined on each Start, so the set never grows beyond the
// runs still in progress. Work must not throw (catch at its own boundary).

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace trel {

class RunSet {
 public:
  RunSet() = default;
  ~RunSet() { JoinAll(); }
  RunSet(const RunSet&) = delete;
  RunSet& operator=(const RunSet&) = delete;

  // Starts `work` on a thread of its own. Throws std::system_error when no
  // thread can be started, as std::thread does.
  void Start(std::function<void()> work);

  // Waits for every run started before the call (except the calling run
  // itself, when a run calls it, for example by ending the process).
  void JoinAll();

 private:
  struct Run {
    std::thread thread;
    bool done = false;
  };
  std::mutex mutex_;
  std::list<Run> runs_;
};

// The process's runs of work the service does not wait for. Made on first
// use and never destroyed; at process exit (and in tests, before their
// services go) JoinBackgroundRuns waits for them.
RunSet& BackgroundRuns();
// Starts `work` on BackgroundRuns(); an exception it throws is logged
// ("background run failed: <what>").
void RunInBackground(std::function<void()> work);
void JoinBackgroundRuns();

}  // namespace trel
