// Runs nobody waits on at once stay joinable: whoever owns what they use can
// wait for them before it goes.

#include "core/run_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/log_capture.h"

namespace trel {
namespace {

using namespace std::chrono_literals;

TEST(RunSetTest, JoinAllAndTheDestructorWaitForEveryRunStarted) {
  std::atomic<int> ended{0};
  {
    RunSet runs;
    for (int i = 0; i < 40; ++i) {
      runs.Start([&ended, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
        ++ended;
      });
    }
    runs.JoinAll();
    EXPECT_EQ(ended.load(), 40);
    // Runs started after a JoinAll are the destructor's to wait for.
    for (int i = 0; i < 3; ++i) {
      runs.Start([&ended] {
        std::this_thread::sleep_for(30ms);
        ++ended;
      });
    }
  }
  EXPECT_EQ(ended.load(), 43);
}

TEST(RunSetTest, BackgroundRunThatThrowsIsLoggedAndJoined) {
  testing::LogCapture log;
  std::atomic<bool> second_ran{false};
  RunInBackground([] { throw std::runtime_error("disk gone"); });
  RunInBackground([&second_ran] { second_ran = true; });
  JoinBackgroundRuns();
  EXPECT_TRUE(second_ran.load());
  EXPECT_TRUE(log.Contains("[error] background run failed: disk gone")) << log.text();
}

}  // namespace
}  // namespace trel
