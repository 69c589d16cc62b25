// Step two: the parameter record, the dispatch and result recording, against
// the real database.

#include <map>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "pipeline/deliver.h"
#include "support/hook_fixture.h"
#include "pipeline/hook_param.h"
#include "pipeline/hook_result.h"
#include "support/log_capture.h"

namespace trel {
namespace {

// Hands rows to deliverSingleTask with a small table of checks and follows them in the real
// database from ready through running to their end. The lookup finds the check by hook_id, the
// check gets a HookParam made from the row, and the map it returns is written back to the row.
// Other tests call prepareHookParam and WriteHookResult on their own. A row must be stored before
// it is delivered, since the claim is made on the stored row and not on the copy passed in.
class Dispatch : public testing::HookFixture {
 protected:
  // A lookup over a small table of named checks.
  CheckLookup LookupOf(const std::map<std::string, CheckFn, std::less<>>& table) {
    // Copied into the fixture because the lookup returns pointers into the table, which must
    // outlive this call. A second LookupOf in the same test would replace the table for earlier
    // lookups as well.
    table_ = table;
    return [this](std::string_view id) -> const CheckFn* {
      // The map's transparent comparator lets a string_view be searched for without building a
      // string.
      auto it = table_.find(id);
      return it == table_.end() ? nullptr : &it->second;
    };
  }
  Result<StepTwoOutcome> Deliver(const CheckLookup& lookup, const HookTaskList& row) {
    return deliverSingleTask(db(), lookup, Task{.ID = row.Id.value_or(0), .Step2Data = row});
  }
  // The status is set before the insert and the ID after it, so the returned copy matches the
  // stored row until a delivery changes the latter.
  HookTaskList ReadyRow(const std::string& hook_id) {
    HookTaskList row = Row(42, "stock", "foo-1.0-1.src.rpm", hook_id);
    row.Status = kStatusReady;
    row.Id = AddRow(row);
    return row;
  }

  std::map<std::string, CheckFn, std::less<>> table_;
};

TEST_F(Dispatch, PrintsStartMarksRunningThenRunsTheNamedCheck) {
  const HookTaskList row = ReadyRow("HookSpecFileCheck");
  std::string status_seen_by_check;
  HookParam param_seen;
  CheckLookup lookup = LookupOf({{"HookSpecFileCheck", [&](const HookParam& p) {
                                    // Read from inside the check, this proves that the claim is
                                    // already stored when the check starts.
                                    status_seen_by_check = Column(p.Id, "status");
                                    param_seen = p;
                                    return HookResultMap{
                                        {"hook_result", kVerdictPassed}, {"status", kStatusClosed}, {"hook_details", "ok"}};
                                  }}});
  ::testing::internal::CaptureStdout();
  auto st = Deliver(lookup, row);
  // The capture ends before the first assertion, since a failing ASSERT leaves the function and
  // would keep standard output captured.
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(*st, StepTwoOutcome::kRan);
  EXPECT_NE(out.find("start task: " + std::to_string(*row.Id) + "\n"), std::string::npos) << out;
  EXPECT_EQ(status_seen_by_check, "running");
  EXPECT_EQ(param_seen.Id, *row.Id);
  EXPECT_EQ(History(*row.Id), "ready -> running -> closed");
  EXPECT_EQ(Column(*row.Id, "hook_result"), "通过");
  EXPECT_EQ(Column(*row.Id, "hook_details"), "ok");
}

// A hook_id that names no check can never run: its row is ended at once
// instead of staying running until the time-out.
TEST_F(Dispatch, OnlyNamesOfTheTableAreFoundExactlyAndAnUnknownOneEndsItsRow) {
  CheckLookup lookup = LookupOf({{"HookSpecFileCheck", [](const HookParam&) { return CheckResult(); }}});
  // Near misses of the one known name: other case, a different name, a trailing space, nothing at
  // all, and a name with a line break.
  for (const std::string id : {"hookSpecFileCheck", "GetSpecContent", "HookSpecFileCheck ", "", "Hook\nINFO x"}) {
    const HookTaskList row = ReadyRow(id);
    // Made anew in each round, so the log holds only what this ID caused.
    testing::LogCapture log;
    ::testing::internal::CaptureStdout();
    auto st = Deliver(lookup, row);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().what(), "not found " + id + " hook method");
    EXPECT_EQ(Column(*row.Id, "status"), "failed") << id;
    EXPECT_EQ(Column(*row.Id, "hook_result"), "执行失败") << id;
    EXPECT_EQ(Column(*row.Id, "hook_details"), "no such check: " + id) << id;
    // The line break in the last ID must not reach the log as it is, or the rest of the name would
    // look like an entry of its own.
    EXPECT_FALSE(log.Contains("\nINFO x")) << log.text();
  }
}

// A claim that fails leaves it unknown whether the row is ours: the check
// does not run, and the row stays ready for the next feeder run.
TEST_F(Dispatch, FailedClaimIsReportedAndTheCheckDoesNotRun) {
  const HookTaskList row = ReadyRow("HookSpecFileCheck");
  bool ran = false;
  CheckLookup lookup = LookupOf({{"HookSpecFileCheck", [&](const HookParam&) {
                                    ran = true;
                                    return CheckResult();
                                  }}});
  // With the table gone the claim's update fails in the database itself, which differs from a
  // claim that finds the row no longer ready.
  db_.Exec("alter table trel_hook_task_list rename to trel_hook_task_list_away");
  testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  auto st = Deliver(lookup, row);
  ::testing::internal::GetCapturedStdout();
  // The table has to be back before Column can read the status below.
  db_.Exec("alter table trel_hook_task_list_away rename to trel_hook_task_list");
  EXPECT_FALSE(st);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(log.Contains("[error] UpdateHookStatusRunning 更新hook结果失败,原因为： ")) << log.text();
  EXPECT_EQ(Column(*row.Id, "status"), "ready");
}

// A row that is no longer ready (claimed by another delivery, or moved on)
// is skipped: nothing printed, nothing run, nothing written.
TEST_F(Dispatch, RowThatIsNoLongerReadyIsSkipped) {
  int runs = 0;
  CheckLookup lookup = LookupOf({{"HookSpecFileCheck", [&](const HookParam& p) {
                                    ++runs;
                                    return HookResultMap{{"status", kStatusClosed}, {"hook_result", kVerdictPassed}};
                                  }}});
  const HookTaskList row = ReadyRow("HookSpecFileCheck");
  ::testing::internal::CaptureStdout();
  auto first = Deliver(lookup, row);
  // The same copy is delivered again and still says ready. Only the stored status, by now closed,
  // can make this a skip.
  auto second = Deliver(lookup, row);
  const std::string out = ::testing::internal::GetCapturedStdout();  // no assertion in between
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, StepTwoOutcome::kRan);
  EXPECT_EQ(*second, StepTwoOutcome::kSkipped);
  EXPECT_EQ(runs, 1);
  // Compares the whole output, so a start line from the skipped delivery would show up.
  EXPECT_EQ(out, "start task: " + std::to_string(*row.Id) + "\n");
  EXPECT_EQ(History(*row.Id), "ready -> running -> closed");
}

TEST_F(Dispatch, ACheckThatThrowsPastItsWrapperDoesNotEndTheWorker) {
  const HookTaskList row = ReadyRow("HookSpecFileCheck");
  // The return type is spelled out because a body that only throws would be deduced as void and
  // not fit the table's function type.
  CheckLookup lookup = LookupOf({{"HookSpecFileCheck", [](const HookParam&) -> CheckResult { throw std::runtime_error("boom"); }}});
  testing::LogCapture log;
  // The delivery still counts as a success: the exception ends in the log, not in the returned
  // error.
  EXPECT_TRUE(Deliver(lookup, row));
  EXPECT_TRUE(log.Contains("HookSpecFileCheck panic，reason：boom")) << log.text();
}

TEST_F(Dispatch, PrepareHookParamFillsEveryField) {
  // This row is never stored; the ID is set by hand below. The values differ from field to field,
  // so two that were swapped would be noticed.
  HookTaskList row = Row(42, "stock", "foo-1.0-1.src.rpm");
  row.Id = 7;
  row.TaskId = "T1";
  row.KojiAddr = "k";
  row.GerritInfo = "g";
  row.Tag = "tag";
  row.TagAction = "add";
  row.TagKoji = "tk";
  row.ProductId = 9;
  row.HashMethod = "2";
  row.HashValue = "abc";
  HookParam p = prepareHookParam(row);
  EXPECT_EQ(p.Id, 7);
  EXPECT_EQ(p.TaskId, "T1");
  EXPECT_EQ(p.XflowId, 42);
  EXPECT_EQ(p.XflowType, "stock");
  // The path is made of the test root, the fixed hook directory, the workflow ID 42 and the
  // package name.
  EXPECT_EQ(p.FilePath, root_.string() + "/opt/files/trel/hook/42/foo-1.0-1.src.rpm");
  EXPECT_EQ(p.FileUnZipPath, "");
  EXPECT_EQ(p.KojiAddr, "k");
  EXPECT_EQ(p.GerritAddr, "g");
  EXPECT_EQ(p.Tag, "tag");
  EXPECT_EQ(p.TagAction, "add");
  EXPECT_EQ(p.TagKoji, "tk");
  EXPECT_EQ(p.SrpmName, "foo-1.0-1.src.rpm");
  EXPECT_EQ(p.ProductId, 9);
  EXPECT_EQ(p.HashMethod, "2");
  EXPECT_EQ(p.HashValue, "abc");

  // The ordered type keeps the members in the order they were written; the plain json type would
  // sort the keys, and the text below would not match.
  const nlohmann::ordered_json j = p;
  EXPECT_EQ(j.dump(),
            R"({"数据id":7,"TaskId":"T1","xflow_id":42,"XflowType":"stock","文件路径":")" + p.FilePath +
                R"(","srpm包解压路径":"","KojiAddr":"k","GerritAddr":"g","Tag":"tag","TagAction":"add",)"
                R"("tag新增时关联的koji":"tk","SrpmName":"foo-1.0-1.src.rpm","product_id":9,"HashMethod":"2",)"
                R"("HashValue":"abc"})");
  // Reading back shows that the same non-ASCII keys are used in both directions.
  EXPECT_EQ(j.get<HookParam>().FilePath, p.FilePath);

  // The flag "0" overrides the workflow's own type, which is still "stock" in this row.
  row.IsCommerce = "0";
  EXPECT_EQ(prepareHookParam(row).XflowType, "commerce");
  // Only the last part of the name is used, so "../../../etc/" drops out and the path stays in the
  // directory of workflow 42.
  row.SrpmName = "../../../etc/foo-1.0-1.src.rpm";
  EXPECT_EQ(prepareHookParam(row).FilePath, root_.string() + "/opt/files/trel/hook/42/foo-1.0-1.src.rpm");
}

TEST_F(Dispatch, FailedResultWriteIsLoggedUnderTheCheckName) {
  const HookTaskList row = ReadyRow("HookSpecSudoCheck");
  const HookParam param = prepareHookParam(row);
  db_.Exec("alter table trel_hook_task_list rename to trel_hook_task_list_away");
  testing::LogCapture log;
  // Called directly, without a delivery. The failure shows only in the log, under the check name
  // passed as the third argument.
  WriteHookResult(db(), param, "HookSpecSudoCheck", {{"hook_result", kVerdictPassed}, {"status", kStatusClosed}, {"hook_details", "x"}});
  db_.Exec("alter table trel_hook_task_list_away rename to trel_hook_task_list");
  EXPECT_TRUE(log.Contains("[error] HookSpecSudoCheck 更新hook结果失败,原因为： 更新 " + std::to_string(*row.Id) +
                           " 的hook结果失败"))
      << log.text();
  // No claim was made in this test, so an unwritten result leaves the row ready, not running.
  EXPECT_EQ(Column(*row.Id, "status"), "ready");
}

}  // namespace
}  // namespace trel
