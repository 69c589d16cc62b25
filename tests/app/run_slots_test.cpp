// Check runs wait for a slot instead of failing for want of descriptors.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/run_slots.h"
#include "support/wait_for.h"

namespace trel {
namespace {

TEST(RunSlotsTest, TheOpenFileLimitLeavesRoomForFourDescriptorsARun) {
  EXPECT_EQ(RunSlotsForOpenFiles(1024), 128u);    // a shell's usual limit
  EXPECT_EQ(RunSlotsForOpenFiles(65536), 16256u);  // the unit's
  EXPECT_EQ(RunSlotsForOpenFiles(256), 16u);      // never fewer than 16
  EXPECT_EQ(RunSlotsForOpenFiles(UINT64_MAX), size_t{1} << 20);
}

TEST(RunSlotsTest, ARunPastTheSlotsWaitsUntilOneIsGivenBack) {
  RunSlots slots(2);
  std::atomic<int> running{0}, most{0}, done{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> runs;
  for (int i = 0; i < 6; ++i) {
    runs.emplace_back([&] {
      const RunSlots::Held slot = slots.Take();
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      while (!go) std::this_thread::yield();
      --running;
      ++done;
    });
  }
  EXPECT_TRUE(testing::WaitFor([&] { return running == 2; }));
  go = true;
  for (std::thread& t : runs) t.join();
  EXPECT_EQ(done, 6);
  EXPECT_EQ(most, 2);
}

}  // namespace
}  // namespace trel
