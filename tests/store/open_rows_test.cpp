// The step-one feeder's query against the plain GROUP BY form it replaces,
// on the same varied table contents.

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>
#include <pqxx/pqxx>

#include "store/hook_task.h"
#include "store_fixture.h"

namespace trel {
namespace {

using testing::StoreTest;

// The condition as the workflow system's documentation states it.
constexpr const char* kGroupByForm =
    "SELECT DISTINCT ON (trel_hook_task_list.xflow_id, trel_hook_task_list.srpm_name, trel_hook_task_list.branch) "
    "trel_hook_task_list.xflow_id, trel_hook_task_list.srpm_name, trel_hook_task_list.branch, "
    "(extract(epoch from trel_hook_task_list.create_time) * 1000000)::int8 "
    "FROM trel_hook_task_list LEFT JOIN trel_xflow ON trel_hook_task_list.xflow_id = trel_xflow.id "
    "WHERE trel_hook_task_list.status = 'open' and trel_xflow.type = trel_hook_task_list.xflow_type and "
    "trel_hook_task_list.xflow_id IN (select trel_hook_task_list.xflow_id from trel_hook_task_list group by "
    "trel_hook_task_list.xflow_id HAVING COUNT(DISTINCT status) = 1 AND MAX(status) = 'open') "
    "ORDER BY trel_hook_task_list.xflow_id, trel_hook_task_list.srpm_name, trel_hook_task_list.branch, "
    "trel_hook_task_list.create_time DESC";

// A null choice becomes the bare SQL word NULL, while an empty string becomes '' and stays a real
// value, so the two cases remain distinct in the table. Repeating an entry raises its odds. The
// text is not escaped, so no choice may hold a single quote.
std::string Quoted(std::mt19937& rng, const std::vector<const char*>& choices) {
  const char* v = choices[rng() % choices.size()];
  return v ? fmt::format("'{}'", v) : "NULL";
}

using OpenRowsTest = StoreTest;

// The seed is fixed, so a failing round printed by the trace comes back with the same rows on the
// next run. Both results are turned into lists of text lines and compared whole, which checks row
// order as well as content.
TEST_F(OpenRowsTest, SameRowsAsTheGroupByFormOnVariedData) {
  std::mt19937 rng(20240305);
  // The rows are written on this connection but read through the pool's own. A nontransaction
  // commits each statement by itself. Inside an open transaction the new rows would be invisible
  // to GetStatusIsOpen, and the lock taken by TRUNCATE would block it.
  pqxx::connection c(tdb_.conninfo());
  pqxx::nontransaction tx(c);
  size_t returned = 0, rounds_with_rows = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    tx.exec0("TRUNCATE trel_hook_task_list, trel_xflow");
    // Workflows: matching type, other type, NULL type, or no row at all.
    std::string xflows;
    for (int id = 1; id <= 12; ++id) {
      // Half the draws give the matching type; a sixth each give another type, NULL or no workflow
      // row.
      const int kind = std::vector<int>{0, 0, 0, 1, 2, 3}[rng() % 6];
      if (kind == 3) continue;
      const char* type = kind == 0 ? "stock" : kind == 1 ? "tagbuild" : nullptr;
      xflows += fmt::format("{}({}, {}, 1)", xflows.empty() ? "" : ",", id, type ? fmt::format("'{}'", type) : "NULL");
    }
    // All twelve ids can draw kind 3, and an INSERT with an empty VALUES list is a syntax error.
    // The task rows below need no such guard, as there are at least 10 of them.
    if (!xflows.empty()) tx.exec0("INSERT INTO trel_xflow (id, type, user_id) VALUES " + xflows);

    // Rows: mostly open, some other statuses, NULLs in every column that
    // takes part, times with and without ties.
    const int rows = 10 + rng() % 40;
    std::string values;
    for (int i = 0; i < rows; ++i) {
      const std::string xflow = rng() % 15 == 0 ? "NULL" : std::to_string(1 + rng() % 12);
      // One row with another status, even "Open", rules out its whole workflow, so "open" must
      // dominate for some workflows to pass. COUNT(DISTINCT) and MAX skip NULL, so a workflow with
      // open and NULL rows still passes.
      const std::string status =
          Quoted(rng, {"open", "open", "open", "open", "open", "open", "open", "open", "open", "open", "open",
                       "open", nullptr, nullptr, "unzip", "closed", "", "Open", "ready"});
      const std::string type = Quoted(rng, {"stock", "stock", "tagbuild", nullptr});
      const std::string srpm = Quoted(rng, {"a.src.rpm", "b.src.rpm", "", nullptr});
      const std::string branch = Quoted(rng, {"", "main", nullptr});
      // Fifty possible seconds make ties likely. Descending order puts NULL first in PostgreSQL,
      // so a row without a time wins its group.
      const std::string created = rng() % 10 == 0 ? "NULL"
                                                  : fmt::format("TIMESTAMPTZ '2024-01-01 00:00:00+08' + "
                                                                "INTERVAL '{} seconds'",
                                                                rng() % 50);
      values += fmt::format("{}({}, {}, {}, {}, {}, {}, NOW())", values.empty() ? "" : ",", xflow, status, type, srpm,
                            branch, created);
    }
    tx.exec0("INSERT INTO trel_hook_task_list (xflow_id, status, xflow_type, srpm_name, branch, create_time, "
         "update_time) VALUES " +
         values);

    std::vector<std::string> expected;
    for (const auto& r : tx.exec(kGroupByForm)) {
      expected.push_back(fmt::format("{}|{}|{}|{}", r[0].c_str(), r[1].c_str(), r[2].c_str(),
                                     r[3].is_null() ? "-" : r[3].c_str()));
    }
    auto got = GetStatusIsOpen(*db_);
    ASSERT_TRUE(got) << got.error().what();
    std::vector<std::string> actual;
    for (const auto& row : *got) {
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(row.CreatedAt.time_since_epoch());
      // A time point at its default value stands for NULL and prints as "-". Otherwise both sides
      // print microseconds: an offset of 7 seconds gives 1704038407000000. The id is left out
      // because rows tied on time are equally valid picks.
      actual.push_back(fmt::format("{}|{}|{}|{}", row.XflowId, row.SrpmName, row.Branch,
                                   row.CreatedAt == HookTaskList::Clock::time_point{} ? "-"
                                                                                      : std::to_string(micros.count())));
      EXPECT_EQ(row.Status, "open");
    }
    EXPECT_EQ(actual, expected);
    returned += actual.size();
    rounds_with_rows += actual.empty() ? 0 : 1;
  }
  // The data must exercise both answers, not only the empty one.
  EXPECT_GT(rounds_with_rows, 10u);
  EXPECT_GT(returned, 40u);
}

}  // namespace
}  // namespace trel
