#pragma once
// The running pipeline for end-to-end tests: the real feeder jobs at 1-second
// intervals, the task system with the service's step operations and the
// check table, on the fixture's private tree and fresh database. Rows go from
// open to their verdict as the workflow system would see them.
//
//   class EndToEnd : public testing::RunningService {};
//   TEST_F(EndToEnd, X) {
//     AddXflow(100, "stock");
//     Drop(BuildSrpm(spec, "pkg"), 100, "foo-1.0-1.src.rpm");
//     const auto ids = AddChecks(100, "stock", "foo-1.0-1.src.rpm", {"HookSpecFileCheck"});
//     StartService();
//     ASSERT_TRUE(WaitUntil([&] { return AllFinished(ids); }));
//     EXPECT_EQ(VerdictOf(ids[0]), (Verdict{"通过", "closed", "untouched"}));
//   }

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "checks/check_table.h"
#include "app/start_up.h"
#include "app/step_operations.h"
#include "pipeline/deliver.h"
#include "pipeline/init_hook.h"
#include "pipeline/jobs.h"
#include "pipeline/scheduler.h"
#include "support/hook_fixture.h"
#include "support/rpm_builder.h"

namespace trel::testing {

class RunningService : public HookFixture {
 protected:
  void StartService() {
    using namespace std::chrono_literals;
    checks_ = std::make_unique<CheckTable>(services_);
    HookServiceOptions options;
    options.step1_workers = 4;
    options.step2_workers = 8;
    options.tasks.retry_backoff_min = 500ms;
    options.tasks.retry_backoff_max = 1000ms;
    StepOperations ops = ServiceStepOperations(services_, *checks_);
    if (!bound_.empty()) {
      ops.step_two = [this](const Task& task) {
        const CheckLookup lookup = [this](std::string_view id) -> const CheckFn* {
          const auto it = bound_.find(id);
          return it == bound_.end() ? checks_->Find(id) : &it->second;
        };
        return deliverSingleTask(*services_.db, lookup, task);
      };
    }
    PrepareServices(services_, std::move(ops), options);
    services_.koji_load->MarkMade();
    services_.tasks->Start();
    scheduler_ = std::make_unique<Scheduler>();
    // The feeders through their production binding, which notes each run.
    for (const char* feeder : {"HookUnzipTask", "HookDeliverTask"}) {
      services_.job_runs->SetInterval(feeder, std::chrono::seconds(1));
      ASSERT_TRUE(scheduler_->Add("@every 1s", FindCornTask(services_, feeder)));
    }
    scheduler_->Start();
  }

  // Runs `check` for the hook id instead of the check table's binding (a
  // check with shorter limits, say); before StartService.
  void BindCheck(const std::string& hook_id, CheckFn check) { bound_[hook_id] = std::move(check); }

  void TearDown() override {
    if (scheduler_) scheduler_->Stop();
    if (services_.tasks) {
      services_.tasks->Stop();
      services_.tasks->Join();
    }
    HookFixture::TearDown();
  }

  bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    using namespace std::chrono_literals;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return done();
  }

  bool Finished(int64_t id) {
    const std::string s = Column(id, "status");
    return s == "closed" || s == "failed";
  }

  bool AllFinished(const std::vector<int64_t>& ids) {
    for (int64_t id : ids) {
      if (!Finished(id)) return false;
    }
    return true;
  }

  // Adds one open row per check for the package of a workflow, each with
  // hook_details "untouched" (so a check that writes none can be told).
  // `fill` may set further columns of each row.
  std::vector<int64_t> AddChecks(int64_t xflow, const std::string& type, const std::string& name,
                                 const std::vector<std::string>& checks, const std::string& is_commerce = "",
                                 const std::function<void(HookTaskList&)>& fill = {}) {
    std::vector<int64_t> ids;
    for (const std::string& check : checks) {
      HookTaskList row = Row(xflow, type, name, check);
      row.IsCommerce = is_commerce;
      row.HookDetails = "untouched";
      if (fill) fill(row);
      ids.push_back(AddRow(row));
    }
    return ids;
  }

  struct Verdict {
    std::string result, status, details;
    bool operator==(const Verdict&) const = default;
    friend void PrintTo(const Verdict& v, std::ostream* os) {
      *os << "{" << v.result << ", " << v.status << ", " << v.details << "}";
    }
  };
  Verdict VerdictOf(int64_t id) {
    return {Column(id, "hook_result"), Column(id, "status"), Column(id, "hook_details")};
  }

  std::filesystem::path BuildSrpm(const RpmSpec& spec, const std::string& subdir) {
    return BuildSourceRpm(spec, root_ / "pkgs" / subdir);
  }

  // Files under the root outside the given workflows' directories and the
  // test's own package directory.
  std::vector<std::string> FilesOutsideWorkflows(const std::vector<int64_t>& xflows) {
    namespace fs = std::filesystem;
    std::vector<fs::path> allowed = {root_ / "pkgs"};
    for (int64_t x : xflows) {
      for (const char* base : {"opt/files/trel/hook", "opt/files/trel/tmp/src", "opt/files/vardo/appendix/lectotype"}) {
        allowed.push_back(root_ / base / std::to_string(x));
      }
    }
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      if (std::find(allowed.begin(), allowed.end(), it->path()) != allowed.end()) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_directory()) out.push_back(fs::relative(it->path(), root_).string());
    }
    return out;
  }

  std::unique_ptr<CheckTable> checks_;
  std::unique_ptr<Scheduler> scheduler_;
  std::map<std::string, CheckFn, std::less<>> bound_;
};

}  // namespace trel::testing
