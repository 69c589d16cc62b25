#pragma once
// A private hook tree (TREL_HOOK_ROOT) and a fresh database for tests of
// preparation, dispatch and the checks, with helpers to add rows, drop
// package files where the workflow system drops them, and read rows back.
// Every status change of a row is recorded by a trigger, so a test can see
// the whole road of a row (open, unzip, ready, running, closed).

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/run_set.h"
#include "pipeline/hook_result.h"
#include "pipeline/services.h"
#include "store/db.h"
#include "store/hook_task.h"
#include "store/hook_task_list.h"
#include "support/test_db.h"

namespace trel::testing {

class HookFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TREL_REQUIRE_DB(db_);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    root_ = std::filesystem::temp_directory_path() / ("trel_prepare_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    ::setenv("TREL_HOOK_ROOT", root_.c_str(), 1);
    auto opened = Db::Open(db_.conninfo());
    ASSERT_TRUE(opened) << opened.error().what();
    services_.db = *opened;
    db_.RecordStatusHistory();
  }

  void TearDown() override {
    JoinBackgroundRuns();  // work the test started in the background uses services_ and the tree
    ::unsetenv("TREL_HOOK_ROOT");
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  Db& db() { return *services_.db; }

  // Writes what a check run ended with to its row, as the dispatch does
  // (nothing when the run ended with none).
  void Record(const HookParam& param, const CheckResult& result) {
    if (result) WriteHookResult(db(), param, "test", *result);
  }

  void AddXflow(int64_t xflow_id, const std::string& type) {
    db_.Exec("insert into trel_xflow (id, type, user_id) values (" + std::to_string(xflow_id) + ", '" + type +
             "', 1)");
  }

  // Inserts the row (status open unless given) and returns its id.
  int64_t AddRow(HookTaskList row) {
    if (row.Status.empty()) row.Status = kStatusOpen;
    Result<int64_t> id = InsertHookTask(db(), row);
    EXPECT_TRUE(id) << id.error().what();
    return id.value_or(0);
  }

  static HookTaskList Row(int64_t xflow_id, const std::string& type, const std::string& srpm_name,
                          const std::string& hook_id = "HookSpecFileCheck") {
    HookTaskList row;
    row.XflowId = xflow_id;
    row.XflowType = type;
    row.SrpmName = srpm_name;
    row.HookId = hook_id;
    row.TaskId = "t";
    return row;
  }

  // The row as stored now.
  HookTaskList Stored(int64_t id) {
    const std::string xflow = db_.Scalar("select xflow_id from trel_hook_task_list where id = " + std::to_string(id));
    auto rows = GetHookTaskListByXflowId(db(), xflow);
    EXPECT_TRUE(rows);
    for (const HookTaskList& r : rows.value_or(std::vector<HookTaskList>{})) {
      if (r.Id == id) return r;
    }
    ADD_FAILURE() << "no row " << id;
    return {};
  }

  std::string Column(int64_t id, const std::string& column) {
    return db_.Scalar("select coalesce(" + column + "::text, '<null>') from trel_hook_task_list where id = " +
                      std::to_string(id));
  }

  // Statuses the row went through, oldest first, joined with " -> ".
  std::string History(int64_t id) {
    return db_.Scalar("select string_agg(status, ' -> ' order by seq) from test_status_history where row_id = " +
                      std::to_string(id));
  }

  // Copies a package file to where the workflow system drops it.
  std::filesystem::path Drop(const std::filesystem::path& package, int64_t xflow_id, const std::string& name,
                             bool lectotype = false) {
    const std::filesystem::path dir =
        root_ / (lectotype ? "opt/files/vardo/appendix/lectotype" : "opt/files/trel/tmp/src") /
        std::to_string(xflow_id);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(package, dir / name, std::filesystem::copy_options::overwrite_existing);
    return dir / name;
  }

  std::filesystem::path HookDir(int64_t xflow_id) const {
    return root_ / "opt/files/trel/hook" / std::to_string(xflow_id);
  }

  TestDatabase db_;
  Services services_;
  std::filesystem::path root_;
};

}  // namespace trel::testing
