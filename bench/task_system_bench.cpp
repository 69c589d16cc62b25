// The task system's figures:
//   - one million no-op step-two tasks through 800 step-two workers (with the
//     100 step-one workers started too), fed in batches of 50,000 the way the
//     step-two feeder adds every ready row at once; with the service logger
//     at warn level (completion lines filtered before they are formatted: the
//     queueing machinery alone), and at info level writing its file (every
//     task logs its ~300-byte completion line: the logger's own ceiling);
//   - resident memory of a started system of 100 + 800 idle workers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/logger.h"
#include "pipeline/koji_load.h"
#include "pipeline/task_system.h"

namespace {

using namespace std::chrono_literals;

long VmRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

void UseServiceLogger(const std::string& level) {
  const auto dir = std::filesystem::temp_directory_path() / "trel-task-system-bench";
  std::filesystem::remove_all(dir);
  trel::LogSettings s;
  s.LOG_LEVEL = level;
  s.LOG_MAX_SIZE = 100;
  s.LOG_MAX_BACKUP = 2;
  if (!trel::InitLogger(s, dir.string())) std::abort();
}

trel::Task ReadyRow(int64_t id) {
  trel::Task t;
  t.ID = id;
  auto& r = t.Step2Data;
  r.Id = id;
  r.TaskId = "aB3dE5gH7j";
  r.Status = "ready";
  r.XflowType = "stock";
  r.XflowId = 90210;
  r.HookId = "HookSpecFileCheck";
  r.HookLevel = "1";
  r.KojiAddr = "https://koji.example.com:8443";
  r.Tag = "dist-23-build";
  r.SrpmName = "hello-2.12-1.src.rpm";
  r.ProductId = 65;
  r.Branch = "main";
  r.CreatedAt = r.UpdatedAt = std::chrono::system_clock::now();
  return t;
}

void RunMillion(benchmark::State& state, const std::string& level) {
  constexpr int64_t kTasks = 1'000'000;
  constexpr int64_t kBatch = 50'000;  // HookDeliverTask adds every ready row in one batch
  UseServiceLogger(level);
  for (auto _ : state) {
    std::atomic<int64_t> done{0};
    trel::StepOperations ops;
    ops.step_two = [&](const trel::Task&) -> trel::Result<trel::StepTwoOutcome> {
      done.fetch_add(1, std::memory_order_relaxed);
      return trel::StepTwoOutcome::kRan;
    };
    trel::TaskSystem ts(100, 800, ops, std::make_shared<trel::KojiLoadTable>());
    ts.Start();
    // The rows are read before the clock starts (the feeder's database read
    // is not what is measured here).
    std::vector<std::vector<trel::Task>> batches;
    for (int64_t fed = 0; fed < kTasks; fed += kBatch) {
      std::vector<trel::Task> batch;
      batch.reserve(kBatch);
      for (int64_t i = 0; i < kBatch; ++i) batch.push_back(ReadyRow(fed + i));
      batches.push_back(std::move(batch));
    }

    const auto start = std::chrono::steady_clock::now();
    int64_t fed = 0;
    for (auto& batch : batches) {
      while (fed - done.load(std::memory_order_relaxed) > 4 * kBatch) std::this_thread::sleep_for(100us);
      fed += static_cast<int64_t>(batch.size());
      ts.EnqueueStep2Batch(std::move(batch));
    }
    while (done.load() < kTasks) std::this_thread::sleep_for(100us);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["tasks_per_s"] = static_cast<double>(kTasks) / seconds;
    state.counters["processed_step2"] = static_cast<double>(ts.Stats().at("processed_step2"));
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void BM_MillionStepTwoTasks_InfoLogToFile(benchmark::State& state) { RunMillion(state, "info"); }
void BM_MillionStepTwoTasks_WarnLevel(benchmark::State& state) { RunMillion(state, "warn"); }
BENCHMARK(BM_MillionStepTwoTasks_InfoLogToFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MillionStepTwoTasks_WarnLevel)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdleWorkersResidentMemory(benchmark::State& state) {
  UseServiceLogger("info");
  for (auto _ : state) {
    const long before = VmRssKiB();
    trel::TaskSystem ts(100, 800, {}, std::make_shared<trel::KojiLoadTable>());
    ts.Start();
    std::this_thread::sleep_for(500ms);  // every worker is waiting now
    const long after = VmRssKiB();
    state.counters["rss_total_MiB"] = static_cast<double>(after) / 1024.0;
    state.counters["rss_workers_MiB"] = static_cast<double>(after - before) / 1024.0;
  }
}
BENCHMARK(BM_IdleWorkersResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
