// The service binary's fatal paths: each ends the process with exit status 1
// (never hangs), also once the scheduler and the task system's 900 workers
// are running.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/exit_probe.h"
#include "support/temp_dir.h"
#include "support/test_db.h"

namespace trel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A port some other listener holds.
class TakenPort {
 public:
  // The socket listens on all IPv4 addresses, so a second listener on the same port is refused
  // whichever local IPv4 address it asks for.
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port asks the kernel for any free port, so the test depends on no fixed
    // number.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    // Only getsockname can tell which port the kernel picked; len goes in as the buffer size and
    // comes back as the size used.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket gives the port back, so the object has to outlive the run that should find
  // the port taken.
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// All values are text because RunService pastes them into the config files as they are. The
// database fields start empty, and port "0" leaves the choice of port to the kernel.
struct StartUp {
  std::string log_level = "info";
  std::string db_host, db_port, db_user, db_name;
  std::string http_port = "0";
  // The four leading spaces matter: the text is appended under a corn_job key indented by two, and
  // YAML takes nesting from indentation.
  std::string jobs = "    - job_name: GetWorkerStats\n      job_time: 1h\n";
};

// Runs the service binary with a private tree and the given settings.
testing::ProcessEnd RunService(const StartUp& s, std::chrono::milliseconds limit) {
  // The tree lives until this function returns, so the process has its files for the whole run.
  testing::TempDir root("startup");
  const fs::path config = root.path() / "etc/quen-vardo/trel-hook";
  fs::create_directories(config);
  // The unnamed stream is closed at the end of the statement, so the file is complete before the
  // binary starts. The arguments follow the placeholders, with the database name ahead of the
  // host.
  std::ofstream(config / "config.ini") << fmt::format(
      "[server]\nPORT = {}\n[pgsql]\nNAME = {}\nDATABASE_HOST = {}\nDATABASE_PORT = {}\nDATA_AK = {}\n"
      "[log]\nLOG_LEVEL = {}\nIS_STDOUT = true\n[hook]\nLICENSE_ADDRESS = nosuch://127.0.0.1\n",
      s.http_port, s.db_name, s.db_host, s.db_port, s.db_user, s.log_level);
  std::ofstream(config / "config.yaml") << "trel_hook:\n  corn_job:\n" << s.jobs;
  const fs::path work = root.path() / "work";
  fs::create_directories(work);
  return testing::RunCommandUntilExit({TREL_BINARY_PATH}, work.string(),
                                      {"TREL_HOOK_ROOT=" + root.path().string()}, limit);
}

StartUp WithDatabase(const testing::TestDatabase& db) {
  StartUp s;
  s.db_host = db.host();
  s.db_port = db.port();
  s.db_user = db.user();
  s.db_name = db.name();
  return s;
}

TEST(StartUpExit, UnknownLogLevelEndsTheProcess) {
  StartUp s;
  s.log_level = "loud";
  testing::ProcessEnd end = RunService(s, 1s);
  ASSERT_TRUE(end.exited) << end.Describe();
  EXPECT_EQ(end.status, 1) << end.Describe();
  EXPECT_NE(end.output.find("unmarshal log level error"), std::string::npos) << end.Describe();
}

TEST(StartUpExit, UnreachableDatabaseEndsTheProcess) {
  StartUp s;
  s.db_host = "127.0.0.1";
  // Normally nothing listens on loopback port 1, so the connection is refused at once instead of
  // using up the limit.
  s.db_port = "1";
  testing::ProcessEnd end = RunService(s, 1s);
  ASSERT_TRUE(end.exited) << end.Describe();
  EXPECT_EQ(end.status, 1) << end.Describe();
}

TEST(StartUpExit, UnknownJobNameEndsTheProcess) {
  testing::TestDatabase db;
  TREL_REQUIRE_DB(db);
  StartUp s = WithDatabase(db);
  s.jobs = "    - job_name: HookFooTask\n      job_time: 10s\n";
  testing::ProcessEnd end = RunService(s, 1s);
  ASSERT_TRUE(end.exited) << end.Describe();
  EXPECT_EQ(end.status, 1) << end.Describe();
  // The text check is needed because an unreachable database also ends with status 1.
  EXPECT_NE(end.output.find("cornTaskJob corn is nil, method HookFooTask not found"), std::string::npos)
      << end.Describe();
}

// By the time the listener is opened the scheduler runs and 900 workers wait
// for tasks; the process still ends, with status 1.
TEST(StartUpExit, ListenerThatCannotOpenEndsTheProcessWithItsWorkersRunning) {
  testing::TestDatabase db;
  TREL_REQUIRE_DB(db);
  TakenPort taken;
  StartUp s = WithDatabase(db);
  s.http_port = std::to_string(taken.port());
  s.jobs = "    - job_name: HookUnzipTask\n      job_time: 1s\n    - job_name: HookDeliverTask\n      job_time: 1s\n";
  // This run gets further than the others before it fails, hence ten seconds instead of one.
  testing::ProcessEnd end = RunService(s, 10s);
  ASSERT_TRUE(end.exited) << end.Describe();
  EXPECT_EQ(end.status, 1) << end.Describe();
  // The two texts prove the order: 100 + 800 = 900 workers were announced, and the bind failed in
  // the same run.
  EXPECT_NE(end.output.find("系统启动: 步骤一worker=100, 步骤二worker=800"), std::string::npos) << end.Describe();
  EXPECT_NE(end.output.find("bind: Address already in use"), std::string::npos) << end.Describe();
}

}  // namespace
}  // namespace trel
