// Lines per second through the service logger (file sink with rotation)
// from many threads at once.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/logger.h"

namespace {

void SetUpLogger() {
  static bool done = [] {
    const auto dir = std::filesystem::temp_directory_path() / "trel-logger-bench";
    std::filesystem::remove_all(dir);
    trel::LogSettings s;
    s.LOG_MAX_SIZE = 100;
    s.LOG_MAX_BACKUP = 2;
    return static_cast<bool>(trel::InitLogger(s, dir.string()));
  }();
  (void)done;
}

void BM_LogLine(benchmark::State& state) {
  SetUpLogger();
  int64_t i = 0;
  for (auto _ : state) {
    TLOG_INFO("Step2Worker-{}: 完成任务 {} 步骤二", state.thread_index(), ++i);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
