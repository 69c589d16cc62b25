#pragma once
// The instance table (trel_hook_instance) of several service instances on one
// database: which instances live, their heartbeats, their id generator node
// numbers and the workflows whose directories they work in. Times come from
// the database's clock only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "store/db.h"

namespace trel {

// The migration that adds the instance table and the claimed_by column
// (db/migrations/001_several_instances.sql, built in).
extern const char* const kInstanceMigrationSql;

// Whether the database has both the instance table and the claimed_by column
// of trel_hook_task_list.
Result<bool> HasInstanceSchema(Db& db);
// Runs the migration (every statement is safe to repeat).
Status ApplyInstanceMigration(Db& db);

struct InstanceEntry {
  std::string id;
  int64_t node = 0;
  std::string incarnation;  // one per process start
  std::chrono::seconds lease{60};
};

// Enters `me` into the table, or refreshes its row, unless another live
// instance stands in the way; serialised among starting instances by an
// advisory lock. Gives the conflict, or nullopt when `me` is registered:
//   "node N is used by live instance X"       (another id, the same node)
//   "instance id X is alive in another process" (the same id, another
//                                                incarnation, heartbeat within
//                                                the lease)
Result<std::optional<std::string>> RegisterInstance(Db& db, const InstanceEntry& me);

// Refreshes the heartbeat and the list of busy workflows of `me`. False when
// the row is gone or belongs to another incarnation (another process took the
// id over): this process no longer holds its claims.
Result<bool> Heartbeat(Db& db, const InstanceEntry& me, const std::vector<int64_t>& busy_xflows);

// The workflows that live instances other than `me_id` work in now.
Result<std::vector<int64_t>> BusyXflowsOfOthers(Db& db, const std::string& me_id, std::chrono::seconds lease);

}  // namespace trel
