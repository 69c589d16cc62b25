/*
 * Keeps the table by which service instances see each other: a start registers an entry,
 * heartbeats renew it, and its age decides whether others count it as live. An entry is owned by
 * id and incarnation together, so a restarted process under the same id replaces the earlier
 * owner.
 */
#include "store/instances.h"

#include <fmt/format.h>

#include "store/sql.h"

namespace trel {
namespace {

// The key of the advisory lock that serialises registrations.
constexpr int64_t kRegistrationLock = 0x7472656c686f6f6b;  // "trelhook"

// Spliced into query texts, so each such query must bind the lease in seconds as $2. With a lease
// of 60, a heartbeat 60 seconds old still counts as live and one of 61 does not.
constexpr const char* kAlive = "heartbeat_at >= NOW() - make_interval(secs => $2)";

double Seconds(std::chrono::seconds s) { return static_cast<double>(s.count()); }

}  // namespace

Result<bool> HasInstanceSchema(Db& db) {
  return RunSql(db, [&](Sql& sql) {
    pqxx::result r = sql.Exec(
        "SELECT to_regclass('trel_hook_instance') IS NOT NULL, "
        "EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() "
        "AND table_name = 'trel_hook_task_list' AND column_name = 'claimed_by')");
    return r[0][0].as<bool>() && r[0][1].as<bool>();
  });
}

Status ApplyInstanceMigration(Db& db) {
  return RunSql(db, [&](Sql& sql) { sql.ExecScript(kInstanceMigrationSql); });
}

// Check and insert share one transaction, and a conflict returns before the commit, so nothing is
// written.
Result<std::optional<std::string>> RegisterInstance(Db& db, const InstanceEntry& me) {
  return WithConnection(db, [&](pqxx::connection& conn) {
    pqxx::work tx(conn);
    // Held until the transaction ends, by commit or rollback; without it two starting instances
    // could both find a node free and both enter it.
    tx.exec_params("SELECT pg_advisory_xact_lock($1)", kRegistrationLock);
    pqxx::result others = tx.exec_params(
        fmt::format("SELECT id, node, incarnation FROM trel_hook_instance WHERE (id = $1 OR node = $3) AND {}",
                    kAlive),
        me.id, Seconds(me.lease), me.node);
    for (const auto& r : others) {
      const std::string id = TextOf(r[0]);
      if (id != me.id) {
        return std::optional<std::string>(
            fmt::format("node {} is used by live instance {}", r[1].as<int64_t>(), id));
      }
      if (TextOf(r[2]) != me.incarnation) {
        return std::optional<std::string>(fmt::format("instance id {} is alive in another process", id));
      }
    }
    // Reached for a new id, an expired entry or this same incarnation; the update then resets the
    // start time and empties the busy list.
    tx.exec_params(
        "INSERT INTO trel_hook_instance (id, node, incarnation, started_at, heartbeat_at, busy_xflows) "
        "VALUES ($1, $2, $3, NOW(), NOW(), '{}') "
        "ON CONFLICT (id) DO UPDATE SET node = EXCLUDED.node, incarnation = EXCLUDED.incarnation, "
        "started_at = NOW(), heartbeat_at = NOW(), busy_xflows = '{}'",
        me.id, me.node, me.incarnation);
    tx.commit();
    return std::optional<std::string>();
  });
}

// The busy list is replaced, not merged. No returned row means id and incarnation no longer match,
// which gives false rather than an error.
Result<bool> Heartbeat(Db& db, const InstanceEntry& me, const std::vector<int64_t>& busy_xflows) {
  return RunSql(db, [&](Sql& sql) {
    pqxx::result r = sql.Exec(
        "UPDATE trel_hook_instance SET heartbeat_at = NOW(), busy_xflows = $3::int8[] "
        "WHERE id = $1 AND incarnation = $2 RETURNING id",
        me.id, me.incarnation, IntArrayLiteral(busy_xflows));
    return !r.empty();
  });
}

// unnest turns each array into rows and DISTINCT merges workflows that several instances share; an
// empty array adds nothing.
Result<std::vector<int64_t>> BusyXflowsOfOthers(Db& db, const std::string& me_id, std::chrono::seconds lease) {
  return RunSql(db, [&](Sql& sql) {
    pqxx::result r = sql.Exec(fmt::format("SELECT DISTINCT unnest(busy_xflows) FROM trel_hook_instance "
                                          "WHERE id <> $1 AND {} ORDER BY 1",
                                          kAlive),
                              me_id, Seconds(lease));
    std::vector<int64_t> ids;
    ids.reserve(r.size());
    for (const auto& row : r) ids.push_back(row[0].as<int64_t>());
    return ids;
  });
}

}  // namespace trel
