#pragma once
// This service instance among others that share one database and one hook
// root.
//
// At start (JoinInstances, before the start-up recovery) the service looks
// for the instance table and the claimed_by column (db/migrations/). Without
// them it runs as the only instance, exactly as before, and says so. With
// them it registers under its id ([cluster] INSTANCE_ID) and id generator
// node ([cluster] ID_NODE): a live instance with the same node, or a live
// process with the same id, makes it wait up to one lease for that one's
// heartbeat to end (a killed predecessor) and then refuse to start. From
// then on every claim records the instance, the start-up recovery takes only
// its own rows, dead instances' rows and rows with no claimant, and the
// heartbeat job (StartHeartbeat, every quarter lease) refreshes the
// heartbeat, publishes the workflows this instance works in (no instance
// removes their directories) and takes over the unfinished rows of dead
// instances: running rows go back to ready for any instance's feeder, and
// packages left in preparation are prepared here.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/instances.h"

namespace trel {

struct Services;
class TaskSystem;

class Instance {
 public:
  // `beat_db`: a pool of its own for the heartbeat job, so that a busy
  // shared pool (800 workers waiting for 100 connections) never delays a
  // heartbeat past the lease.
  Instance(InstanceEntry entry, std::shared_ptr<Db> beat_db) : entry_(std::move(entry)), beat_db_(std::move(beat_db)) {}
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const InstanceEntry& entry() const { return entry_; }

  // Starts the heartbeat job on a thread of its own; `tasks` tells which
  // workflows are in use. Stop ends it.
  void StartHeartbeat(TaskSystem& tasks);
  void Stop();
  // One heartbeat and take-over, as the job runs it (tests call it
  // directly). kLost: another process registered under this id since (this
  // one was away longer than its lease): the job then ends the process, whose
  // claims are no longer its own.
  enum class BeatOutcome { kBeating, kFailed, kLost };
  BeatOutcome Beat(Db& db, TaskSystem* tasks);

  // The start-up recovery with several instances: takes this instance's own
  // unfinished rows, those of dead instances and those with no claimant
  // (TakeOverUnfinishedRows), and queues the packages it now holds in step
  // one of `tasks` (started or not).
  void RecoverAtStart(Db& db, TaskSystem& tasks);

  std::chrono::milliseconds interval() const;

 private:
  InstanceEntry entry_;
  std::shared_ptr<Db> beat_db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Decides the mode and, with several instances, registers this one and sets
// the pool's claimant. Gives the instance, or nullptr when running as the
// only instance; ends the process (status 1) when the instance table cannot
// be read or another live instance stands in the way.
std::shared_ptr<Instance> JoinInstances(Services& services);

}  // namespace trel
