// Step two's two statements (the claim ready -> running, then the verdict
// under that claim) through the service's pool, from W worker threads at
// once: rows per second from ready to verdict, without the checks. The pool
// as the service makes it (idle 10, open 100, 16 statements in flight) by
// worker count, then without the bound on statements in flight (100 at once)
// as before it had one. At the end pgbench runs the same two statements on
// the same table (extended protocol, as the service sends them) by client
// count, and a summary puts the rates side by side: the rate at 800 workers
// (the service runs 800) against the best, and against pgbench's best. Each
// figure is the best of three runs: other load on the machine only slows a
// run down.
//
//   export TREL_TEST_PG="$(scripts/pg.sh start /tmp/pg-bench)"
//   build/bench/claim_rate_bench
//
// The database trel_claims_<pid> is copied from trel_template and dropped at
// the end. bench/instances_bench.sh runs the same statements through whole
// service processes.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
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

constexpr int64_t kRows = 50000;

std::string Field(const std::string& conninfo, const std::string& key) {
  const size_t at = conninfo.find(key + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 1;
  return conninfo.substr(start, conninfo.find(' ', start) - start);
}

std::string g_conninfo;

struct Figure {
  std::string label;
  int workers;
  double rows_per_s;
  bool service_defaults = false;  // idle 10, open 100, busy 16: the pool InitDb makes
};
std::mutex g_figures_mu;
std::vector<Figure> g_pool_figures;

// kRows ready rows with ids 1..kRows in a table made anew, so that no run
// pays for the dead row versions and the grown indexes of the runs before it.
void ResetRows() {
  pqxx::connection c(g_conninfo);
  pqxx::nontransaction tx(c);
  tx.exec0("TRUNCATE trel_hook_task_list RESTART IDENTITY");
  tx.exec0(fmt::format(
      "INSERT INTO trel_hook_task_list (task_id, status, xflow_type, xflow_id, hook_id, srpm_name, create_time, "
      "update_time) SELECT 't', 'ready', 'binary', 1 + g / 10, 'HookRpmTestCheck', 'p' || g || '.rpm', NOW(), "
      "NOW() FROM generate_series(1, {}) g",
      kRows));
  tx.exec0("VACUUM ANALYZE trel_hook_task_list");
}

// Args: workers, idle limit, open limit, statements in flight (0: open limit).
void BM_ReadyToVerdict(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  PoolOptions options;
  options.max_idle = static_cast<size_t>(state.range(1));
  options.max_open = static_cast<size_t>(state.range(2));
  options.max_busy = static_cast<size_t>(state.range(3));
  auto opened = Db::Open(g_conninfo, options);
  if (!opened) {
    state.SkipWithError(opened.error().what().c_str());
    return;
  }
  Db& db = **opened;
  db.SetClaimant(Claimant{"bench:1", std::chrono::seconds(60)});
  int64_t done_rows = 0;
  double seconds = 0;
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
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
    done_rows += kRows - failed.load();
    if (failed.load() != 0) state.SkipWithError("some rows were not claimed or written");
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(done_rows), benchmark::Counter::kIsRate);
  std::lock_guard lock(g_figures_mu);
  const std::string label = fmt::format("{} workers, idle {}, open {}, busy {}", workers, options.max_idle,
                                        options.max_open, options.max_busy == 0 ? options.max_open : options.max_busy);
  const double rate = seconds > 0 ? static_cast<double>(done_rows) / seconds : 0;
  // Repetitions: the best run counts (other load on the machine only slows a run down).
  auto same = std::find_if(g_pool_figures.begin(), g_pool_figures.end(), [&](const Figure& f) { return f.label == label; });
  if (same == g_pool_figures.end()) {
    g_pool_figures.push_back({label, workers, rate, options.max_busy == 16 && options.max_idle == 10 && options.max_open == 100});
  } else {
    same->rows_per_s = std::max(same->rows_per_s, rate);
  }
}

BENCHMARK(BM_ReadyToVerdict)
    ->ArgNames({"workers", "idle", "open", "busy"})
    ->Args({8, 10, 100, 16})
    ->Args({16, 10, 100, 16})
    ->Args({32, 10, 100, 16})
    ->Args({100, 10, 100, 16})
    ->Args({800, 10, 100, 16})
    ->Args({100, 10, 100, 0})
    ->Args({800, 10, 100, 0})
    ->Args({800, 100, 100, 0})
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// pgbench's rate for the same two statements on the same rows: the claim,
// then the verdict under it (the verdict puts the row back to ready, so that
// every transaction does both writes; the claim stamp's expression is
// evaluated as the service's condition does). Rows per second, or -1.
double PgbenchRowsPerSecond(const std::string& server, const std::string& dbname, int clients) {
  ResetRows();
  const std::string script = fmt::format("/tmp/trel-claims-{}.sql", getpid());
  {
    FILE* f = std::fopen(script.c_str(), "w");
    if (!f) return -1;
    std::fprintf(f,
                 "\\set id random(1, %lld)\n"
                 "UPDATE trel_hook_task_list SET status = 'running', claimed_by = 'bench:1', update_time = NOW() "
                 "WHERE id = :id AND status = 'ready' RETURNING (extract(epoch from update_time::timestamptz) * "
                 "1000000)::int8;\n"
                 "UPDATE trel_hook_task_list SET hook_details = 'x', hook_result = '通过', status = 'ready', "
                 "update_time = NOW() WHERE id = :id AND status = 'running' AND (extract(epoch from "
                 "update_time::timestamptz) * 1000000)::int8 > 0 RETURNING status, (extract(epoch from "
                 "update_time::timestamptz) * 1000000)::int8;\n",
                 static_cast<long long>(kRows));
    std::fclose(f);
  }
  const std::string command =
      fmt::format("pgbench -h {} -p {} -U {} -n -M extended -c {} -j {} -T 5 -f {} {} 2>/dev/null", Field(server, "host"),
                  Field(server, "port"), Field(server, "user"), clients, std::min(clients, 8), script, dbname);
  double tps = -1;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, out)) std::sscanf(line, "tps = %lf", &tps);
    ::pclose(out);
  }
  std::remove(script.c_str());
  return tps;
}

void PrintSummary(const std::string& server, const std::string& dbname) {
  std::vector<Figure> pgbench;
  for (int clients : {8, 16, 32, 100}) pgbench.push_back({"", clients, PgbenchRowsPerSecond(server, dbname, clients)});
  const auto best = [](const std::vector<Figure>& figures) {
    return std::max_element(figures.begin(), figures.end(),
                            [](const Figure& a, const Figure& b) { return a.rows_per_s < b.rows_per_s; });
  };
  std::printf("\n%-44s %10s    %-22s %10s\n", "through the pool (best of 3)", "rows/s", "pgbench, same statements", "rows/s");
  const size_t lines = std::max(g_pool_figures.size(), pgbench.size());
  for (size_t i = 0; i < lines; ++i) {
    std::string left = i < g_pool_figures.size() ? fmt::format("{:<44} {:>10.0f}", g_pool_figures[i].label,
                                                              g_pool_figures[i].rows_per_s)
                                                 : std::string(55, ' ');
    std::string right =
        i < pgbench.size() ? fmt::format("{:<22} {:>10.0f}", fmt::format("{} clients", pgbench[i].workers),
                                         pgbench[i].rows_per_s)
                           : "";
    std::printf("%s    %s\n", left.c_str(), right.c_str());
  }
  const auto at800 = std::find_if(g_pool_figures.begin(), g_pool_figures.end(),
                                  [](const Figure& f) { return f.workers == 800 && f.service_defaults; });
  if (at800 == g_pool_figures.end()) return;
  const auto top = best(g_pool_figures);
  std::printf("\n800 workers with the service's pool: %.0f rows/s, %.0f %% of the best (%s: %.0f rows/s)",
              at800->rows_per_s, 100 * at800->rows_per_s / top->rows_per_s, top->label.c_str(), top->rows_per_s);
  const auto pg_top = best(pgbench);
  if (pg_top->rows_per_s > 0) {
    std::printf(", %.0f %% of pgbench's best (%d clients: %.0f rows/s)", 100 * at800->rows_per_s / pg_top->rows_per_s,
                pg_top->workers, pg_top->rows_per_s);
  }
  std::printf("\n");
}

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
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary(server, name);
  {
    pqxx::connection admin(server);
    pqxx::nontransaction tx(admin);
    tx.exec0(fmt::format("DROP DATABASE {}", name));
  }
  return 0;
}
