// What one ExecuteWithTimeout call costs next to the bare system calls.
//
//   BM_ExecuteWithTimeout_True   /bin/true through the runner (spawn, pipes,
//                                poll loop, reap, three info log lines)
//   BM_BareForkExecWait          fork + execv(/bin/true) + waitpid
//   BM_BarePosixSpawnWait        posix_spawn(/bin/true) + waitpid
//   BM_ExecuteWithTimeout_Output 8 MB of short lines on stdout, read and split

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include "core/logger.h"
#include "exec/execute.h"

extern char** environ;

namespace {

// The service logs at info level; lines are formatted and dropped here.
void QuietLogger() {
  static bool done = [] {
    auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::info);
    trel::SetLogger(logger);
    return true;
  }();
  (void)done;
}

void BM_ExecuteWithTimeout_True(benchmark::State& state) {
  QuietLogger();
  const trel::CmdOptions options{.Name = "/bin/true", .LogCommand = true};
  for (auto _ : state) {
    trel::CommandOutput run = trel::ExecuteWithTimeout(options, std::chrono::seconds(60));
    if (run.error) state.SkipWithError(run.error->what().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecuteWithTimeout_True)->UseRealTime()->MinTime(3);

void BM_BareForkExecWait(benchmark::State& state) {
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/true", "true", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareForkExecWait)->UseRealTime()->MinTime(3);

void BM_BarePosixSpawnWait(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePosixSpawnWait)->UseRealTime()->MinTime(3);

void BM_ExecuteWithTimeout_Output(benchmark::State& state) {
  QuietLogger();
  const trel::CmdOptions options{.Name = "bash", .Args = {"-c", "yes abcdefg | head -c 8000000"}};
  for (auto _ : state) {
    trel::CommandOutput run = trel::ExecuteWithTimeout(options, std::chrono::seconds(60));
    if (run.error || run.output.size() != 8000000) state.SkipWithError("unexpected output");
  }
  state.SetBytesProcessed(state.iterations() * 8000000);
}
BENCHMARK(BM_ExecuteWithTimeout_Output)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
