// The records of running programs and what a later start does with those of
// a dead instance, with real processes.

#include "exec/child_records.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/execute.h"
#include "support/temp_dir.h"

extern char** environ;

namespace trel {
namespace {

namespace fs = std::filesystem;

std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// `sleep 600` leading a process group of its own; killed and reaped at the end.
class Sleeper {
 public:
  Sleeper() {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
    EXPECT_EQ(posix_spawnp(&pid_, "sleep", nullptr, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
  }
  ~Sleeper() {
    ::kill(-pid_, SIGKILL);
    Reap();
  }
  pid_t pid() const { return pid_; }
  // The signal that ended it, once it has ended (0: still running).
  int EndedBy() {
    if (!reaped_) Reap(WNOHANG);
    return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  }

 private:
  void Reap(int flags = 0) {
    if (reaped_) return;
    if (::waitpid(pid_, &status_, flags) == pid_) reaped_ = true;
  }
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

// A process id that names no process now.
pid_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

void Record(const fs::path& instance_dir, pid_t group, unsigned long long start) {
  fs::create_directories(instance_dir);
  std::ofstream(instance_dir / fmt::format("{}.{}", group, start));
}

TEST(ChildRecords, ADeadInstancesGroupsAreKilledAndOnlyThose) {
  testing::TempDir dir("children");
  Sleeper orphan, reused, alive, before_boot;
  const fs::path dead = dir.path() / fmt::format("{}.{}.{}", BootId(), DeadPid(), 12345);
  Record(dead, orphan.pid(), ProcessStartTicks(orphan.pid()));
  Record(dead, reused.pid(), ProcessStartTicks(reused.pid()) + 1);  // the id now names a later process
  const fs::path live = dir.path() / fmt::format("{}.{}.{}", BootId(), ::getpid(), ProcessStartTicks(::getpid()));
  Record(live, alive.pid(), ProcessStartTicks(alive.pid()));
  const fs::path old_boot = dir.path() / fmt::format("00000000-0000-0000-0000-000000000000.{}.{}", ::getpid(),
                                                      ProcessStartTicks(::getpid()));
  Record(old_boot, before_boot.pid(), ProcessStartTicks(before_boot.pid()));

  const EndedChildren ended = EndChildrenOfDeadInstances(dir.path().string());
  EXPECT_EQ(ended.groups, 1);
  EXPECT_EQ(ended.instances, 2);
  usleep(100000);
  EXPECT_EQ(orphan.EndedBy(), SIGKILL);
  EXPECT_EQ(reused.EndedBy(), 0);
  EXPECT_EQ(alive.EndedBy(), 0);
  EXPECT_EQ(before_boot.EndedBy(), 0);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(old_boot));
  EXPECT_TRUE(fs::exists(live));  // a running instance's records stay
}

TEST(ChildRecords, AProgramIsRecordedWhileItRunsAndNotAfter) {
  testing::TempDir dir("children");
  ASSERT_TRUE(RecordChildrenIn(dir.path().string()));
  const fs::path own = dir.path() / fmt::format("{}.{}.{}", BootId(), ::getpid(), ProcessStartTicks(::getpid()));
  CmdOptions options{.Name = "sh", .Args = {"-c", "echo $$; ls " + own.string()}};
  const CommandOutput run = ExecuteWithTimeout(options, std::chrono::seconds(30));
  ASSERT_TRUE(run.ok()) << run.output;
  const std::string pid = run.output.substr(0, run.output.find('\n'));
  EXPECT_NE(run.output.find("\n" + pid + "."), std::string::npos) << run.output;
  EXPECT_TRUE(fs::is_empty(own));
}

TEST(ChildRecords, StartTicksOfAProcessAndOfNone) {
  EXPECT_GT(ProcessStartTicks(::getpid()), 0u);
  EXPECT_EQ(ProcessStartTicks(DeadPid()), 0u);
}

}  // namespace
}  // namespace trel
