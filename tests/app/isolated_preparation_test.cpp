// Preparation's parsers in processes of their own: the header read and the
// payload extraction give what they give on the calling thread, and a parser
// ended by a signal (sent from outside while it waits on a FIFO that stands
// in for a package) fails only that read or extraction.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/isolated_preparation.h"
#include "app/test_check_host.h"
#include "pipeline/archive_extract.h"
#include "pkg/pack_info.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/rpm_builder.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace trel::testing {
namespace {

namespace fs = std::filesystem;

// A process whose parent is one of the hosts (a run's process), or -1.
pid_t RunProcess() {
  const std::vector<pid_t> hosts = TestCheckHost().pids();
  for (pid_t pid : ProcessIds()) {
    const ProcState state = StateOf(pid);
    if (state.state != 'Z' && std::find(hosts.begin(), hosts.end(), state.parent) != hosts.end()) return pid;
  }
  return -1;
}

class IsolatedPreparation : public ::testing::Test {
 protected:
  void SetUp() override { IsolatePreparation(TestCheckHost(), settings_); }
  void TearDown() override {
    SetPackInfoReader(nullptr);
    SetExtractRunner(nullptr);
  }

  // Runs `call` on a thread of its own, sends SIGSEGV to the run's process
  // once it is there, and gives what the call returned.
  template <typename F>
  auto Segfaulted(F call) {
    auto result = std::async(std::launch::async, call);
    pid_t run = -1;
    EXPECT_TRUE(WaitFor([&] { return (run = RunProcess()) > 0; }, std::chrono::seconds(20)));
    if (run > 0) ::kill(run, SIGSEGV);
    return result.get();
  }

  Settings settings_;
  TempDir dir_{"isoprep"};
};

TEST_F(IsolatedPreparation, HeaderAndPayloadReadAsOnTheThread) {
  RpmSpec spec;
  spec.name = "prep";
  spec.source_files = {{"main.c", "int main(void) { return 0; }\n"}};
  const fs::path srpm = BuildSourceRpm(spec, dir_.path() / "pkg");

  Result<PackInfo> isolated = GetPackInfo(srpm);
  Result<PackInfo> here = ReadPackInfoHere(srpm);
  ASSERT_TRUE(isolated && here);
  EXPECT_EQ(isolated->Name, "prep");
  EXPECT_EQ(isolated->Files, here->Files);
  EXPECT_EQ(isolated->SpecFile, here->SpecFile);

  fs::create_directories(dir_.path() / "a");
  fs::create_directories(dir_.path() / "b");
  const ExtractResult a = ExtractPackageSafely(srpm, dir_.path() / "a");
  const ExtractResult b = ExtractPackageHere(srpm, dir_.path() / "b", std::nullopt, CurrentUnpackLimits());
  EXPECT_FALSE(a.error) << a.error->what();
  EXPECT_EQ(a.written, b.written);
  EXPECT_EQ(a.listing, b.listing);
  EXPECT_TRUE(fs::exists(dir_.path() / "a" / "prep.spec"));

  // Bytes that are no package fail as on the thread.
  std::ofstream(dir_.path() / "junk.rpm") << std::string(4096, 'x');
  Result<PackInfo> junk = GetPackInfo(dir_.path() / "junk.rpm");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().what(), ReadPackInfoHere(dir_.path() / "junk.rpm").error().what());
}

TEST_F(IsolatedPreparation, AParserEndedByASignalFailsOnlyItsRead) {
  LogCapture log;
  const fs::path fifo = dir_.path() / "package.src.rpm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_.path() / "tree");

  const ExtractResult extract = Segfaulted([&] { return ExtractPackageSafely(fifo, dir_.path() / "tree"); });
  ASSERT_TRUE(extract.error);
  EXPECT_EQ(extract.error->what(), "unpacking " + fifo.string() + ": unpacking ended by signal 11");
  EXPECT_FALSE(extract.unsafe());

  const Result<PackInfo> info = Segfaulted([&] { return GetPackInfo(fifo); });
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().what(), "获取软件包信息失败, 软件包为：" + fifo.string());
  EXPECT_TRUE(log.Contains("reading the package header ended by signal 11")) << log.text();
}

}  // namespace
}  // namespace trel::testing
