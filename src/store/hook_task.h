#pragma once
// Every query on the hook task table. Each returns a Result and logs its own
// failure (see the .cpp) with the texts the callers rely on:
//   reads: "获取信息失败"; group status updates: "更新 <status> 字段失败 ";
//   result writes: "更新 <id> 的hook结果失败"; the others the database error.
// A caller that wants "empty on failure" says so where it calls
// (`.value_or(...)`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "store/db.h"
#include "store/hook_task_list.h"

namespace trel {

Result<std::vector<HookTaskList>> GetStatusIsOpen(Db& db);
// The statement GetStatusIsOpen runs (for query plans and benchmarks).
const std::string& OpenRowsQuery();
Result<std::vector<HookTaskList>> GetStatusIsReady(Db& db);
// Group status writes of step one (a package group: xflow_id + srpm_name; an
// upstream branch: xflow_id + branch). They change only the rows still in a
// state preparation owns: open, unzip, and failed without a verdict (a group
// that step one marked failed and is trying again). A row that is ready,
// running, has a verdict (closed, or failed with a hook_result) or was
// canceled is never moved by them.
Status UpdateStatusByXflowIdAndPackageName(Db& db, int64_t xflow_id, std::string_view status,
                                           std::string_view package_name);
Status UpdateStatusByXflowIdAndBranch(Db& db, int64_t xflow_id, std::string_view status, std::string_view branch);
// The verdict of a package whose content step one refused as unsafe (an
// entry that would leave its directory, an archive over a cap): every row
// of the group still owned by preparation becomes failed with `result` and
// `details`; such a row is then never moved to ready.
Status RecordRefusedPackage(Db& db, int64_t xflow_id, std::string_view package_name, std::string_view result,
                            std::string_view details);

// A step-two run's claim on its row: the row's id and the update_time (in
// microseconds since the epoch) that the claim, or the run's last write that
// kept the row running, left on it. A row claimed again later (after a
// restart put it back to ready) carries another stamp.
struct RowClaim {
  int64_t id = 0;
  int64_t stamp = 0;
};

// The claim of step two: one statement that moves the row from ready to
// running only if it is still ready (recording the pool's claimant, if any,
// in claimed_by). Gives the claim, or nullopt when no row changed (another
// run or instance claimed it first, or it is no longer ready).
Result<std::optional<RowClaim>> UpdateHookStatusRunning(Db& db, int64_t id);

// Step one's claim with several instances (the pool has a claimant): one
// statement moves a package's group (xflow_id + srpm_name), or an upstream
// branch's (xflow_id + branch), from open to unzip and records the claimant.
// `again` (a retry after a failed attempt) also takes back the rows this
// instance left failed without a verdict, or still unzip. True when rows were claimed; false
// when another instance has them (or they moved on). Fails without a
// claimant. Once claimed, every group write of step one changes only the
// rows this instance claimed.
Result<bool> ClaimPackageGroup(Db& db, int64_t xflow_id, std::string_view package_name, bool again);
Result<bool> ClaimBranchGroup(Db& db, int64_t xflow_id, std::string_view branch, bool again);

// A row taken over by TakeOverUnfinishedRows.
struct TakenOverRow {
  std::string claimed_by;  // the claimant it was taken from ("" for none)
  HookTaskList row;        // as it is now: ready (was running), or unzip and this instance's
};
// Whose unfinished rows (running, unzip) to take over: the start-up recovery
// takes this instance's own, those of dead instances and those with no
// claimant; the heartbeat job takes only those of dead instances (a
// heartbeat older than the lease, or no entry).
enum class TakeOverScope { kAtStart, kDeadOnly };
// With several instances (the pool has a claimant): one statement moves the
// running rows to ready, where any instance's feeder finds them, and makes
// the unzip rows this instance's own (claimed_by), still unzip: their
// packages are then prepared by this instance (a package reset to open would
// not be fed again once other packages of its workflow moved on). Nothing
// without a claimant.
// With the count of runs cut short (see CountRunsCutShort) a running row
// taken over counts one more, and one cut short for the second time ends
// failed instead of going back to ready (it is logged, not returned).
Result<std::vector<TakenOverRow>> TakeOverUnfinishedRows(Db& db, TakeOverScope scope);

// Whether the table has the count of runs cut short (the cut_short column
// of db/migrations/003_cut_short_runs.sql).
Result<bool> HasCutShortCount(Db& db);
// The text a row cut short twice ends with (failed / 执行失败).
inline constexpr const char* kCutShortTwice = "check cut short twice (the service ended while it ran); not run again";
// Start-up recovery of the rows `ids` the service left running: each one
// still running counts one more run cut short, and one cut short for the
// second time ends failed / 执行失败 with kCutShortTwice (logged at error
// level with its row and check), so that recovery does not put it back.
// Without the column nothing changes. Gives the rows it ended.
Result<std::vector<int64_t>> CountRunsCutShort(Db& db, const std::vector<int64_t>& ids);

// Result writes. Only columns of the table may be named (id and the two times
// excepted); an unknown name fails the write before anything reaches the
// database. When a name comes twice the later value counts. update_time is
// always set.
//
// A result lands only on a row that is still running, and, with a claim,
// still under that claim. A late result (the time-out cancelled the row, a
// restart put it back to ready, another run claimed it) changes nothing: it
// is logged at warn level with the row's current status and dropped, and the
// write returns no error. A write with a claim that leaves the row running
// moves the claim's stamp along, so the run's next write still lands.
Status UpdateHookResultById(Db& db, int64_t id, const HookResultMap& columns);
Status UpdateHookResultById(Db& db, RowClaim& claim, const HookResultMap& columns);

// The two-hour time-out: cancels every open, unzip, ready or running row
// unchanged for two hours, whatever run holds it (its late result is then
// dropped, see above).
Result<std::vector<int64_t>> UpdateTimeOutHookTask(Db& db);
Result<std::vector<int64_t>> SelectRunningTask(Db& db);
Result<std::vector<int64_t>> SelectUnzipTask(Db& db);
// Start-up recovery of the only instance reads the running and unzip rows
// with the two selects below and sets `status` on the rows `ids` that are
// still in `from_status` (running -> ready, unzip -> open); a row that moved
// on since it was read is left alone. An empty list changes nothing. (With
// several instances, TakeOverUnfinishedRows replaces them.)
Status UpdateStatusByIds(Db& db, const std::vector<int64_t>& ids, std::string_view status,
                         std::string_view from_status);
Result<std::vector<HookTaskList>> GetHookTaskListByXflowId(Db& db, std::string_view xflow_id);
// The new row's id; a failure is logged in line form.
Result<int64_t> InsertHookTask(Db& db, const HookTaskList& row);

// The koji_addr recorded on a HookCompatibilityCheck row of a "stock"
// workflow row for the same workflow and package whose address contains
// `addr_part` (a literal substring: % and _ in it match only themselves), or
// "" when the package has fewer than two compatibility rows or none matches.
// A failed read (either of the two) is logged ("GetStockTagBuildTask
// error,reason:") and returned.
Result<std::string> GetStockTagBuildTask(Db& db, int64_t xflow_id, std::string_view srpm_name,
                                         std::string_view addr_part);

}  // namespace trel
