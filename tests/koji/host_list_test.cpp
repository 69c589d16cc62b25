// The host-list call against the stand-in koji client.

#include "koji/host_list.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

namespace trel {
namespace {

namespace fs = std::filesystem;

// The stand-in client comes first on PATH (set before any test thread runs).
const bool kFakesOnPath = [] {
  const std::string fakes = TREL_FAKES_DIR;
  const char* path = std::getenv("PATH");
  const std::string old = path ? path : "";
  if (old.find(fakes) == std::string::npos) setenv("PATH", (fakes + ":" + old).c_str(), 1);
  return true;
}();

class KojiHostListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fake-koji-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    setenv("FAKE_KOJI_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::string Calls() {
    std::ifstream in(dir_ / "calls");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(KojiHostListTest, PassesTheHubAsOneArgumentAndReturnsTheOutput) {
  Write("list-hosts.out", "Hostname Enb Rdy Load/Cap Arches Last Update\nbuild1 Y Y 1.00/2.00 x86_64 -\n");
  auto out = KojiListHosts("https://koji.example:8443; rm -rf /");
  ASSERT_TRUE(out) << out.error().what();
  EXPECT_EQ(*out, "Hostname Enb Rdy Load/Cap Arches Last Update\nbuild1 Y Y 1.00/2.00 x86_64 -\n");
  EXPECT_EQ(Calls(), "--server=https://koji.example:8443; rm -rf //kojihub\nlist-hosts\nlogin: none\n==\n");
}

TEST_F(KojiHostListTest, ClientFailureIsAnError) {
  Write("list-hosts.rc", "1");
  auto out = KojiListHosts("https://koji.example");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().what(), "command execution failed: exit status 1");
}

}  // namespace
}  // namespace trel
