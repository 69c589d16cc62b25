/*
 * Drives rows of trel_hook_task_list through open, unzip, ready and running to closed, failed or
 * canceled, using the store functions on a PostgreSQL database. The cases insert rows with plain
 * SQL, call the store and mostly read the table back with SQL again, so a function's own answer is
 * not the only evidence. Rows often start an hour old, which makes update_time show whether a call
 * wrote to them. A run must first claim a ready row with UpdateHookStatusRunning; the RowClaim it
 * gets then decides whether UpdateHookResultById still accepts its result. Failures are checked in
 * the returned error and in the captured log.
 */
#include "store/hook_task.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store_fixture.h"

namespace trel {
namespace {

using testing::StoreTest;

// Adds helpers that write and read the tables with direct SQL, apart from the store functions
// under test. Arguments are formatted into the statements as they are, so a single quote inside
// one would break the SQL.
class HookTaskTest : public StoreTest {
 protected:
  // One row; `age` is how long ago it was created and last changed.
  int64_t AddRow(int64_t xflow_id, const std::string& type, const std::string& srpm, const std::string& status,
                 const std::string& branch = "", const std::string& age = "1 minute",
                 const std::string& hook = "HookSpecFileCheck") {
    // Both times come from the same NOW() and the same age, so a new row has equal create_time and
    // update_time. The status text NULL becomes an SQL NULL, while other values are quoted.
    // RETURNING id gives the case a handle on the row.
    return std::stoll(Scalar(fmt::format(
        "INSERT INTO trel_hook_task_list (xflow_id, xflow_type, srpm_name, status, branch, hook_id, create_time, "
        "update_time) VALUES ({}, '{}', '{}', {}, '{}', '{}', NOW() - INTERVAL '{}', NOW() - INTERVAL '{}') "
        "RETURNING id",
        xflow_id, type, srpm, status == "NULL" ? "NULL" : "'" + status + "'", branch, hook, age, age)));
  }
  void AddXflow(int64_t id, const std::string& type, const std::string& user = "1") {
    // The user value goes in without quotes, so it must be valid SQL by itself, such as 1.
    Exec(fmt::format("INSERT INTO trel_xflow (id, type, user_id) VALUES ({}, '{}', {})", id, type, user));
  }
  std::string StatusOf(int64_t id) {
    return Scalar(fmt::format("SELECT status FROM trel_hook_task_list WHERE id = {}", id));
  }
  // Seconds since the row last changed.
  double AgeOf(int64_t id) {
    // Measured with the database's clock, the same one AddRow uses, so a clock difference between
    // the test and the server does not matter.
    return std::stod(Scalar(fmt::format(
        "SELECT extract(epoch from NOW() - update_time) FROM trel_hook_task_list WHERE id = {}", id)));
  }
};

std::vector<int64_t> IdsOf(const std::vector<HookTaskList>& rows) {
  std::vector<int64_t> ids;
  // A row without an id becomes -1, so the comparison fails with a readable list instead of an
  // exception.
  for (const auto& r : rows) ids.push_back(r.Id.value_or(-1));
  return ids;
}

TEST_F(HookTaskTest, OpenRowsOneNewestPerPackageAndBranchOfUntouchedWorkflows) {
  AddXflow(10, "stock");
  const int64_t old_b = AddRow(10, "stock", "b.src.rpm", "open", "", "3 minutes");
  const int64_t new_b = AddRow(10, "stock", "b.src.rpm", "open", "", "2 minutes");
  const int64_t a_main = AddRow(10, "stock", "a.src.rpm", "open", "main", "5 minutes");
  const int64_t a_dev = AddRow(10, "stock", "a.src.rpm", "open", "dev", "5 minutes");
  AddXflow(5, "tagbuild");
  const int64_t w5 = AddRow(5, "tagbuild", "z.src.rpm", "open");
  // A NULL status does not hold a workflow back (COUNT/MAX ignore it).
  AddRow(5, "tagbuild", "y.src.rpm", "NULL");
  // One row moved on: none of the workflow's rows.
  AddXflow(20, "stock");
  AddRow(20, "stock", "c.src.rpm", "open");
  AddRow(20, "stock", "c.src.rpm", "unzip");
  // No workflow row, or another type.
  AddRow(30, "stock", "d.src.rpm", "open");
  AddXflow(40, "binary");
  AddRow(40, "stock", "e.src.rpm", "open");

  auto rows = GetStatusIsOpen(*db_);
  ASSERT_TRUE(rows) << rows.error().what();
  // Workflow 5 comes first although its rows were added after those of workflow 10. Within
  // workflow 10, package a comes before b, and for a the branch dev comes before main. The two b
  // rows share package and branch, so only the one created 2 minutes ago remains, not the one from
  // 3 minutes ago. The row with the NULL status is not returned itself.
  EXPECT_EQ(IdsOf(*rows), (std::vector<int64_t>{w5, a_dev, a_main, new_b}));
  (void)old_b;
  EXPECT_EQ((*rows)[3].SrpmName, "b.src.rpm");
  EXPECT_EQ((*rows)[3].Status, "open");
  EXPECT_EQ((*rows)[3].XflowId, 10);
}

TEST_F(HookTaskTest, ReadyRowsAndRecoveryLists) {
  const int64_t ready = AddRow(1, "tmphook", "a.rpm", "ready");
  const int64_t running = AddRow(1, "tmphook", "a.rpm", "running");
  const int64_t unzip = AddRow(2, "stock", "b.src.rpm", "unzip");
  AddRow(2, "stock", "b.src.rpm", "closed");

  auto rows = GetStatusIsReady(*db_);
  ASSERT_TRUE(rows);
  EXPECT_EQ(IdsOf(*rows), std::vector<int64_t>{ready});
  // These two return bare ids instead of full rows. The exact comparison also shows that the
  // closed row is in none of the three lists.
  EXPECT_EQ(SelectRunningTask(*db_).value(), std::vector<int64_t>{running});
  EXPECT_EQ(SelectUnzipTask(*db_).value(), std::vector<int64_t>{unzip});
}

TEST_F(HookTaskTest, GroupUpdatesMoveTheGroupsRowsAndTheirUpdateTime) {
  const int64_t g1 = AddRow(7, "stock", "a.src.rpm", "open", "main", "1 hour");
  const int64_t g2 = AddRow(7, "stock", "a.src.rpm", "open", "dev", "1 hour");
  const int64_t other_pkg = AddRow(7, "stock", "b.src.rpm", "open", "main", "1 hour");
  const int64_t other_flow = AddRow(8, "stock", "a.src.rpm", "open", "main", "1 hour");

  // The branch plays no part here: g1 on main and g2 on dev belong to the same package and move
  // together.
  ASSERT_TRUE(UpdateStatusByXflowIdAndPackageName(*db_, 7, "unzip", "a.src.rpm"));
  EXPECT_EQ(StatusOf(g1), "unzip");
  EXPECT_EQ(StatusOf(g2), "unzip");
  EXPECT_LT(AgeOf(g1), 60);
  EXPECT_LT(AgeOf(g2), 60);
  EXPECT_EQ(StatusOf(other_pkg), "open");
  // Rows start 3600 seconds old. An age below 60 therefore means this call wrote the row, and one
  // above 3000 means it did not, with enough room between them for a slow run.
  EXPECT_GT(AgeOf(other_pkg), 3000);
  EXPECT_EQ(StatusOf(other_flow), "open");

  // Now the package plays no part: other_pkg is also on main and goes straight from open to ready,
  // while g1 comes from unzip. g2 is on dev and stays where it was.
  ASSERT_TRUE(UpdateStatusByXflowIdAndBranch(*db_, 7, "ready", "main"));
  EXPECT_EQ(StatusOf(g1), "ready");
  EXPECT_EQ(StatusOf(other_pkg), "ready");
  EXPECT_LT(AgeOf(other_pkg), 60);
  EXPECT_EQ(StatusOf(g2), "unzip");
  EXPECT_EQ(StatusOf(other_flow), "open");
}

// A group write of step one changes only rows still in a state preparation
// owns: open, unzip, and failed without a verdict (a retry). A row that is
// ready, running, has a verdict or was canceled keeps its status and time.
TEST_F(HookTaskTest, GroupUpdatesNeverMoveARowPreparationNoLongerOwns) {
  struct Row {
    const char* status;
    const char* verdict;  // hook_result, or nullptr for NULL
    bool moves;
  };
  // For failed rows hook_result decides: NULL and the empty string both count as no verdict, so
  // those rows move, while a failed row with a text in hook_result stays.
  const Row rows[] = {
      {"open", nullptr, true},        {"unzip", nullptr, true},      {"failed", nullptr, true},
      {"failed", "", true},           {"ready", nullptr, false},     {"running", nullptr, false},
      {"closed", "通过", false},      {"failed", "未通过", false},   {"failed", "执行失败", false},
      {"canceled", "超时", false},
  };
  for (const bool by_branch : {false, true}) {
    SCOPED_TRACE(by_branch ? "by branch" : "by package");
    // Each pass builds its rows anew, because the first update has already changed some of the
    // states.
    Exec("DELETE FROM trel_hook_task_list");
    std::vector<int64_t> ids;
    for (const Row& r : rows) {
      const int64_t id = AddRow(9, "stock", "a.src.rpm", r.status, "main", "1 hour");
      if (r.verdict) Exec(fmt::format("UPDATE trel_hook_task_list SET hook_result = '{}' WHERE id = {}", r.verdict, id));
      // Sets the age back after the verdict was written, so the check below measures the group
      // update alone.
      Exec(fmt::format("UPDATE trel_hook_task_list SET update_time = NOW() - INTERVAL '1 hour' WHERE id = {}", id));
      ids.push_back(id);
    }
    // All ten rows share workflow, package and branch, so one call selects the whole group and
    // only status and verdict can hold a row back.
    ASSERT_TRUE(by_branch ? UpdateStatusByXflowIdAndBranch(*db_, 9, "ready", "main")
                          : UpdateStatusByXflowIdAndPackageName(*db_, 9, "ready", "a.src.rpm"));
    for (size_t i = 0; i < std::size(rows); ++i) {
      SCOPED_TRACE(fmt::format("{} / {}", rows[i].status, rows[i].verdict ? rows[i].verdict : "NULL"));
      EXPECT_EQ(StatusOf(ids[i]), rows[i].moves ? "ready" : rows[i].status);
      if (rows[i].moves) {
        EXPECT_LT(AgeOf(ids[i]), 60);
      } else {
        // For the row that was already ready, the status looks the same whether it was written or
        // not. Only its age shows that it was left alone.
        EXPECT_GT(AgeOf(ids[i]), 3000);
      }
    }
  }
}

// The claim of step two: ready -> running in one statement, once.
TEST_F(HookTaskTest, ClaimMovesOnlyAReadyRowAndOnlyOnce) {
  const int64_t ready = AddRow(3, "stock", "a.src.rpm", "ready", "", "1 hour");
  auto first = UpdateHookStatusRunning(*db_, ready);
  ASSERT_TRUE(first) << first.error().what();
  // The result has two layers: the outer one tells whether the query ran, the inner one whether
  // the row was claimed. Losing a claim is a normal answer and not an error, so callers have to
  // test both.
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->id, ready);
  EXPECT_EQ(StatusOf(ready), "running");
  EXPECT_LT(AgeOf(ready), 60);
  // The stamp is the new update_time in whole microseconds since the epoch; a time of 1.5 seconds
  // would give 1500000. It must equal the stored column exactly, because it is what tells this
  // claim from a later one.
  EXPECT_EQ(std::to_string((*first)->stamp),
            Scalar(fmt::format("SELECT (extract(epoch from update_time) * 1000000)::int8 FROM trel_hook_task_list "
                               "WHERE id = {}",
                               ready)));

  // The first claim left the row in running, so there is no ready row left to take.
  auto second = UpdateHookStatusRunning(*db_, ready);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  for (const char* status : {"open", "unzip", "closed", "failed", "canceled"}) {
    const int64_t id = AddRow(3, "stock", "a.src.rpm", status, "", "1 hour");
    auto claim = UpdateHookStatusRunning(*db_, id);
    ASSERT_TRUE(claim);
    EXPECT_FALSE(claim->has_value()) << status;
    EXPECT_EQ(StatusOf(id), status);
  }
  // An id that does not exist gives the same empty answer as a row in the wrong state, so a caller
  // cannot tell the two apart from the claim.
  auto missing = UpdateHookStatusRunning(*db_, 999999);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// Many claimants, one row: exactly one wins.
TEST_F(HookTaskTest, ConcurrentClaimsOfOneRowHaveOneWinner) {
  const int64_t id = AddRow(3, "stock", "a.src.rpm", "ready");
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The threads share one db_, so the handle has to allow calls from several threads at once. A
    // claim that fails with an error is simply not counted; it would show only if the total were
    // no longer one.
    threads.emplace_back([&] {
      auto claim = UpdateHookStatusRunning(*db_, id);
      if (claim && claim->has_value()) ++won;
    });
  }
  // The threads hold references to id and won, so they must all end before the total is read and
  // before those variables go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
}

// A result lands only on a running row, and with a claim only under that
// claim; otherwise it is logged and dropped (no error).
TEST_F(HookTaskTest, LateResultsAreDroppedAndLogged) {
  const HookResultMap verdict = {{"status", "closed"}, {"hook_result", "通过"}, {"hook_details", "late"}};

  // The time-out cancelled the row while its check ran.
  const int64_t cancelled = AddRow(3, "stock", "a.src.rpm", "ready");
  RowClaim claim = UpdateHookStatusRunning(*db_, cancelled).value().value();
  Exec(fmt::format("UPDATE trel_hook_task_list SET status = 'canceled', hook_result = '超时' WHERE id = {}", cancelled));
  // A dropped result still returns success. The caller does not learn of it from the return value,
  // and the log line checked below is the trace that remains.
  ASSERT_TRUE(UpdateHookResultById(*db_, claim, verdict));
  EXPECT_EQ(StatusOf(cancelled), "canceled");
  // hook_details was never set, so coalesce prints a dash. This shows that the whole late result
  // was dropped, not just its status.
  EXPECT_EQ(Scalar(fmt::format("SELECT hook_result || '|' || coalesce(hook_details, '-') FROM trel_hook_task_list "
                               "WHERE id = {}",
                               cancelled)),
            "超时|-");
  EXPECT_TRUE(log_->Contains(fmt::format(
      "UpdateHookResultById: row {} is no longer running under this run (now canceled): result dropped "
      "(status=closed hook_result=通过)",
      cancelled)));
  // Without a claim the same: only a running row is written.
  ASSERT_TRUE(UpdateHookResultById(*db_, cancelled, verdict));
  EXPECT_EQ(StatusOf(cancelled), "canceled");

  // A restart put the row back to ready and a new run claimed it: the old
  // run's result is dropped, the new run's lands.
  const int64_t again = AddRow(3, "stock", "b.src.rpm", "ready");
  RowClaim old_run = UpdateHookStatusRunning(*db_, again).value().value();
  ASSERT_TRUE(UpdateStatusByIds(*db_, {again}, "ready", "running"));
  RowClaim new_run = UpdateHookStatusRunning(*db_, again).value().value();
  // Both claims are for the same row id, so the stamp is the only thing that separates the old run
  // from the new one.
  EXPECT_NE(old_run.stamp, new_run.stamp);
  // The row is running again, so a check of the status alone would let this result in. It is
  // dropped because it carries the earlier stamp.
  ASSERT_TRUE(UpdateHookResultById(*db_, old_run, {{"status", "failed"}, {"hook_result", "未通过"}}));
  EXPECT_EQ(StatusOf(again), "running");
  // A write that keeps the row running moves the claim along.
  ASSERT_TRUE(UpdateHookResultById(*db_, new_run, {{"hook_msg", "step 1"}}));
  EXPECT_EQ(StatusOf(again), "running");
  ASSERT_TRUE(UpdateHookResultById(*db_, new_run, verdict));
  EXPECT_EQ(StatusOf(again), "closed");
  // Once the verdict is in, nothing moves it: not a second write, not the
  // old run.
  ASSERT_TRUE(UpdateHookResultById(*db_, new_run, {{"status", "failed"}, {"hook_result", "执行失败"}}));
  ASSERT_TRUE(UpdateHookResultById(*db_, again, {{"status", "failed"}, {"hook_result", "执行失败"}}));
  // The message from the earlier write is still there, because a result write changes only the
  // columns named in its map, besides update_time.
  EXPECT_EQ(Scalar(fmt::format("SELECT status || '|' || hook_result || '|' || hook_msg FROM trel_hook_task_list "
                               "WHERE id = {}",
                               again)),
            "closed|通过|step 1");
}

TEST_F(HookTaskTest, RunningAndResultWritesMoveUpdateTime) {
  const int64_t id = AddRow(3, "stock", "a.src.rpm", "ready", "", "1 hour");
  const int64_t other = AddRow(3, "stock", "a.src.rpm", "ready", "", "1 hour");
  ASSERT_TRUE(UpdateHookStatusRunning(*db_, id).value());
  EXPECT_EQ(StatusOf(id), "running");
  EXPECT_LT(AgeOf(id), 60);

  // The claim has just renewed update_time, so it is set back an hour. Otherwise the last age
  // check would pass even if the result write left the time alone.
  Exec(fmt::format("UPDATE trel_hook_task_list SET update_time = NOW() - INTERVAL '1 hour' WHERE id = {}", id));
  // The map names hook_result twice and the later value must win, so 未通过 is stored. The quote,
  // semicolon and dashes in hook_details must arrive unchanged, as data and not as part of the
  // statement.
  ASSERT_TRUE(UpdateHookResultById(*db_, id,
                                   {{"status", "closed"}, {"hook_result", "通过"}, {"hook_details", "it's fine; -- ok"},
                                    {"hook_result", "未通过"}}));
  EXPECT_EQ(Scalar(fmt::format("SELECT status || '|' || hook_result || '|' || hook_details FROM trel_hook_task_list "
                               "WHERE id = {}",
                               id)),
            "closed|未通过|it's fine; -- ok");
  EXPECT_LT(AgeOf(id), 60);
  EXPECT_EQ(StatusOf(other), "ready");

  // No such row: nothing changes, no error.
  EXPECT_TRUE(UpdateHookResultById(*db_, 999999, {{"status", "failed"}}));
}

TEST_F(HookTaskTest, ResultWriteRefusesColumnsThatAreNotTheTables) {
  const int64_t id = AddRow(3, "stock", "a.src.rpm", "running");
  // Column names cannot be bound as SQL parameters, so a name has to be checked before it goes
  // into the statement. The list holds a piece of SQL, two real columns that a result may not set,
  // a name in the wrong case and one with a trailing semicolon.
  for (const std::string name : {"status = 'closed', hook_result", "id", "update_time", "Status", "status;"}) {
    SCOPED_TRACE(name);
    // The valid column stands first in the map, yet it must not be written either: one refused
    // name refuses the whole call. The read after the loop confirms this, as hook_result is still
    // NULL and prints as a dash.
    auto done = UpdateHookResultById(*db_, id, {{"hook_result", "x"}, {name, "y"}});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().what(), fmt::format("更新 {} 的hook结果失败", id));
    EXPECT_TRUE(log_->Contains("UpdateHookResultByXflowId error,reason:"));
  }
  EXPECT_EQ(Scalar(fmt::format("SELECT coalesce(hook_result, '-') FROM trel_hook_task_list WHERE id = {}", id)), "-");
}

TEST_F(HookTaskTest, TimeOutCancelsUnfinishedRowsOlderThanTwoHours) {
  std::vector<int64_t> expired;
  for (const char* status : {"open", "unzip", "ready", "running"}) {
    // The limit is two hours, tested one minute to each side: 2:01 expires and 1:59 does not.
    // AddRow gives create_time and update_time the same age, so this case holds whichever of them
    // is compared.
    expired.push_back(AddRow(1, "stock", "a.src.rpm", status, "", "2 hours 1 minute"));
  }
  const int64_t closed = AddRow(1, "stock", "a.src.rpm", "closed", "", "2 hours 1 minute");
  const int64_t fresh = AddRow(1, "stock", "a.src.rpm", "running", "", "1 hour 59 minutes");

  auto ids = UpdateTimeOutHookTask(*db_);
  ASSERT_TRUE(ids) << ids.error().what();
  // The answer is sorted because its order is not fixed here. The expected ids were collected in
  // the order of insertion and are already ascending.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, expired);
  for (int64_t id : expired) {
    EXPECT_EQ(Scalar(fmt::format("SELECT status || '|' || hook_result || '|' || hook_details FROM "
                                 "trel_hook_task_list WHERE id = {}",
                                 id)),
              "canceled|超时|执行超时，请联系管理员处理");
    EXPECT_LT(AgeOf(id), 60);
  }
  EXPECT_EQ(StatusOf(closed), "closed");
  EXPECT_EQ(StatusOf(fresh), "running");

  // The first call moved the expired rows to canceled, so repeating it finds nothing. An empty
  // list is a success.
  auto again = UpdateTimeOutHookTask(*db_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(HookTaskTest, StatusByIdsBindsTheListAndIgnoresAnEmptyOne) {
  const int64_t a = AddRow(1, "stock", "a.src.rpm", "running", "", "1 hour");
  const int64_t b = AddRow(1, "stock", "b.src.rpm", "running", "", "1 hour");
  const int64_t c = AddRow(1, "stock", "c.src.rpm", "running", "", "1 hour");
  const int64_t d = AddRow(1, "stock", "d.src.rpm", "closed", "", "1 hour");  // moved on since it was read
  // The last argument is the status a row must still have. Row d is in the list but already
  // closed, so it is passed over without an error and keeps its update_time.
  ASSERT_TRUE(UpdateStatusByIds(*db_, {a, c, d}, "ready", "running"));
  EXPECT_EQ(StatusOf(a), "ready");
  EXPECT_EQ(StatusOf(b), "running");
  EXPECT_EQ(StatusOf(c), "ready");
  EXPECT_EQ(StatusOf(d), "closed");
  EXPECT_LT(AgeOf(a), 60);
  EXPECT_GT(AgeOf(d), 3000);

  ASSERT_TRUE(UpdateStatusByIds(*db_, {}, "open", "unzip"));
  EXPECT_EQ(StatusOf(b), "running");
  EXPECT_GT(AgeOf(b), 3000);
}

TEST_F(HookTaskTest, RowsOfAWorkflowByTextNumber) {
  const int64_t a = AddRow(42, "stock", "a.src.rpm", "open");
  const int64_t b = AddRow(42, "stock", "b.src.rpm", "closed");
  AddRow(43, "stock", "a.src.rpm", "open");
  auto rows = GetHookTaskListByXflowId(*db_, "42");
  ASSERT_TRUE(rows);
  EXPECT_EQ(IdsOf(*rows), (std::vector<int64_t>{a, b}));

  // The workflow number is handed over as text, and the database converts it. The whole text is
  // one value, so it is refused as a bigint; read as SQL, the condition 1=1 would have matched the
  // rows of other workflows too.
  auto bad = GetHookTaskListByXflowId(*db_, "42 or 1=1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "ERROR: invalid input syntax for type bigint: \"42 or 1=1\" (SQLSTATE 22P02)");
  EXPECT_TRUE(log_->Contains("GetHookById error,reason:ERROR: invalid input syntax for type bigint"));
}

TEST_F(HookTaskTest, InsertKeepsEveryFieldAndFillsZeroTimes) {
  HookTaskList row;
  row.TaskId = "aB3dE5gH7j";
  row.Status = "ready";
  row.XflowType = "tmphook";
  // 2 to the power of 53 is 9007199254740992, the last point up to which a double holds each
  // integer. A conversion to double on the way would lose the final 1.
  row.XflowId = 9007199254740993;  // beyond a double's exact range
  row.HookId = "HookRpmLintCheck";
  row.HookLevel = "1";
  row.HookResult = "";
  row.HookMsg = "m";
  row.HookDetails = "d'\"\\";
  row.GerritInfo = "g";
  row.KojiAddr = "k";
  row.Tag = "t";
  row.TagAction = "add";
  row.TagKoji = "tk";
  row.SrpmName = "hello-1.0-1.src.rpm";
  row.ProductId = 12;
  row.HashMethod = "2";
  row.HashValue = "abc";
  row.Remark = "中文";
  row.IsCommerce = "";
  row.Branch = "main";
  // The row's times are unset, so the insert has to fill in the current time. Five seconds of
  // slack allow for a small difference between clocks.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);

  auto id = InsertHookTask(*db_, row);
  ASSERT_TRUE(id) << id.error().what();
  auto rows = GetHookTaskListByXflowId(*db_, std::to_string(row.XflowId));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  HookTaskList got = (*rows)[0];
  EXPECT_EQ(got.Id, *id);
  EXPECT_GT(got.CreatedAt, before);
  EXPECT_GT(got.UpdatedAt, before);
  // The id and both times are first known after the insert, so they are copied over. The text
  // comparison then covers the remaining fields as they were given.
  row.Id = *id;
  row.CreatedAt = got.CreatedAt;
  row.UpdatedAt = got.UpdatedAt;
  EXPECT_EQ(FormatRow(got), FormatRow(row));

  // Times that are set are kept to the microsecond.
  HookTaskList timed = row;
  // Without its id the copy is inserted as a new row, and its own workflow number lets the lookup
  // below find just that row.
  timed.Id.reset();
  timed.XflowId = 77;
  timed.CreatedAt = *ParseTimeRfc3339("2021-03-04T05:06:07.123456+08:00");
  timed.UpdatedAt = *ParseTimeRfc3339("2021-03-04T00:00:00Z");
  ASSERT_TRUE(InsertHookTask(*db_, timed));
  auto back = GetHookTaskListByXflowId(*db_, "77");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(FormatTimeRfc3339((*back)[0].CreatedAt), "2021-03-04T05:06:07.123456+08:00");
  // Midnight UTC reads back as 08:00 at +08:00, the same instant. A time without a fraction is
  // printed without one.
  EXPECT_EQ(FormatTimeRfc3339((*back)[0].UpdatedAt), "2021-03-04T08:00:00+08:00");
}

TEST_F(HookTaskTest, FailuresGiveTheServiceTextsAndLogTheReason) {
  // With the table renamed, a statement that names it fails on the server with SQLSTATE 42P01
  // while the connection keeps working. One setup therefore reaches the error path of each
  // function called below.
  Exec("ALTER TABLE trel_hook_task_list RENAME TO trel_hook_task_list_gone");

  auto open = GetStatusIsOpen(*db_);
  ASSERT_FALSE(open);
  // The caller gets a fixed text here, and the database's reason goes to the log. Both are
  // compared because neither holds the other.
  EXPECT_EQ(open.error().what(), "获取信息失败");
  EXPECT_TRUE(log_->Contains("GetStatusIsOpen error,reason:ERROR: relation \"trel_hook_task_list\" does not exist"));

  auto ready = GetStatusIsReady(*db_);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().what(), "获取信息失败");
  EXPECT_TRUE(log_->Contains("GetStatusIsReady error,reason:ERROR:"));

  auto group = UpdateStatusByXflowIdAndPackageName(*db_, 1, "ready", "a");
  ASSERT_FALSE(group);
  // The text names the status that was asked for and ends with a space, which is part of the exact
  // comparison.
  EXPECT_EQ(group.error().what(), "更新 ready 字段失败 ");
  EXPECT_TRUE(log_->Contains("UpdateStatusByXflowId error,reason:ERROR:"));

  auto branch = UpdateStatusByXflowIdAndBranch(*db_, 1, "failed", "main");
  ASSERT_FALSE(branch);
  EXPECT_EQ(branch.error().what(), "更新 failed 字段失败 ");
  EXPECT_TRUE(log_->Contains("UpdateStatusByXflowIdAndBranch error,reason:ERROR:"));

  auto running = UpdateHookStatusRunning(*db_, 1);
  ASSERT_FALSE(running);
  // A failed claim passes on the database's own message with its SQLSTATE, unlike the group
  // updates above, which replace it.
  EXPECT_EQ(running.error().what(), "ERROR: relation \"trel_hook_task_list\" does not exist (SQLSTATE 42P01)");

  auto result = UpdateHookResultById(*db_, 5, {{"status", "closed"}});
  ASSERT_FALSE(result);
  // The fixed text carries the row id, the only detail in the returned error that tells which row
  // was meant.
  EXPECT_EQ(result.error().what(), "更新 5 的hook结果失败");

  auto timeout = UpdateTimeOutHookTask(*db_);
  ASSERT_FALSE(timeout);
  EXPECT_FALSE(log_->Contains("UpdateTimeOutHookTask error,reason:"));  // a failed read is not logged

  auto running_ids = SelectRunningTask(*db_);
  ASSERT_FALSE(running_ids);
  EXPECT_EQ(running_ids.error().what(), "ERROR: relation \"trel_hook_task_list\" does not exist (SQLSTATE 42P01)");
  EXPECT_TRUE(log_->Contains("SelectRunningTask error,reason:ERROR:"));
  EXPECT_FALSE(SelectUnzipTask(*db_));
  EXPECT_TRUE(log_->Contains("SelectUnzipTask error,reason:ERROR:"));

  EXPECT_FALSE(UpdateStatusByIds(*db_, {1}, "ready", "running"));
  EXPECT_TRUE(log_->Contains("UpdateStatusByIds error,reason:ERROR:"));
  EXPECT_TRUE(UpdateStatusByIds(*db_, {}, "ready", "running"));  // nothing to run, nothing to fail

  auto stock = GetStockTagBuildTask(*db_, 5, "a.src.rpm", "10.0.0.1");
  ASSERT_FALSE(stock);  // not an empty answer: the caller decides
  EXPECT_EQ(stock.error().what(), "ERROR: relation \"trel_hook_task_list\" does not exist (SQLSTATE 42P01)");
  EXPECT_TRUE(log_->Contains("GetStockTagBuildTask error,reason:ERROR:"));

  auto inserted = InsertHookTask(*db_, HookTaskList{});
  ASSERT_FALSE(inserted);
  // An insert hands back the same text that it logs.
  EXPECT_TRUE(log_->Contains(inserted.error().what()));
}

TEST_F(HookTaskTest, TimeOutUpdateFailureIsLogged) {
  // The row has to be past two hours: with nothing expired, no row would be updated and the
  // trigger below would not fire.
  AddRow(1, "stock", "a.src.rpm", "running", "", "3 hours");
  // The read succeeds, the update is refused.
  Exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'no updates'; END $$");
  // The trigger runs before each row update and raises an exception, so reads and inserts still
  // work. PostgreSQL reports a plain RAISE EXCEPTION as P0001, the code expected below.
  Exec("CREATE TRIGGER refuse BEFORE UPDATE ON trel_hook_task_list FOR EACH ROW EXECUTE FUNCTION refuse()");
  auto ids = UpdateTimeOutHookTask(*db_);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().what(), "ERROR: no updates (SQLSTATE P0001)");
  EXPECT_TRUE(log_->Contains("UpdateTimeOutHookTask error,reason:ERROR: no updates"));
}

TEST_F(HookTaskTest, StockTagBuildTaskNeedsTwoCompatibilityRowsAndMatchesTheAddressLiterally) {
  const std::string hook = "HookCompatibilityCheck";
  const int64_t first = AddRow(5, "stock", "a.src.rpm", "closed", "", "1 minute", hook);
  Exec(fmt::format("UPDATE trel_hook_task_list SET koji_addr = 'http://10.0.0.1:80/koji/taskinfo?taskID=7' "
                   "WHERE id = {}",
                   first));
  auto one = GetStockTagBuildTask(*db_, 5, "a.src.rpm", "10.0.0.1");
  ASSERT_TRUE(one);
  // The address already contains the part searched for, but a single compatibility row is not
  // enough. The answer is an empty string and still a success, which keeps it apart from a failed
  // query.
  EXPECT_EQ(*one, "");

  const int64_t second = AddRow(5, "tagbuild", "a.src.rpm", "open", "", "1 minute", hook);
  Exec(fmt::format("UPDATE trel_hook_task_list SET koji_addr = 'http://10.0.0.1:80/other' WHERE id = {}", second));
  auto two = GetStockTagBuildTask(*db_, 5, "a.src.rpm", "10.0.0.1");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "http://10.0.0.1:80/koji/taskinfo?taskID=7");  // only the stock row counts

  // In an SQL LIKE pattern an underscore matches one character and a percent sign any run of them,
  // so the first two would both match 10.0.0.1. Taken literally, neither occurs in the address.
  // The third is an ordinary address that differs in its last digit.
  for (const char* part : {"10_0_0_1", "10.0%1", "10.0.0.2"}) {
    auto miss = GetStockTagBuildTask(*db_, 5, "a.src.rpm", part);
    ASSERT_TRUE(miss);
    EXPECT_EQ(*miss, "") << part;
  }
  auto other_pkg = GetStockTagBuildTask(*db_, 5, "b.src.rpm", "10.0.0.1");
  ASSERT_TRUE(other_pkg);
  EXPECT_EQ(*other_pkg, "");
}

}  // namespace
}  // namespace trel
