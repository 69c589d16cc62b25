// The hook task table at scale: 1,000,000 rows, 1,000 of them open in 100
// workflows (20 of which already have a finished row and so are not taken).
// Targets: GetStatusIsOpen < 20 ms, UpdateTimeOutHookTask with nothing to
// cancel < 20 ms.
//
//   export TREL_TEST_PG="$(scripts/pg.sh start /tmp/pg-bench)"
//   build/bench/store_bench [--benchmark_repetitions=5]
//
// The database trel_bench_<pid> is copied from trel_template (db/schema.sql),
// filled once (about half a minute) and dropped at the end.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pqxx/pqxx>

#include "store/db.h"
#include "store/hook_task.h"
#include "store/sql.h"

namespace {

using namespace trel;

// The plain GROUP BY form of the step-one feeder's condition, for comparison.
constexpr const char* kGroupByForm =
    "SELECT DISTINCT ON (trel_hook_task_list.xflow_id, trel_hook_task_list.srpm_name, trel_hook_task_list.branch) "
    "trel_hook_task_list.* FROM trel_hook_task_list LEFT JOIN trel_xflow ON trel_hook_task_list.xflow_id = "
    "trel_xflow.id WHERE trel_hook_task_list.status = 'open' and trel_xflow.type = trel_hook_task_list.xflow_type "
    "and trel_hook_task_list.xflow_id IN (select trel_hook_task_list.xflow_id from trel_hook_task_list group by "
    "trel_hook_task_list.xflow_id HAVING COUNT(DISTINCT status) = 1 AND MAX(status) = 'open') ORDER BY "
    "trel_hook_task_list.xflow_id, trel_hook_task_list.srpm_name, trel_hook_task_list.branch, "
    "trel_hook_task_list.create_time DESC";

// Reads one value out of a "key=value key=value" string; a missing key gives "". Values must be
// unquoted and hold no spaces, since a value ends at the next space. In "host=/tmp/x port=5433
// user=u" the key "port" is found at 12, its value starts at 17 and the space is at 21, so "5433"
// comes back.
std::string Field(const std::string& conninfo, const std::string& key) {
  const size_t at = conninfo.find(key + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 1;
  // For the last value find returns npos, and substr cuts the huge count at the end of the string.
  return conninfo.substr(start, conninfo.find(' ', start) - start);
}

// Loads both tables so that the answers are known in advance: 80 of the 100 open workflows stay
// without a finished row, each with 5 packages, which gives the 400 rows checked below. The order
// matters: the UPDATE picks its rows from the open ones inserted before it.
void Fill(const std::string& conninfo) {
  pqxx::connection c(conninfo);
  // VACUUM is refused inside a transaction block, so each statement has to commit on its own.
  pqxx::nontransaction tx(c);
  // 999,000 finished rows: 99,900 workflows of 10 rows, days old.
  tx.exec0(
      "INSERT INTO trel_hook_task_list (task_id, status, xflow_type, xflow_id, hook_id, hook_result, srpm_name, "
      "branch, product_id, create_time, update_time) "
      "SELECT 't' || g, CASE WHEN g % 7 = 0 THEN 'failed' WHEN g % 11 = 0 THEN 'canceled' ELSE 'closed' END, "
      "'stock', 1000 + g / 10, 'HookCheck' || (g % 10), '通过', 'pkg' || (g / 10) || '.src.rpm', '', 1, "
      "NOW() - INTERVAL '3 days' + g * INTERVAL '100 ms', NOW() - INTERVAL '3 days' + g * INTERVAL '100 ms' "
      "FROM generate_series(0, 998999) g");
  // 1,000 open rows: workflows 1..100, 10 rows each (5 packages x 2 checks), fresh.
  tx.exec0(
      "INSERT INTO trel_hook_task_list (task_id, status, xflow_type, xflow_id, hook_id, srpm_name, branch, "
      "product_id, create_time, update_time) "
      "SELECT 'o' || g, 'open', 'stock', 1 + g / 10, 'HookCheck' || (g % 2), 'pkg' || (g % 5) || '.src.rpm', '', 1, "
      "NOW() - g * INTERVAL '1 second', NOW() "
      "FROM generate_series(0, 999) g");
  // 20 of those workflows already have a finished row of their own.
  tx.exec0(
      "UPDATE trel_hook_task_list SET status = 'closed' WHERE id IN (SELECT min(id) FROM trel_hook_task_list WHERE "
      "status = 'open' AND xflow_id % 5 = 0 GROUP BY xflow_id)");
  // The ids cover the xflow_id values above: 1 to 100 for the open rows, and 1000 to 100899 for
  // the finished ones, as g / 10 ends at 99899. The type has to equal xflow_type, or the WHERE of
  // the GROUP BY form drops the row.
  tx.exec0(
      "INSERT INTO trel_xflow (id, type, user_id) SELECT g, 'stock', 1 FROM generate_series(1, 100) g "
      "UNION ALL SELECT 1000 + g, 'stock', 1 FROM generate_series(0, 99899) g");
  // Gives the planner statistics that match the bulk load; without them the timings could rest on
  // a poor plan.
  tx.exec0("VACUUM ANALYZE trel_hook_task_list");
  tx.exec0("VACUUM ANALYZE trel_xflow");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* server = std::getenv("TREL_TEST_PG");
  if (!server || !*server) {
    std::fprintf(stderr, "TREL_TEST_PG is not set (scripts/pg.sh start DIR prints it)\n");
    return 2;
  }
  const std::string name = fmt::format("trel_bench_{}", getpid());
  {
    pqxx::connection admin(server);
    pqxx::nontransaction tx(admin);
    tx.exec0(fmt::format("CREATE DATABASE {} TEMPLATE trel_template", name));
  }
  // Only host, port and user carry over from TREL_TEST_PG, while dbname names the new copy. The
  // options value holds a space, hence its quotes.
  const std::string conninfo = fmt::format("host={} port={} user={} dbname={} options='-c TimeZone=Asia/Shanghai'",
                                           Field(server, "host"), Field(server, "port"), Field(server, "user"), name);
  int status = 0;
  // A std::exception thrown in here only sets status to 1, so the drop below still runs. Failed
  // results are turned into exceptions to take the same path.
  try {
    Fill(conninfo);
    auto db = Db::Open(conninfo);
    if (!db) throw std::runtime_error(db.error().what());
    Db& pool = **db;

    auto open_rows = GetStatusIsOpen(pool);
    if (!open_rows) throw std::runtime_error(open_rows.error().what());
    std::fprintf(stderr, "GetStatusIsOpen returns %zu rows\n", open_rows->size());
    if (std::getenv("TREL_BENCH_EXPLAIN")) {
      pqxx::connection c(conninfo);
      pqxx::nontransaction tx(c);
      for (const char* q : {"GetStatusIsOpen", "UpdateTimeOutHookTask"}) {
        // EXPLAIN ANALYZE really executes its statement, so the timeout case is a plain SELECT,
        // which changes no row before the timings.
        const std::string sql =
            std::string(q) == "GetStatusIsOpen"
                ? OpenRowsQuery()
                : "SELECT id FROM trel_hook_task_list WHERE update_time < NOW() - INTERVAL '2 hours' AND status IN "
                  "('open', 'unzip', 'ready', 'running')";
        std::fprintf(stderr, "%s:\n", q);
        for (const auto& r : tx.exec("EXPLAIN (ANALYZE, BUFFERS) " + sql)) std::fprintf(stderr, "  %s\n", r[0].c_str());
      }
    }

    // The lambdas hold pool by reference, so RunSpecifiedBenchmarks has to be called inside this
    // try block, while the pool is alive.
    benchmark::RegisterBenchmark("GetStatusIsOpen", [&](benchmark::State& state) {
      for (auto _ : state) {
        auto rows = GetStatusIsOpen(pool);
        if (!rows || rows->size() != 400) state.SkipWithError("unexpected answer");
        benchmark::DoNotOptimize(rows);
      }
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("UpdateTimeOutHookTask/nothing_to_cancel", [&](benchmark::State& state) {
      for (auto _ : state) {
        auto ids = UpdateTimeOutHookTask(pool);
        // Fill gave the open rows an update_time of NOW(), so no id is expected while they are
        // younger than the two hours, and each iteration meets the same table.
        if (!ids || !ids->empty()) state.SkipWithError("unexpected answer");
      }
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("GetStatusIsReady/none_ready", [&](benchmark::State& state) {
      for (auto _ : state) {
        auto rows = GetStatusIsReady(pool);
        if (!rows) state.SkipWithError("read failed");
      }
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("GroupByForm_for_comparison", [&](benchmark::State& state) {
      for (auto _ : state) {
        // Has to find the same 400 rows as GetStatusIsOpen, or the two timings would not be
        // comparable.
        auto n = RunSql(pool, [](Sql& sql) { return sql.Exec(kGroupByForm).size(); });
        if (!n || *n != 400) state.SkipWithError("unexpected answer");
      }
    })->Unit(benchmark::kMillisecond)->Iterations(3);
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_bench: %s\n", e.what());
    status = 1;
  }
  benchmark::Shutdown();
  // A failed drop is reported but leaves the exit status as the benchmarks set it.
  try {
    // Uses the server's own string because a session cannot drop the database it is connected to;
    // FORCE ends sessions still open there.
    pqxx::connection admin(server);
    pqxx::nontransaction tx(admin);
    tx.exec0(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_bench: could not drop %s: %s\n", name.c_str(), e.what());
  }
  return status;
}
