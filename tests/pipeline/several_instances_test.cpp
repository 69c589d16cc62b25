// Several instances on one database, inside one test process: each instance
// is a pool of its own with its claimant, on one fresh test database. Claims,
// start-up recovery, the take-over of a dead instance's rows, registration
// and the directory removal with others busy.

#include <atomic>
#include <set>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/run_set.h"
#include "pipeline/init_hook.h"
#include "pipeline/instance.h"
#include "pipeline/jobs.h"
#include "store/hook_task.h"
#include "store/instances.h"
#include "support/hook_fixture.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::WaitFor;

class SeveralInstances : public testing::HookFixture {
 protected:
  // A pool acting as instance `id`, entered in the instance table (alive,
  // unless `dead`: its heartbeat an hour old).
  std::shared_ptr<Db> Pool(const std::string& id, int64_t node, bool dead = false) {
    auto pool = Db::Open(db_.conninfo());
    EXPECT_TRUE(pool);
    if (!pool) return nullptr;
    InstanceEntry me{id, node, "inc-" + id, 60s};
    auto conflict = RegisterInstance(**pool, me);
    EXPECT_TRUE(conflict && !*conflict);
    if (dead) {
      db_.Exec("update trel_hook_instance set heartbeat_at = now() - interval '1 hour' where id = '" + id + "'");
    }
    (*pool)->SetClaimant(Claimant{id, 60s});
    return *pool;
  }

  int64_t AddRowAs(int64_t xflow, const std::string& package, const std::string& status,
                   const std::string& claimed_by = "") {
    HookTaskList row = Row(xflow, "stock", package);
    row.Status = status;
    const int64_t id = AddRow(row);
    if (!claimed_by.empty()) {
      db_.Exec("update trel_hook_task_list set claimed_by = '" + claimed_by + "' where id = " + std::to_string(id));
    }
    return id;
  }
};

TEST_F(SeveralInstances, EachGroupAndEachRowIsClaimedByOneInstance) {
  auto a = Pool("a:1", 1);
  auto b = Pool("b:1", 2);
  ASSERT_TRUE(a && b);

  // Step one: both instances queued the package; one claims its three rows.
  std::vector<int64_t> group;
  for (int i = 0; i < 3; ++i) group.push_back(AddRowAs(7, "p.src.rpm", kStatusOpen));
  std::atomic<int> won{0};
  std::thread ta([&] { won += ClaimPackageGroup(*a, 7, "p.src.rpm", false).value_or(false); });
  std::thread tb([&] { won += ClaimPackageGroup(*b, 7, "p.src.rpm", false).value_or(false); });
  ta.join();
  tb.join();
  EXPECT_EQ(won.load(), 1);
  const std::string winner = Column(group[0], "claimed_by");
  for (int64_t id : group) {
    EXPECT_EQ(Column(id, "status"), kStatusUnzip);
    EXPECT_EQ(Column(id, "claimed_by"), winner);
  }
  Db& mine = winner == "a:1" ? *a : *b;
  Db& theirs = winner == "a:1" ? *b : *a;
  // The other instance's group writes change nothing of the winner's rows.
  ASSERT_TRUE(UpdateStatusByXflowIdAndPackageName(theirs, 7, kStatusReady, "p.src.rpm"));
  EXPECT_EQ(Column(group[0], "status"), kStatusUnzip);
  // A failed attempt is taken back only by its own instance, and only when
  // trying again.
  ASSERT_TRUE(UpdateStatusByXflowIdAndPackageName(mine, 7, kStatusFailed, "p.src.rpm"));
  EXPECT_EQ(Column(group[0], "status"), kStatusFailed);
  EXPECT_FALSE(ClaimPackageGroup(theirs, 7, "p.src.rpm", true).value_or(true));
  EXPECT_FALSE(ClaimPackageGroup(mine, 7, "p.src.rpm", false).value_or(true));
  EXPECT_TRUE(ClaimPackageGroup(mine, 7, "p.src.rpm", true).value_or(false));
  ASSERT_TRUE(UpdateStatusByXflowIdAndPackageName(mine, 7, kStatusReady, "p.src.rpm"));
  EXPECT_EQ(History(group[0]), "open -> unzip -> failed -> unzip -> ready");

  // Step two: four threads of two instances race for forty ready rows.
  std::vector<int64_t> ready;
  for (int i = 0; i < 40; ++i) ready.push_back(AddRowAs(8, "q.src.rpm", kStatusReady));
  std::atomic<int> claims{0};
  std::vector<std::thread> racers;
  for (Db* pool : {a.get(), b.get(), a.get(), b.get()}) {
    racers.emplace_back([&, pool] {
      for (int64_t id : ready) {
        auto claim = UpdateHookStatusRunning(*pool, id);
        if (claim && *claim) ++claims;
      }
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(claims.load(), 40);
  EXPECT_EQ(db_.Scalar("select count(*) from trel_hook_task_list where xflow_id = 8 and status = 'running' and "
                       "claimed_by in ('a:1', 'b:1')"),
            "40");
  EXPECT_EQ(db_.Scalar("select count(*) from test_status_history h join trel_hook_task_list t on t.id = h.row_id "
                       "where t.xflow_id = 8 and h.status = 'running'"),
            "40");
}

// Rows: running and unzip of a live instance, of a dead one, of one with no
// entry, of this instance and with no claimant.
TEST_F(SeveralInstances, TakeOverAndRecoveryLeaveTheRowsOfLiveInstancesAlone) {
  auto live = Pool("live:1", 1);
  auto dead = Pool("dead:1", 2, /*dead=*/true);
  auto me = Pool("me:1", 3);
  ASSERT_TRUE(live && dead && me);
  const int64_t live_running = AddRowAs(1, "a", kStatusRunning, "live:1");
  const int64_t live_unzip = AddRowAs(1, "b", kStatusUnzip, "live:1");
  const int64_t dead_running = AddRowAs(2, "c", kStatusRunning, "dead:1");
  const int64_t dead_unzip = AddRowAs(2, "d", kStatusUnzip, "dead:1");
  const int64_t ghost_running = AddRowAs(3, "e", kStatusRunning, "gone:1");
  const int64_t mine_running = AddRowAs(4, "f", kStatusRunning, "me:1");
  const int64_t nobody_unzip = AddRowAs(5, "g", kStatusUnzip);

  // The heartbeat job of the live instance: dead and unknown claimants only.
  // Running rows go back to ready; unzip rows become its own to prepare.
  Result<std::vector<TakenOverRow>> taken = TakeOverUnfinishedRows(*live, TakeOverScope::kDeadOnly);
  ASSERT_TRUE(taken);
  std::set<std::string> from;
  for (const TakenOverRow& t : *taken) from.insert(t.claimed_by + ">" + t.row.Status);
  EXPECT_EQ(from, (std::set<std::string>{"dead:1>ready", "dead:1>unzip", "gone:1>ready"}));
  EXPECT_EQ(Column(dead_running, "status"), kStatusReady);
  EXPECT_EQ(Column(dead_unzip, "status"), kStatusUnzip);
  EXPECT_EQ(Column(dead_unzip, "claimed_by"), "live:1");
  EXPECT_EQ(Column(ghost_running, "status"), kStatusReady);
  EXPECT_EQ(Column(mine_running, "status"), kStatusRunning);  // me:1 is alive
  EXPECT_EQ(Column(nobody_unzip, "status"), kStatusUnzip);    // no claimant: start-up recovery's
  EXPECT_EQ(Column(live_running, "status"), kStatusRunning);
  // A second run finds nothing more.
  EXPECT_TRUE(TakeOverUnfinishedRows(*live, TakeOverScope::kDeadOnly).value_or(std::vector<TakenOverRow>{1}).empty());

  // A late verdict of the dead instance's claim is dropped.
  auto claim = UpdateHookStatusRunning(*dead, AddRowAs(2, "h", kStatusReady));
  ASSERT_TRUE(claim && *claim);
  RowClaim late = **claim;
  ASSERT_TRUE(TakeOverUnfinishedRows(*me, TakeOverScope::kDeadOnly));
  ASSERT_TRUE(UpdateHookResultById(*dead, late, {{"status", kStatusClosed}, {"hook_result", "通过"}}));
  EXPECT_EQ(Column(late.id, "status"), kStatusReady);
  EXPECT_EQ(Column(late.id, "hook_result"), "");

  // Start-up recovery of "me": its own rows, rows with no claimant, and the
  // rows of the dead; never the live instance's. The packages it now holds
  // are queued for its step one.
  // (Its count of runs cut short starts again: a second cut would end it.)
  db_.Exec("update trel_hook_task_list set status = 'running', cut_short = null where id = " +
           std::to_string(dead_running));
  HookServiceOptions options;
  options.http.note_on_stderr = false;
  PrepareHookServices(services_, StepOperations{}, options);
  trel::Instance(InstanceEntry{"me:1", 3, "inc-me:1", 60s}, me).RecoverAtStart(*me, *services_.tasks);
  EXPECT_EQ(Column(mine_running, "status"), kStatusReady);
  EXPECT_EQ(Column(nobody_unzip, "status"), kStatusUnzip);
  EXPECT_EQ(Column(nobody_unzip, "claimed_by"), "me:1");
  EXPECT_TRUE(services_.tasks->HoldsWorkflow(5));
  EXPECT_EQ(Column(dead_running, "status"), kStatusReady);
  EXPECT_EQ(Column(live_running, "status"), kStatusRunning);
  EXPECT_EQ(Column(live_unzip, "status"), kStatusUnzip);
  EXPECT_EQ(Column(dead_unzip, "claimed_by"), "live:1");
  EXPECT_FALSE(services_.tasks->HoldsWorkflow(2));
}

TEST_F(SeveralInstances, RegistrationRefusesALiveNodeOrALiveIdOfAnotherProcess) {
  auto pool = Db::Open(db_.conninfo());
  ASSERT_TRUE(pool);
  Db& db = **pool;
  const InstanceEntry first{"a:8080", 1, "one", 60s};
  ASSERT_TRUE(RegisterInstance(db, first) && !*RegisterInstance(db, first));  // again: refreshed

  struct Case {
    InstanceEntry entry;
    std::string conflict;  // "" = registered
  } cases[] = {
      {{"b:8080", 1, "two", 60s}, "node 1 is used by live instance a:8080"},
      {{"a:8080", 2, "three", 60s}, "instance id a:8080 is alive in another process"},
      {{"b:8080", 2, "two", 60s}, ""},
  };
  for (const Case& c : cases) {
    auto conflict = RegisterInstance(db, c.entry);
    ASSERT_TRUE(conflict) << conflict.error().what();
    EXPECT_EQ(conflict->value_or(""), c.conflict) << c.entry.id << " node " << c.entry.node;
  }
  // Once a:8080's heartbeat is older than the lease, its node and its id are
  // free; the old process then learns at its next beat that it lost them.
  db_.Exec("update trel_hook_instance set heartbeat_at = now() - interval '61 seconds' where id = 'a:8080'");
  const InstanceEntry successor{"a:8080", 1, "four", 60s};
  auto conflict = RegisterInstance(db, successor);
  ASSERT_TRUE(conflict);
  EXPECT_FALSE(*conflict);
  EXPECT_EQ(Heartbeat(db, first, {}).value_or(true), false);
  EXPECT_EQ(Heartbeat(db, successor, {3, 4}).value_or(false), true);
}

TEST_F(SeveralInstances, WithoutTheMigrationTheServiceRunsAsTheOnlyInstance) {
  db_.Exec("drop table trel_hook_instance; alter table trel_hook_task_list drop column claimed_by");
  services_.settings.cluster.INSTANCE_ID = "solo:8080";
  {
    LogCapture log;
    EXPECT_EQ(JoinInstances(services_), nullptr);
    EXPECT_TRUE(log.Contains("running as the only instance"));
  }
  EXPECT_FALSE(db().claimant().recorded());
  // Everything works as before: claims, recovery.
  const int64_t id = AddRowAs(1, "a", kStatusReady);
  auto claim = UpdateHookStatusRunning(db(), id);
  ASSERT_TRUE(claim && *claim) << (claim ? "" : claim.error().what());
  RestartUnfinishedHookTask(db());
  EXPECT_EQ(Column(id, "status"), kStatusReady);

  // Allowed to, the service applies the migration itself and joins.
  services_.settings.cluster.CREATE_TABLES = true;
  auto me = JoinInstances(services_);
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(db().claimant().id, "solo:8080");
  EXPECT_TRUE(HasInstanceSchema(db()).value_or(false));
  EXPECT_TRUE(ApplyInstanceMigration(db()));  // safe to repeat
}

// A timed-out workflow's directory stays while another live instance works
// in it, and goes once that instance's heartbeat no longer lists it.
TEST_F(SeveralInstances, NoDirectoryIsRemovedWhileAnotherInstanceWorksInIt) {
  auto other = Pool("other:1", 1);
  ASSERT_TRUE(other);
  const InstanceEntry other_entry{"other:1", 1, "inc-other:1", 60s};
  services_.settings.cluster.INSTANCE_ID = "me:1";
  services_.settings.cluster.ID_NODE = 2;
  services_.instance = JoinInstances(services_);
  ASSERT_NE(services_.instance, nullptr);

  const int64_t row = AddRowAs(900, "a.src.rpm", kStatusRunning, "other:1");
  db_.Exec("update trel_hook_task_list set update_time = now() - interval '3 hours' where id = " +
           std::to_string(row));
  fs::create_directories(Paths::HookDir(900) + "/tree");
  ASSERT_TRUE(Heartbeat(*other, other_entry, {900}).value_or(false));
  corn_task::HookTimeOutTask(services_);
  JoinBackgroundRuns();
  EXPECT_EQ(Column(row, "status"), kStatusCanceled);
  EXPECT_TRUE(fs::exists(Paths::HookDir(900) + "/tree"));

  ASSERT_TRUE(Heartbeat(*other, other_entry, {}).value_or(false));
  corn_task::HookTimeOutTask(services_);
  ASSERT_TRUE(WaitFor([] { return !fs::exists(Paths::HookDir(900)); }));
}

}  // namespace
}  // namespace trel
