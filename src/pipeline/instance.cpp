/*
 * Lets several processes share one database by means of a registered id, a lease and a periodic
 * heartbeat. JoinInstances checks the schema, registers, opens the heartbeat's own pool and sets
 * the claimant on both pools; recovery and the heartbeat follow once the caller has the instance.
 * Start-up recovery and every successful beat go through the same take-over, differing only in
 * scope. The heartbeat thread keeps references to the task system and the pool, so Stop must
 * finish before either goes away.
 */
#include "pipeline/instance.h"

#include <unistd.h>

#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "core/exit_process.h"
#include "core/logger.h"
#include "pipeline/jobs.h"
#include "pipeline/services.h"
#include "pipeline/task_system.h"
#include "pkg/rand_str.h"
#include "store/hook_task.h"

namespace trel {
namespace {

using namespace std::chrono_literals;

// Logs what was taken over, by former claimant, and queues the packages
// whose rows this instance now holds (unzip) for step one.
void TakeOver(Db& db, TaskSystem* tasks, TakeOverScope scope) {
  Result<std::vector<TakenOverRow>> taken = TakeOverUnfinishedRows(db, scope);
  if (!taken) return;  // logged; the next run tries again
  std::map<std::string, std::pair<int, int>> by_claimant;
  for (const TakenOverRow& t : *taken) {
    // Counters start at zero for a new claimant. Two ready rows and one unzip row from "a:8080"
    // give {2, 1}, logged as 3 rows.
    auto& [ready, prepare] = by_claimant[t.claimed_by];
    (t.row.Status == kStatusReady ? ready : prepare) += 1;
  }
  for (const auto& [claimant, counts] : by_claimant) {
    const std::string whose = claimant.empty() ? std::string("no instance") : "instance " + LogSafe(claimant);
    TLOG_WARN("took over {} rows of {} (running -> ready: {}, unzip -> prepared here: {})",
              counts.first + counts.second, whose, counts.first, counts.second);
  }
  if (!tasks) return;
  for (const TakenOverRow& t : *taken) {
    // Rows put back to ready are not queued here; only those left in preparation go to step one.
    if (t.row.Status != kStatusUnzip) continue;
    Result<int64_t> priority = DeterminePriority(db, t.row.XflowId);
    Task task;
    task.ID = t.row.XflowId;
    // When the priority cannot be determined the package is still queued, with priority 2.
    task.Priority = priority.value_or(2);
    task.Data = t.row;
    // The take-over has already taken the row for this instance.
    task.claimed = true;
    tasks->AddTask(std::move(task));  // once per package
  }
}

// "<host name>:<port>", as the settings give it by default.
std::string DefaultInstanceId(const ServerSettings& server) {
  char host[256] = {};
  // The array is zeroed and its last byte is kept out of the call, so even a cut-off name stays
  // terminated.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "localhost");
  return fmt::format("{}:{}", host, server.PORT.empty() ? "8080" : server.PORT);
}

// Whether the database has what several instances need; applies the
// migration first when the settings allow it. Ends the process when it
// cannot tell.
bool InstanceSchemaReady(Services& services) {
  Db& db = *services.db;
  Result<bool> has = HasInstanceSchema(db);
  // Only a definite "no" leads to the migration; a failed look at the schema falls through to the
  // exit below.
  if (has && !*has && services.settings.cluster.CREATE_TABLES) {
    TLOG_INFO("applying the instance migration (db/migrations/001_several_instances.sql)");
    if (Status applied = ApplyInstanceMigration(db); !applied) {
      TLOG_ERROR("{}", Plain("instance migration failed:", applied.error()));
      ExitProcess(1);
    }
    // Looks again, so the answer comes from the database and not from the migration's success.
    has = HasInstanceSchema(db);
  }
  if (!has) {
    TLOG_ERROR("{}", Plain("cannot tell whether other instances share the database:", has.error()));
    ExitProcess(1);
  }
  return *has;
}

// Registers `me`, waiting up to one lease (and a little) for a conflicting
// instance's heartbeat to end; ends the process when it does not.
void RegisterOrExit(Db& db, const InstanceEntry& me) {
  // With a lease of 30 s the deadline is 35 s away. The extra time lets a predecessor killed just
  // after a beat run out its lease.
  const auto deadline = std::chrono::steady_clock::now() + me.lease + 5s;
  bool told = false;
  for (;;) {
    Result<std::optional<std::string>> conflict = RegisterInstance(db, me);
    if (!conflict) {
      TLOG_ERROR("{}", Plain("instance registration failed:", conflict.error()));
      ExitProcess(1);
    }
    // Tested before the deadline, so a registration that succeeds late still counts.
    if (!*conflict) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      TLOG_ERROR("{}: refusing to start", LogSafe(**conflict));
      ExitProcess(1);
    }
    if (!told) {
      TLOG_WARN("{}: waiting up to {} s for its heartbeat to stop", LogSafe(**conflict), (me.lease + 5s).count());
      told = true;
    }
    std::this_thread::sleep_for(500ms);
  }
}

}  // namespace

Instance::~Instance() { Stop(); }

// A quarter of the lease leaves room for a few failed beats: 30 s gives 7.5 s. The 250 ms floor
// equals a quarter of the shortest lease JoinInstances allows, 1 s.
std::chrono::milliseconds Instance::interval() const {
  return std::max<std::chrono::milliseconds>(250ms, std::chrono::milliseconds(entry_.lease) / 4);
}

Instance::BeatOutcome Instance::Beat(Db& db, TaskSystem* tasks) {
  const std::vector<int64_t> busy = tasks ? tasks->WorkflowsInUse() : std::vector<int64_t>{};
  Result<bool> held = Heartbeat(db, entry_, busy);
  if (!held) {
    TLOG_WARN("{}", Plain("heartbeat failed:", held.error()));
    return BeatOutcome::kFailed;
  }
  // Takes over nothing unless the heartbeat was just confirmed, so an instance that may itself
  // count as dead does not claim others' rows.
  if (!*held) return BeatOutcome::kLost;
  TakeOver(db, tasks, TakeOverScope::kDeadOnly);
  return BeatOutcome::kBeating;
}

void Instance::RecoverAtStart(Db& db, TaskSystem& tasks) { TakeOver(db, &tasks, TakeOverScope::kAtStart); }

void Instance::StartHeartbeat(TaskSystem& tasks) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call while the thread exists does nothing. After Stop the flag stays set, so a thread
  // started then would end without a beat.
  if (thread_.joinable()) return;
  thread_ = std::thread([this, &db = *beat_db_, &tasks] {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait gives true only once stop_ is set, so a timeout means a beat is due. The first beat
    // comes one interval after the start.
    while (!wake_.wait_for(lock, interval(), [this] { return stop_; })) {
      // Released during the beat so that Stop can set its flag while database work is under way.
      lock.unlock();
      if (Beat(db, &tasks) == BeatOutcome::kLost) {
        TLOG_ERROR("instance id {} was registered by another process while this one was away longer than its "
                   "lease: its claims are no longer its own, ending",
                   LogSafe(entry_.id));
        ExitProcess(1);
      }
      lock.lock();
    }
  });
}

void Instance::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Waits for a beat in progress. The heartbeat thread itself skips the join, since a thread
  // cannot join itself; a repeated Stop finds nothing to join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::shared_ptr<Instance> JoinInstances(Services& services) {
  const ClusterSettings& cluster = services.settings.cluster;
  if (!InstanceSchemaReady(services)) {
    TLOG_WARN("running as the only instance on this database: several instances need the instance table and the "
              "claimed_by column (db/migrations/001_several_instances.sql, or [cluster] CREATE_TABLES = true)");
    return nullptr;
  }
  InstanceEntry me;
  me.id = cluster.INSTANCE_ID.empty() ? DefaultInstanceId(services.settings.server) : cluster.INSTANCE_ID;
  me.node = cluster.ID_NODE;
  // Fresh for every start, which tells this process from another one using the same id.
  me.incarnation = CreateRandStr(16);
  me.lease = std::chrono::seconds(std::max<int64_t>(1, cluster.LEASE_SECONDS));
  RegisterOrExit(*services.db, me);
  PoolOptions one;
  one.max_open = 1;
  one.max_idle = 1;
  Result<std::shared_ptr<Db>> beat_db = Db::Open(services.db->conninfo(), one);
  if (!beat_db) {
    TLOG_ERROR("{}", Plain("heartbeat connection failed:", beat_db.error()));
    ExitProcess(1);
  }
  // Set only after registration succeeded. Both pools need it: start-up recovery claims rows
  // through the shared pool, later take-overs through the heartbeat's.
  Claimant claimant{me.id, me.lease};
  services.db->SetClaimant(claimant);
  (*beat_db)->SetClaimant(claimant);
  TLOG_INFO("instance {} (id generator node {}) joined; lease {} s", LogSafe(me.id), me.node, me.lease.count());
  return std::make_shared<Instance>(std::move(me), std::move(*beat_db));
}

}  // namespace trel
