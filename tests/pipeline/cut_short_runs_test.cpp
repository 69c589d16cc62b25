// Rows whose check was cut short: start-up recovery and the take-over of a
// dead instance's rows put a running row back to ready once; the second time
// the row ends failed / 执行失败, so that a row whose check ends the service
// cannot keep it down. Without the count's column recovery is as it was.

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline/init_hook.h"
#include "store/hook_task.h"
#include "store/instances.h"
#include "support/hook_fixture.h"
#include "support/log_capture.h"

namespace trel {
namespace {

using namespace std::chrono_literals;

// Puts running rows into the real database, lets start-up recovery or a take-over loose on them,
// and reads back status, result, details and count. Both paths share the cut_short column: the
// first interruption gives ready with count 1, the second gives failed with count 2. The tests
// write the running status themselves in place of a claim, so it must be set again before each
// further recovery.
class CutShortRuns : public testing::HookFixture {
 protected:
  int64_t AddRunning(const std::string& hook_id, const std::string& claimed_by = "") {
    HookTaskList row = Row(7, "stock", "p-1.0-1.src.rpm", hook_id);
    row.Status = kStatusRunning;
    // A marker: it must survive the first put-back and be replaced only when the row is ended.
    row.HookDetails = "untouched";
    const int64_t id = AddRow(row);
    if (!claimed_by.empty()) SetColumn(id, "claimed_by", "'" + claimed_by + "'");
    return id;
  }
  // The value is pasted in as SQL, so text needs its own quotes, as in "'running'", while a number
  // goes bare.
  void SetColumn(int64_t id, const std::string& column, const std::string& value) {
    db_.Exec("update trel_hook_task_list set " + column + " = " + value + " where id = " + std::to_string(id));
  }
  std::vector<std::string> Seen(int64_t id) {
    return {Column(id, "status"), Column(id, "hook_result"), Column(id, "hook_details"), Column(id, "cut_short")};
  }
};

TEST_F(CutShortRuns, RecoveryPutsARowBackOnceAndEndsItTheSecondTime) {
  testing::LogCapture log;
  const int64_t row = AddRunning("HookSpecFileCheck");
  const int64_t other = AddRunning("HookRpmlintCheck");
  // Recovery must touch running rows only. This one keeps its null count, which also shows that
  // counting starts from null and not from 0.
  SetColumn(other, "status", "'closed'");

  RestartUnfinishedHookTask(db());
  EXPECT_EQ(Seen(row), (std::vector<std::string>{"ready", "", "untouched", "1"}));

  SetColumn(row, "status", "'running'");  // claimed again, and the service ends again
  RestartUnfinishedHookTask(db());
  EXPECT_EQ(Seen(row), (std::vector<std::string>{"failed", "执行失败", kCutShortTwice, "2"}));
  EXPECT_TRUE(log.Contains(fmt::format("row {} check HookSpecFileCheck: {}", row, kCutShortTwice))) << log.text();
  EXPECT_EQ(Seen(other), (std::vector<std::string>{"closed", "", "untouched", "<null>"}));
}

TEST_F(CutShortRuns, WithoutTheColumnEveryRestartPutsTheRowBack) {
  db_.Exec("alter table trel_hook_task_list drop column cut_short");
  const int64_t row = AddRunning("HookSpecFileCheck");
  // With the column the second round would already end the row, so three rounds show that nothing
  // is counted.
  for (int restart = 0; restart < 3; ++restart) {
    SetColumn(row, "status", "'running'");
    RestartUnfinishedHookTask(db());
    EXPECT_EQ(Column(row, "status"), kStatusReady);
  }
}

TEST_F(CutShortRuns, ATakeOverCountsTooAndDoesNotHandBackARowCutShortTwice) {
  auto pool = Db::Open(db_.conninfo());
  ASSERT_TRUE(pool);
  InstanceEntry dead{"dead:1", 2, "inc-dead", 60s};
  auto conflict = RegisterInstance(**pool, dead);
  // The outer test is for the call itself having worked, the inner one for no conflict having been
  // reported.
  ASSERT_TRUE(conflict && !*conflict);
  // An hour is far beyond the 60 seconds given at registration, so this instance counts as dead.
  // The update needs the row that registering has just made.
  db_.Exec("update trel_hook_instance set heartbeat_at = now() - interval '1 hour' where id = 'dead:1'");
  InstanceEntry live{"live:1", 1, "inc-live", 60s};
  conflict = RegisterInstance(**pool, live);
  ASSERT_TRUE(conflict && !*conflict);
  (*pool)->SetClaimant(Claimant{"live:1", 60s});

  const int64_t first = AddRunning("HookSpecFileCheck", "dead:1");
  const int64_t second = AddRunning("HookSpecSudoCheck", "dead:1");
  // Stands for one earlier interruption: the take-over raises 1 to 2 and ends this row, while the
  // first goes from null to 1.
  SetColumn(second, "cut_short", "1");

  Result<std::vector<TakenOverRow>> taken = TakeOverUnfinishedRows(**pool, TakeOverScope::kDeadOnly);
  ASSERT_TRUE(taken);
  // The ended row must be missing from the returned list, or its check would be run again.
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ(taken->front().row.Id, first);
  EXPECT_EQ(Seen(first), (std::vector<std::string>{"ready", "", "untouched", "1"}));
  EXPECT_EQ(Seen(second), (std::vector<std::string>{"failed", "执行失败", kCutShortTwice, "2"}));
}

}  // namespace
}  // namespace trel
