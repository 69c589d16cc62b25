// The overview's verdict window against the plain count of the day, on a
// real database, at a series of moments: every count must be the same,
// whatever the window has kept from the calls before.

#include "api/verdict_window.h"

#include <cmath>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/db.h"
#include "support/test_db.h"

namespace trel {
namespace {

using Counts = std::map<std::pair<std::string, std::string>, std::pair<int64_t, int64_t>>;

Counts ByKey(const std::vector<VerdictCount>& counts) {
  Counts out;
  for (const VerdictCount& c : counts) {
    if (c.last_hour || c.last_day) out[{c.hook_id, c.hook_result}] = {c.last_hour, c.last_day};
  }
  return out;
}

class VerdictWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TREL_REQUIRE_DB(db_);
    auto pool = Db::Open(db_.conninfo());
    ASSERT_TRUE(pool) << pool.error().what();
    pool_ = *pool;
  }

  // A row with a verdict written at `at` (Unix seconds).
  void AddVerdict(double at, const std::string& hook, const std::string& result, const std::string& status = "closed") {
    db_.Exec(fmt::format(
        "insert into trel_hook_task_list (task_id, status, xflow_type, xflow_id, hook_id, hook_result, srpm_name, "
        "create_time, update_time) values ('t', '{}', 'stock', 1, '{}', '{}', 'p.src.rpm', to_timestamp({:.6f}), "
        "to_timestamp({:.6f}))",
        status, hook, result, at - 30, at));
  }

  void ExpectSameAsThePlainCount(VerdictWindow& window, double now) {
    SCOPED_TRACE(fmt::format("now = base + {:.1f} s", now - base_));
    auto windowed = window.Counts(*pool_, now);
    auto plain = GetVerdictCountsOfLastDay(*pool_, now);
    ASSERT_TRUE(windowed && plain);
    EXPECT_EQ(ByKey(*windowed), ByKey(*plain));
  }

  testing::TestDatabase db_;
  std::shared_ptr<Db> pool_;
  // A slot boundary, so that rows can sit exactly on the edges.
  const double base_ = std::floor(1.8e9 / VerdictWindow::kSlotSeconds) * VerdictWindow::kSlotSeconds;
};

TEST_F(VerdictWindowTest, CountsMatchThePlainCountAsTimeGoesOnAndRowsArrive) {
  const double slot = VerdictWindow::kSlotSeconds;
  // Rows over two days before the base and an hour after it, on and beside
  // the slots' edges, the hour's and the day's.
  const char* hooks[] = {"HookBCTCheck", "HookRpmlintCheck", "HookQAXCodeScanCheck"};
  const char* results[] = {"通过", "未通过", "执行失败"};
  int k = 0;
  for (double t = base_ - 2 * 86400; t < base_ + 3600; t += 347.3, ++k) {
    AddVerdict(t, hooks[k % 3], results[(k / 3) % 3]);
  }
  for (double edge : {base_ - 86400, base_ - 3600, base_ - slot, base_ - 60, base_}) {
    for (double off : {-0.5, 0.0, 0.000001, 0.5}) AddVerdict(edge + off, "HookSpecFileCheck", "超时", "canceled");
  }
  AddVerdict(base_ - 100, "HookBCTCheck", "", "failed");     // no verdict: never counted
  AddVerdict(base_ - 100, "HookBCTCheck", "通过", "running"); // not finished: never counted

  VerdictWindow window;
  // The first call reads the day; later ones keep what has settled, as the
  // moment moves across slot, settling, hour and day edges.
  for (double step : {0.0, 0.5, 59.0, 60.0, 61.0, slot - 1, slot, slot + 60.5, 1800.0, 3600.0, 3600.0}) {
    ExpectSameAsThePlainCount(window, base_ + step);
  }
  // Rows written after the window's reads show at once.
  AddVerdict(base_ + 3599, "HookBCTCheck", "未通过", "failed");
  AddVerdict(base_ + 3000, "HookNew", "通过");
  ExpectSameAsThePlainCount(window, base_ + 3600);
  // A day later everything has moved out but the last hour's rows.
  ExpectSameAsThePlainCount(window, base_ + 86400 + 1200);
  ExpectSameAsThePlainCount(window, base_ + 3 * 86400);
  // A fresh window agrees with one that has kept its slots.
  VerdictWindow fresh;
  ExpectSameAsThePlainCount(fresh, base_ + 1800);
  ExpectSameAsThePlainCount(window, base_ + 1800);  // back in time: the slots read again as needed
}

TEST_F(VerdictWindowTest, AFailedReadIsReturnedAndTheNextCallReadsAgain) {
  AddVerdict(base_ - 100, "HookBCTCheck", "通过");
  VerdictWindow window;
  db_.Exec("alter table trel_hook_task_list rename to trel_hook_task_list_gone");
  EXPECT_FALSE(window.Counts(*pool_, base_));
  db_.Exec("alter table trel_hook_task_list_gone rename to trel_hook_task_list");
  ExpectSameAsThePlainCount(window, base_);
}

}  // namespace
}  // namespace trel
