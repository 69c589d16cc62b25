/*
 * Moves work through two queues, each served by its own pool of worker threads. AddTask puts a
 * package in the step-one heap under a hold that refuses the same package until its last copy is
 * gone; a failed step is deferred, and retryTimer returns it to the heap when due.
 * EnqueueStep2Batch fills the step-two list, where a row's id occurs once. step1Mutex_ and
 * step2Mutex_ guard the waits of the two pools, and the packages_ mutex guards what is held or
 * being checked. Start launches the threads; Stop, then Join, ends them.
 */
#include "pipeline/task_system.h"

#include <cstring>
#include <exception>

#include "core/logger.h"

namespace trel {

// ---- Step1Queue ------------------------------------------------------------

void Step1Queue::Push(Task task) {
  // Step1Queue has no lock of its own; TaskSystem calls it with step1Mutex_ held.
  heap_.push_back(std::move(task));
  Up(heap_.size() - 1);
}

Task Step1Queue::Pop() {
  // The heap must not be empty, or size() - 1 wraps. The first task is swapped to the end and Down
  // gets n as its limit, so the task about to leave takes no part in the reordering.
  const size_t n = heap_.size() - 1;
  Swap(0, n);
  Down(0, n);
  Task last = std::move(heap_.back());
  heap_.pop_back();
  return last;
}

void Step1Queue::Up(size_t j) {
  while (j > 0) {
    // The task at index 4 has its parent at (4 - 1) / 2 = 1. It climbs only while strictly less
    // than the parent, so equal tasks do not swap.
    const size_t i = (j - 1) / 2;  // parent
    if (i == j || !Less(j, i)) break;
    Swap(i, j);
    j = i;
  }
}

void Step1Queue::Down(size_t i0, size_t n) {
  size_t i = i0;
  for (;;) {
    const size_t j1 = 2 * i + 1;
    if (j1 >= n) break;
    size_t j = j1;  // left child
    // The smaller child moves up, as it must be in order with its sibling too; on a tie the left
    // one is taken.
    if (const size_t j2 = j1 + 1; j2 < n && Less(j2, j1)) j = j2;
    if (!Less(j, i)) break;
    Swap(i, j);
    i = j;
  }
}

void Step1Queue::Defer(Task task) {
  const auto when = task.not_before;
  backoff_.emplace(when, std::move(task));
}

std::optional<std::chrono::steady_clock::time_point> Step1Queue::NextDue() const {
  if (backoff_.empty()) return std::nullopt;
  return backoff_.begin()->first;
}

// Moves each task whose time is `now` or earlier back to the heap. The count tells retryTimer how
// many workers to wake.
size_t Step1Queue::ReleaseDue(std::chrono::steady_clock::time_point now) {
  size_t moved = 0;
  while (!backoff_.empty() && backoff_.begin()->first <= now) {
    Push(std::move(backoff_.begin()->second));
    backoff_.erase(backoff_.begin());
    ++moved;
  }
  return moved;
}

// ---- Step2Queue ------------------------------------------------------------

bool Step2Queue::Enqueue(Task task) {
  std::lock_guard lock(mutex_);
  // A row already waiting is refused. Its id leaves queued_ in Dequeue, so the row can be queued
  // again while its check is still running.
  if (!queued_.insert(task.ID).second) return false;
  list_.push_back(std::move(task));
  return true;
}

std::optional<Task> Step2Queue::Dequeue() {
  std::unique_lock lock(mutex_);
  if (list_.empty()) {
    // Unlocked first so that writing the log line does not hold up other users of the queue.
    lock.unlock();
    TLOG_INFO("{}", Line("队列为空"));
    return std::nullopt;
  }
  Task front = std::move(list_.front());
  list_.pop_front();
  queued_.erase(front.ID);
  return front;
}

int64_t Step2Queue::Len() const {
  std::lock_guard lock(mutex_);
  return static_cast<int64_t>(list_.size());
}

// ---- packages in step one ----------------------------------------------------

PackageKey PackageKeyOf(const HookTaskList& row) {
  // An upstream branch is cloned once for all the rows of the branch.
  if (row.XflowType == "upstream_patch") return PackageKey{row.XflowId, "", row.Branch};
  return PackageKey{row.XflowId, row.SrpmName, ""};
}

// Runs the release callback when the last shared copy is destroyed. Copying the object itself is
// forbidden, since each copy would release the package once more.
class PackageHold {
 public:
  explicit PackageHold(std::function<void()> release) : release_(std::move(release)) {}
  ~PackageHold() { release_(); }
  PackageHold(const PackageHold&) = delete;
  PackageHold& operator=(const PackageHold&) = delete;

 private:
  std::function<void()> release_;
};

// ---- rate limit ------------------------------------------------------------

bool rateLimitFunc(const Task& task, const KojiLoadTable& load) {
  // KojiAddr decides when it is set, TagKoji otherwise. An address that gives no key counts as
  // limited, while a key without a known load counts as 0.0 and passes; 0.6 itself is already
  // limited.
  const std::string& address = task.Data.KojiAddr.empty() ? task.Data.TagKoji : task.Data.KojiAddr;
  Result<std::string> key = LoadKeyOf(address);
  if (!key) {
    TLOG_ERROR("{}", Plain("解析URL失败:", key.error()));
    return true;
  }
  return load.Load(*key).value_or(0.0) >= 0.6;
}

// ---- TaskSystem ------------------------------------------------------------

namespace {

// Runs a step and turns anything it throws into an error, so that no failure
// ends a worker.
template <typename R>
R RunStep(const std::function<R(const Task&)>& step, const Task& task) {
  try {
    // An empty operation becomes an ordinary step failure, handled like any other by the workers.
    if (!step) return Fail("no step operation");
    return step(task);
  } catch (const std::exception& e) {
    return Fail(std::string("unexpected failure: ") + e.what());
  } catch (...) {
    return Fail("unexpected failure");
  }
}

struct ThreadStart {
  std::function<void()> body;
};

void* ThreadMain(void* arg) {
  // Takes ownership from Spawn, so the start record is freed when the thread's body ends.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  start->body();
  return nullptr;
}

}  // namespace

TaskSystem::TaskSystem(int64_t max_step1_workers, int64_t max_step2_workers, StepOperations ops,
                       std::shared_ptr<const KojiLoadTable> load, TaskSystemOptions options)
    : max_step1_workers_(max_step1_workers),
      max_step2_workers_(max_step2_workers),
      ops_(std::move(ops)),
      load_(std::move(load)),
      options_(options) {}

std::unique_ptr<TaskSystem> NewTaskSystem(int64_t max_step1_workers, int64_t max_step2_workers, StepOperations ops,
                                          std::shared_ptr<const KojiLoadTable> load, TaskSystemOptions options) {
  return std::make_unique<TaskSystem>(max_step1_workers, max_step2_workers, std::move(ops), std::move(load),
                                      options);
}

TaskSystem::~TaskSystem() {
  // The threads use this object's members, so they must have ended before those are destroyed.
  Stop();
  Join();
}

void TaskSystem::Spawn(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The worker stack size is chosen here, which std::thread offers no way to do.
  pthread_attr_setstacksize(&attr, options_.worker_stack_size);
  auto* start = new ThreadStart{std::move(body)};
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, ThreadMain, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the record over, so it is freed here. The failure is only logged, and the
    // system runs with one thread fewer.
    delete start;
    TLOG_ERROR("{}", Line("worker thread not started:", std::strerror(rc)));
    return;
  }
  std::lock_guard lock(threadsMutex_);
  threads_.push_back(thread);
}

void TaskSystem::Start() {
  bool expected = false;
  // The exchange lets one caller through, so a second Start adds no workers.
  if (!started_.compare_exchange_strong(expected, true)) return;
  for (int64_t i = 0; i < max_step1_workers_; ++i) Spawn([this, i] { step1Worker(i); });
  for (int64_t i = 0; i < max_step2_workers_; ++i) Spawn([this, i] { step2Worker(i); });
  Spawn([this] { retryTimer(); });
  TLOG_INFO("系统启动: 步骤一worker={}, 步骤二worker={}", max_step1_workers_, max_step2_workers_);
}

void TaskSystem::Stop() {
  // The flag is raised before the locks are taken. A thread that checks it under its mutex
  // therefore either sees it or is already waiting when the notification comes, and none sleeps
  // through the stop. Steps in progress are not interrupted; Join waits for them.
  cancelled_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(step1Mutex_);
    step1Cond_.notify_all();
    step1TimerCond_.notify_all();
  }
  {
    std::lock_guard lock(step2Mutex_);
    step2Cond_.notify_all();
  }
  {
    std::lock_guard lock(pauseMutex_);
    pauseCond_.notify_all();
  }
}

void TaskSystem::Join() {
  std::vector<pthread_t> threads;
  {
    std::lock_guard lock(threadsMutex_);
    // Taking the handles out under the lock means each is joined once, and the joins themselves
    // run without the lock.
    threads.swap(threads_);
  }
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

void TaskSystem::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(pauseMutex_);
  // Stop cuts the pause short, so Join need not wait it out.
  pauseCond_.wait_for(lock, d, [this] { return Cancelled(); });
}

std::chrono::milliseconds TaskSystem::BackoffFor(int failed_attempts) const {
  auto wait = options_.retry_backoff_min;
  // The first failure waits the minimum and each further one doubles it. With 1 s and 10 s as
  // bounds, attempts 1 to 5 wait 1, 2, 4, 8 and 10 s; stopping at the maximum also keeps the
  // doubling from overflowing.
  for (int i = 1; i < failed_attempts && wait < options_.retry_backoff_max; ++i) wait *= 2;
  return std::min(wait, options_.retry_backoff_max);
}

bool TaskSystem::HoldsWorkflow(int64_t xflow_id) const {
  std::lock_guard lock(packages_->mutex);
  if (packages_->checking.contains(xflow_id)) return true;
  // The empty strings make the lowest key of the workflow, so the first key at or after it tells
  // whether any is held. This relies on keys being ordered by xflow_id first.
  auto it = packages_->held.lower_bound(PackageKey{xflow_id, "", ""});
  return it != packages_->held.end() && it->xflow_id == xflow_id;
}

std::vector<int64_t> TaskSystem::WorkflowsInUse() const {
  // A set, because one workflow can have several packages held and checks running at once.
  std::set<int64_t> ids;
  {
    std::lock_guard lock(packages_->mutex);
    for (const PackageKey& key : packages_->held) ids.insert(key.xflow_id);
    ids.insert(packages_->checking.begin(), packages_->checking.end());
  }
  return {ids.begin(), ids.end()};
}

bool TaskSystem::AddTask(Task task) {
  const int64_t id = task.ID;
  const int64_t priority = task.Priority;
  PackageKey key = PackageKeyOf(task.Data);
  {
    std::lock_guard lock(packages_->mutex);
    // The key is entered before the hold exists: a refused duplicate returns without a hold, and
    // so cannot release the package of the task that is already in.
    if (!packages_->held.insert(key).second) {
      TLOG_DEBUG("任务 {}: 软件包 {} 已在步骤一中，不再重复添加", id,
                 key.srpm_name.empty() ? key.branch : key.srpm_name);
      return false;
    }
  }
  // The callback reaches the set through its own copy of packages_ and not through `this`. It
  // takes the packages_ mutex, so the last copy of a hold must not be dropped by code that has
  // that mutex locked.
  task.hold = std::make_shared<const PackageHold>([packages = packages_, key = std::move(key)] {
    std::lock_guard lock(packages->mutex);
    packages->held.erase(key);
  });
  {
    std::lock_guard lock(step1Mutex_);
    step1Queue_.Push(std::move(task));
    totalTasks_.fetch_add(1);
  }
  step1Cond_.notify_one();
  TLOG_INFO("任务 {} 已添加到步骤一队列 (优先级:{})", id, priority);
  return true;
}

size_t TaskSystem::EnqueueStep2Batch(std::vector<Task> batch) {
  if (batch.empty()) return 0;
  std::lock_guard lock(step2Mutex_);
  int64_t added = 0;
  const bool debug = Logger()->should_log(spdlog::level::debug);
  for (Task& task : batch) {
    const int64_t id = task.ID;
    if (!step2Queue_.Enqueue(std::move(task))) continue;
    ++added;
    if (debug) TLOG_DEBUG("步骤二任务 {} 已加入队列", id);
  }
  // Wakes no more workers than there are new tasks: 3 tasks with 8 waiting give three single
  // wake-ups, 10 tasks wake everyone. step2Waiting_ is exact here because it changes only under
  // step2Mutex_.
  if (added >= step2Waiting_) {
    step2Cond_.notify_all();
  } else {
    for (int64_t i = 0; i < added; ++i) step2Cond_.notify_one();
  }
  return static_cast<size_t>(added);
}

std::map<std::string, int64_t> TaskSystem::Stats() {
  // The lock is for step1Queue_; Step2Queue locks itself. The counters are read one by one, so
  // they need not all belong to the same moment.
  std::lock_guard lock(step1Mutex_);
  return {
      {"total_tasks", totalTasks_.load()},
      {"processed_step1", processedStep1_.load()},
      {"processed_step2", processedStep2_.load()},
      {"failed_step1", failedStep1_.load()},
      {"failed_step2", failedStep2_.load()},
      {"rate_limited", rateLimited_.load()},
      {"busy_step1", busyStep1_.load()},
      {"busy_step2", busyStep2_.load()},
      {"step1_queue", step1Queue_.Len()},
      {"step2_queue", step2Queue_.Len()},
  };
}

void TaskSystem::step1Worker(int64_t i) {
  while (!Cancelled()) {
    std::unique_lock lock(step1Mutex_);
    while (step1Queue_.HeapLen() == 0) {
      if (Cancelled()) return;  // raised before this worker got to wait
      step1Cond_.wait(lock);
      if (Cancelled()) return;
    }
    Task task = step1Queue_.Pop();
    lock.unlock();

    // Only priority 1 is held back, and only when a load table was given; other priorities go
    // straight to the step.
    if (task.Priority == 1 && load_ && rateLimitFunc(task, *load_)) {
      rateLimited_.fetch_add(1);
      TLOG_INFO("Step1Worker-{}: 任务 {} 被限流", i, task.ID);
      lock.lock();
      // Put back with its hold, so the package stays refused to AddTask, and before the pause, so
      // another worker can take it meanwhile.
      step1Queue_.Push(std::move(task));
      lock.unlock();
      Pause(options_.rate_limit_pause);
      continue;
    }

    busyStep1_.fetch_add(1);
    Status result = RunStep(ops_.step_one, task);
    // Reached after a throwing step too, because RunStep turns exceptions into a failed result.
    busyStep1_.fetch_sub(1);
    if (!result) {
      failedStep1_.fetch_add(1);
      TLOG_ERROR("Step1Worker-{}: 任务 {} 步骤一失败: {}", i, task.ID, result.error());
      if (ops_.mark_group_failed) {
        try {
          ops_.mark_group_failed(task.Data);
        } catch (...) {
          // The outcome of this update is not looked at.
        }
      }
      task.failed_attempts += 1;
      task.not_before = std::chrono::steady_clock::now() + BackoffFor(task.failed_attempts);
      lock.lock();
      // Read before Defer, which adds this task and takes it over. The timer needs waking only if
      // this retry is due before the one it already sleeps towards, or if it has none; otherwise
      // it wakes in time by itself.
      const auto due_before = step1Queue_.NextDue();
      const auto when = task.not_before;
      step1Queue_.Defer(std::move(task));
      if (!due_before || when < *due_before) step1TimerCond_.notify_one();
      lock.unlock();
      continue;
    }
    // The task, and with it this worker's copy of the hold, goes at the end of this pass. The
    // package is then free unless the step gave a copy to a thread of its own.
    processedStep1_.fetch_add(1);
    TLOG_INFO("Step1Worker-{}: 完成任务 {} 步骤一", i, task.ID);
  }
}

void TaskSystem::retryTimer() {
  std::unique_lock lock(step1Mutex_);
  while (!Cancelled()) {
    if (auto due = step1Queue_.NextDue()) {
      // A notification can end this wait early when an earlier retry arrives; ReleaseDue then
      // moves nothing, and the loop waits for the new deadline.
      step1TimerCond_.wait_until(lock, *due);
    } else {
      step1TimerCond_.wait(lock);
    }
    if (Cancelled()) return;
    const size_t moved = step1Queue_.ReleaseDue(std::chrono::steady_clock::now());
    for (size_t k = 0; k < moved; ++k) step1Cond_.notify_one();
  }
}

void TaskSystem::step2Worker(int64_t i) {
  while (!Cancelled()) {
    std::unique_lock lock(step2Mutex_);
    while (step2Queue_.Len() == 0) {
      if (Cancelled()) return;  // raised before this worker got to wait
      ++step2Waiting_;
      step2Cond_.wait(lock);
      --step2Waiting_;
      if (Cancelled()) return;
    }
    std::optional<Task> task = step2Queue_.Dequeue();
    lock.unlock();
    if (!task) continue;

    busyStep2_.fetch_add(1);
    const int64_t xflow_id = task->Step2Data.XflowId;
    {
      std::lock_guard hold(packages_->mutex);
      // From here until the step ends the workflow counts as in use for HoldsWorkflow and
      // WorkflowsInUse.
      packages_->checking.insert(xflow_id);
    }
    Result<StepTwoOutcome> result = RunStep(ops_.step_two, *task);
    {
      std::lock_guard hold(packages_->mutex);
      // Erased through an iterator, which removes one entry: checks of the same workflow on other
      // workers keep theirs.
      packages_->checking.erase(packages_->checking.find(xflow_id));
    }
    busyStep2_.fetch_sub(1);
    if (!result) {
      failedStep2_.fetch_add(1);
      // The level is tested first so that FormatRow does not build the row's text for a line that
      // would be dropped.
      if (Logger()->should_log(spdlog::level::err)) {
        TLOG_ERROR("Step2Worker-{}: 任务 {} 步骤二失败: {}", i, FormatRow(task->Step2Data), result.error());
      }
    } else if (*result == StepTwoOutcome::kSkipped) {
      TLOG_DEBUG("Step2Worker-{}: 任务 {} 已不是 ready 状态，跳过", i, task->ID);
    } else {
      processedStep2_.fetch_add(1);
      if (Logger()->should_log(spdlog::level::info)) {
        TLOG_INFO("Step2Worker-{}: 完成任务 {} 步骤二", i, FormatRow(task->Step2Data));
      }
    }
  }
}

}  // namespace trel
