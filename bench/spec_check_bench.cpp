// Step two and step one at scale, through the real database and tools.
//
//   SudoCheckRows/<workers>: 1,000 ready HookSpecSudoCheck rows on one
//     prepared package are fed to the task system at once (as the step-two
//     feeder does); the time runs until every row has its verdict. Reported
//     as rows_per_second. SudoCheckRowsInTheirOwnProcess: the same with each
//     check run in a process of its own through the check host.
//   OpenToReady50MB: processHookTask of an open source RPM carrying a 50 MB
//     source archive: copy, payload extraction, rpmbuild -bp (which unpacks
//     the archive), rows ready. (The step-one feeder adds at most its own
//     interval before this starts.)
//
//   export TREL_TEST_PG="$(scripts/pg.sh start /tmp/pg-bench)"
//   build/bench/spec_check_bench
//   (BENCH_CHECK_HOSTS=n: that many check hosts instead of one a core)
//
// Uses the database trel_bench_spec_<pid> (copied from trel_template, dropped
// at the end) and a private hook tree under /tmp (TREL_HOOK_ROOT).

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pqxx/pqxx>
#include <spdlog/sinks/null_sink.h>

#include "checks/check_table.h"
#include "app/start_up.h"
#include "app/check_host.h"
#include "app/step_operations.h"
#include "checks/check_table.h"
#include "core/logger.h"
#include "exec/execute.h"
#include "pipeline/init_hook.h"
#include "pipeline/process_hook_task.h"
#include "pipeline/task_system.h"
#include "store/db.h"
#include "store/hook_task.h"

namespace {

namespace fs = std::filesystem;
using namespace trel;

// The fixture both benchmarks share: a private database, a private hook tree and the services that
// use them. The constructor sets them up in dependency order and the destructor takes them down.
struct Env {
  std::string server, conninfo, dbname;
  fs::path root;
  Services services;

  Env() {
    const char* pg = std::getenv("TREL_TEST_PG");
    if (!pg) {
      std::fprintf(stderr, "TREL_TEST_PG is not set (scripts/pg.sh start DIR)\n");
      std::exit(2);
    }
    server = pg;
    dbname = fmt::format("trel_bench_spec_{}", ::getpid());
    {
      // CREATE DATABASE is refused inside a transaction block, hence nontransaction here and for
      // the drop. The braces close this administrative connection before the new database is used.
      pqxx::connection admin(server);
      pqxx::nontransaction tx(admin);
      tx.exec0(fmt::format("create database {} template trel_template", dbname));
    }
    // Keeps everything before dbname= and puts the new name in its place: "host=/tmp/pg user=u
    // dbname=postgres" becomes "host=/tmp/pg user=u dbname=trel_bench_spec_123". Settings that
    // follow dbname= are dropped.
    conninfo = server.substr(0, server.find("dbname=")) + "dbname=" + dbname;
    root = fs::temp_directory_path() / fmt::format("spec_check_bench_{}", ::getpid());
    fs::create_directories(root);
    ::setenv("TREL_HOOK_ROOT", root.c_str(), 1);
    services.db = *Db::Open(conninfo);
    SetLogger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
  }
  ~Env() {
    // Lets go of the service's database handle before the drop. The force option ends sessions
    // that are still connected, which would otherwise make the drop fail.
    services.db.reset();
    fs::remove_all(root);
    pqxx::connection admin(server);
    pqxx::nontransaction tx(admin);
    tx.exec0(fmt::format("drop database if exists {} with (force)", dbname));
  }
  // Uses a connection of its own, apart from the service's pool, and commits at once, so the
  // workers see the change as soon as this returns.
  void Exec(const std::string& sql) {
    pqxx::connection c(conninfo);
    pqxx::nontransaction tx(c);
    tx.exec0(sql);
  }
  // The query must yield exactly one row; exec1 throws otherwise.
  int64_t Count(const std::string& sql) {
    pqxx::connection c(conninfo);
    pqxx::nontransaction tx(c);
    return tx.exec1(sql)[0].as<int64_t>();
  }
};

Env& env() {
  // Created on first use, so listing the benchmarks needs no database. Being static, it is also
  // destroyed on std::exit, so the database and the tree are removed when a set-up step gives up.
  static Env e;
  return e;
}

void Run(const std::string& name, std::vector<std::string> args, const fs::path& dir) {
  CommandOutput r =
      ExecuteWithTimeout(CmdOptions{.Name = name, .Args = std::move(args), .Dir = dir.string()}, kNoTimeLimit);
  if (r.error) {
    std::fprintf(stderr, "%s failed: %s\n%s\n", name.c_str(), r.error->what().c_str(), r.output.c_str());
    std::exit(1);
  }
}

// foo-1.0-1.src.rpm whose Source0 holds `payload_bytes` of random data.
fs::path BuildSrpm(const fs::path& top, size_t payload_bytes) {
  // tree/foo-1.0 is what goes into the archive; its name has to match name-version, where %setup
  // -q expects to find it.
  for (const char* d : {"SOURCES", "SPECS", "SRPMS", "tree/foo-1.0"}) fs::create_directories(top / d);
  {
    std::ofstream data(top / "tree/foo-1.0/data.bin", std::ios::binary);
    std::mt19937_64 rng(42);
    // A block is 65,536 words of 8 bytes, or 524,288 bytes. The 50 MB payload takes exactly 100
    // blocks, while for 1,024 bytes one block is generated and min cuts the write short.
    std::vector<uint64_t> block(1 << 16);
    for (size_t written = 0; written < payload_bytes; written += block.size() * 8) {
      for (auto& v : block) v = rng();
      data.write(reinterpret_cast<const char*>(block.data()),
                 static_cast<std::streamsize>(std::min(block.size() * 8, payload_bytes - written)));
    }
    std::ofstream(top / "tree/foo-1.0/README") << "hello\n";
  }
  Run("tar", {"czf", (top / "SOURCES/foo-1.0.tar.gz").string(), "foo-1.0"}, top / "tree");
  // The temporary stream is closed at the end of this statement, so rpmbuild sees the whole spec.
  // The chmod in %pre is what the sudo check is expected to report; SudoCheckRows counts rows with
  // that pre-stage verdict.
  std::ofstream(top / "SPECS/foo.spec")
      << "Name: foo\nVersion: 1.0\nRelease: 1\nSummary: bench\nLicense: MIT\nURL: https://example.org\n"
         "Source0: foo-1.0.tar.gz\nBuildArch: noarch\n%description\nbench\n%prep\n%setup -q\n"
         "%pre \nchmod 0755 /usr/bin/foo\n%post -p /bin/sh\necho done\n%files\n";
  Run("rpmbuild", {"--define", "_topdir " + top.string(), "-bs", (top / "SPECS/foo.spec").string()}, top);
  return top / "SRPMS/foo-1.0-1.src.rpm";
}

// SrpmName has to equal the file name Drop() writes. Id stays unset, as the database assigns it on
// insertion.
HookTaskList Row(int64_t xflow, const std::string& hook_id, const std::string& status) {
  HookTaskList row;
  row.XflowId = xflow;
  row.XflowType = "stock";
  row.SrpmName = "foo-1.0-1.src.rpm";
  row.HookId = hook_id;
  row.Status = status;
  return row;
}

// Places the package in the source directory of one xflow, below the hook root. The number must be
// the one used in the rows and the task, and overwriting lets the same xflow be staged again.
void Drop(const fs::path& srpm, int64_t xflow) {
  const fs::path dir = env().root / "opt/files/trel/tmp/src" / std::to_string(xflow);
  fs::create_directories(dir);
  fs::copy_file(srpm, dir / "foo-1.0-1.src.rpm", fs::copy_options::overwrite_existing);
}

std::shared_ptr<CheckHost> g_host;  // started by main before any thread

void SudoRows(benchmark::State& state, const CheckHost* host) {
  Env& e = env();
  const int64_t xflow = (host ? 3000 : 1000) + state.range(0);
  Drop(BuildSrpm(e.root / fmt::format("build-small-{}", xflow), 1024), xflow);
  const HookTaskList prepare_row = Row(xflow, "HookSpecSudoCheck", kStatusOpen);
  if (!processHookTask(e.services, Task{.ID = xflow, .Data = prepare_row})) std::exit(1);
  std::vector<int64_t> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(*InsertHookTask(*e.services.db, Row(xflow, "HookSpecSudoCheck", kStatusReady)));

  CheckTable checks(e.services);
  HookServiceOptions options;
  options.step1_workers = 1;
  options.step2_workers = state.range(0);
  PrepareServices(e.services, ServiceStepOperations(e.services, checks, host), options);
  e.services.tasks->Start();
  const std::string pending = fmt::format(
      "select count(*) from trel_hook_task_list where xflow_id = {} and status not in ('closed', 'failed')", xflow);

  pqxx::connection poll_conn(e.conninfo);
  pqxx::nontransaction poll(poll_conn);
  for (auto _ : state) {
    e.Exec(fmt::format("update trel_hook_task_list set status = 'ready' where xflow_id = {}", xflow));
    const auto start = std::chrono::steady_clock::now();
    std::vector<Task> batch;
    const Result<std::vector<HookTaskList>> ready = GetStatusIsReady(*e.services.db);
    for (const HookTaskList& row : ready.value()) batch.push_back(Task{.ID = *row.Id, .Step2Data = row});
    e.services.tasks->EnqueueStep2Batch(std::move(batch));
    while (poll.exec1(pending)[0].as<int64_t>() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(ids.size()) * state.iterations(), benchmark::Counter::kIsRate);
  // Every row must have the same verdict.
  if (e.Count(fmt::format("select count(*) from trel_hook_task_list where xflow_id = {} and hook_details = "
                          "'pre阶段安装卸载脚本存在sudo操作'",
                          xflow)) != 1000) {
    state.SkipWithError("wrong verdicts");
  }
  e.services.tasks->Stop();
  e.services.tasks->Join();
  e.services.tasks.reset();
}
void SudoCheckRows(benchmark::State& state) { SudoRows(state, nullptr); }
BENCHMARK(SudoCheckRows)->Arg(1)->Arg(8)->Arg(100)->Arg(800)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// The same with each check run in a process of its own, as the service runs them.
void SudoCheckRowsInTheirOwnProcess(benchmark::State& state) { SudoRows(state, g_host.get()); }
BENCHMARK(SudoCheckRowsInTheirOwnProcess)
    ->Arg(1)
    ->Arg(8)
    ->Arg(100)
    ->Arg(800)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void OpenToReady50MB(benchmark::State& state) {
  Env& e = env();
  // Lies outside the numbers SudoCheckRows uses (1001 to 1800), so the two benchmarks share
  // neither rows nor directories.
  const int64_t xflow = 2000;
  Drop(BuildSrpm(e.root / "build-50mb", 50u << 20), xflow);
  const HookTaskList row = Row(xflow, "HookSpecSudoCheck", kStatusOpen);
  const int64_t id = *InsertHookTask(*e.services.db, row);
  for (auto _ : state) {
    // Untimed reset to the state before step one: without the prepared tree and with the row open
    // again, each iteration has to do the full copy, extraction and rpmbuild run.
    state.PauseTiming();
    fs::remove_all(e.root / "opt/files/trel/hook" / std::to_string(xflow));
    e.Exec(fmt::format("update trel_hook_task_list set status = 'open' where id = {}", id));
    state.ResumeTiming();
    if (!processHookTask(e.services, Task{.ID = xflow, .Data = row})) state.SkipWithError("step one failed");
  }
  // Checks the end state in both places: the row must be ready in the database, and the payload
  // must exist in the build tree, which shows that %setup unpacked the archive.
  if (e.Count(fmt::format("select count(*) from trel_hook_task_list where id = {} and status = 'ready'", id)) != 1 ||
      !fs::exists(e.root / "opt/files/trel/hook" / std::to_string(xflow) / "foo-1.0-1/BUILD/foo-1.0/data.bin")) {
    state.SkipWithError("package not prepared");
  }
}
BENCHMARK(OpenToReady50MB)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  BecomeCheckHostIfAsked();
  const char* hosts = std::getenv("BENCH_CHECK_HOSTS");
  // While the process has its only thread.
  auto host = CheckHost::Start(hosts ? std::strtoul(hosts, nullptr, 10) : DefaultCheckHostCount());
  if (!host) return 1;
  g_host = *host;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
