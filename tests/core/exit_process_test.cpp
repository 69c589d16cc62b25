// ExitProcess ends the process at once with its status, whatever other
// threads are doing, and the log lines written before it are on disk.

#include "core/exit_process.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "core/logger.h"
#include "support/exit_probe.h"

namespace trel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A thread that never ends, joined by a static destructor: what std::exit
// would wait for (a scheduled job that calls exit is such a thread).
void ExitWhileAStaticWaitsForAThread(int status, const std::string& log_file) {
  static std::mutex mu;
  static std::condition_variable never;
  struct Joiner {
    std::thread t{[] {
      std::unique_lock lock(mu);
      never.wait(lock, [] { return false; });
    }};
    ~Joiner() { t.join(); }
  };
  static Joiner joiner;
  // A file logger that only writes when flushed.
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file, true);
  auto logger = std::make_shared<spdlog::logger>("exit-test", sink);
  logger->flush_on(spdlog::level::off);
  SetLogger(logger);
  TLOG_ERROR("last words before exit {}", status);
  ExitProcess(status);
}

TEST(ExitProcessTest, EndsAtOnceWithItsStatusAndFlushesTheLog) {
  const fs::path log_file = fs::temp_directory_path() / ("trel-exit-" + std::to_string(::getpid()) + ".log");
  for (int status : {1, 3}) {
    fs::remove(log_file);
    testing::ProcessEnd end = testing::RunUntilExit([&] { ExitWhileAStaticWaitsForAThread(status, log_file); }, 1s);
    EXPECT_TRUE(end.exited) << end.Describe();
    EXPECT_EQ(end.status, status) << end.Describe();
    std::ifstream in(log_file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("last words before exit " + std::to_string(status)), std::string::npos) << text.str();
  }
  fs::remove(log_file);
}

}  // namespace
}  // namespace trel
