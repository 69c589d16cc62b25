#pragma once
// The two-stage task system: step-one workers prepare packages taken from a
// priority heap, step-two workers run one check each, taken from a FIFO list.
//
//   auto tasks = NewTaskSystem(100, 800, ops, load_table);
//   tasks->Start();
//   tasks->AddTask(task);                 // step-one feeder
//   tasks->EnqueueStep2Batch(std::move(batch));   // step-two feeder
//
// Locks: the step-one lock (step1Cond's mutex) guards the heap; the step-two
// lock (step2Cond's mutex) is taken before the step-two queue's own mutex;
// Stats takes the step-one lock and then the step-two queue's mutex. No
// operation takes them in another order, and no lock is held while a step
// runs.
//
// Choices of this implementation:
// - A package is in step one at most once. AddTask refuses a task whose
//   package (PackageKeyOf) is queued, being prepared, waiting out a retry or
//   still held by work its step started (Task::hold); the feeder may read a
//   held-back package's open rows any number of times, it is prepared once.
// - The step-two queue holds a row id at most once: a batch's rows that are
//   already queued are left out. (A row queued again after a worker took it
//   is harmless: the worker's claim finds it no longer ready and skips it.)
// - Stop() raises the cancellation signal and wakes every waiting worker of
//   both pools; a worker busy in a step ends after that step. Join() waits
//   for them; the destructor does both.
// - A step-one task whose attempt failed is not pushed straight back onto the
//   heap: it waits in the step-one queue's back-off list until its not-before
//   time (1 s after the first failure, doubling up to 60 s), and a timer
//   thread moves it back onto the heap then. No worker sleeps or spins for
//   it, and a package whose preparation always fails is retried about once a
//   minute instead of in a tight loop. It still counts in `step1_queue`.
// - The step-two feeder wakes as many waiting step-two workers as it added
//   tasks (all of them when the batch is at least as large): the workers that
//   a broadcast would wake beyond that would find the queue empty again.
// - Worker threads get a stack of `worker_stack_size` (pthread attribute).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <pthread.h>

#include "core/error.h"
#include "pipeline/koji_load.h"
#include "pipeline/task.h"

namespace trel {

// Step1Queue: a binary heap of tasks, greatest Priority first (no tie-break),
// plus the tasks waiting out their back-off after a failed attempt.
class Step1Queue {
 public:
  int64_t Len() const { return static_cast<int64_t>(heap_.size() + backoff_.size()); }
  // The five heap operations.
  int64_t HeapLen() const { return static_cast<int64_t>(heap_.size()); }
  bool Less(size_t i, size_t j) const { return heap_[i].Priority > heap_[j].Priority; }
  void Swap(size_t i, size_t j) { std::swap(heap_[i], heap_[j]); }
  void Push(Task task);  // append, then sift up
  Task Pop();            // swap root and last, sift down, remove the last

  // Back-off list (ordered by not_before).
  void Defer(Task task);
  // Earliest not_before of the back-off list, if any.
  std::optional<std::chrono::steady_clock::time_point> NextDue() const;
  // Moves every task due at `now` onto the heap; returns how many moved.
  size_t ReleaseDue(std::chrono::steady_clock::time_point now);

 private:
  void Up(size_t j);
  void Down(size_t i, size_t n);
  std::vector<Task> heap_;
  std::multimap<std::chrono::steady_clock::time_point, Task> backoff_;
};

// Step2Queue: a mutex and a doubly linked list, with the ids it holds.
class Step2Queue {
 public:
  // Appends the task unless a task of the same ID is already queued; true
  // when it was appended.
  bool Enqueue(Task task);
  // The front task, or nothing after logging "队列为空" (info, line form).
  std::optional<Task> Dequeue();
  int64_t Len() const;

 private:
  mutable std::mutex mutex_;
  std::list<Task> list_;
  std::unordered_set<int64_t> queued_;
};

// What step one prepares once: a package group (workflow + package file
// name), or for upstream_patch, whose rows are cloned and moved by branch,
// the workflow's branch.
struct PackageKey {
  int64_t xflow_id = 0;
  std::string srpm_name;
  std::string branch;
  auto operator<=>(const PackageKey&) const = default;
};
PackageKey PackageKeyOf(const HookTaskList& row);

// What a step-two run did with its row.
enum class StepTwoOutcome {
  kRan,      // claimed the row and ran its check
  kSkipped,  // the row was no longer ready (claimed by another run, or moved on)
};

// The step operations the workers call, handed in so that tests supply their
// own. `mark_group_failed` sets the package group of a failed step-one task
// to failed (UpdateStatusByXflowIdAndPackageName); its outcome is not looked at.
struct StepOperations {
  std::function<Status(const Task&)> step_one;  // processHookTask
  std::function<Result<StepTwoOutcome>(const Task&)> step_two;  // deliverSingleTask
  std::function<void(const HookTaskList&)> mark_group_failed;
};

struct TaskSystemOptions {
  size_t worker_stack_size = 512 * 1024;
  std::chrono::milliseconds rate_limit_pause{1000};
  std::chrono::milliseconds retry_backoff_min{1000};
  std::chrono::milliseconds retry_backoff_max{60000};
};

// Hold back a priority-1 task while the hub it needs is at load 0.6 or more.
// The hub is the task's KojiAddr (TagKoji when empty), as scheme://host[:port].
// An address that does not parse logs "解析URL失败:" and holds the task back.
bool rateLimitFunc(const Task& task, const KojiLoadTable& load);

class TaskSystem {
 public:
  TaskSystem(int64_t max_step1_workers, int64_t max_step2_workers, StepOperations ops,
             std::shared_ptr<const KojiLoadTable> load, TaskSystemOptions options = {});
  ~TaskSystem();
  TaskSystem(const TaskSystem&) = delete;
  TaskSystem& operator=(const TaskSystem&) = delete;

  // Starts the workers and returns at once. Only the first call starts them.
  void Start();
  bool Started() const { return started_.load(std::memory_order_acquire); }
  // Raises the cancellation signal and wakes every waiting worker.
  void Stop();
  // Waits for every thread of the system to end (after Stop).
  void Join();

  // Step-one entry. False (and a debug line) when the task's package is
  // already in step one: nothing is added or counted.
  bool AddTask(Task task);
  // Whether a package of the workflow is in step one now, or one of its rows
  // is being checked in step two (its directory is being, or is about to be,
  // worked on).
  bool HoldsWorkflow(int64_t xflow_id) const;
  // Every such workflow, ascending.
  std::vector<int64_t> WorkflowsInUse() const;
  // Step-two entry: appends the batch under the step-two lock (logging
  // "步骤二任务 %d 已加入队列" at debug for each), leaving out rows already
  // queued, and wakes the workers. Returns how many were appended.
  size_t EnqueueStep2Batch(std::vector<Task> batch);

  // total_tasks, processed_step1, processed_step2, failed_step1,
  // failed_step2, rate_limited, step1_queue, step2_queue.
  std::map<std::string, int64_t> Stats();

  int64_t maxStep1Workers() const { return max_step1_workers_; }
  int64_t maxStep2Workers() const { return max_step2_workers_; }

 private:
  void step1Worker(int64_t index);
  void step2Worker(int64_t index);
  void retryTimer();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  void Pause(std::chrono::milliseconds d);
  std::chrono::milliseconds BackoffFor(int failed_attempts) const;
  void Spawn(std::function<void()> body);

  Step1Queue step1Queue_;
  std::mutex step1Mutex_;  // the step-one lock
  std::condition_variable step1Cond_;
  std::condition_variable step1TimerCond_;  // wakes the back-off timer

  Step2Queue step2Queue_;
  std::mutex step2Mutex_;  // the step-two lock
  std::condition_variable step2Cond_;
  int64_t step2Waiting_ = 0;  // workers waiting on step2Cond_ (step-two lock)

  std::atomic<bool> cancelled_{false};
  std::mutex pauseMutex_;
  std::condition_variable pauseCond_;

  const int64_t max_step1_workers_;
  const int64_t max_step2_workers_;
  std::atomic<int64_t> totalTasks_{0};
  std::atomic<int64_t> processedStep1_{0};
  std::atomic<int64_t> processedStep2_{0};
  std::atomic<int64_t> failedStep1_{0};
  std::atomic<int64_t> failedStep2_{0};
  std::atomic<int64_t> rateLimited_{0};
  std::atomic<int64_t> busyStep1_{0};  // workers inside a step right now
  std::atomic<int64_t> busyStep2_{0};

  // The packages in step one, shared with their holds (which may outlive the
  // system when a step's own thread keeps one).
  struct Packages {
    std::mutex mutex;  // taken after the step-one lock, never before it
    std::set<PackageKey> held;
    std::multiset<int64_t> checking;  // workflows of the rows step two runs now
  };
  std::shared_ptr<Packages> packages_ = std::make_shared<Packages>();

  StepOperations ops_;
  std::shared_ptr<const KojiLoadTable> load_;
  TaskSystemOptions options_;
  std::atomic<bool> started_{false};
  std::mutex threadsMutex_;
  std::vector<pthread_t> threads_;
};

std::unique_ptr<TaskSystem> NewTaskSystem(int64_t max_step1_workers, int64_t max_step2_workers, StepOperations ops,
                                          std::shared_ptr<const KojiLoadTable> load,
                                          TaskSystemOptions options = {});

}  // namespace trel
