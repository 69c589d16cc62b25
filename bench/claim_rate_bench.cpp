// Step two's two statements (the claim ready -> running, then the verdict
// under that claim) through the service's pool, from W worker threads at
// once, with the pool's idle limit at the default (10) and raised to its open
// limit (100), and with both limits at 16: rows per second from ready to
// verdict, without the checks.
//
//   export TREL_TEST_PG="$(scripts/pg.sh start /tmp/pg-bench)"
//   build/bench/claim_rate_bench
//
// The database trel_claims_<pid> is copied from trel_template and dropped at
// the end. bench/instances_bench.sh runs the same statements through whole
// service processes and pgbench.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pqxx/pqxx>

#include "store/db.h"
#include "store/hook_task.h"

namespace {

using namespace trel;

constexpr int64_t kRows = 20000;

std::string Field(const std::string& conninfo, const std::string& key) {
  const size_t at = conninfo.find(key + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 1;
  return conninfo.substr(start, conninfo.find(' ', start) - start);
}

std::string g_conninfo;

void ResetRows() {
  pqxx::connection c(g_conninfo);
  pqxx::nontransaction tx(c);
  tx.exec0("UPDATE trel_hook_task_list SET status = 'ready', hook_result = NULL, claimed_by = NULL");
  tx.exec0("VACUUM ANALYZE trel_hook_task_list");
}

// Args: workers, idle limit, open limit.
void BM_ReadyToVerdict(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  PoolOptions options;
  options.max_idle = static_cast<size_t>(state.range(1));
  options.max_open = static_cast<size_t>(state.range(2));
  auto opened = Db::Open(g_conninfo, options);
  if (!opened) {
    state.SkipWithError(opened.error().what().c_str());
    return;
  }
  Db& db = **opened;
  db.SetClaimant(Claimant{"bench:1", std::chrono::seconds(60)});
  int64_t done_rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ResetRows();
    std::atomic<int64_t> next{1};
    std::atomic<int64_t> failed{0};
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (int64_t id = next++; id <= kRows; id = next++) {
          auto claim = UpdateHookStatusRunning(db, id);
          if (!claim || !*claim) {
            ++failed;
            continue;
          }
          RowClaim c = **claim;
          if (!UpdateHookResultById(db, c, {{"hook_details", "x"}, {"hook_result", "通过"}, {"status", "closed"}})) {
            ++failed;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    done_rows += kRows - failed.load();
    if (failed.load() != 0) state.SkipWithError("some rows were not claimed or written");
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(done_rows), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ReadyToVerdict)
    ->ArgNames({"workers", "idle", "open"})
    ->Args({8, 10, 100})
    ->Args({100, 10, 100})
    ->Args({800, 10, 100})
    ->Args({100, 100, 100})
    ->Args({800, 100, 100})
    ->Args({800, 16, 16})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* server = std::getenv("TREL_TEST_PG");
  if (!server || !*server) {
    std::fprintf(stderr, "TREL_TEST_PG is not set (scripts/pg.sh start DIR prints it)\n");
    return 2;
  }
  const std::string name = fmt::format("trel_claims_{}", getpid());
  {
    pqxx::connection admin(server);
    pqxx::nontransaction tx(admin);
    tx.exec0(fmt::format("CREATE DATABASE {} TEMPLATE trel_template", name));
  }
  g_conninfo = fmt::format("host={} port={} user={} dbname={} options='-c TimeZone=Asia/Shanghai'",
                           Field(server, "host"), Field(server, "port"), Field(server, "user"), name);
  {
    pqxx::connection c(g_conninfo);
    pqxx::nontransaction tx(c);
    tx.exec0(fmt::format(
        "INSERT INTO trel_hook_task_list (task_id, status, xflow_type, xflow_id, hook_id, srpm_name, create_time, "
        "update_time) SELECT 't', 'ready', 'binary', 1 + g / 10, 'HookRpmTestCheck', 'p' || g || '.rpm', NOW(), "
        "NOW() FROM generate_series(1, {}) g",
        kRows));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  {
    pqxx::connection admin(server);
    pqxx::nontransaction tx(admin);
    tx.exec0(fmt::format("DROP DATABASE {}", name));
  }
  return 0;
}
