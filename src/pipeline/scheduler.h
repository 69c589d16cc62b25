#pragma once
// The job scheduler: "@every <duration>" entries, each run on a thread of its
// own (runs of one entry may overlap).
//
//   int id = AddCronFunc("@every 30s", job);   // 0 when the schedule does not parse
//   RemoveCronFunc(id);                        // a run in progress goes on
//
// Durations are decimal numbers with units h, m, s, ms, us (µs) and ns
// ("1h30m", "1.5s"); the interval is rounded down to whole seconds, 1 s at
// least. The first run comes one interval after registration, later runs one
// interval after the previous start, on whole seconds of the clock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/run_set.h"

namespace trel {

// A duration text as operators write them ("300ms", "-1.5h", "2h45m").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The interval of an "@every <duration>" schedule.
Result<std::chrono::seconds> ParseEverySchedule(std::string_view spec);

class Scheduler {
 public:
  using EntryId = int;
  using Clock = std::chrono::system_clock;

  Scheduler();
  // Stops the timer and waits for the runs in progress.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers `job`; entry ids start at 1. A schedule that does not parse
  // registers nothing.
  Result<EntryId> Add(std::string_view spec, std::function<void()> job);
  // Unregisters an entry; unknown ids are ignored.
  void Remove(EntryId id);
  size_t Size() const;

  // Starts the timer thread (once).
  void Start();
  // Stops the timer thread and waits until no run is in progress.
  void Stop();

 private:
  struct Entry {
    std::chrono::seconds interval;
    std::function<void()> job;
    Clock::time_point next;
  };
  void Loop();
  void Launch(const std::function<void()>& job);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<EntryId, Entry> entries_;
  EntryId last_id_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  std::thread timer_;
  RunSet runs_;  // runs stay joinable: Stop waits for them to end
};

// The process's one scheduler, made and started by the first call (also when
// several threads call at once).
Scheduler& GetCronObj();
// Registers on GetCronObj(); gives 0 when the schedule does not parse.
int AddCronFunc(const std::string& spec, std::function<void()> job);
void RemoveCronFunc(int id);

}  // namespace trel
