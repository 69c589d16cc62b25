// What a check run in a process of its own costs against a run on the
// worker thread: a check that only passes, run in-process (RunCheck inside
// its recovery wrapper) and through the check host (a fork of the host, the
// run's services rebuilt, the result sent back). Threads(n) runs n workers
// at once, as step two does; items_per_second is runs a second.
//
//   build/bench/check_run_bench
//   BENCH_CHECK_HOSTS=4 build/bench/check_run_bench   (hosts: one a core by default)
//
// No database: the run's pool would connect only when a check asks.

#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include "app/check_child.h"
#include "app/check_host.h"
#include "app/isolated_checks.h"
#include "checks/check_table.h"
#include "core/logger.h"

namespace {

using namespace trel;

std::shared_ptr<CheckHost> g_host;

CheckResult Passes(const HookParam&, Services&) {
  return HookResultMap{{"status", kStatusClosed}, {"hook_result", kVerdictPassed}, {"hook_details", "fine"}};
}

HookParam Param() {
  HookParam param;
  param.Id = 1;
  param.XflowId = 100;
  param.FilePath = "/opt/files/trel/hook/100/hello-1.0-1.src.rpm";
  param.SrpmName = "hello-1.0-1.src.rpm";
  return param;
}

void InProcess(benchmark::State& state) {
  Services services;
  const HookParam param = Param();
  for (auto _ : state) {
    CheckResult result = RunCheck("BenchPasses", GuardKind::kRecordsFailure, param, services,
                                  [&](CheckContext& ctx) { ctx.Finish(kStatusClosed, kVerdictPassed, "fine"); });
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(InProcess)->Threads(1)->Threads(100)->UseRealTime();

void InItsOwnProcess(benchmark::State& state) {
  Services services;
  const HookParam param = Param();
  for (auto _ : state) {
    CheckResult result = RunIsolated(*g_host, "BenchPasses", param, services);
    if (!result) state.SkipWithError("no result");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(InItsOwnProcess)->Threads(1)->Threads(100)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  RegisterHostedCheck("BenchPasses", Passes);
  BecomeCheckHostIfAsked();
  const char* hosts = std::getenv("BENCH_CHECK_HOSTS");
  // While the process has its only thread.
  auto host = CheckHost::Start(hosts ? std::strtoul(hosts, nullptr, 10) : DefaultCheckHostCount());
  if (!host) return 1;
  g_host = *host;
  SetLogger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_host.reset();
  return 0;
}
