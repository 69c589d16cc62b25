// The web page's JSON at scale: 1,000,000 rows of 17 checks whose verdicts
// were written evenly over the last 100 days (10,000 in the last day, about
// 420 in the last hour; 85 % passed, 8 % not passed, 4 % failed to run, 2 %
// timed out, 1 % still running), and run-time histograms for every check.
// Target: GET /hook/overview answers in under 10 ms. TREL_BENCH_DAYS=10 puts
// the same rows in 10 days (100,000 verdicts in the last day): the
// overview's answer stays the same, while one read of the whole day
// (GetVerdictCountsOfLastDay, the overview's first call only) grows with the
// day's verdicts.
//
//   export TREL_TEST_PG="$(scripts/pg.sh start /tmp/pg-bench)"
//   build/bench/overview_bench [--benchmark_repetitions=5]
//   TREL_BENCH_EXPLAIN=1 build/bench/overview_bench   # also prints the query plans
//
// The database trel_bench_<pid> is copied from trel_template (db/schema.sql,
// with the page's indexes), filled once (about half a minute) and dropped at
// the end. Last, the same answers are timed without the page's indexes, as
// on a database that was not migrated.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>
#include <pqxx/pqxx>

#include "api/overview.h"
#include "api/server.h"
#include "checks/check_list.h"
#include "core/metrics.h"
#include "pipeline/services.h"
#include "store/db.h"
#include "store/overview.h"
#include "store/sql.h"

namespace {

using namespace trel;

std::string Field(const std::string& conninfo, const std::string& key) {
  const size_t at = conninfo.find(key + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 1;
  return conninfo.substr(start, conninfo.find(' ', start) - start);
}

const std::vector<std::string>& CheckNames() {
  static const std::vector<std::string> names = {
#define TREL_BENCH_CHECK_NAME(name, kind) #name,
      TREL_CHECK_LIST(TREL_BENCH_CHECK_NAME)
#undef TREL_BENCH_CHECK_NAME
  };
  return names;
}

// The days the rows are spread over (TREL_BENCH_DAYS, default 100).
int Days() {
  const char* text = std::getenv("TREL_BENCH_DAYS");
  const int days = text ? std::atoi(text) : 0;
  return days > 0 ? days : 100;
}

void Fill(const std::string& conninfo) {
  std::string names = "ARRAY[";
  for (size_t i = 0; i < CheckNames().size(); ++i) names += (i ? ",'" : "'") + CheckNames()[i] + "'";
  names += "]";
  pqxx::connection c(conninfo);
  pqxx::nontransaction tx(c);
  // Row g was last written g * (Days() * 0.0864) s ago: 1,000,000 rows over
  // Days() days.
  tx.exec0(fmt::format(
      "INSERT INTO trel_hook_task_list (task_id, status, xflow_type, xflow_id, hook_id, hook_result, hook_details, "
      "srpm_name, branch, product_id, create_time, update_time) "
      "SELECT 't' || g, s.status, 'stock', 2133185594963005440 - g / 17, ({})[1 + g % 17], s.result, "
      "CASE WHEN s.result IN ('', '通过') THEN '' ELSE repeat('details of the verdict ', 20) END, "
      "'pkg' || (g / 17) || '-1.0-1.src.rpm', '', 1, "
      "NOW() - g * INTERVAL '{} seconds' - INTERVAL '5 minutes', NOW() - g * INTERVAL '{} seconds' "
      "FROM generate_series(0, 999999) g, LATERAL (SELECT CASE WHEN g % 100 < 85 THEN 'closed' "
      "WHEN g % 100 < 97 THEN 'failed' WHEN g % 100 < 99 THEN 'canceled' ELSE 'running' END AS status, "
      "CASE WHEN g % 100 < 85 THEN '通过' WHEN g % 100 < 93 THEN '未通过' WHEN g % 100 < 97 THEN '执行失败' "
      "WHEN g % 100 < 99 THEN '超时' ELSE '' END AS result) s",
      names, Days() * 0.0864, Days() * 0.0864));
  tx.exec0("VACUUM ANALYZE trel_hook_task_list");
}

// Run times for every check, as a day of the service's verdicts leaves them.
void FillHistograms() {
  for (size_t i = 0; i < CheckNames().size(); ++i) {
    for (int k = 0; k < 2000; ++k) {
      Metrics().Observe("trel_hook_check_duration_seconds", {{"check", CheckNames()[i]}},
                        0.01 * static_cast<double>((k * 37 + i * 11) % 6000));
    }
  }
}

void Explain(const std::string& conninfo) {
  pqxx::connection c(conninfo);
  pqxx::nontransaction tx(c);
  const char* kQueries[] = {
      "SELECT hook_id, hook_result, count(*) FILTER (WHERE update_time >= NOW() - INTERVAL '1 hour'), count(*) "
      "FROM trel_hook_task_list WHERE status IN ('closed', 'failed', 'canceled') AND hook_result <> '' AND "
      "update_time >= NOW() - INTERVAL '1 day' GROUP BY hook_id, hook_result",
      "SELECT id FROM trel_hook_task_list WHERE status IN ('closed', 'failed', 'canceled') AND hook_result <> '' "
      "AND hook_result <> '通过' ORDER BY update_time DESC, id DESC LIMIT 15",
  };
  for (const char* q : kQueries) {
    std::fprintf(stderr, "%s\n", q);
    for (const auto& r : tx.exec(std::string("EXPLAIN (ANALYZE, BUFFERS) ") + q)) std::fprintf(stderr, "  %s\n", r[0].c_str());
  }
}

void DropPageIndexes(const std::string& conninfo) {
  pqxx::connection c(conninfo);
  pqxx::nontransaction tx(c);
  tx.exec0("DROP INDEX trel_hook_task_list_verdicts; DROP INDEX trel_hook_task_list_not_passed");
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
  const std::string conninfo = fmt::format("host={} port={} user={} dbname={} options='-c TimeZone=Asia/Shanghai'",
                                           Field(server, "host"), Field(server, "port"), Field(server, "user"), name);
  int status = 0;
  try {
    Fill(conninfo);
    FillHistograms();
    if (std::getenv("TREL_BENCH_EXPLAIN")) Explain(conninfo);
    auto db = Db::Open(conninfo);
    if (!db) throw std::runtime_error(db.error().what());
    Services services;
    services.db = *db;
    HttpServer http(services);
    const Result<int> port = http.Bind("127.0.0.1", 0);
    if (!port) throw std::runtime_error(port.error().what());
    std::thread serving([&] { http.Serve(); });
    // The server's answer is waiting on the database: the iterations are
    // counted in real time (UseRealTime), not in this thread's CPU time.
    httplib::Client client("127.0.0.1", *port);
    client.set_keep_alive(true);

    // The overview's first answer reads the whole day into its window.
    if (!client.Get("/hook/overview")) throw std::runtime_error("no answer to the first /hook/overview");

    auto answer = [&](benchmark::State& state, const char* path) {
      size_t bytes = 0;
      for (auto _ : state) {
        auto res = client.Get(path);
        if (!res || res->status != 200 || res->body.find("\"code\":0") == std::string::npos) {
          state.SkipWithError("unexpected answer");
          break;
        }
        bytes = res->body.size();
      }
      state.counters["bytes"] = static_cast<double>(bytes);
    };
    auto counts = [&](benchmark::State& state) {
      for (auto _ : state) {
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        auto c = GetVerdictCountsOfLastDay(**db, now);
        if (!c || c->empty()) state.SkipWithError("unexpected answer");
        benchmark::DoNotOptimize(c);
      }
    };
    benchmark::RegisterBenchmark("GET /hook/overview", answer, "/hook/overview")->Unit(benchmark::kMillisecond)->UseRealTime();
    // The whole day in one read: what the overview's window spares every
    // call but its first.
    benchmark::RegisterBenchmark("GetVerdictCountsOfLastDay", counts)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("GET /hook/failures?limit=15", answer, "/hook/failures?limit=15")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();

    // Without the page's indexes the statements scan the table: timed by
    // hand, five answers each (the benchmark library runs once per process).
    DropPageIndexes(conninfo);
    for (const char* path : {"/hook/overview", "/hook/failures?limit=15"}) {
      std::vector<double> ms;
      for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto res = client.Get(path);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!res || res->status != 200) throw std::runtime_error(std::string("no answer to ") + path);
      }
      std::sort(ms.begin(), ms.end());
      std::printf("without the page's indexes (not migrated): GET %s median %.1f ms of 5\n", path, ms[2]);
    }

    http.Stop();
    serving.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "overview_bench: %s\n", e.what());
    status = 1;
  }
  benchmark::Shutdown();
  try {
    pqxx::connection admin(server);
    pqxx::nontransaction tx(admin);
    tx.exec0(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "overview_bench: could not drop %s: %s\n", name.c_str(), e.what());
  }
  return status;
}
